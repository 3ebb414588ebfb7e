import { describe, expect, it } from 'vitest';
import { hostWorld, type HostWorld } from '../../test/support/host_world';
import { HostInputQueues } from './host_input';
import { captureSize, hostCursorSyncMessage, MAX_CURSOR_IMAGES, QUALITY_PRESETS, type QualityPreset } from './host_screen';
import { encodeRemoteInputFrame, type RemoteInputEvent } from './remote_control_messages';

const move = (x: number): RemoteInputEvent => ({ kind: 'mouseMove', x, y: x });
const delta = (dx: number, dy: number): RemoteInputEvent => ({ kind: 'mouseDelta', dx, dy });
const button: RemoteInputEvent = { kind: 'mouseButton', button: 'left', down: true };
const wheel: RemoteInputEvent = { kind: 'mouseWheel', deltaX: 0, deltaY: 1 };
const key: RemoteInputEvent = { kind: 'key', code: 'KeyA', key: 'a', down: true };

describe('move coalescing', () => {
  // Every apply stays in flight until the test settles it, oldest first.
  function gatedQueues() {
    const applied: RemoteInputEvent[] = [];
    const open: (() => void)[] = [];
    const queues = new HostInputQueues(
      (_key, event) =>
        new Promise((resolve) => {
          applied.push(event);
          open.push(() => resolve({ accepted: true, hostBusy: false }));
        }),
      () => true,
    );
    const settleAll = async () => {
      for (let round = 0; round < 20 && open.length > 0; round += 1) {
        open.shift()!();
        await new Promise((resolve) => setImmediate(resolve));
      }
    };
    return { queues, applied, settleAll };
  }

  const rows: { name: string; events: RemoteInputEvent[]; applied: RemoteInputEvent[] }[] = [
    { name: 'deltas behind a move in flight add up', events: [move(0.1), delta(5, 0), delta(3, 1), delta(2, 2)], applied: [move(0.1), delta(10, 3)] },
    { name: 'only the newest position waits', events: [move(0.1), move(0.2), move(0.3)], applied: [move(0.1), move(0.3)] },
    { name: 'a position replaces waiting deltas', events: [delta(1, 1), delta(2, 2), move(0.5)], applied: [delta(1, 1), move(0.5)] },
    { name: 'a button drops the waiting move and goes out at once', events: [move(0.1), move(0.2), button], applied: [move(0.1), button] },
    { name: 'the wheel drops the waiting move', events: [move(0.1), delta(4, 4), wheel], applied: [move(0.1), wheel] },
    { name: 'releasing all drops the waiting move', events: [move(0.1), move(0.2), { kind: 'releaseAll' }], applied: [move(0.1), { kind: 'releaseAll' }] },
    { name: 'a key leaves the waiting move in place', events: [move(0.1), move(0.2), key], applied: [move(0.1), key, move(0.2)] },
  ];

  it.each(rows)('$name', async ({ events, applied: expected }) => {
    const { queues, applied, settleAll } = gatedQueues();
    const answers = events.map((event) => queues.dispatch('peer:screen:0', event));
    await settleAll();
    expect(applied).toEqual(expected);
    expect(queues.inFlight()).toBe(0);
    // The held-back moves are answered with nothing, the rest with the native answer.
    const results = await Promise.all(answers);
    expect(results.map((r) => r === null)).toEqual(events.map((e, i) => i > 0 && (e.kind === 'mouseMove' || e.kind === 'mouseDelta')));
  });

  it('keeps one queue per controller key', async () => {
    const { queues, applied, settleAll } = gatedQueues();
    void queues.dispatch('a:screen:0', move(0.1));
    void queues.dispatch('b:screen:0', move(0.2));
    void queues.dispatch('a:screen:0', move(0.3));
    await settleAll();
    expect(applied).toEqual([move(0.1), move(0.2), move(0.3)]);
  });
});

describe('capture size', () => {
  const rows: [QualityPreset, { width?: number; height?: number } | undefined, { width: number; height: number }][] = [
    ['ultra', { width: 2560, height: 1440 }, { width: 1920, height: 1080 }],
    ['ultra', { width: 1280, height: 1024 }, { width: 1280, height: 1024 }],
    ['original', { width: 3840, height: 2160 }, { width: 3840, height: 2160 }],
    ['original', undefined, { width: 1920, height: 1080 }],
    ['speed', { width: 0, height: -1 }, { width: 1280, height: 720 }],
    ['balanced', { width: 1440, height: 900 }, { width: 1440, height: 900 }],
  ];
  it.each(rows)('%s on %j', (preset, monitor, size) => {
    expect(captureSize(preset, monitor)).toEqual(size);
  });
});

describe('cursor state message', () => {
  const rows: [string, Record<string, unknown>, Partial<ReturnType<typeof hostCursorSyncMessage>>][] = [
    ['the peer part of a controller key', { actorControllerId: 'peer-a:screen:0' }, { actorPeerId: 'peer-a' }],
    ['a controller id without colon', { actorControllerId: 'peer-b' }, { actorPeerId: 'peer-b' }],
    ['the local user', {}, { actorPeerId: 'host' }],
    ['an over-long actor cut', { actorControllerId: 'p'.repeat(120) }, { actorPeerId: 'p'.repeat(96) }],
    ['coordinates clamped', { x: 1.7, y: -3 }, { x: 1, y: 0 }],
    ['coordinates that are not numbers', { x: Number.NaN, y: '0.5' }, { x: 0, y: 0 }],
    ['an unknown shape', { cursorShape: 'grab' }, { cursorShape: 'default' }],
    ['no image', { imageId: 7 }, { imageId: '' }],
  ];
  it.each(rows)('%s', (_name, state, expected) => {
    expect(hostCursorSyncMessage(state, 'screen:0')).toMatchObject({ type: 'cursorSync', mediaId: 'screen:0', ...expected });
  });
});

async function withController(mode = 'desktop', permissions: Record<string, unknown> = {}): Promise<HostWorld> {
  const w = await hostWorld();
  if (Object.keys(permissions).length === 0) {
    await w.admit(w.viewer('peer-a'), mode);
  } else {
    const v = w.viewer('peer-a');
    await w.auth(v, (await w.hello(v, { requestedMode: mode })).challenge as string);
    const [request] = w.state().incomingRequests;
    await w.controller.respondIncomingRequest(request!.requestId, true, { permissions: { ...request!.permissions, ...permissions } });
  }
  w.shell.calls.length = 0;
  w.journal.length = 0;
  return w;
}

const image = (n: number) => ({ imageId: `img-${n}`, width: 32, height: 32, hotX: 1, hotY: 2, pngBase64: `png${n}` });

describe('cursor images', () => {
  it('keeps 128 images, evicting the oldest, and sends each id to a controller once', async () => {
    const w = await withController();
    for (let n = 1; n <= MAX_CURSOR_IMAGES + 1; n += 1) w.shell.emit('remote-control-cursor-image', image(n));
    expect(w.host.screen.cachedCursorImage('img-1')).toBeUndefined();
    expect(w.host.screen.cachedCursorImage('img-2')?.dataUrl).toBe('data:image/png;base64,png2');
    w.shell.emit('remote-control-cursor-image', image(1));
    const sent = w.rooms.rcTo('peer-a', 'cursorImage').map((m) => (m as { imageId: string }).imageId);
    expect(sent).toHaveLength(MAX_CURSOR_IMAGES + 1);
    expect(new Set(sent).size).toBe(sent.length);
  });

  it('ignores images without id, data or size', async () => {
    const w = await withController();
    for (const bad of [{ ...image(1), imageId: '' }, { ...image(2), pngBase64: undefined }, { ...image(3), width: 0 }, null]) {
      w.shell.emit('remote-control-cursor-image', bad);
    }
    expect(w.rooms.rcTo('peer-a', 'cursorImage')).toEqual([]);
  });

  it('sends cursor state as JSON when no payload channel takes the frame, and not to a files controller', async () => {
    const w = await withController();
    await w.admit(w.viewer('peer-f'), 'files');
    w.shell.emit('remote-control-cursor-sync', { active: true, visible: true, x: 0.5, y: 0.25, actorControllerId: 'peer-a:screen:0' });
    expect(w.rooms.rcTo('peer-a', 'cursorSync')).toMatchObject([{ actorPeerId: 'peer-a', x: 0.5, y: 0.25 }]);
    expect(w.rooms.rcTo('peer-f')).toEqual([]);
  });
});

describe('system actions', () => {
  it('presses a chord in order and releases it in reverse, under the peer id', async () => {
    const w = await withController();
    await w.host.handleHostControlMessage('peer-a', { kind: 'sysAction', action: 'ctrlAltDel' });
    const steps = w.shell.argsOf('apply_remote_control_input').map((a) => {
      const event = a.event as { vk: number; down: boolean };
      return `${a.controllerId} ${event.vk} ${event.down ? 'down' : 'up'}`;
    });
    expect(steps).toEqual(['peer-a 17 down', 'peer-a 18 down', 'peer-a 46 down', 'peer-a 46 up', 'peer-a 18 up', 'peer-a 17 up']);
  });

  it('does nothing for a chord without the keyboard right', async () => {
    const w = await withController('desktop', { keyboard: false });
    await w.host.handleHostControlMessage('peer-a', { kind: 'sysAction', action: 'winRun' });
    expect(w.shell.commands()).toEqual([]);
  });

  it('toggles the curtain when no state is given', async () => {
    const w = await withController();
    for (const expected of [true, false]) {
      await w.host.handleHostControlMessage('peer-a', { kind: 'sysAction', action: 'privacyCurtain' });
      expect(w.state().hostPrivacyCurtainActive).toBe(expected);
      expect(w.rooms.sentTo('peer-a', 'permissions').at(-1)).toMatchObject({ privacyCurtainActive: expected });
    }
    expect(w.shell.argsOf('set_privacy_curtain')).toEqual([{ enabled: true }, { enabled: false }]);
  });

  it('releases what typing held under every id the controller types under', async () => {
    const w = await withController();
    const held = new Map<string, Set<string>>([['peer-a:screen-0', new Set(['ShiftLeft'])]]);
    w.shell
      .answer('apply_remote_control_input', (args: Record<string, unknown>) => {
        const event = args.event as { kind: string; code: string; down: boolean };
        const keys = held.get(args.controllerId as string) ?? new Set<string>();
        if (event.kind === 'key') (event.down ? keys.add(event.code) : keys.delete(event.code));
        held.set(args.controllerId as string, keys);
        return { accepted: true, hostBusy: false };
      })
      .answer('release_remote_control_inputs', (args: Record<string, unknown>) => void held.delete(args.controllerId as string));
    w.rooms.handlers!.rc('peer-a', { type: 'input', mediaId: 'screen:0', event: { kind: 'key', code: 'KeyQ', key: 'q', down: true } });
    await new Promise((resolve) => setImmediate(resolve));
    expect([...held.values()].some((keys) => keys.size > 0)).toBe(true);
    await w.host.handleHostControlMessage('peer-a', { kind: 'sysAction', action: 'releaseKeys' });
    expect([...held.values()].filter((keys) => keys.size > 0)).toEqual([]);
  });

  it('takes no system action from a controller that does not drive the desktop', async () => {
    const w = await withController('view');
    await w.host.handleHostControlMessage('peer-a', { kind: 'sysAction', action: 'lockWorkstation' });
    expect(w.shell.commands()).toEqual([]);
  });
});

describe('volume and power timer', () => {
  const rows: { mode: string; kind: string; command: string; answers: boolean }[] = [
    { mode: 'desktop', kind: 'powerTimer', command: 'schedule_system_power', answers: true },
    { mode: 'view', kind: 'powerTimer', command: 'schedule_system_power', answers: false },
    { mode: 'files', kind: 'powerTimer', command: 'schedule_system_power', answers: false },
    { mode: 'desktop', kind: 'systemVolume', command: 'system_volume_control', answers: true },
    { mode: 'view', kind: 'systemVolume', command: 'system_volume_control', answers: false },
  ];
  it.each(rows)('$kind from mode $mode', async ({ mode, kind, command, answers }) => {
    const w = await withController(mode);
    w.shell
      .answer('schedule_system_power', { active: true, action: 'shutdown', remainingSeconds: 60, targetEpochMs: 5 })
      .answer('system_volume_control', { level: 40, muted: false });
    await w.host.handleHostControlMessage('peer-a', { kind, action: 'shutdown', delaySeconds: 60, level: 40 });
    expect(w.shell.commands()).toEqual(answers ? [command] : []);
    expect(w.rooms.sentTo('peer-a', `${kind}State`)).toHaveLength(answers ? 1 : 0);
  });
});

describe('monitor and quality', () => {
  it('moves the grant to the new monitor, so page-carried input after a switch reaches the native side', async () => {
    const w = await withController();
    await w.host.handleHostControlMessage('peer-a', { kind: 'switchMonitor', monitorId: 'screen:1' });
    expect(w.rooms.sentTo('peer-a', 'monitors').at(-1)).toMatchObject({ activeMonitorId: 'screen:1' });
    expect(w.shell.argsOf('set_remote_control_native_peer').map((a) => `${a.mediaId} ${a.authorized}`)).toEqual(
      expect.arrayContaining(['screen:1 true', 'screen-1 true']),
    );
    w.shell.calls.length = 0;
    await w.host.handleHostBinaryRc('peer-a', encodeRemoteInputFrame('screen:1', move(0.5), 1));
    expect(w.shell.argsOf('apply_remote_control_input').map((a) => a.controllerId)).toEqual(['peer-a:screen:1']);
    expect(w.capture.current()?.request).toMatchObject({ sourceId: 'screen:1', resolution: { width: 1280, height: 1024 } });
  });

  it('changes the profile for a known preset and ignores an unknown one', async () => {
    const w = await withController();
    await w.host.handleHostControlMessage('peer-a', { kind: 'quality', preset: 'cinema' });
    expect(w.journal).toEqual([]);
    await w.host.screen.applyHostQuality('cinema');
    expect(w.journal).toEqual([]);
    await w.host.handleHostControlMessage('peer-a', { kind: 'quality', preset: 'speed' });
    expect(w.journal).toEqual([`profile 30 1280x720`, `bitrate screen-0 ${QUALITY_PRESETS.speed.bitrateKbps}`]);
    await w.host.handleHostControlMessage('peer-a', { kind: 'quality', preset: 'balanced', fps: 24, bitrateKbps: 1000 });
    expect(w.journal.slice(2)).toEqual(['profile 24 1600x900', 'bitrate screen-0 1000']);
  });

  it('falls back to the browser track for a peer whose native route declines, keeping the native encoding', async () => {
    const w = await hostWorld();
    w.rooms.nativeTakesVideo = false;
    await w.admit(w.viewer('peer-a'));
    expect(w.capture.current()?.consumers).toEqual(['webrtc-peer']);
    expect(w.journal).toContain('add stream peer-a');
    expect(w.logs.some((line) => line.startsWith('WARN NativeVideo fallback to WebRTC stream'))).toBe(true);
  });

  // A still screen gives no new pictures: every receiver the browser track gets,
  // also one added while the track already goes to another controller, is sent the
  // picture again.
  it('repaints the shared capture for every controller that gets the browser track', async () => {
    const w = await hostWorld();
    w.rooms.nativeTakesVideo = false;
    await w.admit(w.viewer('peer-a'));
    expect(w.capture.current()?.repaints).toBe(1);
    await w.admit(w.viewer('peer-b'));
    expect(w.capture.bridges).toHaveLength(1);
    expect(w.capture.current()?.repaints).toBe(2);
    w.host.screen.fallBackToBrowserVideo('peer-a', 'screen-0');
    expect(w.capture.current()?.repaints).toBe(3);
  });

  // A native-route viewer that saw no frame of a still screen asks for one; a peer
  // without a native route (gone to the browser track, or never admitted) repaints
  // nothing by asking.
  it('repaints the capture when a native-route controller asks for a picture, and only then', async () => {
    const w = await hostWorld();
    await w.admit(w.viewer('peer-a'));
    const before = w.capture.current()?.repaints ?? 0;
    w.host.screen.refreshNativeVideo('peer-a');
    expect(w.capture.current()?.repaints).toBe(before + 1);
    w.host.screen.refreshNativeVideo('stranger');
    expect(w.capture.current()?.repaints).toBe(before + 1);
    w.host.screen.fallBackToBrowserVideo('peer-a', 'screen-0');
    const fallen = w.capture.current()?.repaints ?? 0;
    w.host.screen.refreshNativeVideo('peer-a');
    expect(w.capture.current()?.repaints).toBe(fallen);
  });
});

// What reaches the peer's connection for sound, by route: the native route carries
// the picture only, so the sound track goes through the room beside it, once.
describe('sound to a controller', () => {
  const sound = (w: HostWorld) => w.journal.filter((line) => line.startsWith('add sound') || line.startsWith('add stream') || line.startsWith('remove stream'));

  it.each<[string, boolean, Record<string, unknown>, string[]]>([
    ['native route, sound allowed', true, {}, ['add sound peer-a audio']],
    ['native route, sound not allowed', true, { audio: false }, []],
    ['browser route, sound allowed', false, {}, ['add stream peer-a']],
  ])('%s', async (_name, native, permissions, expected) => {
    const w = await hostWorld();
    w.rooms.nativeTakesVideo = native;
    if (Object.keys(permissions).length === 0) {
      await w.admit(w.viewer('peer-a'));
    } else {
      const v = w.viewer('peer-a');
      await w.auth(v, (await w.hello(v, { requestedMode: 'desktop' })).challenge as string);
      const [request] = w.state().incomingRequests;
      await w.controller.respondIncomingRequest(request!.requestId, true, { permissions: { ...request!.permissions, ...permissions } });
    }
    expect(sound(w)).toEqual(expected);
  });

  // (withController admits over the native route, the sound beside it, and forgets the journal.)
  it('a native route that fails later falls back to video only: the sound is already there', async () => {
    const w = await withController();
    w.host.screen.fallBackToBrowserVideo('peer-a', 'screen-0');
    expect(sound(w)).toEqual(['add stream peer-a without audio']);
  });

  it('a monitor switch takes the old stream away with its sound, and the sound comes back beside the new route', async () => {
    const w = await withController();
    await w.host.handleHostControlMessage('peer-a', { kind: 'switchMonitor', monitorId: 'screen:1' });
    expect(sound(w)).toEqual(['remove stream peer-a', 'add sound peer-a audio']);
  });
});

describe('input from a controller', () => {
  it('drops input the controller has no right for and input of other modes', async () => {
    const w = await withController('desktop', { mouse: false });
    await w.host.handleHostBinaryRc('peer-a', encodeRemoteInputFrame('screen:0', move(0.5), 1));
    expect(w.shell.argsOf('apply_remote_control_input')).toEqual([]);
    await w.host.handleHostBinaryRc('peer-a', encodeRemoteInputFrame('screen:0', key, 2));
    expect(w.shell.argsOf('apply_remote_control_input').map((a) => a.controllerId)).toEqual(['peer-a:screen:0']);
  });

  it('drops input frames of a peer that is not admitted', async () => {
    const w = await hostWorld();
    w.viewer('peer-x');
    await w.host.handleHostBinaryRc('peer-x', encodeRemoteInputFrame('screen:0', key, 1));
    expect(w.shell.commands()).toEqual([]);
  });
});
