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
      // The icon set marks its modules for server components ("use client"), which
      // means nothing in a page bundle.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
      input: {
        bridge: resolve(import.meta.dirname, 'test/pages/bridge.html'),
        webrtc: resolve(import.meta.dirname, 'test/pages/webrtc.html'),
        gallery: resolve(import.meta.dirname, 'test/pages/gallery.html'),
        rooms: resolve(import.meta.dirname, 'test/pages/rooms.html'),
        channels: resolve(import.meta.dirname, 'test/pages/channels.html'),
        channels_bench: resolve(import.meta.dirname, 'test/pages/channels_bench.html'),
        toast_burst: resolve(import.meta.dirname, 'test/pages/toast_burst.html'),
        capture: resolve(import.meta.dirname, 'test/pages/capture.html'),
        audio: resolve(import.meta.dirname, 'test/pages/audio.html'),
        host: resolve(import.meta.dirname, 'test/pages/host.html'),
        host_input_bench: resolve(import.meta.dirname, 'test/pages/host_input_bench.html'),
        native_route: resolve(import.meta.dirname, 'test/pages/native_route.html'),
        session: resolve(import.meta.dirname, 'test/pages/session.html'),
        session_bench: resolve(import.meta.dirname, 'test/pages/session_bench.html'),
        input_capture: resolve(import.meta.dirname, 'test/pages/input_capture.html'),
        viewer: resolve(import.meta.dirname, 'test/pages/viewer.html'),
        lan_viewer: resolve(import.meta.dirname, 'test/pages/lan_viewer.html'),
        views: resolve(import.meta.dirname, 'test/pages/views.html'),
        shell_drop: resolve(import.meta.dirname, 'test/pages/shell_drop.html'),
      },
    },
  },
});
