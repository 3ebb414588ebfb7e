// Pixel copies of decoded frames for the local capture track. The engine keeps a
// frame's own timestamp when a frame merely wrapped around it (`new VideoFrame(frame,
// { timestamp })`) is written to a track generator: the track's reader sees the source's
// timestamp, not the one given. A frame that must carry a timestamp of its own (the
// bridge clock's) is therefore built from a copy of the pixels. One buffer is reused
// from copy to copy and reallocated only when the size changes.

export interface TrackFrameTiming {
  timestamp?: number;
  duration?: number;
}

export function frameInit(timing: TrackFrameTiming, fallbackTimestamp: number): { timestamp: number; duration?: number } {
  const init: { timestamp: number; duration?: number } = { timestamp: timing.timestamp ?? fallbackTimestamp };
  if (timing.duration !== undefined) init.duration = timing.duration;
  return init;
}

export class TrackFrameCopier {
  private planes: Uint8Array<ArrayBuffer> | null = null;

  // A new frame with the image's pixels, format, coded size, visible rectangle, display
  // size and colour space, and the given timing (else the image's timestamp); the image
  // stays open. Rejects when the image has no pixel format or cannot be read.
  async copy(image: VideoFrame, timing: TrackFrameTiming): Promise<VideoFrame> {
    const format = image.format;
    if (format === null) throw new Error('decoded image has no pixel format');
    // The whole coded area, so that the copy keeps the image's coded size and visible rectangle.
    const options = { rect: { x: 0, y: 0, width: image.codedWidth, height: image.codedHeight } };
    const size = image.allocationSize(options);
    if (this.planes === null || this.planes.byteLength !== size) this.planes = new Uint8Array(size);
    const planes = this.planes;
    const layout = await image.copyTo(planes, options);
    const init: VideoFrameBufferInit = {
      format,
      codedWidth: image.codedWidth,
      codedHeight: image.codedHeight,
      displayWidth: image.displayWidth,
      displayHeight: image.displayHeight,
      colorSpace: image.colorSpace.toJSON(),
      layout,
      ...frameInit(timing, image.timestamp),
    };
    if (image.visibleRect !== null) {
      const rect = image.visibleRect;
      init.visibleRect = { x: rect.x, y: rect.y, width: rect.width, height: rect.height };
    }
    return new VideoFrame(planes, init);
  }

  // Drops the buffer (the next copy allocates one again).
  release(): void {
    this.planes = null;
  }
}
