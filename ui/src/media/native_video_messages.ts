// The room messages of the native video negotiation ("pexolan-nvid-v1") and the
import { isRecord } from '../core/schema';
// description of an offered medium, with their validators: anything a peer sends is
// unknown until these accept it.

export const MAX_NATIVE_SDP_CHARS = 128 * 1024;
export const MAX_NATIVE_CANDIDATE_CHARS = 4096;
export const MAX_MEDIA_DESCRIPTORS = 16;
export const MAX_MEDIA_LABEL_CHARS = 200;
export const MAX_VIDEO_TRACK_ID_CHARS = 100;

const NATIVE_ID = /^[A-Za-z0-9_-]{1,100}$/;
const REJECT_REASON = /^[a-z_]{1,100}$/;

export type MediaKind = 'screen' | 'camera';

export interface MediaDescriptor {
  id: string;
  kind: MediaKind;
  label: string;
  videoTrackId: string;
  fps: number;
  bitrate: number;
  hasAudio?: boolean;
}

interface RouteFields {
  id: string;
  mediaId: string;
}

export type NativeVideoMessage =
  | (RouteFields & { kind: 'offer'; descriptor: MediaDescriptor; sdp: string })
  | (RouteFields & { kind: 'answer'; sdp: string })
  | (RouteFields & { kind: 'ice'; candidate: RTCIceCandidateInit })
  | (RouteFields & { kind: 'ready' })
  | (RouteFields & { kind: 'reject'; reason?: string })
  | (RouteFields & { kind: 'stop' });


export function isNativeId(value: unknown): value is string {
  return typeof value === 'string' && NATIVE_ID.test(value);
}

function isNumberWithin(value: unknown, min: number, max: number): value is number {
  return typeof value === 'number' && Number.isFinite(value) && value >= min && value <= max;
}

function isTextUpTo(value: unknown, max: number): value is string {
  return typeof value === 'string' && value.length <= max;
}

export function isValidMediaDescriptor(value: unknown): value is MediaDescriptor {
  if (!isRecord(value)) return false;
  return (
    isNativeId(value.id) &&
    (value.kind === 'screen' || value.kind === 'camera') &&
    isTextUpTo(value.label, MAX_MEDIA_LABEL_CHARS) &&
    isTextUpTo(value.videoTrackId, MAX_VIDEO_TRACK_ID_CHARS) &&
    isNumberWithin(value.fps, 1, 120) &&
    isNumberWithin(value.bitrate, 100, 50000) &&
    (value.hasAudio === undefined || typeof value.hasAudio === 'boolean')
  );
}

export function isValidMediaDescriptorList(value: unknown): value is MediaDescriptor[] {
  if (!Array.isArray(value) || value.length > MAX_MEDIA_DESCRIPTORS) return false;
  const ids = new Set<string>();
  for (const entry of value) {
    if (!isValidMediaDescriptor(entry) || ids.has(entry.id)) return false;
    ids.add(entry.id);
  }
  return true;
}

export function isValidNativeVideoMessage(value: unknown): value is NativeVideoMessage {
  if (!isRecord(value) || !isNativeId(value.id) || !isNativeId(value.mediaId)) return false;
  switch (value.kind) {
    case 'offer':
      return (
        isTextUpTo(value.sdp, MAX_NATIVE_SDP_CHARS) &&
        isValidMediaDescriptor(value.descriptor) &&
        value.descriptor.id === value.mediaId
      );
    case 'answer':
      return isTextUpTo(value.sdp, MAX_NATIVE_SDP_CHARS);
    case 'ice':
      return isRecord(value.candidate) && isTextUpTo(value.candidate.candidate, MAX_NATIVE_CANDIDATE_CHARS);
    case 'ready':
    case 'stop':
      return true;
    case 'reject':
      return value.reason === undefined || (typeof value.reason === 'string' && REJECT_REASON.test(value.reason));
    default:
      return false;
  }
}
