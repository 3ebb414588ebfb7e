// Test page: the session view mounted on a scripted controller, the way the
// application root shows it (subscribed to the controller's record). The browser
// tests load records, patch them, make picture streams from a canvas, raise the
// shell's drag events and read the recorded operations through window.sessionPage.
import { StrictMode, useSyncExternalStore } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import '../../src/shell/style.css';
import type { ViewerSession } from '../../src/session/session_controller';
import { SessionView } from '../../src/views/session_view';
import { sampleSession, ScriptedSessionController, type FileSide } from '../support/scripted_session_controller';

type DragHandler = (event: unknown) => void;
const dragHandlers = new Set<DragHandler>();
(window as { __SHELL__?: unknown }).__SHELL__ = {
  onDragDropEvent: (handler: DragHandler) => {
    dragHandlers.add(handler);
    return Promise.resolve(() => dragHandlers.delete(handler));
  },
};

function Mounted({ controller }: { controller: ScriptedSessionController }) {
  const session = useSyncExternalStore(controller.subscribe, controller.getSnapshot);
  return <SessionView controller={controller} session={session} />;
}

let controller = new ScriptedSessionController(sampleSession());
let root: Root | null = null;
const canvases: HTMLCanvasElement[] = [];

function mount(): void {
  root?.unmount();
  root = createRoot(document.getElementById('root') as HTMLElement);
  root.render(
    <StrictMode>
      <div className="qvx-app-shell">
        <main className="qvx-main-stage">
          <Mounted controller={controller} />
        </main>
      </div>
    </StrictMode>,
  );
}

// A stream of a still picture of the given size: a desktop-like drawing whose corners
// are marked, so the picture's box can be seen.
function pictureStream(width: number, height: number): MediaStream {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  canvas.height = height;
  canvases.push(canvas);
  const draw = () => {
    const g = canvas.getContext('2d') as CanvasRenderingContext2D;
    const sky = g.createLinearGradient(0, 0, width, height);
    sky.addColorStop(0, '#1e3a8a');
    sky.addColorStop(1, '#0e7490');
    g.fillStyle = sky;
    g.fillRect(0, 0, width, height);
    g.fillStyle = '#f8fafc';
    g.fillRect(width * 0.1, height * 0.12, width * 0.45, height * 0.5);
    g.fillStyle = '#cbd5e1';
    g.fillRect(width * 0.1, height * 0.12, width * 0.45, height * 0.05);
    g.fillStyle = '#e2e8f0';
    g.fillRect(width * 0.6, height * 0.3, width * 0.3, height * 0.45);
    g.fillStyle = '#0f172a';
    g.fillRect(0, height * 0.94, width, height * 0.06);
    g.fillStyle = '#f59e0b';
    const mark = Math.max(4, Math.round(Math.min(width, height) * 0.03));
    for (const [x, y] of [[0, 0], [width - mark, 0], [0, height - mark], [width - mark, height - mark]]) g.fillRect(x as number, y as number, mark, mark);
  };
  draw();
  const stream = canvas.captureStream(30);
  // A new frame now and then, so the video has one to show whenever it attaches.
  const timer = setInterval(draw, 100);
  stream.getVideoTracks()[0]?.addEventListener('ended', () => clearInterval(timer));
  return stream;
}

const page = {
  load(patch: Partial<ViewerSession> = {}, files?: { local?: FileSide; remote?: FileSide }) {
    controller = new ScriptedSessionController(sampleSession(patch));
    if (files?.local) controller.local = files.local;
    if (files?.remote) controller.remote = files.remote;
    mount();
  },
  patch(patch: Partial<ViewerSession>) {
    controller.patch(patch);
  },
  // Puts a picture stream of the given size into the session.
  showPicture(width: number, height: number) {
    controller.patch({ stream: pictureStream(width, height) });
  },
  calls() {
    return controller.calls;
  },
  theme(name: 'dark' | 'light') {
    document.documentElement.dataset.theme = name;
  },
  shellDrag(payload: unknown) {
    for (const handler of [...dragHandlers]) handler({ event: 'shell://drag', id: 1, payload });
  },
  listeningForDrags() {
    return dragHandlers.size;
  },
  controller: () => controller,
};

(window as unknown as { sessionPage: typeof page }).sessionPage = page;
mount();
document.title = 'ready';
