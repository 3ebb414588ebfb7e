// The page's negotiated data channels as the session controller uses them: the peer
// payload channels (ids 43 to 46) and the file bulk channel (id 42) of a room
// binding, and the payload frame encoder. `PeerPayloadChannels` and
// `FileBulkChannels` implement these ports; a binding or connection without
// channels holds null.

export type PayloadKind = 'profile' | 'tunnel' | 'datagram' | 'input';

export interface PeerPayloadPort {
  ensure(peerId: string): void;
  available(peerId: string, kind: PayloadKind): boolean;
  // One attempt without waiting; false: not sent, the caller takes another path.
  sendFast(peerId: string, kind: PayloadKind, bytes: Uint8Array): boolean;
  // Queued, ordered and flow-controlled; `stillWanted` ends the wait early.
  send(
    peerId: string,
    kind: PayloadKind,
    bytes: Uint8Array,
    stillWanted: () => boolean,
    bufferLimit?: number,
  ): Promise<boolean>;
  close(peerId: string): void;
  closeAll(): void;
}

export interface FileBulkPort {
  send(peerId: string, bytes: Uint8Array, isActive: () => boolean): Promise<void>;
  close(peerId: string): void;
  closeAll(): void;
}

// A payload frame: a JSON header and a body; throws "Peer payload exceeds limit"
// when either is too large.
export type PeerPayloadEncoder = (header: Record<string, unknown>, body?: Uint8Array) => Uint8Array;
