// Test page: the capture decoders and the host capture bridge, with a frame counter
// over a track (the engine's track processor) for the test driver.
import { JpegCaptureDecoder } from '../../src/media/jpeg_capture_decoder';
import { NativeH264Decoder } from '../../src/media/native_h264_decoder';
import { nativeSourceOf } from '../../src/media/native_source_tag';
import { NativeVideoBridge } from '../../src/media/native_video_bridge';

interface TrackProcessor {
  readable: ReadableStream<VideoFrame>;
}
type TrackProcessorClass = new (init: { track: MediaStreamTrack }) => TrackProcessor;

export interface FrameCount {
  frames: number;
  timestamps: number[];
  sizes: string[];
  ended: boolean;
}

// Counts the frames a track delivers, closing each one.
function countFrames(track: MediaStreamTrack): FrameCount {
  const Processor = (globalThis as unknown as { MediaStreamTrackProcessor: TrackProcessorClass }).MediaStreamTrackProcessor;
  const count: FrameCount = { frames: 0, timestamps: [], sizes: [], ended: false };
  const reader = new Processor({ track }).readable.getReader();
  const pull = async (): Promise<void> => {
    for (;;) {
      const { value, done } = await reader.read();
      if (done || value === undefined) {
        count.ended = true;
        return;
      }
      count.frames += 1;
      count.timestamps.push(value.timestamp);
      count.sizes.push(`${value.displayWidth}x${value.displayHeight}`);
      value.close();
    }
  };
  void pull().catch(() => {
    count.ended = true;
  });
  return count;
}

function fromBase64(text: string): Uint8Array {
  return Uint8Array.from(atob(text), (c) => c.charCodeAt(0));
}

Object.assign(window, {
  capture: { NativeVideoBridge, NativeH264Decoder, JpegCaptureDecoder, nativeSourceOf, countFrames, fromBase64 },
});
document.title = 'ready';
