// Test-only audio worklet: copies its first input to its output, the baseline of the
// voice worklet's benchmark.
class PassThroughProcessor extends AudioWorkletProcessor {
  process(inputs, outputs) {
    const input = inputs[0];
    const output = outputs[0];
    for (let c = 0; c < output.length; c++) {
      const from = input[c] ?? input[0];
      if (from) output[c].set(from);
      else output[c].fill(0);
    }
    return true;
  }
}
registerProcessor('pass-through', PassThroughProcessor);
