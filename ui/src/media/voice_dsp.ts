// Signal blocks of the voice processor: the second-order high-pass and the short-time
// Fourier stage (256-point frames, 128-sample hop). Every buffer is allocated once, in
// the constructors; the per-block methods allocate nothing.

export const FRAME_SIZE = 256;
export const HOP_SIZE = 128;
export const BIN_COUNT = FRAME_SIZE / 2 + 1;

// Second-order Butterworth high-pass (Q = 1/sqrt 2) from the audio-EQ cookbook, run in
// direct form I. The history is kept in doubles across blocks and cut-off changes.
export class HighPass {
  private b0 = 1;
  private b1 = 0;
  private b2 = 0;
  private a1 = 0;
  private a2 = 0;
  private x1 = 0;
  private x2 = 0;
  private y1 = 0;
  private y2 = 0;

  constructor(cutoffHz: number, sampleRate: number) {
    this.setCutoff(cutoffHz, sampleRate);
  }

  setCutoff(cutoffHz: number, sampleRate: number): void {
    const w0 = (2 * Math.PI * cutoffHz) / sampleRate;
    const cosW0 = Math.cos(w0);
    const alpha = Math.sin(w0) / Math.SQRT2;
    const a0 = 1 + alpha;
    this.b0 = (1 + cosW0) / 2 / a0;
    this.b2 = this.b0;
    this.b1 = -(1 + cosW0) / a0;
    this.a1 = (-2 * cosW0) / a0;
    this.a2 = (1 - alpha) / a0;
  }

  // Filters samples [0, n) of the block in place.
  run(block: Float32Array, n: number): void {
    let { x1, x2, y1, y2 } = this;
    const { b0, b1, b2, a1, a2 } = this;
    for (let i = 0; i < n; i++) {
      const x = block[i] as number;
      const y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
      x2 = x1;
      x1 = x;
      y2 = y1;
      y1 = y;
      block[i] = y;
    }
    this.x1 = x1;
    this.x2 = x2;
    this.y1 = y1;
    this.y2 = y2;
  }
}

// Analysis with a periodic Hann window and no synthesis window: at 50 % overlap the
// windows sum to exactly 1, so analyse followed by synthesise (with the spectrum left
// alone) gives the input back one hop later.
export class ShortTimeSpectrum {
  // The spectrum of the last analysed frame; callers scale it between the two steps.
  readonly re = new Float64Array(FRAME_SIZE);
  readonly im = new Float64Array(FRAME_SIZE);
  private readonly window = new Float64Array(FRAME_SIZE);
  private readonly bitReversed = new Uint16Array(FRAME_SIZE);
  private readonly cosTable = new Float64Array(FRAME_SIZE / 2);
  private readonly sinTable = new Float64Array(FRAME_SIZE / 2);
  private readonly inputRing = new Float64Array(FRAME_SIZE);
  private readonly outputSum = new Float64Array(FRAME_SIZE);

  constructor() {
    const bits = Math.log2(FRAME_SIZE);
    for (let n = 0; n < FRAME_SIZE; n++) {
      this.window[n] = 0.5 * (1 - Math.cos((2 * Math.PI * n) / FRAME_SIZE));
      let reversed = 0;
      for (let b = 0; b < bits; b++) reversed |= ((n >> b) & 1) << (bits - 1 - b);
      this.bitReversed[n] = reversed;
    }
    for (let i = 0; i < FRAME_SIZE / 2; i++) {
      this.cosTable[i] = Math.cos((-2 * Math.PI * i) / FRAME_SIZE);
      this.sinTable[i] = Math.sin((-2 * Math.PI * i) / FRAME_SIZE);
    }
  }

  // Takes one hop of new samples: the frame is the last 256 samples, windowed.
  analyse(hop: Float32Array): void {
    const ring = this.inputRing;
    ring.copyWithin(0, HOP_SIZE);
    for (let i = 0; i < HOP_SIZE; i++) ring[HOP_SIZE + i] = hop[i] as number;
    for (let i = 0; i < FRAME_SIZE; i++) {
      this.re[i] = (ring[i] as number) * (this.window[i] as number);
      this.im[i] = 0;
    }
    this.transform(false);
  }

  // Inverse transform of the (scaled) spectrum, overlap-added; writes the hop that is
  // complete into `hop`.
  synthesise(hop: Float32Array): void {
    this.transform(true);
    const sum = this.outputSum;
    sum.copyWithin(0, HOP_SIZE);
    sum.fill(0, HOP_SIZE);
    for (let i = 0; i < FRAME_SIZE; i++) sum[i] = (sum[i] as number) + (this.re[i] as number);
    for (let i = 0; i < HOP_SIZE; i++) hop[i] = sum[i] as number;
  }

  // Radix-2 in place: bit-reversed reordering, then the butterflies. The inverse uses
  // the conjugate twiddles and scales by 1/256.
  private transform(inverse: boolean): void {
    const { re, im } = this;
    for (let i = 0; i < FRAME_SIZE; i++) {
      const j = this.bitReversed[i] as number;
      if (j > i) {
        const tr = re[i] as number;
        re[i] = re[j] as number;
        re[j] = tr;
        const ti = im[i] as number;
        im[i] = im[j] as number;
        im[j] = ti;
      }
    }
    const sign = inverse ? -1 : 1;
    for (let size = 2; size <= FRAME_SIZE; size <<= 1) {
      const half = size >> 1;
      const step = FRAME_SIZE / size;
      for (let start = 0; start < FRAME_SIZE; start += size) {
        for (let j = 0; j < half; j++) {
          const wr = this.cosTable[j * step] as number;
          const wi = sign * (this.sinTable[j * step] as number);
          const a = start + j;
          const b = a + half;
          const br = re[b] as number;
          const bi = im[b] as number;
          const tr = wr * br - wi * bi;
          const ti = wr * bi + wi * br;
          const ar = re[a] as number;
          const ai = im[a] as number;
          re[b] = ar - tr;
          im[b] = ai - ti;
          re[a] = ar + tr;
          im[a] = ai + ti;
        }
      }
    }
    if (inverse) {
      for (let i = 0; i < FRAME_SIZE; i++) {
        re[i] = (re[i] as number) / FRAME_SIZE;
        im[i] = (im[i] as number) / FRAME_SIZE;
      }
    }
  }
}
