// Benchmark page: a burst of showToast calls into the real toast view against the
// same number of toast elements made with plain DOM calls, timed until the last one
// is laid out. `separate` gives each call a task of its own (so each one renders and
// measures the list), otherwise all calls run in one task.
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import '../../src/shell/style.css';
import { showToast, toastStore } from '../../src/core/toasts';
import { ToastView } from '../../src/views/toast_view';

const channel = new MessageChannel();
const waiting: (() => void)[] = [];
channel.port1.onmessage = () => waiting.shift()?.();
// Yields to the next task without the clamping of nested timers.
function nextTask(): Promise<void> {
  return new Promise((resolve) => {
    waiting.push(resolve);
    channel.port2.postMessage(null);
  });
}

function untilCount(selector: string, count: number): Promise<void> {
  return new Promise((resolve) => {
    const check = () => {
      if (document.querySelectorAll(selector).length === count) resolve();
      else requestAnimationFrame(check);
    };
    check();
  });
}

async function burstOfToasts(count: number, separate: boolean): Promise<number> {
  const start = performance.now();
  for (let i = 0; i < count; i += 1) {
    showToast(`Aviso número ${i + 1} da rajada.`, 600000, 'info');
    if (separate) await nextTask();
  }
  await untilCount('.toast-container .toast-stack-item', count);
  const items = document.querySelectorAll('.toast-container .toast-stack-item');
  items[items.length - 1]?.getBoundingClientRect();
  const elapsed = performance.now() - start;
  for (const toast of toastStore.getSnapshot()) toastStore.remove(toast.id);
  await untilCount('.toast-container .toast-stack-item', 0);
  return elapsed;
}

async function burstOfElements(count: number, separate: boolean): Promise<number> {
  const host = document.getElementById('baseline')!;
  const start = performance.now();
  const container = document.createElement('div');
  container.className = 'toast-container';
  container.style.bottom = '200px';
  host.append(container);
  for (let i = 0; i < count; i += 1) {
    const item = document.createElement('div');
    item.className = 'toast-stack-item';
    const toast = document.createElement('div');
    toast.className = 'toast toast-info';
    toast.setAttribute('role', 'status');
    const body = document.createElement('div');
    body.className = 'toast-body';
    const message = document.createElement('span');
    message.className = 'toast-message';
    message.textContent = `Aviso número ${i + 1} da rajada.`;
    const close = document.createElement('button');
    close.type = 'button';
    close.className = 'btn-close toast-close';
    close.textContent = '×';
    body.append(message);
    toast.append(body, close);
    item.append(toast);
    container.append(item);
    if (separate) await nextTask();
  }
  container.lastElementChild?.getBoundingClientRect();
  const elapsed = performance.now() - start;
  container.remove();
  return elapsed;
}

createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <ToastView />
  </StrictMode>,
);
Object.assign(window, { toastBurst: { burstOfToasts, burstOfElements } });
document.title = 'ready';
