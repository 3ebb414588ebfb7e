// The tunnel form's checks and the chat's small formats.

export const REMOTE_PORT_ERROR = 'Informe uma porta remota válida (1–65535).';
export const LOCAL_PORT_ERROR = 'Informe uma porta local válida (0 = automática, ou 1–65535).';

// An integer port written in decimal digits, within [min, 65535]; null otherwise.
export function parsePort(textValue: string, min: number): number | null {
  const trimmed = textValue.trim();
  if (!/^\d{1,5}$/.test(trimmed)) return null;
  const port = Number(trimmed);
  return port >= min && port <= 65535 ? port : null;
}

export type TunnelRequest = { ok: true; remotePort: number; localPort: number; name: string } | { ok: false; error: string };

// The add operation's arguments from the form, or the error to show. A blank name
// becomes "TCP " + the remote port.
export function tunnelRequest(name: string, remotePortText: string, localPortText: string): TunnelRequest {
  const remotePort = parsePort(remotePortText, 1);
  if (remotePort === null) return { ok: false, error: REMOTE_PORT_ERROR };
  const localPort = parsePort(localPortText, 0);
  if (localPort === null) return { ok: false, error: LOCAL_PORT_ERROR };
  return { ok: true, remotePort, localPort, name: name.trim() || `TCP ${remotePort}` };
}

export function tunnelRoute(localPort: number, remotePort: number): string {
  return `Local 127.0.0.1:${localPort} → Remoto 127.0.0.1:${remotePort}`;
}

export function chatTime(timestamp: number): string {
  return new Date(timestamp).toLocaleTimeString('pt-BR', { hour: '2-digit', minute: '2-digit' });
}

export function canSendChat(textValue: string): boolean {
  return textValue.trim() !== '';
}
