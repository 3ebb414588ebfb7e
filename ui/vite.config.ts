import { defineConfig } from 'vitest/config';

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
      output: {
        manualChunks(id) {
          if (id.includes('/node_modules/')) return 'vendor';
          return undefined;
        },
      },
    },
  },
  test: {
    environment: 'node',
    include: ['src/**/*.test.{ts,tsx}', 'test/unit/**/*.test.ts'],
  },
});
