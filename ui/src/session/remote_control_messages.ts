// What crosses between a controlling viewer and its host for remote control: the
import { isRecord } from '../core/schema';
// rules of a remote input event, the JSON messages of the room action
// "pexolan-rc-v1", and the binary "RC" frames of input (RemoteInputFrame) and of
// the host's cursor state (CursorSyncFrame). Pure data: no codec here throws, and
// every malformed input yields null.

export const RC_ACTION = 'pexolan-rc-v1';

// The order of both lists is part of the binary formats.
export const MOUSE_BUTTONS = ['left', 'right', 'middle', 'x1', 'x2'] as const;
export const CURSOR_SHAPES = [
  'default',
  'pointer',
  'text',
  'crosshair',
  'move',
  'not-allowed',
  'wait',
  'progress',
  'ns-resize',
  'ew-resize',
  'nwse-resize',
  'nesw-resize',
] as const;

export type MouseButtonName = (typeof MOUSE_BUTTONS)[number];
export type CursorShape = (typeof CURSOR_SHAPES)[number];

export type RemoteInputEvent =
  | { kind: 'mouseMove'; x: number; y: number }
  | { kind: 'mouseDelta'; dx: number; dy: number }
  | { kind: 'mouseButton'; button: MouseButtonName; down: boolean; x?: number; y?: number }
  | { kind: 'mouseWheel'; deltaX: number; deltaY: number; x?: number; y?: number }
  | {
      kind: 'key';
      code: string;
      key: string;
      down: boolean;
      repeat?: boolean;
      vk?: number;
      ctrlKey?: boolean;
      altKey?: boolean;
      metaKey?: boolean;
    }
  | { kind: 'releaseAll' }
  | {
      kind: 'gamepadState';
      padIndex: number;
      buttons: number;
      leftTrigger: number;
      rightTrigger: number;
      thumbLx: number;
      thumbLy: number;
      thumbRx: number;
      thumbRy: number;
    }
  | { kind: 'gamepadDisconnect'; padIndex: number };

export type RemoteInputKind = RemoteInputEvent['kind'];

export type ViewerRemoteControlMessage =
  | { type: 'request'; mediaId: string; fastBinary?: boolean }
  | { type: 'cancel' | 'release' | 'requestElevation' | 'cancelElevation'; mediaId: string }
  | { type: 'input'; mediaId: string; event: RemoteInputEvent };

export interface ControlStateFields {
  mediaId: string;
  mouseEnabled: boolean;
  keyboardEnabled: boolean;
  gamepadEnabled?: boolean;
  adminEnabled?: boolean;
  cursorCaptured: boolean;
  hostBusy: boolean;
  elevationBlocked?: boolean;
  cursorShape: CursorShape;
}

export interface CursorSyncMessage {
  type: 'cursorSync';
  mediaId: string;
  active: boolean;
  visible: boolean;
  x: number;
  y: number;
  cursorShape: CursorShape;
  imageId?: string;
  mouseLocked?: boolean;
  hostBusy: boolean;
  elevationBlocked?: boolean;
  actorPeerId: string;
  embeddedInVideo: boolean;
}

export interface CursorImageMessage {
  type: 'cursorImage';
  mediaId: string;
  imageId: string;
  width: number;
  height: number;
  hotX: number;
  hotY: number;
  pngBase64: string;
}

// A received cursor image as a viewer keeps it, under its id.
export interface CursorImage {
  imageId: string;
  width: number;
  height: number;
  hotX: number;
  hotY: number;
  dataUrl: string;
}

export type HostRemoteControlMessage =
  | { type: 'decline'; mediaId: string }
  | { type: 'elevationDecline'; mediaId: string; reason?: 'declined' | 'unsupported' }
  | { type: 'revoke'; mediaId: string; reason?: 'revoked' | 'stream-ended' | 'unsupported' }
  | (ControlStateFields & { type: 'accept'; fastBinary?: boolean })
  | (ControlStateFields & { type: 'state' })
  | CursorSyncMessage
  | CursorImageMessage;

// ---- field rules ----

type Fields = Record<string, unknown>;


function isBoolean(value: unknown): value is boolean {
  return typeof value === 'boolean';
}

function optional(value: unknown, rule: (value: unknown) => boolean): boolean {
  return value === undefined || rule(value);
}

function isFiniteIn(value: unknown, low: number, high: number): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value >= low && value <= high;
}

function isIntegerIn(value: unknown, low: number, high: number): value is number {
  return typeof value === 'number' && Number.isInteger(value) && value >= low && value <= high;
}

function isFraction(value: unknown): value is number {
  return isFiniteIn(value, 0, 1);
}

// Lengths of texts in UTF-16 code units.
function isTextOfLength(value: unknown, low: number, high: number): value is string {
  return typeof value === 'string' && value.length >= low && value.length <= high;
}

function isOneOf<T extends string>(list: readonly T[], value: unknown): value is T {
  return typeof value === 'string' && (list as readonly string[]).includes(value);
}

export function isCursorShape(value: unknown): value is CursorShape {
  return isOneOf(CURSOR_SHAPES, value);
}

// A shape from anywhere that the list does not name travels as "default".
export function normalizeCursorShape(value: unknown): CursorShape {
  return isCursorShape(value) ? value : 'default';
}

const MAX_DELTA = 10000;
const MAX_WHEEL = 20000;
const MAX_KEY_TEXT = 64;
const MAX_MEDIA_ID_CHARS = 160;

const eventRules: Record<RemoteInputKind, (event: Fields) => boolean> = {
  mouseMove: (e) => isFraction(e.x) && isFraction(e.y),
  mouseDelta: (e) => isIntegerIn(e.dx, -MAX_DELTA, MAX_DELTA) && isIntegerIn(e.dy, -MAX_DELTA, MAX_DELTA),
  mouseButton: (e) =>
    isOneOf(MOUSE_BUTTONS, e.button) && isBoolean(e.down) && optional(e.x, isFraction) && optional(e.y, isFraction),
  mouseWheel: (e) =>
    isFiniteIn(e.deltaX, -MAX_WHEEL, MAX_WHEEL) &&
    isFiniteIn(e.deltaY, -MAX_WHEEL, MAX_WHEEL) &&
    optional(e.x, isFraction) &&
    optional(e.y, isFraction),
  key: (e) =>
    isTextOfLength(e.code, 0, MAX_KEY_TEXT) &&
    isTextOfLength(e.key, 0, MAX_KEY_TEXT) &&
    isBoolean(e.down) &&
    optional(e.repeat, isBoolean) &&
    optional(e.vk, (v) => isIntegerIn(v, 0, 255)) &&
    optional(e.ctrlKey, isBoolean) &&
    optional(e.altKey, isBoolean) &&
    optional(e.metaKey, isBoolean),
  releaseAll: () => true,
  gamepadState: (e) =>
    isIntegerIn(e.padIndex, 0, 255) &&
    isIntegerIn(e.buttons, 0, 65535) &&
    isIntegerIn(e.leftTrigger, 0, 255) &&
    isIntegerIn(e.rightTrigger, 0, 255) &&
    [e.thumbLx, e.thumbLy, e.thumbRx, e.thumbRy].every((v) => isIntegerIn(v, -32768, 32767)),
  gamepadDisconnect: (e) => isIntegerIn(e.padIndex, 0, 255),
};

export function isRemoteInputEvent(value: unknown): value is RemoteInputEvent {
  if (!isRecord(value) || typeof value.kind !== 'string' || !Object.hasOwn(eventRules, value.kind)) return false;
  return eventRules[value.kind as RemoteInputKind](value);
}

function isMediaId(value: unknown): value is string {
  return isTextOfLength(value, 1, MAX_MEDIA_ID_CHARS);
}

const viewerRules: Record<ViewerRemoteControlMessage['type'], (m: Fields) => boolean> = {
  request: (m) => optional(m.fastBinary, isBoolean),
  cancel: () => true,
  release: () => true,
  requestElevation: () => true,
  cancelElevation: () => true,
  input: (m) => isRemoteInputEvent(m.event),
};

function isControlState(m: Fields): boolean {
  return (
    isBoolean(m.mouseEnabled) &&
    isBoolean(m.keyboardEnabled) &&
    optional(m.gamepadEnabled, isBoolean) &&
    optional(m.adminEnabled, isBoolean) &&
    isBoolean(m.cursorCaptured) &&
    isBoolean(m.hostBusy) &&
    optional(m.elevationBlocked, isBoolean) &&
    isCursorShape(m.cursorShape)
  );
}

const hostRules: Record<HostRemoteControlMessage['type'], (m: Fields) => boolean> = {
  decline: () => true,
  elevationDecline: (m) => optional(m.reason, (r) => isOneOf(['declined', 'unsupported'], r)),
  revoke: (m) => optional(m.reason, (r) => isOneOf(['revoked', 'stream-ended', 'unsupported'], r)),
  accept: (m) => isControlState(m) && optional(m.fastBinary, isBoolean),
  state: isControlState,
  cursorSync: (m) =>
    isBoolean(m.active) &&
    isBoolean(m.visible) &&
    isFraction(m.x) &&
    isFraction(m.y) &&
    isCursorShape(m.cursorShape) &&
    optional(m.imageId, (v) => isTextOfLength(v, 0, 64)) &&
    optional(m.mouseLocked, isBoolean) &&
    isBoolean(m.hostBusy) &&
    optional(m.elevationBlocked, isBoolean) &&
    isTextOfLength(m.actorPeerId, 0, 96) &&
    isBoolean(m.embeddedInVideo),
  cursorImage: (m) =>
    isTextOfLength(m.imageId, 1, 64) &&
    isIntegerIn(m.width, 1, 128) &&
    isIntegerIn(m.height, 1, 128) &&
    isIntegerIn(m.hotX, 0, (m.width as number) - 1) &&
    isIntegerIn(m.hotY, 0, (m.height as number) - 1) &&
    isTextOfLength(m.pngBase64, 1, 65536),
};

function passes<T extends string>(rules: Record<T, (m: Fields) => boolean>, value: unknown): boolean {
  if (!isRecord(value) || typeof value.type !== 'string' || !Object.hasOwn(rules, value.type)) return false;
  return isMediaId(value.mediaId) && rules[value.type as T](value);
}

export function isViewerRemoteControlMessage(value: unknown): value is ViewerRemoteControlMessage {
  return passes(viewerRules, value);
}

export function isHostRemoteControlMessage(value: unknown): value is HostRemoteControlMessage {
  return passes(hostRules, value);
}

// ---- binary frames ----

const MAGIC_R = 82;
const MAGIC_C = 67;
const FRAME_VERSION = 1;
const HEADER_BYTES = 9; // magic, version, type, N and the sequence number
const MAX_FRAME_ID_BYTES = 64;
const MAX_ACTOR_BYTES = 96;
const MAX_IMAGE_ID_BYTES = 64;

const FRAME_TYPES: Record<RemoteInputKind, number> = {
  mouseMove: 1,
  mouseButton: 2,
  mouseWheel: 3,
  key: 4,
  releaseAll: 5,
  mouseDelta: 7,
  gamepadState: 8,
  gamepadDisconnect: 9,
};
export const CURSOR_SYNC_FRAME_TYPE = 6;

export interface DecodedRemoteInputFrame {
  mediaId: string;
  seq: number;
  event: RemoteInputEvent;
}

export interface DecodedCursorSyncFrame {
  seq: number;
  packet: CursorSyncMessage;
}

export type FrameBytes = ArrayBuffer | ArrayBufferView;

function bytesOf(value: unknown): Uint8Array | null {
  if (value instanceof Uint8Array) return value;
  if (value instanceof ArrayBuffer) return new Uint8Array(value);
  if (ArrayBuffer.isView(value)) return new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
  return null;
}

const strictUtf8 = new TextDecoder('utf-8', { fatal: true, ignoreBOM: true });
const utf8 = new TextEncoder();

function decodeText(bytes: Uint8Array): string | null {
  try {
    return strictUtf8.decode(bytes);
  } catch {
    return null;
  }
}

// A text with a lone surrogate would reach the peer changed (as U+FFFD), so it is
// not encoded at all.
function isWellFormed(text: string): boolean {
  for (let i = 0; i < text.length; i += 1) {
    const unit = text.charCodeAt(i);
    if (unit >= 0xd800 && unit <= 0xdbff) {
      const next = text.charCodeAt(i + 1);
      if (!(next >= 0xdc00 && next <= 0xdfff)) return false;
      i += 1;
    } else if (unit >= 0xdc00 && unit <= 0xdfff) return false;
  }
  return true;
}

function encodeText(text: unknown, maxBytes: number, minBytes = 0): Uint8Array | null {
  if (typeof text !== 'string' || !isWellFormed(text)) return null;
  const bytes = utf8.encode(text);
  return bytes.length >= minBytes && bytes.length <= maxBytes ? bytes : null;
}

// True for bytes that start like an RC frame of version 1: tells binary frames
// from other traffic on a shared channel.
export function isRemoteInputFrame(value: unknown): boolean {
  const bytes = bytesOf(value);
  return (
    bytes !== null && bytes.length >= HEADER_BYTES && bytes[0] === MAGIC_R && bytes[1] === MAGIC_C && bytes[2] === FRAME_VERSION
  );
}

function clampInteger(value: number, low: number, high: number): number {
  return Math.min(high, Math.max(low, Math.round(value)));
}

function clampFraction(value: number): number {
  return Math.min(1, Math.max(0, value));
}

// Grows as fields are appended; the frame is cut to its written length at the end.
class FrameWriter {
  private bytes = new Uint8Array(64);
  private view = new DataView(this.bytes.buffer);
  length = 0;

  private room(extra: number): void {
    if (this.length + extra <= this.bytes.length) return;
    const grown = new Uint8Array(Math.max(this.bytes.length * 2, this.length + extra));
    grown.set(this.bytes);
    this.bytes = grown;
    this.view = new DataView(grown.buffer);
  }
  private put(width: number, write: (view: DataView, at: number) => void): void {
    this.room(width);
    write(this.view, this.length);
    this.length += width;
  }
  u8(value: number): void {
    this.put(1, (view, at) => view.setUint8(at, value & 0xff));
  }
  u16(value: number): void {
    this.put(2, (view, at) => view.setUint16(at, value & 0xffff));
  }
  i16(value: number): void {
    this.put(2, (view, at) => view.setInt16(at, value));
  }
  u32(value: number): void {
    this.put(4, (view, at) => view.setUint32(at, value));
  }
  i32(value: number): void {
    this.put(4, (view, at) => view.setInt32(at, value));
  }
  f32(value: number): void {
    this.put(4, (view, at) => view.setFloat32(at, value));
  }
  raw(bytes: Uint8Array): void {
    this.room(bytes.length);
    this.bytes.set(bytes, this.length);
    this.length += bytes.length;
  }
  done(): Uint8Array {
    return this.bytes.slice(0, this.length);
  }
}

function sequenceOf(sequence: number): number | null {
  if (typeof sequence !== 'number' || !Number.isFinite(sequence)) return null;
  const whole = Math.trunc(sequence) % 4294967296;
  return whole < 0 ? whole + 4294967296 : whole;
}

function frameHeader(type: number, mediaId: string, sequence: number): FrameWriter | null {
  const id = encodeText(mediaId, MAX_FRAME_ID_BYTES, 1);
  const seq = sequenceOf(sequence);
  if (id === null || seq === null) return null;
  const out = new FrameWriter();
  out.u8(MAGIC_R);
  out.u8(MAGIC_C);
  out.u8(FRAME_VERSION);
  out.u8(type);
  out.u8(id.length);
  out.raw(id);
  out.u32(seq);
  return out;
}

function hasPosition(event: { x?: unknown; y?: unknown }): event is { x: number; y: number } {
  return typeof event.x === 'number' && typeof event.y === 'number';
}

function isNumber(value: unknown): value is number {
  return typeof value === 'number' && Number.isFinite(value);
}

// The payload of one event, or false when the event cannot travel as a frame.
function writeEventPayload(out: FrameWriter, event: RemoteInputEvent): boolean {
  switch (event.kind) {
    case 'mouseMove':
      out.f32(event.x);
      out.f32(event.y);
      return true;
    case 'mouseDelta':
      if (!isNumber(event.dx) || !isNumber(event.dy)) return false;
      out.i32(clampInteger(event.dx, -MAX_DELTA, MAX_DELTA));
      out.i32(clampInteger(event.dy, -MAX_DELTA, MAX_DELTA));
      return true;
    case 'mouseButton': {
      const index = (MOUSE_BUTTONS as readonly string[]).indexOf(event.button);
      if (index < 0) return false;
      const position = hasPosition(event);
      out.u8(index);
      out.u8((event.down === true ? 1 : 0) | (position ? 2 : 0));
      if (position) {
        out.f32(event.x);
        out.f32(event.y);
      }
      return true;
    }
    case 'mouseWheel': {
      const position = hasPosition(event);
      out.f32(event.deltaX);
      out.f32(event.deltaY);
      out.u8(position ? 1 : 0);
      if (position) {
        out.f32(event.x);
        out.f32(event.y);
      }
      return true;
    }
    case 'key': {
      const code = encodeText(event.code, MAX_KEY_TEXT);
      const key = encodeText(event.key, MAX_KEY_TEXT);
      if (code === null || key === null) return false;
      const vkPresent = typeof event.vk === 'number';
      out.u8(
        (event.down === true ? 0x01 : 0) |
          (event.repeat === true ? 0x02 : 0) |
          (event.ctrlKey === true ? 0x04 : 0) |
          (event.altKey === true ? 0x08 : 0) |
          (event.metaKey === true ? 0x10 : 0) |
          (vkPresent ? 0x20 : 0),
      );
      out.u8(vkPresent ? (event.vk as number) : 0);
      out.u8(code.length);
      out.u8(key.length);
      out.raw(code);
      out.raw(key);
      return true;
    }
    case 'releaseAll':
      return true;
    case 'gamepadState': {
      const sticks = [event.thumbLx, event.thumbLy, event.thumbRx, event.thumbRy];
      if (!sticks.every(isNumber)) return false;
      out.u8(event.padIndex);
      out.u16(event.buttons);
      out.u8(event.leftTrigger);
      out.u8(event.rightTrigger);
      for (const stick of sticks) out.i16(clampInteger(stick, -32768, 32767));
      return true;
    }
    case 'gamepadDisconnect':
      out.u8(event.padIndex);
      return true;
    default:
      return false;
  }
}

export function encodeRemoteInputFrame(mediaId: string, event: RemoteInputEvent, sequence: number): Uint8Array | null {
  if (!isRecord(event) || typeof event.kind !== 'string' || !Object.hasOwn(FRAME_TYPES, event.kind)) return null;
  const out = frameHeader(FRAME_TYPES[event.kind], mediaId, sequence);
  if (out === null || !writeEventPayload(out, event)) return null;
  return out.done();
}

interface FrameStart {
  bytes: Uint8Array;
  view: DataView;
  type: number;
  mediaId: string;
  seq: number;
  payload: number; // offset of the payload
}

// The header of a frame when it is recognised, its media id strict UTF-8 of 1 to
// 160 characters, and `minimum` payload bytes follow.
function readHeader(value: unknown, minimum: number): FrameStart | null {
  const bytes = bytesOf(value);
  if (bytes === null || !isRemoteInputFrame(bytes)) return null;
  const n = bytes[4] as number;
  if (n < 1 || n > MAX_FRAME_ID_BYTES || HEADER_BYTES + n + minimum > bytes.length) return null;
  const mediaId = decodeText(bytes.subarray(5, 5 + n));
  if (mediaId === null || !isMediaId(mediaId)) return null;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  return { bytes, view, type: bytes[3] as number, mediaId, seq: view.getUint32(5 + n), payload: HEADER_BYTES + n };
}

function readEvent({ bytes, view, type, payload: p }: FrameStart): RemoteInputEvent | null {
  const rest = bytes.length - p;
  const f32 = (at: number) => view.getFloat32(p + at);
  // The optional position of button and wheel events, clamped to 0..1.
  const placed = <E extends { x?: number; y?: number }>(event: E, position: boolean, at: number): E => {
    if (position) {
      event.x = clampFraction(f32(at));
      event.y = clampFraction(f32(at + 4));
    }
    return event;
  };
  switch (type) {
    case 1:
      return rest === 8 ? { kind: 'mouseMove', x: clampFraction(f32(0)), y: clampFraction(f32(4)) } : null;
    case 7:
      return rest === 8 ? { kind: 'mouseDelta', dx: view.getInt32(p), dy: view.getInt32(p + 4) } : null;
    case 2: {
      if (rest < 2) return null;
      const index = bytes[p] as number;
      const flags = bytes[p + 1] as number;
      const position = (flags & 0x02) !== 0;
      if (rest !== (position ? 10 : 2) || index >= MOUSE_BUTTONS.length) return null;
      const button = MOUSE_BUTTONS[index] as MouseButtonName;
      return placed<RemoteInputEvent & { kind: 'mouseButton' }>({ kind: 'mouseButton', button, down: (flags & 1) !== 0 }, position, 2);
    }
    case 3: {
      if (rest < 9) return null;
      const position = bytes[p + 8] === 1;
      if (rest !== (position ? 17 : 9)) return null;
      return placed<RemoteInputEvent & { kind: 'mouseWheel' }>({ kind: 'mouseWheel', deltaX: f32(0), deltaY: f32(4) }, position, 9);
    }
    case 4: {
      if (rest < 4) return null;
      const flags = bytes[p] as number;
      const c = bytes[p + 2] as number;
      const k = bytes[p + 3] as number;
      if (c > MAX_KEY_TEXT || k > MAX_KEY_TEXT || rest !== 4 + c + k) return null;
      const code = decodeText(bytes.subarray(p + 4, p + 4 + c));
      const key = decodeText(bytes.subarray(p + 4 + c, p + 4 + c + k));
      if (code === null || key === null) return null;
      const event: RemoteInputEvent = { kind: 'key', code, key, down: (flags & 0x01) !== 0 };
      if ((flags & 0x02) !== 0) event.repeat = true;
      if ((flags & 0x04) !== 0) event.ctrlKey = true;
      if ((flags & 0x08) !== 0) event.altKey = true;
      if ((flags & 0x10) !== 0) event.metaKey = true;
      if ((flags & 0x20) !== 0) event.vk = bytes[p + 1] as number;
      return event;
    }
    case 5:
      return rest === 0 ? { kind: 'releaseAll' } : null;
    case 8:
      return rest === 13
        ? {
            kind: 'gamepadState',
            padIndex: bytes[p] as number,
            buttons: view.getUint16(p + 1),
            leftTrigger: bytes[p + 3] as number,
            rightTrigger: bytes[p + 4] as number,
            thumbLx: view.getInt16(p + 5),
            thumbLy: view.getInt16(p + 7),
            thumbRx: view.getInt16(p + 9),
            thumbRy: view.getInt16(p + 11),
          }
        : null;
    case 9:
      return rest === 1 ? { kind: 'gamepadDisconnect', padIndex: bytes[p] as number } : null;
    default:
      return null; // type 6 (cursor state) is never input
  }
}

export function decodeRemoteInputFrame(value: unknown): DecodedRemoteInputFrame | null {
  const start = readHeader(value, 0);
  if (start === null) return null;
  const event = readEvent(start);
  if (event === null || !isRemoteInputEvent(event)) return null;
  return { mediaId: start.mediaId, seq: start.seq, event };
}

const CURSOR_FLAGS = {
  active: 0x01,
  visible: 0x02,
  hostBusy: 0x04,
  embeddedInVideo: 0x08,
  mouseLocked: 0x10,
  elevationBlocked: 0x20,
} as const;

export function encodeCursorSyncFrame(message: CursorSyncMessage, sequence: number): Uint8Array | null {
  if (!isHostRemoteControlMessage(message) || message.type !== 'cursorSync') return null;
  const actor = encodeText(message.actorPeerId, MAX_ACTOR_BYTES);
  const image = encodeText(message.imageId ?? '', MAX_IMAGE_ID_BYTES);
  const out = frameHeader(CURSOR_SYNC_FRAME_TYPE, message.mediaId, sequence);
  if (actor === null || image === null || out === null) return null;
  let flags = 0;
  for (const [name, bit] of Object.entries(CURSOR_FLAGS)) {
    if (message[name as keyof typeof CURSOR_FLAGS] === true) flags |= bit;
  }
  out.u8(flags);
  out.u8(CURSOR_SHAPES.indexOf(message.cursorShape));
  out.u8(actor.length);
  out.f32(message.x);
  out.f32(message.y);
  out.raw(actor);
  out.u8(image.length);
  out.raw(image);
  return out.done();
}

const CURSOR_FIXED_BYTES = 11; // flags, shape, A, x, y

export function decodeCursorSyncFrame(value: unknown): DecodedCursorSyncFrame | null {
  const start = readHeader(value, CURSOR_FIXED_BYTES);
  if (start === null || start.type !== CURSOR_SYNC_FRAME_TYPE) return null;
  const { bytes, view, payload: p } = start;
  const flags = bytes[p] as number;
  const shape = CURSOR_SHAPES[bytes[p + 1] as number];
  const a = bytes[p + 2] as number;
  const actorEnd = p + CURSOR_FIXED_BYTES + a;
  if (shape === undefined || a > MAX_ACTOR_BYTES || actorEnd > bytes.length) return null;
  const actorPeerId = decodeText(bytes.subarray(p + CURSOR_FIXED_BYTES, actorEnd));
  if (actorPeerId === null) return null;
  let imageId = '';
  if (actorEnd < bytes.length) {
    const i = bytes[actorEnd] as number;
    if (i > MAX_IMAGE_ID_BYTES || actorEnd + 1 + i !== bytes.length) return null;
    const text = decodeText(bytes.subarray(actorEnd + 1));
    if (text === null) return null;
    imageId = text;
  }
  const coordinate = (at: number) => {
    const v = view.getFloat32(p + at);
    return Number.isFinite(v) ? clampFraction(v) : v;
  };
  const packet: CursorSyncMessage = {
    type: 'cursorSync',
    mediaId: start.mediaId,
    active: (flags & CURSOR_FLAGS.active) !== 0,
    visible: (flags & CURSOR_FLAGS.visible) !== 0,
    x: coordinate(3),
    y: coordinate(7),
    cursorShape: shape,
    imageId,
    mouseLocked: (flags & CURSOR_FLAGS.mouseLocked) !== 0,
    hostBusy: (flags & CURSOR_FLAGS.hostBusy) !== 0,
    elevationBlocked: (flags & CURSOR_FLAGS.elevationBlocked) !== 0,
    actorPeerId,
    embeddedInVideo: (flags & CURSOR_FLAGS.embeddedInVideo) !== 0,
  };
  return isHostRemoteControlMessage(packet) ? { seq: start.seq, packet } : null;
}

// A viewer keeps the last accepted cursor-sync sequence of a session: a frame is
// taken when its sequence is greater, or smaller by more than 5000 (a host that
// started its count again). `last` is null before the first frame.
export const CURSOR_SYNC_RESTART_GAP = 5000;

export function acceptsCursorSyncSequence(last: number | null, seq: number): boolean {
  return last === null || seq > last || last - seq > CURSOR_SYNC_RESTART_GAP;
}
