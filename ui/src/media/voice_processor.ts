// The voice processor's render work: high-pass, spectral noise suppression, a
// voice-activity gate with an automatic threshold, a speech leveller, a peak limiter
// and a level meter. Everything is allocated at construction; `process` creates
// nothing but the meter message (about 20 a second).
import { BIN_COUNT, FRAME_SIZE, HOP_SIZE, HighPass, ShortTimeSpectrum } from './voice_dsp';
import { applyVoiceSettingsMessage, defaultVoiceSettings, type VoiceSettings } from './voice_settings';

export interface VoiceMeterMessage {
  levelDb: number;
  gateOpen: boolean;
  thresholdDb: number;
}

export type RenderChannels = ArrayLike<ArrayLike<Float32Array>>;

const DEFAULT_SAMPLE_RATE = 48000;
const INIT_FRAMES = 15;
const MINIMUM_WINDOW_FRAMES = 225;
const FLOOR_WINDOW_BLOCKS = 250;
const AUDIBLE_LAST_BIN = 96;
const SPEECH_LAST_BIN = 18;

interface ModeParameters {
  overSubtraction: number;
  gainFloor: number;
  smoothing: number;
  exponent: number;
  speechRatio: number;
  speechSnrDb: number;
  onsetBlocks: number;
  thresholdMarginDb: number;
  cutoffHz: number;
}

const MODE_PARAMETERS: Record<VoiceSettings['noiseSuppressionMode'], ModeParameters> = {
  off: { overSubtraction: 1.8, gainFloor: 0.05, smoothing: 0.92, exponent: 1, speechRatio: 0, speechSnrDb: 0, onsetBlocks: 1, thresholdMarginDb: 8, cutoffHz: 95 },
  standard: { overSubtraction: 1.8, gainFloor: 0.05, smoothing: 0.92, exponent: 1, speechRatio: 0.28, speechSnrDb: 2.5, onsetBlocks: 2, thresholdMarginDb: 8, cutoffHz: 95 },
  high: { overSubtraction: 3.8, gainFloor: 0.008, smoothing: 0.9, exponent: 1.35, speechRatio: 0.42, speechSnrDb: 5.5, onsetBlocks: 4, thresholdMarginDb: 11, cutoffHz: 135 },
};

function clamp(value: number, low: number, high: number): number {
  return value < low ? low : value > high ? high : value;
}

// 20 log10 of an RMS, -100 dB at or below 1e-6, clamped to -100..0.
export function levelDbOfRms(rms: number): number {
  if (!(rms > 1e-6)) return -100;
  return clamp(20 * Math.log10(rms), -100, 0);
}

export function usableSampleRate(value: unknown): number {
  return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : DEFAULT_SAMPLE_RATE;
}

export class VoiceProcessorCore {
  readonly sampleRate: number;
  private readonly settings: VoiceSettings = defaultVoiceSettings();
  private mode: ModeParameters = MODE_PARAMETERS.standard;
  private readonly highPass: HighPass;
  private readonly spectrum = new ShortTimeSpectrum();

  // Per bin.
  private readonly noise = new Float64Array(BIN_COUNT).fill(1e-7);
  private readonly windowMin = new Float64Array(BIN_COUNT).fill(1e6);
  private readonly previousWindowMin = new Float64Array(BIN_COUNT).fill(1e6);
  private readonly previousPosteriori = new Float64Array(BIN_COUNT);
  private readonly previousGain = new Float64Array(BIN_COUNT).fill(1);
  private readonly rawGain = new Float64Array(BIN_COUNT);
  private readonly smoothGain = new Float64Array(BIN_COUNT);
  private readonly power = new Float64Array(BIN_COUNT);

  private initFrames = 0;
  private minimumWindowFrames = 0;
  private previousHighBand = 1e-6;
  private speechBandRatio = 1;
  private speechBandSnrDb = 20;

  private floorDb = -65;
  private floorMin = 0;
  private previousFloorMin = -65;
  private floorWindowBlocks = 0;
  private onsetCount = 0;
  private gateOpen = false;
  private holdRemaining = 0;
  private envelope = 0;

  private speechRms = 0.05;
  private levellerGain = 2.2;
  private limiterGain = 1;
  private smoothedInputGain = 1;

  private meterSumSquares = 0;
  private meterSamples = 0;
  private samplesSinceMeter = 0;
  private lastThresholdDb = -50;

  private readonly attack: number;
  private readonly release: number;
  private readonly holdSamples: number;
  private readonly meterInterval: number;

  constructor(
    sampleRate: number,
    private readonly post: (message: VoiceMeterMessage) => void,
  ) {
    this.sampleRate = sampleRate;
    this.highPass = new HighPass(this.mode.cutoffHz, sampleRate);
    this.attack = 1 - Math.exp(-1 / (0.01 * sampleRate));
    this.release = 1 - Math.exp(-1 / (0.18 * sampleRate));
    this.holdSamples = Math.round(0.28 * sampleRate);
    this.meterInterval = Math.max(128, Math.round(0.05 * sampleRate));
  }

  applySettings(message: unknown): void {
    if (!applyVoiceSettingsMessage(this.settings, message)) return;
    const mode = MODE_PARAMETERS[this.settings.noiseSuppressionMode];
    if (mode.cutoffHz !== this.mode.cutoffHz) this.highPass.setCutoff(mode.cutoffHz, this.sampleRate);
    this.mode = mode;
  }

  process(inputs: RenderChannels, outputs: RenderChannels): void {
    const output = outputs[0];
    if (output === undefined || output.length === 0) return;
    const first = output[0] as Float32Array;
    const input = inputs[0];
    const firstIn = input !== undefined && input.length > 0 ? input[0] : undefined;
    if (input === undefined || firstIn === undefined || firstIn.length === 0) {
      for (let c = 0; c < output.length; c++) (output[c] as Float32Array).fill(0);
      return;
    }
    const n = first.length;
    this.mixDown(input, first, n);

    const settings = this.settings;
    const mode = this.mode;
    const off = settings.noiseSuppressionMode === 'off';
    if (!off) {
      this.highPass.run(first, n);
      if (n === HOP_SIZE) this.suppress(first);
    }

    let sumSquares = 0;
    let peak = 0;
    for (let i = 0; i < n; i++) {
      const x = first[i] as number;
      sumSquares += x * x;
      const magnitude = x < 0 ? -x : x;
      if (magnitude > peak) peak = magnitude;
    }
    const rms = n > 0 ? Math.sqrt(sumSquares / n) : 0;
    const levelDb = levelDbOfRms(rms);

    if (settings.autoSensitivity) this.followNoiseFloor(levelDb);
    const thresholdDb = settings.autoSensitivity
      ? clamp(this.floorDb + mode.thresholdMarginDb, -72, -24)
      : settings.sensitivityDb;
    this.lastThresholdDb = thresholdDb;

    const speechLike = off || (this.speechBandRatio >= mode.speechRatio && this.speechBandSnrDb >= mode.speechSnrDb);
    this.runGate(levelDb, thresholdDb, speechLike, n);
    this.runLeveller(rms, peak, levelDb, thresholdDb);

    this.smoothedInputGain += 0.15 * (settings.inputGain - this.smoothedInputGain);
    const preLimiter = this.levellerGain * this.smoothedInputGain;
    const loudest = peak * preLimiter;
    const limiterTarget = loudest > 0.85 && loudest > 1e-5 ? 0.85 / loudest : 1;

    const open = this.gateOpen && !settings.muted;
    const envelopeTarget = open ? 1 : 0;
    const envelopeRate = envelopeTarget > this.envelope ? this.attack : this.release;
    const limiterRate = limiterTarget < this.limiterGain ? 0.45 : 0.008;
    let envelope = this.envelope;
    let limiter = this.limiterGain;
    for (let i = 0; i < n; i++) {
      envelope += (envelopeTarget - envelope) * envelopeRate;
      limiter += (limiterTarget - limiter) * limiterRate;
      first[i] = clamp((first[i] as number) * envelope * preLimiter * limiter, -0.96, 0.96);
    }
    this.envelope = envelope;
    this.limiterGain = limiter;

    for (let c = 1; c < output.length; c++) {
      const channel = output[c] as Float32Array;
      const count = Math.min(n, channel.length);
      for (let i = 0; i < count; i++) channel[i] = first[i] as number;
    }

    this.meterSumSquares += sumSquares;
    this.meterSamples += n;
    this.samplesSinceMeter += n;
    if (this.samplesSinceMeter >= this.meterInterval) {
      const meterRms = this.meterSamples > 0 ? Math.sqrt(this.meterSumSquares / this.meterSamples) : 0;
      this.post({ levelDb: levelDbOfRms(meterRms), gateOpen: open, thresholdDb: this.lastThresholdDb });
      this.meterSumSquares = 0;
      this.meterSamples = 0;
      this.samplesSinceMeter = 0;
    }
  }

  private mixDown(input: ArrayLike<Float32Array>, first: Float32Array, n: number): void {
    const channels = input.length;
    if (channels === 1) {
      const only = input[0] as Float32Array;
      for (let i = 0; i < n; i++) first[i] = only[i] ?? 0;
      return;
    }
    for (let i = 0; i < n; i++) {
      let sum = 0;
      for (let c = 0; c < channels; c++) sum += (input[c] as Float32Array)[i] ?? 0;
      first[i] = sum / channels;
    }
  }

  private followNoiseFloor(levelDb: number): void {
    if (levelDb < this.floorMin) this.floorMin = levelDb;
    this.floorWindowBlocks += 1;
    if (this.floorWindowBlocks >= FLOOR_WINDOW_BLOCKS) {
      this.previousFloorMin = this.floorMin;
      this.floorMin = levelDb;
      this.floorWindowBlocks = 0;
    }
    const stationary = Math.min(this.floorMin, this.previousFloorMin);
    if (levelDb < this.floorDb) this.floorDb = 0.85 * this.floorDb + 0.15 * levelDb;
    else if (stationary > this.floorDb) this.floorDb = 0.96 * this.floorDb + 0.04 * stationary;
    else if (!this.gateOpen && levelDb < this.floorDb + 10) this.floorDb = 0.992 * this.floorDb + 0.008 * levelDb;
  }

  private runGate(levelDb: number, thresholdDb: number, speechLike: boolean, n: number): void {
    if (this.settings.muted) {
      this.gateOpen = false;
      this.onsetCount = 0;
      this.holdRemaining = 0;
      return;
    }
    if (levelDb >= thresholdDb && speechLike) {
      this.onsetCount = Math.min(this.onsetCount + 1, this.mode.onsetBlocks);
      if (this.gateOpen || this.onsetCount >= this.mode.onsetBlocks) {
        this.gateOpen = true;
        this.holdRemaining = this.holdSamples;
      }
      return;
    }
    if (this.gateOpen) {
      if (levelDb >= thresholdDb - 4 && speechLike) {
        this.holdRemaining = this.holdSamples;
        return;
      }
      this.holdRemaining -= n;
      if (this.holdRemaining <= n) {
        this.gateOpen = false;
        this.onsetCount = 0;
        this.holdRemaining = 0;
      }
      return;
    }
    this.onsetCount = 0;
  }

  private runLeveller(rms: number, peak: number, levelDb: number, thresholdDb: number): void {
    if (this.settings.muted || !this.gateOpen) return;
    if (rms >= 0.012 && levelDb >= thresholdDb + 3) {
      this.speechRms = 0.97 * this.speechRms + 0.03 * rms;
      let wanted = clamp(0.1 / Math.max(this.speechRms, 0.012), 0.5, 4.2);
      if (peak > 1e-4 && peak * wanted > 0.72) wanted = Math.max(0.5, 0.72 / peak);
      this.levellerGain += (wanted - this.levellerGain) * (wanted < this.levellerGain ? 0.12 : 0.012);
    } else if (peak > 1e-4 && peak * this.levellerGain > 0.78) {
      this.levellerGain += (Math.max(0.5, 0.78 / peak) - this.levellerGain) * 0.35;
    }
  }

  // One hop through the spectral suppression; the block is replaced by the processed
  // hop (one hop late).
  private suppress(block: Float32Array): void {
    const spectrum = this.spectrum;
    spectrum.analyse(block);
    const { re, im } = spectrum;
    const high = this.settings.noiseSuppressionMode === 'high';
    const mode = this.mode;
    const power = this.power;
    const noise = this.noise;

    let frameEnergy = 0;
    let noiseEnergy = 0;
    let audible = 0;
    let speechBand = 0;
    let speechNoise = 0;
    let highBand = 0;
    for (let k = 0; k < BIN_COUNT; k++) {
      const p = (re[k] as number) * (re[k] as number) + (im[k] as number) * (im[k] as number);
      power[k] = p;
      frameEnergy += p;
      noiseEnergy += noise[k] as number;
      if (k >= 1 && k <= AUDIBLE_LAST_BIN) audible += p;
      if (k >= 1 && k <= SPEECH_LAST_BIN) {
        speechBand += p;
        speechNoise += noise[k] as number;
      }
      if (k > SPEECH_LAST_BIN && k <= AUDIBLE_LAST_BIN) highBand += p;
    }

    const initialising = this.initFrames < INIT_FRAMES;
    if (initialising) this.initFrames += 1;
    this.minimumWindowFrames += 1;
    const turnOver = this.minimumWindowFrames >= MINIMUM_WINDOW_FRAMES;
    if (turnOver) this.minimumWindowFrames = 0;

    const likelySpeech = !initialising && (this.gateOpen || frameEnergy > 2.5 * noiseEnergy);
    const click = high && !initialising && highBand > 4.5 * this.previousHighBand && highBand > 0.9 * speechBand;
    this.previousHighBand = 0.85 * this.previousHighBand + 0.15 * highBand;

    for (let k = 0; k < BIN_COUNT; k++) {
      const p = power[k] as number;
      if (p < (this.windowMin[k] as number)) this.windowMin[k] = p;
      if (turnOver) {
        this.previousWindowMin[k] = this.windowMin[k] as number;
        this.windowMin[k] = p;
      }
      let estimate = noise[k] as number;
      if (initialising) estimate = 0.65 * estimate + 0.35 * p;
      else {
        const m = 1.45 * Math.min(this.windowMin[k] as number, this.previousWindowMin[k] as number);
        if (p < estimate) estimate = 0.88 * estimate + 0.12 * p;
        else if (m < 1e5 && m > estimate) estimate = 0.96 * estimate + 0.04 * m;
        else if (!likelySpeech) estimate = 0.985 * estimate + 0.015 * p;
      }
      if (estimate < 1e-8) estimate = 1e-8;
      noise[k] = estimate;

      const overSubtraction = high && (k <= 1 || k >= 24) ? 5.5 : mode.overSubtraction;
      const posteriori = Math.min(100, p / (estimate * overSubtraction + 1e-10));
      const previousGain = this.previousGain[k] as number;
      const priori = Math.max(
        0,
        mode.smoothing * previousGain * previousGain * (this.previousPosteriori[k] as number) +
          (1 - mode.smoothing) * Math.max(0, posteriori - 1),
      );
      let gain = priori / (1 + priori);
      if (mode.exponent !== 1) gain = Math.pow(gain, mode.exponent);
      if (click && k > SPEECH_LAST_BIN) gain *= 0.12;
      if (gain < mode.gainFloor) gain = mode.gainFloor;
      this.previousPosteriori[k] = posteriori;
      this.previousGain[k] = gain;
      this.rawGain[k] = gain;
    }

    this.speechBandRatio = audible > 1e-10 ? speechBand / audible : 0;
    this.speechBandSnrDb = 10 * Math.log10((speechBand + 1e-10) / (speechNoise + 1e-10));

    const gains = high ? this.smoothGain : this.rawGain;
    if (high) {
      const raw = this.rawGain;
      gains[0] = raw[0] as number;
      gains[BIN_COUNT - 1] = raw[BIN_COUNT - 1] as number;
      for (let k = 1; k < BIN_COUNT - 1; k++) {
        gains[k] = 0.25 * (raw[k - 1] as number) + 0.5 * (raw[k] as number) + 0.25 * (raw[k + 1] as number);
      }
    }
    const last = BIN_COUNT - 1;
    re[0] = (re[0] as number) * (gains[0] as number);
    im[0] = (im[0] as number) * (gains[0] as number);
    re[last] = (re[last] as number) * (gains[last] as number);
    im[last] = (im[last] as number) * (gains[last] as number);
    for (let k = 1; k < last; k++) {
      const g = gains[k] as number;
      const mirror = FRAME_SIZE - k;
      re[k] = (re[k] as number) * g;
      im[k] = (im[k] as number) * g;
      re[mirror] = (re[mirror] as number) * g;
      im[mirror] = (im[mirror] as number) * g;
    }
    spectrum.synthesise(block);
  }
}
