import { describe, expect, it } from 'vitest';
import type { PayloadKind, PeerPayloadPort } from './channel_ports';
import { decodeCursorSyncFrame, decodeRemoteInputFrame, type CursorSyncMessage, type RemoteInputEvent } from './remote_control_messages';
import { InputSequence, sendHostCursorSync, sendRemoteInput, type NativeInputChannel } from './remote_input_carriers';

type Answer = boolean | 'throws';

// Every road records what it was handed, taken or not.
function roads(native: Answer | null, payload: Answer | null, hostPeerId: string | null = 'host-1') {
  const log: string[] = [];
  const answer = (a: Answer) => {
    if (a === 'throws') throw new Error('channel closed');
    return a;
  };
  const describe = (bytes: Uint8Array) => decodeRemoteInputFrame(bytes)?.mediaId ?? decodeCursorSyncFrame(bytes)?.packet.mediaId;
  const channels = {
    sendFast: (peerId: string, kind: PayloadKind, bytes: Uint8Array) => {
      log.push(`payload ${peerId} ${kind} ${describe(bytes)}`);
      return answer(payload as Answer);
    },
  } as unknown as PeerPayloadPort;
  return {
    log,
    nativeRoute:
      native === null
        ? null
        : {
            sendInput: (channel: NativeInputChannel, bytes: Uint8Array) => {
              log.push(`native ${channel} ${describe(bytes)}`);
              return answer(native);
            },
          },
    payload: payload === null ? null : channels,
    hostPeerId,
    sendJson: (message: unknown) => void log.push(`json ${JSON.stringify(message)}`),
  };
}

const move: RemoteInputEvent = { kind: 'mouseMove', x: 0.5, y: 0.5 };
const key: RemoteInputEvent = { kind: 'key', code: 'KeyA', key: 'a', down: true };

describe('viewer input roads', () => {
  it.each<[string, Answer | null, Answer | null, string | null, string, RemoteInputEvent, string, string[]]>([
    ['native route takes a move on the datagram channel with the sanitised id', true, true, 'host-1', 'screen:0', move, 'native', ['native kb_rc_datagram screen-0']],
    ['native route takes a key on the input channel', true, true, 'host-1', 'screen:0', key, 'native', ['native kb_rc_input screen-0']],
    ['a refusing route hands over to the payload channel with the id as given', false, true, 'host-1', 'screen:0', move, 'payload', ['native kb_rc_datagram screen-0', 'payload host-1 datagram screen:0']],
    ['a throwing route counts as refusing', 'throws', true, 'host-1', 'screen:0', key, 'payload', ['native kb_rc_input screen-0', 'payload host-1 input screen:0']],
    ['without a native route the payload channel is first', null, true, 'host-1', 'screen:0', key, 'payload', ['payload host-1 input screen:0']],
    [
      'both refusing leave the JSON message',
      false,
      false,
      'host-1',
      'screen:0',
      key,
      'json',
      ['native kb_rc_input screen-0', 'payload host-1 input screen:0', `json ${JSON.stringify({ type: 'input', mediaId: 'screen:0', event: key })}`],
    ],
    ['no host peer yet', null, true, null, 'screen:0', key, 'json', [`json ${JSON.stringify({ type: 'input', mediaId: 'screen:0', event: key })}`]],
    ['a media id of 65 bytes goes as JSON', true, true, 'host-1', 'm'.repeat(65), move, 'json', [`json ${JSON.stringify({ type: 'input', mediaId: 'm'.repeat(65), event: move })}`]],
    [
      'an id whose sanitised form fits but whose own form does not',
      false,
      true,
      'host-1',
      'é'.repeat(40),
      move,
      'json',
      [`native kb_rc_datagram ${'-'.repeat(40)}`, `json ${JSON.stringify({ type: 'input', mediaId: 'é'.repeat(40), event: move })}`],
    ],
  ])('%s', (_name, native, payload, hostPeerId, mediaId, event, road, log) => {
    const r = roads(native, payload, hostPeerId);
    expect(sendRemoteInput(r, mediaId, event, 7)).toBe(road);
    expect(r.log).toEqual(log);
  });

  it('numbers events from 1 with one counter, whatever the road', () => {
    const sequence = new InputSequence();
    const sent: number[] = [];
    const r = { ...roads(true, true), nativeRoute: { sendInput: (_c: NativeInputChannel, bytes: Uint8Array) => (sent.push(decodeRemoteInputFrame(bytes)?.seq ?? -1), sent.length !== 2) } };
    for (let i = 0; i < 3; i += 1) sendRemoteInput(r, 'screen:0', move, sequence.next());
    expect(sent).toEqual([1, 2, 3]);
  });
});

describe('host cursor roads', () => {
  const message: CursorSyncMessage = {
    type: 'cursorSync',
    mediaId: 'screen:0',
    active: true,
    visible: true,
    x: 0.5,
    y: 0.5,
    cursorShape: 'default',
    hostBusy: false,
    actorPeerId: 'host',
    embeddedInVideo: false,
  };

  it.each<[string, Answer | null, CursorSyncMessage, string, number]>([
    ['a frame on the datagram channel', true, message, 'payload', 1],
    ['JSON when the channel refuses', false, message, 'json', 2],
    ['JSON without channels', null, message, 'json', 1],
    ['JSON when no frame can be made', true, { ...message, mediaId: 'm'.repeat(65) }, 'json', 1],
  ])('%s', (_name, payload, sent, road, entries) => {
    const r = roads(null, payload);
    expect(sendHostCursorSync(r.payload, 'viewer-1', sent, 3, (m) => r.log.push(`json ${m.type}`))).toBe(road);
    expect(r.log).toHaveLength(entries);
    expect(r.log.at(-1)).toBe(road === 'json' ? 'json cursorSync' : 'payload viewer-1 datagram screen:0');
  });
});
