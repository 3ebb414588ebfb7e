import { resolve } from 'node:path';
import { defineConfig } from 'vitest/config';

// The voice worklet is an entry of its own under a fixed name: an audio worklet module
// is loaded by address, and nothing of the page's chunks may end up in it.
const WORKLET_ENTRY = 'voice-processor';
const WORKLET_FILE = 'audio/voice-processor.worklet.js';

// The page is served by the desktop shell from the embedded build output; the
// development server is the configured development address (port 1420).
export default defineConfig({
  server: { port: 1420, strictPort: true },
  build: {
    target: 'es2022',
    sourcemap: false,
    reportCompressedSize: false,
    // Every script the page needs is a separate file whose hash the page's
    // content security policy lists, so nothing is inlined as a data address.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      // The icon set marks its modules for server components ("use client"), which
      // means nothing in a page bundle.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
      input: {
        index: resolve(import.meta.dirname, 'index.html'),
        [WORKLET_ENTRY]: resolve(import.meta.dirname, 'src/media/voice_processor.worklet.ts'),
      },
      output: {
        entryFileNames: (chunk) => (chunk.name === WORKLET_ENTRY ? WORKLET_FILE : 'assets/[name]-[hash].js'),
        manualChunks(id) {
          if (id.includes('/node_modules/')) return 'vendor';
          return undefined;
        },
      },
    },
  },
  test: {
    environment: 'node',
    // The page benchmarks (bench/page_text_patterns_bench.sh) run only when asked, and
    // so do the cases against the native dispatcher (their own CTest entry).
    include: process.env.PEXOLAN_PAGE_BENCH
      ? ['test/bench/**/*.bench.ts']
      : process.env.PEXOLAN_PAGE_NATIVE
        ? ['test/native/**/*.test.ts']
        : ['src/**/*.test.{ts,tsx}'],
    // A guard against a hang, not a speed check: cases that start openssl or run
    // property checks over WebCrypto take seconds on two loaded cores.
    testTimeout: process.env.PEXOLAN_PAGE_BENCH ? 600000 : 60000,
  },
});
