// The voice audio worklet, built on its own to "audio/voice-processor.worklet.js" and
// served as an asset; it registers "kimbrask-voice-processor". Runs in the audio
// worklet scope, whose processor base class, registration and rate are globals there.
import { usableSampleRate, VoiceProcessorCore, type RenderChannels } from './voice_processor';

interface WorkletPort {
  postMessage(message: unknown): void;
  onmessage: ((event: { data: unknown }) => void) | null;
}

declare const AudioWorkletProcessor: {
  prototype: { readonly port: WorkletPort };
  new (): { readonly port: WorkletPort };
};
declare function registerProcessor(name: string, processor: unknown): void;

class VoiceNoiseGateProcessor extends AudioWorkletProcessor {
  private readonly core: VoiceProcessorCore;

  constructor() {
    super();
    const port = this.port;
    this.core = new VoiceProcessorCore(usableSampleRate((globalThis as { sampleRate?: unknown }).sampleRate), (message) =>
      port.postMessage(message),
    );
    port.onmessage = (event) => this.core.applySettings(event.data);
  }

  process(inputs: RenderChannels, outputs: RenderChannels): boolean {
    this.core.process(inputs, outputs);
    return true;
  }
}

registerProcessor('kimbrask-voice-processor', VoiceNoiseGateProcessor);
