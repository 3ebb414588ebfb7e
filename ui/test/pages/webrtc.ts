// Test page: the page's peer connection layer as start-up installs it, and pairs of
// peer connections in this one page that the test driver negotiates and inspects.
import { installFrontendDiagnostics } from '../../src/core/frontend_log';
import { buildRtcConfiguration, resolveTurnSettings, type TurnSettings } from '../../src/core/ice';
import { selectedCandidatePair } from '../../src/core/ice_diagnostics';
import { MediaCoordinator } from '../../src/media/media_coordinator';
import { ensureMediaDiagnostics } from '../../src/media/media_diagnostics';
import type { PeerMode } from '../../src/core/ice_monitor';
import { createRoomPeerConnectionClass, withInterfaceStunServers } from '../../src/media/room_peer_connection';

installFrontendDiagnostics();
MediaCoordinator.initGlobalWebRtcMunging();
const diagnostics = ensureMediaDiagnostics();

interface PairOptions {
  room?: boolean;
  configuration?: RTCConfiguration;
  media?: boolean;
  withholdCandidates?: boolean;
  // No candidate is handed on by itself: each side has only those in the
  // description the other read as soon as its setting returned.
  descriptionsOnly?: boolean;
}

interface Pair {
  a: RTCPeerConnection;
  b: RTCPeerConnection;
  addresses: Set<string>;
}

const pairs: Pair[] = [];

function testStream(): MediaStream {
  const canvas = document.querySelector('canvas') as HTMLCanvasElement;
  const paint = canvas.getContext('2d') as CanvasRenderingContext2D;
  setInterval(() => {
    paint.fillStyle = `hsl(${Date.now() % 360} 60% 50%)`;
    paint.fillRect(0, 0, 320, 240);
  }, 50);
  const audio = new AudioContext();
  const tone = audio.createOscillator();
  const sink = audio.createMediaStreamDestination();
  tone.connect(sink);
  tone.start();
  return new MediaStream([...canvas.captureStream(20).getVideoTracks(), ...sink.stream.getAudioTracks()]);
}

// Negotiates a pair the way the room layer does (implicit local descriptions), or,
// with candidates withheld, with descriptions made before any candidate exists.
async function pair(options: PairOptions): Promise<number> {
  const Engine = options.room ? (createRoomPeerConnectionClass('internet') as typeof RTCPeerConnection) : RTCPeerConnection;
  const a = new Engine(options.configuration ?? { iceServers: [] });
  const b = new Engine(options.configuration ?? { iceServers: [] });
  const entry: Pair = { a, b, addresses: new Set() };
  pairs.push(entry);
  // Candidates wait until the far side has the description they belong to.
  const pending = new Map<RTCPeerConnection, RTCIceCandidate[]>([
    [a, []],
    [b, []],
  ]);
  const flush = async (to: RTCPeerConnection) => {
    for (const candidate of (pending.get(to) ?? []).splice(0)) await to.addIceCandidate(candidate);
  };
  for (const [from, to] of [
    [a, b],
    [b, a],
  ] as const) {
    from.addEventListener('icecandidate', (event) => {
      if (event.candidate?.address) entry.addresses.add(event.candidate.address);
      if (!event.candidate || options.withholdCandidates || options.descriptionsOnly) return;
      pending.get(to)?.push(event.candidate);
      if (to.remoteDescription) void flush(to);
    });
  }
  const remote = async (to: RTCPeerConnection, description: RTCSessionDescriptionInit) => {
    await to.setRemoteDescription(description);
    await flush(to);
  };
  if (options.media) {
    const stream = testStream();
    for (const track of stream.getTracks()) a.addTrack(track, stream);
  }
  a.createDataChannel('data');
  if (options.withholdCandidates) {
    const offer = await a.createOffer();
    await a.setLocalDescription(offer);
    await remote(b, offer);
    const answer = await b.createAnswer();
    await b.setLocalDescription(answer);
    await remote(a, answer);
  } else {
    await a.setLocalDescription();
    await remote(b, a.localDescription as RTCSessionDescription);
    await b.setLocalDescription();
    await remote(a, b.localDescription as RTCSessionDescription);
  }
  return pairs.length - 1;
}

// What a room connection shows as its local description from the moment the engine
// holds its offer (the signalling state's change) and once setting it returned.
async function heldDescription(): Promise<{ during: string | null; after: string }> {
  const Engine = createRoomPeerConnectionClass('internet') as typeof RTCPeerConnection;
  const pc = new Engine({ iceServers: [] });
  pc.createDataChannel('data');
  let during: string | null = null;
  pc.addEventListener('signalingstatechange', () => {
    if (pc.signalingState === 'have-local-offer') during = pc.localDescription?.sdp ?? null;
  });
  await pc.setLocalDescription();
  const after = pc.localDescription?.sdp ?? '';
  pc.close();
  return { during, after };
}

// A room connection of the mode setting its offer with the given STUN server only:
// whether it found a host candidate, whether setting the offer returned, and the
// gathering state then.
interface HeldOffer {
  connection: RTCPeerConnection;
  hostCandidate: boolean;
  returned: boolean;
  withHost: boolean;
  gatheringWhenReturned: string;
}

const heldOffers: HeldOffer[] = [];

function holdOffer(mode: PeerMode, stunUrl: string): number {
  const Engine = createRoomPeerConnectionClass(mode) as typeof RTCPeerConnection;
  const connection = new Engine({ iceServers: [{ urls: stunUrl }] });
  connection.createDataChannel('data');
  const held: HeldOffer = { connection, hostCandidate: false, returned: false, withHost: false, gatheringWhenReturned: '' };
  connection.addEventListener('icecandidate', (event) => {
    if (event.candidate?.type === 'host') held.hostCandidate = true;
  });
  void connection.setLocalDescription().then(() => {
    held.returned = true;
    held.withHost = /\r\na=candidate:[^\r]* typ host/.test(connection.localDescription?.sdp ?? '');
    held.gatheringWhenReturned = connection.iceGatheringState;
  });
  heldOffers.push(held);
  return heldOffers.length - 1;
}

function heldOffer(index: number): Omit<HeldOffer, 'connection'> {
  const { connection: _, ...state } = heldOffers[index] as HeldOffer;
  return state;
}

function connected(index: number): Promise<string> {
  const { a, b } = pairs[index] as Pair;
  const one = (pc: RTCPeerConnection) =>
    new Promise<string>((resolve) => {
      const check = () => {
        if (pc.connectionState === 'connected' || pc.connectionState === 'failed') resolve(pc.connectionState);
      };
      pc.addEventListener('connectionstatechange', check);
      check();
    });
  return Promise.all([one(a), one(b)]).then((states) => states.join(' '));
}

async function selectedTypes(index: number): Promise<string[]> {
  const { a } = pairs[index] as Pair;
  const selected = selectedCandidatePair(await a.getStats());
  return [String(selected?.local?.candidateType), String(selected?.remote?.candidateType)];
}

function descriptions(index: number): Record<string, string> {
  const { a, b } = pairs[index] as Pair;
  return {
    offerApplied: a.localDescription?.sdp ?? '',
    offerReceived: b.remoteDescription?.sdp ?? '',
    answerApplied: b.localDescription?.sdp ?? '',
    answerReceived: a.remoteDescription?.sdp ?? '',
  };
}

async function automaticConfiguration(settings: TurnSettings): Promise<RTCConfiguration> {
  return buildRtcConfiguration(await resolveTurnSettings(settings));
}

Object.assign(window, {
  pageUnderTest: {
    pair,
    heldDescription,
    holdOffer,
    heldOffer,
    closeHeldOffers: () => heldOffers.forEach((held) => held.connection.close()),
    connected,
    selectedTypes,
    descriptions,
    addresses: (index: number) => [...(pairs[index] as Pair).addresses],
    close: (index: number) => {
      const { a, b } = pairs[index] as Pair;
      a.close();
      b.close();
    },
    buildRtcConfiguration,
    automaticConfiguration,
    withInterfaceStunServers: (configuration: RTCConfiguration) => withInterfaceStunServers(configuration),
    diagnostics: () => diagnostics,
  },
});
document.title = 'ready';
