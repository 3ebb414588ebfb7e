import { resolve } from 'node:path';
import { defineConfig } from 'vite';

// Test-only entry pages (never embedded): built on their own and served by the
// browser tests' page server below "/__test/", under the production policy.
export default defineConfig({
  root: resolve(import.meta.dirname, 'test/pages'),
  base: '/__test/',
  logLevel: 'warn',
  build: {
    target: 'es2022',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: {
        bridge: resolve(import.meta.dirname, 'test/pages/bridge.html'),
        rooms: resolve(import.meta.dirname, 'test/pages/rooms.html'),
      },
    },
  },
});
