// Decodes the capture session's JPEG images (the session's encoding after a switch
// away from H.264, or its only one) and copies them into fresh frames for the local
// track. Falls back to image bitmaps for good the first time the engine's
// ImageDecoder or the pixel copy fails.

export const JPEG_CLOSED_TEXT = 'JPEG capture decoder is closed';

export type DecodedImage = VideoFrame | ImageBitmap;

export interface TrackFrameTiming {
  timestamp?: number;
  duration?: number;
}

function engineImageDecoder(): typeof ImageDecoder | undefined {
  const engine = (globalThis as { ImageDecoder?: typeof ImageDecoder }).ImageDecoder;
  return typeof engine === 'function' ? engine : undefined;
}

function isVideoFrame(image: DecodedImage): image is VideoFrame {
  return typeof VideoFrame === 'function' && image instanceof VideoFrame;
}

function frameInit(timing: TrackFrameTiming, fallbackTimestamp: number): { timestamp: number; duration?: number } {
  const init: { timestamp: number; duration?: number } = { timestamp: timing.timestamp ?? fallbackTimestamp };
  if (timing.duration !== undefined) init.duration = timing.duration;
  return init;
}

export class JpegCaptureDecoder {
  private closed = false;
  private useBitmap = false;
  private readonly inFlight = new Set<ImageDecoder>();
  private planes: Uint8Array<ArrayBuffer> | null = null;

  constructor(private readonly onFallback: (error: unknown) => void) {}

  // Which road decoded the last image, for the bridge's log.
  get decoderName(): string {
    return this.useBitmap || engineImageDecoder() === undefined ? 'createImageBitmap' : 'ImageDecoder/VideoFrame';
  }

  async decode(bytes: ArrayBuffer | ArrayBufferView): Promise<DecodedImage> {
    if (this.closed) throw new Error(JPEG_CLOSED_TEXT);
    const Engine = engineImageDecoder();
    if (!this.useBitmap && Engine !== undefined) {
      let decoder: ImageDecoder | undefined;
      try {
        decoder = new Engine({ data: bytes as BufferSource, type: 'image/jpeg', colorSpaceConversion: 'none' });
        this.inFlight.add(decoder);
        const { image } = await decoder.decode({ frameIndex: 0 });
        if (this.closed) {
          image.close();
          throw new Error(JPEG_CLOSED_TEXT);
        }
        return image;
      } catch (error) {
        if (this.closed) throw new Error(JPEG_CLOSED_TEXT);
        this.switchToBitmaps(error);
      } finally {
        if (decoder !== undefined) {
          this.inFlight.delete(decoder);
          decoder.close();
        }
      }
    }
    const view = ArrayBuffer.isView(bytes) ? new Uint8Array(bytes.buffer, bytes.byteOffset, bytes.byteLength) : new Uint8Array(bytes);
    const bitmap = await createImageBitmap(new Blob([view as Uint8Array<ArrayBuffer>], { type: 'image/jpeg' }), {
      premultiplyAlpha: 'none',
      colorSpaceConversion: 'none',
    });
    if (this.closed) {
      bitmap.close();
      throw new Error(JPEG_CLOSED_TEXT);
    }
    return bitmap;
  }

  // A new frame with the image's pixels and the given timing; the image stays open.
  async createTrackFrame(image: DecodedImage, timing: TrackFrameTiming): Promise<VideoFrame> {
    if (!this.useBitmap && isVideoFrame(image) && image.format !== null) {
      try {
        return await this.copyFrame(image, timing);
      } catch (error) {
        this.switchToBitmaps(error);
      }
    }
    const bitmap = await createImageBitmap(image);
    try {
      return new VideoFrame(bitmap, frameInit(timing, isVideoFrame(image) ? image.timestamp : 0));
    } finally {
      bitmap.close();
    }
  }

  close(): void {
    this.closed = true;
    for (const decoder of this.inFlight) {
      try {
        decoder.close();
      } catch {
        // closing twice is harmless
      }
    }
    this.inFlight.clear();
    this.planes = null;
  }

  private async copyFrame(image: VideoFrame, timing: TrackFrameTiming): Promise<VideoFrame> {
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

  private switchToBitmaps(error: unknown): void {
    if (this.useBitmap) return;
    this.useBitmap = true;
    this.onFallback(error);
  }
}
