// The host daemon as the page runs it: its rooms on the relays and the LAN, the
// native screen capture bridge and the sound bridge, the shell's commands, and its
// log lines under "pexolan.host" (file transfers under "pexolan.fm", the peer
// update under "pexolan.p2pUpdate").
import { isDesktopShell } from '../core/bridge';
import { writeFrontendLog } from '../core/frontend_log';
import { showToast } from '../core/toasts';
import { NativeVideoBridge } from '../media/native_video_bridge';
import { shellLink } from '../rooms/native_link';
import { randomHex } from '../rooms/room_naming';
import { AudioBridge } from './audio_bridge';
import { PageHostDaemon } from './host_daemon';
import type { HostContext } from './host_records';
import { PageHostRooms } from './host_rooms';
import type { HostCapture } from './host_screen';
import { writeChatBytes } from './session_transfers';

// The sound of this program's own processes stays out of what controllers hear.
const OWN_PROCESS_NAMES = ['pexolan', 'pexolan.exe'];

export const pageHostCapture: HostCapture = {
  async startVideo(sessionId, request) {
    const bridge = new NativeVideoBridge(sessionId);
    try {
      return { bridge, stream: await bridge.startCapture(request) };
    } catch {
      await bridge.stopCapture().catch(() => undefined);
      return null;
    }
  },
  async startAudio() {
    const bridge = new AudioBridge();
    const track = await bridge.startCapture('exclude', [], OWN_PROCESS_NAMES);
    if (track === null) {
      bridge.stop();
      return null;
    }
    return { track, stop: () => bridge.stop() };
  },
};

export interface HostOwner extends HostContext {
  buildRtc(): Promise<unknown>;
}

export function createPageHostDaemon(owner: HostOwner): PageHostDaemon {
  const tunnelScope = randomHex(16);
  const logTo = (target: string, level: 'INFO' | 'WARN', message: string, detail?: Record<string, unknown>) =>
    writeFrontendLog(level, target, message, detail);
  const log = (level: 'INFO' | 'WARN', message: string, detail?: Record<string, unknown>) => logTo('pexolan.host', level, message, detail);
  const vault = () => owner.getSnapshot().vault;
  const rooms = new PageHostRooms({
    context: owner,
    native: shellLink,
    inShell: isDesktopShell,
    buildRtc: async () => (await owner.buildRtc()) as RTCConfiguration,
    log,
    randomHex,
    tunnelScope,
    lanDiscoverable: () => vault()?.lanDiscoverable === true,
    deviceId: () => vault()?.deviceId ?? '',
    alias: () => vault()?.alias ?? '',
  });
  return new PageHostDaemon(owner, {
    native: shellLink,
    inShell: isDesktopShell,
    rooms,
    capture: pageHostCapture,
    now: Date.now,
    randomHex,
    showToast: (message, durationMs) => void showToast(message, durationMs),
    log,
    logTo,
    tunnelScope,
    writeBytes: writeChatBytes,
  });
}

