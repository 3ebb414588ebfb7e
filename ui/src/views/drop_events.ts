// The desktop shell's drag-and-drop events of the web view: a drag of files over the
// page arrives as "enter", "over", "leave" and "drop" (with the dropped paths), read
// here from the shell's script interface and checked.

export type ShellDragKind = 'enter' | 'over' | 'leave' | 'drop';

export interface ShellDrag {
  type: ShellDragKind;
  paths: string[];
}

const KINDS: readonly string[] = ['enter', 'over', 'leave', 'drop'];

export function readShellDrag(event: unknown): ShellDrag | null {
  if (typeof event !== 'object' || event === null) return null;
  const payload = (event as { payload?: unknown }).payload;
  if (typeof payload !== 'object' || payload === null) return null;
  const { type, paths } = payload as { type?: unknown; paths?: unknown };
  if (typeof type !== 'string' || !KINDS.includes(type)) return null;
  const list = Array.isArray(paths) ? paths.filter((p): p is string => typeof p === 'string' && p !== '') : [];
  return { type: type as ShellDragKind, paths: list };
}

type DragSubscribe = (handler: (event: unknown) => void) => Promise<() => void>;

function shellSubscribe(): DragSubscribe | null {
  const shell = (globalThis as { __SHELL__?: unknown }).__SHELL__;
  if (typeof shell !== 'object' || shell === null) return null;
  const subscribe = (shell as { onDragDropEvent?: unknown }).onDragDropEvent;
  return typeof subscribe === 'function' ? (subscribe.bind(shell) as DragSubscribe) : null;
}

// Listens to the shell's drags until the returned function is called; outside the
// shell it does nothing.
export function listenShellDrags(handler: (drag: ShellDrag) => void): () => void {
  const subscribe = shellSubscribe();
  if (subscribe === null) return () => undefined;
  let stopped = false;
  let stop: (() => void) | null = null;
  subscribe((event) => {
    const drag = readShellDrag(event);
    if (!stopped && drag !== null) handler(drag);
  }).then(
    (unlisten) => {
      if (stopped) unlisten();
      else stop = unlisten;
    },
    () => undefined,
  );
  return () => {
    stopped = true;
    stop?.();
  };
}

export function carriesFiles(types: readonly string[] | DOMStringList | undefined): boolean {
  if (types === undefined) return false;
  return Array.from(types as ArrayLike<string>).includes('Files');
}
