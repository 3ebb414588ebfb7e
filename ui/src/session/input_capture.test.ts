import { afterEach, describe, expect, it, vi } from 'vitest';
import { InputCapture, cursorCssFor, shownVideoRect, type CaptureEnv, type CaptureInputs } from './input_capture';
import { defaultInputBindings } from './input_bindings';
import type { PolledPad } from './gamepad_forwarder';
import type { RemoteInputEvent } from './remote_control_messages';
import { initialViewerControl, type CursorSyncState } from './viewer_sessions';

// Targets: the video area of the container, the floating overlay on it, a text
// field in the container, and something outside the container.
const target = (classes: string[], inContainer = true) => ({
  inContainer,
  closest: (selector: string) => (classes.some((c) => selector.includes(c)) ? {} : null),
});
const VIDEO = target([]);
const OVERLAY = target(['remote-control-floating-overlay']);
const TEXT = target(['textarea']);
const OUTSIDE = target([], false);

// The video element is 200 × 100 at (0, 0), showing a 200 × 100 picture.
function world(options: { inShell?: boolean; lockAnswer?: Promise<unknown>; unadjustedRefused?: boolean } = {}) {
  let clock = 1000;
  let lockHolder = false;
  const sent: RemoteInputEvent[] = [];
  const invoked: [string, unknown][] = [];
  const lockRequests: string[] = [];
  const stopped: string[] = [];
  const escapeLocks: boolean[] = [];
  const logs: string[] = [];
  let fullscreen = false;
  const env: CaptureEnv = {
    inShell: options.inShell ?? false,
    now: () => clock,
    bindings: defaultInputBindings,
    videoBox: () => ({ box: { left: 0, top: 0, width: 200, height: 100 }, naturalWidth: 200, naturalHeight: 100 }),
    inContainer: (t) => (t as { inContainer?: boolean } | null)?.inContainer === true,
    pageVisible: () => true,
    focusContainer: () => undefined,
    holdsPointerLock: () => lockHolder,
    requestPointerLock: async (o) => {
      lockRequests.push(o === undefined ? 'plain' : 'unadjusted');
      if (o !== undefined && options.unadjustedRefused) throw new Error('refused');
      lockHolder = true;
      capture.onPointerLockChange();
    },
    exitPointerLock: () => {
      lockHolder = false;
      capture.onPointerLockChange();
    },
    setPointerCapture: () => undefined,
    releasePointerCapture: () => undefined,
    invoke: async (command, args) => {
      invoked.push([command, args]);
      if (command === 'set_remote_control_mouse_lock' && (args as { enabled: boolean }).enabled) return options.lockAnswer ?? true;
      return null;
    },
    fullscreen: () => fullscreen,
    lockEscapeKey: (lock) => void escapeLocks.push(lock),
    logInfo: (target, message, detail) => void logs.push(`${target} ${message} ${JSON.stringify(detail)}`),
    changed: () => undefined,
  };
  const inputs: CaptureInputs = { sessionId: `s${Math.random()}`, controlling: true, viewerControl: initialViewerControl('desktop'), cursorSync: null, cursorImages: {} };
  const controller = {
    sendRemoteControlInput: (_id: string, event: RemoteInputEvent) => void sent.push(event),
    toggleRemoteControlRequest: () => undefined,
    requestRemoteControlElevation: () => undefined,
    cancelRemoteControlElevation: () => undefined,
    stopRemoteControlViewer: (id: string) => void stopped.push(id),
  };
  const capture = new InputCapture(env, controller, inputs);
  const at = (x: number, y: number, t: unknown = VIDEO, extra: Record<string, unknown> = {}) => ({ clientX: x, clientY: y, target: t, ...extra });
  return {
    capture,
    sent,
    invoked,
    lockRequests,
    stopped,
    inputs,
    at,
    escapeLocks,
    logs,
    setFullscreen: (on: boolean) => {
      fullscreen = on;
      capture.onFullscreenChange();
    },
    tick: (ms: number) => void (clock += ms),
    kinds: () => sent.map((e) => e.kind),
  };
}

afterEach(() => void vi.useRealTimers());

describe('pointer pacing', () => {
  it('sends the first move at once, the newest waiting one when the 4 ms timer fires', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const w = world();
    w.capture.onPointerMove(w.at(20, 10));
    w.tick(1);
    w.capture.onPointerMove(w.at(40, 10));
    w.capture.onPointerMove(w.at(60, 10));
    expect(w.sent).toEqual([{ kind: 'mouseMove', x: 0.1, y: 0.1 }]);
    w.tick(3);
    vi.advanceTimersByTime(4);
    expect(w.sent).toEqual([
      { kind: 'mouseMove', x: 0.1, y: 0.1 },
      { kind: 'mouseMove', x: 0.3, y: 0.1 },
    ]);
  });

  it('under the pointer lock, half-pixel movements send one pixel every second movement', () => {
    const w = world();
    w.capture.toggleManualMouseLock();
    expect(w.capture.pointerLocked).toBe(true);
    for (let i = 0; i < 4; i++) {
      w.tick(5);
      w.capture.onPointerMove(w.at(0, 0, VIDEO, { movementX: 0.5, movementY: 0 }));
    }
    expect(w.sent).toEqual([
      { kind: 'mouseDelta', dx: 1, dy: 0 },
      { kind: 'mouseDelta', dx: 1, dy: 0 },
    ]);
  });

  it('a browser that refuses the unadjusted lock is asked again for the plain one', async () => {
    const w = world({ unadjustedRefused: true });
    w.capture.toggleManualMouseLock();
    await vi.waitFor(() => expect(w.capture.pointerLocked).toBe(true));
    expect(w.lockRequests).toEqual(['unadjusted', 'plain']);
  });
});

describe('buttons, wheel and leaving', () => {
  const cases: { name: string; steps: (w: ReturnType<typeof world>) => void; sent: RemoteInputEvent[] }[] = [
    {
      name: 'a drag released outside the video ends at the clamped edge',
      steps: (w) => {
        w.capture.onMouseDown(w.at(100, 50, VIDEO, { button: 0 }));
        w.capture.onMouseUp(w.at(300, -20, OUTSIDE, { button: 0 }));
      },
      sent: [
        { kind: 'mouseButton', button: 'left', down: true, x: 0.5, y: 0.5 },
        { kind: 'mouseButton', button: 'left', down: false, x: 1, y: 0 },
      ],
    },
    {
      name: 'leaving after input with nothing held lets go once',
      steps: (w) => {
        w.capture.onPointerMove(w.at(100, 50));
        w.capture.onPointerLeave();
        w.capture.onPointerLeave();
      },
      sent: [{ kind: 'mouseMove', x: 0.5, y: 0.5 }, { kind: 'releaseAll' }],
    },
    { name: 'leaving without input sends nothing', steps: (w) => w.capture.onPointerLeave(), sent: [] },
    {
      name: 'a press on the overlay is not sent',
      steps: (w) => w.capture.onMouseDown(w.at(100, 50, OVERLAY, { button: 0 })),
      sent: [],
    },
    {
      name: 'line and page wheel units',
      steps: (w) => {
        w.capture.onWheel({ ...w.at(50, 25), deltaX: 0, deltaY: 3, deltaMode: 1 });
        w.capture.onWheel({ ...w.at(50, 25), deltaX: 1, deltaY: 0, deltaMode: 2 });
      },
      sent: [
        { kind: 'mouseWheel', deltaX: 0, deltaY: 96, x: 0.25, y: 0.25 },
        { kind: 'mouseWheel', deltaX: 400, deltaY: 0, x: 0.25, y: 0.25 },
      ],
    },
    {
      name: 'the host turning busy lets go of a held button',
      steps: (w) => {
        w.capture.onMouseDown(w.at(100, 50, VIDEO, { button: 2 }));
        w.capture.update({ ...w.inputs, viewerControl: { ...w.inputs.viewerControl, hostBusy: true } });
        w.capture.onMouseUp(w.at(100, 50, VIDEO, { button: 2 }));
      },
      sent: [{ kind: 'mouseButton', button: 'right', down: true, x: 0.5, y: 0.5 }, { kind: 'releaseAll' }],
    },
    {
      name: 'control ending sends no release',
      steps: (w) => {
        w.capture.onMouseDown(w.at(100, 50, VIDEO, { button: 0 }));
        w.capture.update({ ...w.inputs, viewerControl: { ...w.inputs.viewerControl, status: 'idle' } });
        w.capture.onPointerLeave();
      },
      sent: [{ kind: 'mouseButton', button: 'left', down: true, x: 0.5, y: 0.5 }],
    },
  ];
  it.each(cases)('$name', (c) => {
    const w = world();
    c.steps(w);
    expect(w.sent).toEqual(c.sent);
  });
});

describe('keys', () => {
  const key = (code: string, k: string, t: unknown = VIDEO, mods: Record<string, boolean> = {}) => ({ code, key: k, target: t, ...mods });

  it.each([
    ['in a text field the lock shortcut does nothing', TEXT, false, []],
    ['over the video it locks the mouse and is not sent', VIDEO, true, []],
  ])('%s', (_name, t, locks, sent) => {
    const w = world();
    w.capture.onPointerMove(w.at(100, 50));
    w.sent.length = 0;
    w.capture.onKey(key('KeyM', 'M', t, { ctrlKey: true, shiftKey: true }), true);
    expect(w.capture.mode === 'locked').toBe(locks);
    expect(w.sent).toEqual(sent);
  });

  it('a key over the video is sent with its release, and a held key is let go when focus goes', () => {
    const w = world();
    w.capture.onPointerMove(w.at(100, 50));
    w.capture.onKey(key('KeyA', 'a'), true);
    w.capture.onBlur();
    expect(w.kinds()).toEqual(['mouseMove', 'key', 'releaseAll']);
  });

  const immersive = (code: string, k: string, down: boolean, mods: { altKey?: boolean; ctrlKey?: boolean; shiftKey?: boolean } = {}) => ({
    vk: 0,
    code,
    key: k,
    down,
    ctrlKey: mods.ctrlKey ?? false,
    altKey: mods.altKey ?? false,
    shiftKey: mods.shiftKey ?? false,
  });

  it('a native Tab with Alt set and no Alt held sends AltLeft down first; releasing AltRight leaves nothing held', () => {
    const w = world({ inShell: true });
    w.capture.toggleImmersive();
    w.capture.onImmersiveKey(immersive('Tab', 'Tab', true, { altKey: true }));
    w.capture.onImmersiveKey(immersive('Tab', 'Tab', false, { altKey: true }));
    w.capture.onImmersiveKey(immersive('AltRight', 'Alt', false));
    expect(w.sent.map((e) => (e.kind === 'key' ? `${e.code} ${e.down ? 'down' : 'up'}` : e.kind))).toEqual([
      'AltLeft down',
      'Tab down',
      'Tab up',
      'AltLeft up',
      'AltRight up',
    ]);
    expect([...w.capture.heldKeys]).toEqual([]);
  });
});

describe('the native mouse lock', () => {
  it('an answer that comes after the release is undone with a second call', async () => {
    let answer: (v: unknown) => void = () => undefined;
    const w = world({ inShell: true, lockAnswer: new Promise((resolve) => (answer = resolve)) });
    w.capture.toggleManualMouseLock();
    w.capture.toggleManualMouseLock();
    answer(true);
    await vi.waitFor(() => expect(w.invoked.filter(([c]) => c === 'set_remote_control_mouse_lock')).toHaveLength(3));
    const calls = w.invoked.filter(([c]) => c === 'set_remote_control_mouse_lock').map(([, a]) => (a as { enabled: boolean }).enabled);
    expect(calls).toEqual([true, false, false]);
    expect(w.capture.pointerLocked).toBe(false);
  });

  it('raw deltas are sent whole, and only while locked', async () => {
    const w = world({ inShell: true });
    w.capture.onRawDelta({ dx: 3, dy: 1 });
    w.capture.toggleManualMouseLock();
    await vi.waitFor(() => expect(w.capture.pointerLocked).toBe(true));
    for (const delta of [{ dx: 2.9, dy: -1.2 }, { dx: 0.4, dy: 0.3 }, { dx: Infinity, dy: 5 }]) w.capture.onRawDelta(delta);
    expect(w.sent).toEqual([
      { kind: 'mouseDelta', dx: 2, dy: -1 },
      { kind: 'mouseDelta', dx: 0, dy: 5 },
    ]);
  });
});

describe('the log summaries', () => {
  it('pointer pacing is summarised once at least ten seconds went by with moves sent or coalesced', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const w = world();
    w.capture.onPointerMove(w.at(20, 10));
    w.tick(1);
    w.capture.onPointerMove(w.at(40, 10));
    vi.advanceTimersByTime(4);
    w.tick(9_998);
    w.capture.onPointerMove(w.at(60, 10));
    expect(w.logs).toEqual([]);
    w.tick(1);
    w.capture.onPointerMove(w.at(80, 10));
    expect(w.logs).toEqual([`remoteControl.inputPerf Viewer pointer pacing summary {"slotPeerId":"${w.inputs.sessionId}","movesSent":3,"movesCoalesced":2}`]);
  });

  it('native raw deltas are summarised once at least ten seconds went by with deltas sent', async () => {
    const w = world({ inShell: true });
    w.capture.toggleManualMouseLock();
    await vi.waitFor(() => expect(w.capture.pointerLocked).toBe(true));
    w.capture.onRawDelta({ dx: 1, dy: 0 });
    w.tick(9_999);
    w.capture.onRawDelta({ dx: 0, dy: 0 });
    w.capture.onRawDelta({ dx: 1, dy: 0 });
    expect(w.logs).toEqual([]);
    w.tick(1);
    w.capture.onRawDelta({ dx: 0, dy: 2 });
    expect(w.logs).toEqual([`remoteControl.rawDelta Native raw mouse delta summary {"slotPeerId":"${w.inputs.sessionId}","rawMovesSent":3}`]);
  });
});

describe('the Escape key in full screen', () => {
  // Each step changes one thing; the browser's keyboard lock takes "Escape" only in
  // full screen while immersive mode is engaged or the native lock holds the mouse.
  type Step = 'fullscreen' | 'windowed' | 'immersive' | 'lock' | 'unlock' | 'blur' | 'focus' | 'end';
  const rows: { name: string; inShell: boolean; steps: Step[]; locks: boolean[] }[] = [
    { name: 'full screen alone takes nothing', inShell: true, steps: ['fullscreen'], locks: [] },
    { name: 'immersive, then full screen, then windowed', inShell: true, steps: ['immersive', 'fullscreen', 'windowed'], locks: [true, false] },
    { name: 'full screen, then the native mouse lock, then its release', inShell: true, steps: ['fullscreen', 'lock', 'unlock'], locks: [true, false] },
    { name: 'immersive in full screen, then leaving immersive', inShell: true, steps: ['fullscreen', 'immersive', 'immersive'], locks: [true, false] },
    { name: 'locked in full screen, then the window loses focus', inShell: true, steps: ['fullscreen', 'lock', 'blur'], locks: [true, false] },
    { name: 'immersive in full screen, then the view ends', inShell: true, steps: ['fullscreen', 'immersive', 'end'], locks: [true, false] },
    { name: 'a browser page never takes it', inShell: false, steps: ['fullscreen', 'immersive'], locks: [] },
  ];
  it.each(rows)('$name', async ({ inShell, steps, locks }) => {
    const w = world({ inShell });
    for (const step of steps) {
      if (step === 'fullscreen' || step === 'windowed') w.setFullscreen(step === 'fullscreen');
      else if (step === 'immersive') w.capture.toggleImmersive();
      else if (step === 'lock') {
        w.capture.toggleManualMouseLock();
        await vi.waitFor(() => expect(w.capture.pointerLocked).toBe(true));
      } else if (step === 'unlock') w.capture.toggleManualMouseLock();
      else if (step === 'blur') w.capture.onBlur();
      else if (step === 'focus') w.capture.onFocus();
      else w.capture.dispose();
    }
    expect(w.escapeLocks).toEqual(locks);
    if (!steps.includes('end')) w.capture.dispose();
  });
});

describe('gamepads', () => {
  const pad = (stick: number, pressed: boolean): PolledPad => ({
    index: 0,
    id: 'pad',
    connected: true,
    axes: [stick, stick, stick, stick],
    buttons: Array.from({ length: 17 }, (_, i) => ({ pressed: pressed && i === 0, value: pressed && i === 0 ? 1 : 0 })),
  });

  it('a resting pad waits for a press, then sends each change; losing focus sends it neutral', () => {
    const w = world();
    w.capture.pollGamepads([pad(0.1, false)]);
    expect(w.sent).toEqual([]);
    w.capture.pollGamepads([pad(0.1, true)]);
    w.capture.pollGamepads([pad(0.1, true)]);
    w.capture.pollGamepads([pad(0.1, false)]);
    w.capture.onBlur();
    const states = w.sent.filter((e) => e.kind === 'gamepadState').map((e) => (e as { buttons: number }).buttons);
    expect(states).toEqual([4096, 0, 0]);
  });

  it('gamepads turned off by the host disconnect the forwarded pad', () => {
    const w = world();
    w.capture.pollGamepads([pad(0, true)]);
    w.capture.update({ ...w.inputs, viewerControl: { ...w.inputs.viewerControl, gamepadEnabled: false } });
    expect(w.kinds()).toEqual(['gamepadState', 'gamepadDisconnect']);
  });
});

describe('what the view shows', () => {
  const sync = (patch: Partial<CursorSyncState>): CursorSyncState => ({
    mediaId: 'screen:0',
    hostPeerId: 'h',
    active: true,
    visible: true,
    x: 0,
    y: 0,
    cursorShape: 'text',
    imageId: '',
    mouseLocked: false,
    hostBusy: false,
    elevationBlocked: false,
    actorPeerId: '',
    embeddedInVideo: false,
    updatedAt: 0,
    ...patch,
  });
  const image = { imageId: 'i1', width: 2, height: 2, hotX: 3, hotY: 4, dataUrl: 'data:image/png;base64,AA' };

  it.each([
    ['the control state without host cursor', null, 'default'],
    ['the host cursor shape', sync({}), 'text'],
    ['an inactive host cursor', sync({ active: false }), 'default'],
    ['a received image', sync({ imageId: 'i1' }), 'url("data:image/png;base64,AA") 3 4, text'],
    ['an image not received', sync({ imageId: 'i2' }), 'text'],
  ])('%s', (_name, cursorSync, css) => {
    expect(cursorCssFor({ sessionId: 's', controlling: true, viewerControl: initialViewerControl('desktop'), cursorSync, cursorImages: { i1: image } })).toBe(css);
  });

  it.each([
    ['a wide box letterboxes left and right', { left: 0, top: 0, width: 400, height: 100 }, 200, 100, { left: 100, top: 0, width: 200, height: 100 }],
    ['no natural size takes the box', { left: 5, top: 5, width: 50, height: 40 }, 0, 0, { left: 5, top: 5, width: 50, height: 40 }],
    ['a box below 2 px has no video', { left: 0, top: 0, width: 1, height: 100 }, 0, 0, null],
  ])('%s', (_name, box, w, h, rect) => {
    expect(shownVideoRect(box, w, h)).toEqual(rect);
  });

  it('the cursor is shown only over the video, hidden under the lock', () => {
    const w = world();
    expect(w.capture.cursorCss).toBe('');
    w.capture.onPointerMove(w.at(100, 50));
    expect(w.capture.cursorCss).toBe('default');
    w.capture.toggleManualMouseLock();
    expect(w.capture.cursorCss).toBe('none');
    w.capture.exit();
    expect(w.capture.cursorCss).toBe('');
    expect(w.stopped).toHaveLength(1);
  });
});
