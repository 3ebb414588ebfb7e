// A viewer linked to a host on the fake shell: the viewer's own session controller
// and viewer sessions, and a room side whose host peer is the real host daemon of
// host_world.ts. Other peers of the room are scripted: viewers that never answer,
// and impostors that answer "hello" with a challenge of their own making.
import { signChallenge, type DeviceKeyPair } from '../../src/core/identity';
import { hostProofText, type ControlMessage } from '../../src/session/control_protocol';
import type { DeviceVaultView, LanDiscoveredPeer, RecentPeer } from '../../src/session/device_records';
import { SessionController, type ViewerSession } from '../../src/session/session_controller';
import {
  ViewerSessionManager,
  type ViewerRoom,
  type ViewerRoomHandlers,
  type ViewerRoomRequest,
  type ViewerRoomSide,
} from '../../src/session/viewer_sessions';
import baseVault from '../fixtures/host-vault.json';
import { verifierAnswer } from './password_verifier.mjs';
import { HOST_ID, PASSWORD_SALT, hostWorld, viewerKeyPairs, type HostWorld, type HostWorldOptions } from './host_world';
import { FakeFiles } from './fake_files';
import { FakeSessionShell } from './fake_session_shell';

export const VIEWER_ID = '444555666';
export const VIEWER_PEER = 'viewer-peer';
export const HOST_PEER = 'host-peer';
export const FOREIGN_FINGERPRINT = 'sha-256 EE:EE:EE';

// A scripted peer's answer to the viewer's "hello" (null: it stays silent).
export type PeerScript = (hello: ControlMessage, ownPeerId: string) => Promise<ControlMessage | null>;

export interface RoomScript {
  // Peers that join, in order; HOST_PEER is the real host.
  peers: string[];
  // Joining the LAN room fails.
  lanFails?: boolean;
}

class LinkedRoomSide implements ViewerRoomSide {
  readonly requests: ViewerRoomRequest[] = [];
  readonly sent: { peerId: string; message: ControlMessage }[] = [];
  readonly left: string[] = [];
  // Remote-control messages the viewer sent, in order.
  readonly rcSent: { peerId: string; message: unknown }[] = [];
  private waiters: (() => void)[] = [];
  handlers: ViewerRoomHandlers | null = null;
  // The file channel to the host reaches the host daemon's transfers.
  linkFiles = false;
  // The connection to the host whose statistics the session reads (none by default).
  hostConnection: RTCPeerConnection | null = null;
  // The native video receivers of the host's media, by sanitised media id.
  readonly nativeReceivers = new Map<string, RTCPeerConnection>();

  constructor(
    private readonly world: HostWorld,
    private readonly scripts: Record<string, PeerScript>,
    public script: (request: ViewerRoomRequest) => RoomScript,
  ) {
    world.rooms.deliver = (peerId, message) => {
      if (peerId === VIEWER_PEER) queueMicrotask(() => this.handlers?.control(HOST_PEER, message));
    };
  }

  // Resolves once `count` rooms were asked for.
  joined(count: number): Promise<void> {
    if (this.requests.length >= count) return Promise.resolve();
    return new Promise((resolve) => this.waiters.push(() => (this.requests.length >= count ? resolve() : undefined)));
  }

  sentKinds(kind: string): { peerId: string; message: ControlMessage }[] {
    return this.sent.filter((s) => s.message.kind === kind);
  }

  async join(request: ViewerRoomRequest, handlers: ViewerRoomHandlers): Promise<ViewerRoom> {
    this.requests.push(request);
    for (const wake of this.waiters) wake();
    const script = this.script(request);
    if (request.lan !== null && script.lanFails === true) throw new Error('LAN room refused');
    this.handlers = handlers;
    const name = request.lan === null ? 'internet' : 'lan';
    const room: ViewerRoom = {
      selfId: VIEWER_PEER,
      transport: request.lan === null ? 'mqtt' : 'lan',
      sendControl: (peerId, message) => {
        this.sent.push({ peerId, message });
        if (peerId === HOST_PEER) {
          void this.world.host.handleHostControlMessage(VIEWER_PEER, message);
          return;
        }
        const peer = this.scripts[peerId];
        if (peer === undefined) return;
        void peer(message, VIEWER_PEER).then((answer) => {
          if (answer !== null) handlers.control(peerId, answer);
        });
      },
      remoteFingerprint: (peerId) => (peerId === HOST_PEER ? this.world.rooms.fingerprint : FOREIGN_FINGERPRINT),
      payload: () => null,
      peerConnection: (peerId) => (peerId === HOST_PEER ? this.hostConnection : null),
      nativeReceiver: (peerId, mediaId) => (peerId === HOST_PEER ? (this.nativeReceivers.get(mediaId) ?? null) : null),
      sendRc: (peerId, message) => void this.rcSent.push({ peerId, message }),
      files: (peerId) =>
        this.linkFiles && peerId === HOST_PEER
          ? {
              send: async (_peer, bytes) => void queueMicrotask(() => this.world.host.transfers.receive(VIEWER_PEER, bytes.slice())),
              close: () => undefined,
              closeAll: () => undefined,
            }
          : null,
      leave: (closing) => void this.left.push(closing === true ? `${name}, its connections closed` : name),
    };
    queueMicrotask(() => {
      for (const peerId of script.peers) {
        if (peerId === HOST_PEER) this.world.rooms.join(VIEWER_PEER);
        handlers.peerJoined(peerId);
      }
    });
    return room;
  }
}

// The challenge fields a host sends, with what the test changes.
async function forgedChallenge(world: HostWorld, ownPeerId: string, patch: Record<string, unknown>): Promise<ControlMessage> {
  return {
    kind: 'challenge',
    challenge: `${HOST_ID}:${ownPeerId}:${'a'.repeat(48)}`,
    hostDeviceId: HOST_ID,
    hostAlias: 'Escritório',
    hostPublicKey: world.hostKeys.publicKeySpki,
    trustedAlready: false,
    requirePassword: false,
    unattendedEnabled: true,
    appVersion: '1.2.3',
    isPortable: false,
    ...patch,
  };
}

// A peer that proves a key of its own, offers the host's salt and answers the
// viewer's "auth": with a share, by an exchange over a guessed password (or by
// admitting at once); without one, as `withoutShare` says.
function ownKeyImpostor(world: HostWorld, ownKeys: DeviceKeyPair, withoutShare: string, shareAnswer: 'guess' | 'accepted'): PeerScript {
  return async (message, self) => {
    if (message.kind === 'hello') {
      const base = await forgedChallenge(world, self, { hostPublicKey: ownKeys.publicKeySpki, passwordSalt: PASSWORD_SALT });
      const proof = hostProofText(message.nonce as string, base.challenge as string, FOREIGN_FINGERPRINT);
      return { ...base, hostSignature: await signChallenge(ownKeys.privateKey, proof) };
    }
    if (message.kind !== 'auth') return null;
    if (typeof message.passwordShare !== 'string') return { kind: 'authResult', status: withoutShare, reason: 'Digite a senha.' };
    if (shareAnswer === 'accepted') return acceptedResult();
    const guess = await verifierAnswer({
      password: 'guess',
      salt: PASSWORD_SALT,
      proverId: VIEWER_ID,
      verifierId: HOST_ID,
      context: String(message.challenge),
      share: message.passwordShare,
    });
    return guess === null ? null : { kind: 'passwordExchange', share: guess.share, confirm: guess.confirm };
  };
}

function acceptedResult(): ControlMessage {
  return {
    kind: 'authResult',
    status: 'accepted',
    permissions: { mouse: true, keyboard: true, clipboard: true, files: true, audio: true, tunnels: true, lockOnDisconnect: false },
    trusted: false,
    monitors: [],
    activeMonitorId: 'screen:0',
    elevationEnabled: false,
    privacyCurtainActive: false,
  };
}

export function impostors(world: HostWorld, ownKeys: DeviceKeyPair): Record<string, PeerScript> {
  return {
    // Own key, the host's salt: answers a share with an exchange over a guess.
    'impostor-asks': ownKeyImpostor(world, ownKeys, 'need-password', 'guess'),
    'impostor-consent': ownKeyImpostor(world, ownKeys, 'pending-consent', 'guess'),
    // Own key: admits a share at once, without any exchange.
    'impostor-admits': ownKeyImpostor(world, ownKeys, 'need-password', 'accepted'),
    // Never answers: another viewer of the same host.
    'other-viewer': async () => null,
    // Proves a key of its own over its own connection.
    'own-key': async (hello, self) => {
      if (hello.kind !== 'hello') return null;
      const base = await forgedChallenge(world, self, { hostPublicKey: ownKeys.publicKeySpki });
      const proof = hostProofText(hello.nonce as string, base.challenge as string, FOREIGN_FINGERPRINT);
      return { ...base, hostSignature: await signChallenge(ownKeys.privateKey, proof) };
    },
    // Names the host's key and replays a proof the host gave on another connection.
    'copied-replay': async (hello, self) => {
      if (hello.kind !== 'hello') return null;
      const base = await forgedChallenge(world, self, {});
      const proof = hostProofText('0'.repeat(24), base.challenge as string, world.rooms.fingerprint as string);
      return { ...base, hostSignature: await signChallenge(world.hostKeys.privateKey, proof) };
    },
    // Names the host's key and gives no proof.
    'copied-bare': async (hello, self) => (hello.kind === 'hello' ? forgedChallenge(world, self, {}) : null),
    // A challenge meant for another host code.
    'other-host': async (hello, self) => (hello.kind !== 'hello' ? null : forgedChallenge(world, self, { hostDeviceId: '999888777', challenge: `999888777:${self}:${'b'.repeat(48)}` })),
  };
}

export interface ViewerWorldOptions {
  // Both ends get a file store, and the file channel links them.
  files?: boolean;
  host?: HostWorldOptions;
  recent?: Partial<RecentPeer>;
  lanPeers?: LanDiscoveredPeer[];
  room?: (request: ViewerRoomRequest) => RoomScript;
  // The viewer sessions' clock (a fixed time by default).
  now?: () => number;
}

export async function viewerWorld(options: ViewerWorldOptions = {}) {
  const viewerFiles = new FakeFiles();
  const hostFiles = new FakeFiles();
  const world = await hostWorld({ ...options.host, ...(options.files ? { files: hostFiles } : {}) });
  const keys = (await viewerKeyPairs()) as DeviceKeyPair[];
  const own = keys[0] as DeviceKeyPair;
  const recentPeers: RecentPeer[] =
    options.recent === undefined
      ? []
      : [{ deviceId: HOST_ID, alias: 'Escritório', favorite: false, lastConnectedAt: 1, preferredMode: 'desktop', notes: '', ...options.recent }];
  let vault: DeviceVaultView = {
    ...(baseVault as DeviceVaultView),
    deviceId: VIEWER_ID,
    alias: 'Notebook',
    publicKeySpki: own.publicKeySpki,
    privateKeyPkcs8: own.privateKeyPkcs8,
    recentPeers,
  };
  const shell = new FakeSessionShell();
  shell
    .answer('load_device_vault', () => vault)
    .answer('update_device_vault', (args: Record<string, unknown>) => (vault = { ...vault, ...(args.patch as Partial<DeviceVaultView>) }))
    .answer('get_lan_discovered_peers', options.lanPeers ?? [])
    .answer('get_local_network_identity', { macAddress: '11:22:33:44:55:66', broadcastIp: '10.0.0.255' });
  if (options.files) viewerFiles.serve(shell);
  const rooms = new LinkedRoomSide(world, impostors(world, keys[2] as DeviceKeyPair), options.room ?? (() => ({ peers: [HOST_PEER] })));
  const logs: string[] = [];
  let nextHex = 0;
  const sessions = new ViewerSessionManager({
    rooms,
    native: shell,
    inShell: () => true,
    now: options.now ?? (() => 5_000),
    randomHex: (bytes) => (nextHex++).toString(16).padStart(bytes * 2, '0'),
    log: (level, message) => void logs.push(`${level} ${message}`),
    writeBytes: (id, offset, data) => viewerFiles.writeBytes(id, offset, data),
  });
  if (options.files) {
    rooms.linkFiles = true;
    world.rooms.binding.files.deliver = (peerId, bytes) => {
      if (peerId === VIEWER_PEER) queueMicrotask(() => rooms.handlers?.fileBlock(HOST_PEER, bytes));
    };
  }
  const controller = new SessionController({
    native: shell,
    isDesktopShell: () => true,
    keyPairs: async () => own,
    showToast: () => undefined,
    writeClipboardText: async () => undefined,
    now: () => 5_000,
    turnSettings: async () => ({ enabled: false, forceRelay: false, fallbackEnabled: false }),
    hostDaemon: () => null,
    viewers: sessions,
    media: { stopVideoBridge: async () => undefined, stopAudioBridge: () => undefined },
    encodePeerPayload: null,
  });
  sessions.attach(controller);
  await controller.init();

  // Resolves with the session once `done` holds for it.
  const until = (id: string, done: (s: ViewerSession) => boolean): Promise<ViewerSession> =>
    new Promise((resolve) => {
      const check = () => {
        const s = controller.getSnapshot().sessions[id];
        if (s !== undefined && done(s)) {
          stop();
          resolve(s);
        }
      };
      const stop = controller.subscribe(check);
      check();
    });

  return {
    world,
    viewerFiles,
    hostFiles,
    shell,
    rooms,
    sessions,
    controller,
    logs,
    vault: () => vault,
    until,
    session: (id: string) => controller.getSnapshot().sessions[id] as ViewerSession,
  };
}
