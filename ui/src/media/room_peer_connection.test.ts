import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ROOM_CHANNEL_LOW_WATER_MARK, tuneChannel, withInterfaceStunServers } from './room_peer_connection';

describe('withInterfaceStunServers', () => {
  const base = { iceServers: [{ urls: ['stun:s.example:3478'] }], iceTransportPolicy: 'all', iceCandidatePoolSize: 0 };

  it('appends the interfaces as one entry', async () => {
    const source = vi.fn(async () => ['stun:10.0.0.2:3478', 7, '', 'stun:[fd00::2]:3478']);
    expect(await withInterfaceStunServers(base, source)).toEqual({
      ...base,
      iceServers: [...base.iceServers, { urls: ['stun:10.0.0.2:3478', 'stun:[fd00::2]:3478'] }],
    });
  });

  it('never asks for a relay-only configuration', async () => {
    const source = vi.fn(async () => ['stun:10.0.0.2:3478']);
    const relay = { ...base, iceTransportPolicy: 'relay' };
    expect(await withInterfaceStunServers(relay, source)).toBe(relay);
    expect(source).not.toHaveBeenCalled();
  });

  it.each([[[]], [null], ['stun:x']])('leaves the configuration alone for the answer %j', async (answer) => {
    expect(await withInterfaceStunServers(base, async () => answer)).toBe(base);
  });

  it('counts an absent server list as empty', async () => {
    expect(await withInterfaceStunServers({}, async () => ['stun:10.0.0.2:3478'])).toEqual({
      iceServers: [{ urls: ['stun:10.0.0.2:3478'] }],
    });
  });

  it('warns and goes on when the interfaces cannot be read', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    expect(await withInterfaceStunServers(base, () => Promise.reject('Only the main window can discover ICE interfaces'))).toBe(base);
    expect(warn).toHaveBeenCalledWith('[P2P/ICE Diagnostics] Local interface discovery unavailable', 'Only the main window can discover ICE interfaces');
    warn.mockRestore();
  });

  it('answers with no servers outside the desktop shell', async () => {
    expect(await withInterfaceStunServers(base)).toBe(base);
  });
});

class FakeChannel extends EventTarget {
  readyState: RTCDataChannelState = 'connecting';
  bufferedAmountLowThreshold = 0;
  constructor(readonly label: string) {
    super();
  }
  open() {
    this.readyState = 'open';
    this.dispatchEvent(new Event('open'));
  }
}

describe('tuneChannel', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('raises the room channel on open and again after the room layer set its own value', async () => {
    const channel = new FakeChannel('data');
    tuneChannel(channel as unknown as RTCDataChannel);
    expect(channel.bufferedAmountLowThreshold).toBe(0);
    channel.open();
    expect(channel.bufferedAmountLowThreshold).toBe(ROOM_CHANNEL_LOW_WATER_MARK);
    channel.bufferedAmountLowThreshold = 65535;
    await vi.advanceTimersByTimeAsync(0);
    expect(channel.bufferedAmountLowThreshold).toBe(1048576);
  });

  it('tunes a channel that is open already', async () => {
    const channel = new FakeChannel('data');
    channel.readyState = 'open';
    tuneChannel(channel as unknown as RTCDataChannel);
    expect(channel.bufferedAmountLowThreshold).toBe(ROOM_CHANNEL_LOW_WATER_MARK);
  });

  it('leaves a channel alone once it closed', async () => {
    const channel = new FakeChannel('data');
    tuneChannel(channel as unknown as RTCDataChannel);
    channel.open();
    channel.bufferedAmountLowThreshold = 65535;
    channel.readyState = 'closed';
    await vi.advanceTimersByTimeAsync(0);
    expect(channel.bufferedAmountLowThreshold).toBe(65535);
  });

  it('keeps the threshold of other channels', async () => {
    const channel = new FakeChannel('peer_input_v1');
    channel.bufferedAmountLowThreshold = 4096;
    tuneChannel(channel as unknown as RTCDataChannel);
    channel.open();
    await vi.advanceTimersByTimeAsync(0);
    expect(channel.bufferedAmountLowThreshold).toBe(4096);
  });
});
