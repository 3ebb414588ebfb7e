// The capture identity attached to a local video track, so that the native video
// negotiation can send that session's H.264 directly. Held weakly: a tag goes with
// its track.

export interface NativeSourceTag {
  sessionId: string;
  feedbackToken: string;
}

const tags = new WeakMap<MediaStreamTrack, NativeSourceTag>();

export function tagNativeSource(track: MediaStreamTrack, tag: NativeSourceTag): void {
  tags.set(track, { sessionId: tag.sessionId, feedbackToken: tag.feedbackToken });
}

// The track's tag while the track is live.
export function nativeSourceOf(track: MediaStreamTrack | null | undefined): NativeSourceTag | null {
  if (track === null || track === undefined || track.readyState !== 'live') return null;
  return tags.get(track) ?? null;
}
