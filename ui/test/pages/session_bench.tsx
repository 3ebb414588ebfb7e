// Benchmark page: cursor records through a controller into a mounted session view,
// against a bare element moved by a 3-D translation, in the same page. Each update is
// timed on the main thread: the notification and the render and commit it causes,
// plus the work of the frame that follows it (style, layout, paint), measured from the
// frame's callback to the first task after it.
import { useSyncExternalStore } from 'react';
import { createRoot } from 'react-dom/client';
import '../../src/shell/style.css';
import { SessionView } from '../../src/views/session_view';
import { sampleSession, ScriptedSessionController } from '../support/scripted_session_controller';

const canvas = document.createElement('canvas');
canvas.width = 1920;
canvas.height = 1080;
const g = canvas.getContext('2d') as CanvasRenderingContext2D;
g.fillStyle = '#1e3a8a';
g.fillRect(0, 0, 1920, 1080);
g.fillStyle = '#f8fafc';
g.fillRect(200, 150, 800, 500);
const stream = canvas.captureStream(0);

const transfers = [
  { id: 't1', name: 'relatorio.pdf', size: 8e6, transferred: 4e6, status: 'active', direction: 'upload', bytesPerSecond: 3e6 },
  { id: 't2', name: 'fotos.zip', size: 4e6, transferred: 4e6, status: 'done', direction: 'download', bytesPerSecond: 0 },
];
const controller = new ScriptedSessionController(
  sampleSession({
    stream,
    monitors: [
      { id: 'screen:0', name: 'Monitor Principal', width: 1920, height: 1080 },
      { id: 'screen:1', name: 'DELL', width: 2560, height: 1440 },
    ],
    stats: { pingMs: 12, fps: 60, bitrateKbps: 9000 },
    transfers,
    p2pUpdate: { status: 'idle', version: '1.3.0', direction: 'push-to-remote' },
    cursorSync: { active: true, visible: true, x: 0.5, y: 0.5, cursorShape: 'default', imageId: '' },
  }),
);

function Root() {
  const session = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  return <SessionView controller={controller} session={session} />;
}
createRoot(document.getElementById('root') as HTMLElement).render(<Root />);
const bare = document.getElementById('bare') as HTMLElement;

const channel = new MessageChannel();
const afterFrame: (() => void)[] = [];
channel.port1.onmessage = () => afterFrame.shift()?.();

// The frame after now: the time from its callback to the first task after it.
function nextFrameCost(): Promise<number> {
  return new Promise((resolve) => {
    requestAnimationFrame(() => {
      const start = performance.now();
      afterFrame.push(() => resolve(performance.now() - start));
      channel.port2.postMessage(null);
    });
  });
}

const sleepUntil = (at: number) => new Promise<void>((resolve) => setTimeout(resolve, Math.max(0, at - performance.now())));

function position(i: number): { x: number; y: number } {
  const t = i / 120;
  return { x: 0.5 + 0.4 * Math.cos(t * 2), y: 0.5 + 0.4 * Math.sin(t * 3) };
}

// `update` is the notification; its synchronous work and the microtasks it queues
// (the render and commit of an external-store update) are timed, then the next frame.
async function run(count: number, rate: number, update: (i: number) => void): Promise<number[]> {
  const times: number[] = [];
  const frames: Promise<void>[] = [];
  const start = performance.now();
  for (let i = 0; i < count; i += 1) {
    await sleepUntil(start + (i * 1000) / rate);
    const t0 = performance.now();
    update(i);
    await Promise.resolve();
    await Promise.resolve();
    const script = performance.now() - t0;
    frames.push(nextFrameCost().then((frame) => void times.push(script + frame)));
  }
  await Promise.all(frames);
  return times;
}

const bench = {
  ready: () => document.querySelector('.remote-cursor-overlay') !== null,
  view(count: number, rate: number) {
    return run(count, rate, (i) => controller.patch({ cursorSync: { active: true, visible: true, ...position(i), cursorShape: 'default', imageId: '' } }));
  },
  bare(count: number, rate: number) {
    return run(count, rate, (i) => {
      const p = position(i);
      bare.style.transform = `translate3d(${p.x * 1000}px, ${p.y * 600}px, 0)`;
    });
  },
};
(window as unknown as { sessionBench: typeof bench }).sessionBench = bench;
document.title = 'ready';
