// A viewer session's tunnel forwards: the host is asked to export a port, then the
// local end is opened; the session's tunnel scope takes the host as its peer while
// the host allows tunnels; the host's tunnel packets go to the native side.

import { tunnelPacketOf } from './peer_payload';
import { TEXT_TUNNEL_NOT_ACCEPTED, type Connection, type ViewerSessionCore } from './viewer_connection';

export class ViewerTunnels {
  constructor(private readonly core: ViewerSessionCore) {}

  // The session's tunnel scope takes the host as its one peer while the host allows
  // tunnels. Without it the native side ends the scope's forwards and their sessions,
  // so a forward's port refuses at once instead of taking connections the host would
  // refuse.
  allowFromHost(connection: Connection, allowed: boolean): void {
    if (!this.core.inShell() || connection.hostPeerId === null) return;
    const peers = allowed ? [connection.hostPeerId] : [];
    void this.core.native.invoke('configure_port_tunnels', { scope: connection.tunnelScope, exports: [], peers }).catch(() => undefined);
  }

  // The host is asked to export the port first; only then is the local end opened.
  async connect(sessionId: string, remotePort: number, localPort: number, name?: string): Promise<void> {
    const connection = this.core.client(sessionId);
    const session = this.core.session(sessionId);
    if (connection === undefined || session === undefined || connection.hostPeerId === null) throw new Error(TEXT_TUNNEL_NOT_ACCEPTED);
    const exported = {
      id: this.core.hex(16),
      name: name || `TCP ${remotePort}`,
      port: remotePort,
      protocol: 'tcp',
      generation: this.core.hex(16),
    };
    const reqId = this.core.hex(8);
    const answer = connection.awaitExport(reqId);
    connection.sendControl({ kind: 'tunnelExport', reqId, export: exported });
    const refused = await answer;
    if (refused !== null) throw new Error(refused);
    const opened = (await this.core.native.invoke('connect_port_tunnel', {
      scope: connection.tunnelScope,
      peer: connection.hostPeerId,
      export: exported,
      port: localPort,
    })) as { id?: unknown; port?: unknown } | null;
    const current = this.core.session(sessionId);
    if (current === undefined) return;
    this.core.patch(sessionId, {
      tunnels: [
        ...((current.tunnels as unknown[]) ?? []),
        {
          id: typeof opened?.id === 'string' ? opened.id : exported.id,
          ownerPeerId: connection.hostPeerId,
          name: name || `Porta ${remotePort}`,
          remotePort,
          localPort: typeof opened?.port === 'number' ? opened.port : localPort,
          listening: true,
        },
      ],
    });
  }

  async disconnect(sessionId: string, tunnelId: string): Promise<void> {
    const connection = this.core.client(sessionId);
    if (connection !== undefined) {
      await this.core.native.invoke('disconnect_port_tunnel', { scope: connection.tunnelScope, id: tunnelId }).catch(() => undefined);
    }
    const session = this.core.session(sessionId);
    if (session === undefined) return;
    this.core.patch(sessionId, { tunnels: ((session.tunnels as { id: string }[]) ?? []).filter((t) => t.id !== tunnelId) });
  }

  // A packet of the host's tunnel channel.
  onPacket(connection: Connection, peerId: string, bytes: Uint8Array): void {
    const packet = tunnelPacketOf(bytes);
    if (packet === undefined) return;
    void this.core.native.invoke('receive_port_tunnel', { scope: connection.tunnelScope, peer: peerId, packet }).catch(() => undefined);
  }
}
