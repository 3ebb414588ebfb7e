// A peer connection and its data channels without a network: the test opens,
// drains, closes and feeds the channels, and the connection refuses a negotiated
// stream id that a channel not yet closed holds, as the browser engine does.

export class FakeDataChannel extends EventTarget {
  readyState: RTCDataChannelState = 'connecting';
  binaryType: BinaryType = 'blob';
  bufferedAmountLowThreshold = 0;
  readonly sent: Uint8Array[] = [];
  // The next sends the engine refuses.
  refuseSends = 0;
  private buffered = 0;
  private bufferedReads = 0;

  constructor(
    readonly label: string,
    readonly init: RTCDataChannelInit,
  ) {
    super();
  }

  get id(): number | null {
    return this.init.id ?? null;
  }

  // A sender that polls the amount without ever waiting would spin the test's
  // thread for good; it fails instead.
  get bufferedAmount(): number {
    this.bufferedReads += 1;
    if (this.bufferedReads > 100000) throw new Error('bufferedAmount read without waiting');
    return this.buffered;
  }

  set bufferedAmount(value: number) {
    this.buffered = value;
  }

  send(data: Uint8Array): void {
    if (this.readyState !== 'open') throw new DOMException('not open', 'InvalidStateError');
    if (this.refuseSends > 0) {
      this.refuseSends -= 1;
      throw new DOMException('send queue is full', 'OperationError');
    }
    this.sent.push(new Uint8Array(data));
    this.buffered += data.byteLength;
  }

  open(): void {
    this.readyState = 'open';
    this.dispatchEvent(new Event('open'));
  }

  // The engine hands buffered bytes to the network: the low event fires when the
  // amount falls to the threshold or below it from above.
  drainTo(amount: number): void {
    const before = this.buffered;
    this.buffered = amount;
    if (before > this.bufferedAmountLowThreshold && amount <= this.bufferedAmountLowThreshold) {
      this.dispatchEvent(new Event('bufferedamountlow'));
    }
  }

  close(): void {
    if (this.readyState === 'closed') return;
    this.readyState = 'closed';
    this.dispatchEvent(new Event('close'));
  }

  fail(): void {
    this.dispatchEvent(new Event('error'));
  }

  receive(data: ArrayBuffer | string): void {
    this.dispatchEvent(new MessageEvent('message', { data }));
  }
}

export class FakePeerConnection {
  connectionState: RTCPeerConnectionState = 'connected';
  sctp: { maxMessageSize: number } | null = { maxMessageSize: 262144 };
  readonly channels: FakeDataChannel[] = [];
  private readonly stateListeners = new Set<() => void>();

  addEventListener(type: string, listener: () => void): void {
    if (type === 'connectionstatechange') this.stateListeners.add(listener);
  }

  removeEventListener(type: string, listener: () => void): void {
    if (type === 'connectionstatechange') this.stateListeners.delete(listener);
  }

  // The connection reaches a state and says so, as a browser's does.
  changeState(state: RTCPeerConnectionState): void {
    this.connectionState = state;
    for (const listener of [...this.stateListeners]) listener();
  }

  get stateListenerCount(): number {
    return this.stateListeners.size;
  }

  createDataChannel(label: string, init: RTCDataChannelInit = {}): FakeDataChannel {
    if (init.id !== undefined && this.channels.some((channel) => channel.id === init.id && channel.readyState !== 'closed')) {
      throw new DOMException(`RTCDataChannel creation failed: id ${init.id} in use`, 'OperationError');
    }
    const channel = new FakeDataChannel(label, init);
    this.channels.push(channel);
    return channel;
  }

  channel(label: string): FakeDataChannel {
    const found = this.channels.filter((channel) => channel.label === label).at(-1);
    if (found === undefined) throw new Error(`no channel ${label}`);
    return found;
  }

  asConnection(): RTCPeerConnection {
    return this as unknown as RTCPeerConnection;
  }
}

// The room's current connections by peer id, as `getPeers` would give them.
export class FakePeers {
  readonly connections = new Map<string, FakePeerConnection>();

  set(peerId: string, connection = new FakePeerConnection()): FakePeerConnection {
    this.connections.set(peerId, connection);
    return connection;
  }

  get = (peerId: string): RTCPeerConnection | undefined => this.connections.get(peerId)?.asConnection();
}
