// Benchmark page: the host's input path from a payload frame to the answer of
// `apply_remote_control_input`, for several admitted controllers, against a bare
// invoke of the same command in the same run. Driven by
// ui/test/bench/host_input.bench.mjs.
import { invokeCommand } from '../../src/core/bridge';
import { loadOrCreateKeyPair, signChallenge } from '../../src/core/identity';
import { PageHostDaemon } from '../../src/session/host_daemon';
import { encodeRemoteInputFrame } from '../../src/session/remote_control_messages';
import { SessionController } from '../../src/session/session_controller';
import { shellLink, type NativeLink } from '../../src/rooms/native_link';
import { FakeCapture, FakeHostRooms } from '../support/fake_host_rooms';
import { noViewerSessions } from '../../src/session/session_seams';

const PASSWORD = 'abcd';
// The time each move's command was answered, by its x coordinate.
const answeredAt = new Map<number, number>();
// The last failure of each command, for the report.
const failures = new Map<string, string>();
const timedLink: NativeLink = {
  invoke: async (command, args) => {
    try {
      return await shellLink.invoke(command, args);
    } catch (error) {
      failures.set(command, String(error));
      throw error;
    } finally {
      const event = args.event as { x?: number } | undefined;
      if (command === 'apply_remote_control_input' && typeof event?.x === 'number') answeredAt.set(event.x, performance.now());
    }
  },
  listen: shellLink.listen,
};

const journal: string[] = [];
const rooms = new FakeHostRooms(journal);
let daemon: PageHostDaemon | null = null;
const controller = new SessionController({
  native: timedLink,
  isDesktopShell: () => true,
  keyPairs: loadOrCreateKeyPair,
  showToast: () => undefined,
  writeClipboardText: async () => undefined,
  now: Date.now,
  turnSettings: async () => ({ enabled: false, forceRelay: false, fallbackEnabled: false }),
  hostDaemon: (owner) =>
    (daemon = new PageHostDaemon(owner, {
      native: timedLink,
      inShell: () => true,
      rooms,
      capture: new FakeCapture(journal),
      now: Date.now,
      randomHex: (bytes) => 'a'.repeat(bytes * 2),
      showToast: () => undefined,
      log: () => undefined,
      logTo: () => undefined,
      tunnelScope: 'b'.repeat(32),
    })),
  viewers: noViewerSessions,
  media: { stopVideoBridge: async () => undefined, stopAudioBridge: () => undefined },
  encodePeerPayload: null,
});

async function admit(peerId: string): Promise<void> {
  const host = daemon as PageHostDaemon;
  const keys = await loadOrCreateKeyPair();
  rooms.join(peerId);
  await host.handleHostControlMessage(peerId, {
    kind: 'hello',
    controllerDeviceId: '444555666',
    controllerAlias: peerId,
    publicKey: keys.publicKeySpki,
    requestedMode: 'desktop',
    trustRequested: false,
    nonce: '0123456789abcdef01234567',
    appVersion: '1.2.3',
    isPortable: false,
  });
  const challenge = rooms.sentTo(peerId, 'challenge').at(-1)?.challenge as string;
  const signature = await signChallenge(keys.privateKey, challenge);
  await host.handleHostControlMessage(peerId, { kind: 'auth', challenge, signature, password: PASSWORD, trustRequested: false });
}

async function setUp(controllers: number): Promise<string[]> {
  await controller.init();
  const peers = Array.from({ length: controllers }, (_, i) => `viewer-${i}`);
  for (const peer of peers) await admit(peer);
  return peers.filter((peer) => controller.getSnapshot().hostControllers.some((c) => c.peerId === peer));
}

let sequence = 0;

// Moves at `perSecond` spread over the controllers, one frame each tick; resolves with
// the frame-in to answer times (ms) of the moves that went out (held-back ones have
// no answer of their own), and the times of as many bare invokes on the same schedule.
async function run(peers: string[], moves: number, perSecond: number): Promise<{ page: number[]; bare: number[]; heldBack: number }> {
  const host = daemon as PageHostDaemon;
  const page: number[] = [];
  const started = new Map<number, number>();
  const interval = 1000 / perSecond;
  const t0 = performance.now();
  for (let i = 0; i < moves; i += 1) {
    const due = t0 + i * interval;
    const wait = due - performance.now();
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    sequence += 1;
    // Exact in the frame's 32-bit float, so the answer is found by it.
    const x = sequence / 2 ** 22;
    const frame = encodeRemoteInputFrame('screen:0', { kind: 'mouseMove', x, y: 0.5 }, sequence) as Uint8Array;
    started.set(x, performance.now());
    void host.handleHostBinaryRc(peers[i % peers.length] as string, frame);
  }
  await new Promise((resolve) => setTimeout(resolve, 200));
  for (const [x, at] of started) {
    const answered = answeredAt.get(x);
    if (answered !== undefined) page.push(answered - at);
  }
  // The same calls on the same schedule, straight to the command.
  const bare: number[] = [];
  const calls: Promise<void>[] = [];
  const t1 = performance.now();
  for (let i = 0; i < moves; i += 1) {
    const wait = t1 + i * interval - performance.now();
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    const begin = performance.now();
    const args = { controllerId: `${peers[i % peers.length]}:screen:0`, sessionId: null, event: { kind: 'mouseMove', x: 0.25, y: 0.5 } };
    calls.push(
      invokeCommand('apply_remote_control_input', args).then(
        () => void bare.push(performance.now() - begin),
        () => void bare.push(performance.now() - begin),
      ),
    );
  }
  await Promise.all(calls);
  return { page, bare, heldBack: moves - page.length };
}

Object.assign(window, { hostInputBench: { setUp, run, failures: () => Object.fromEntries(failures), journal: () => journal.slice(-20) } });
document.title = 'ready';
