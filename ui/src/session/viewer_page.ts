// The viewer sessions as the page runs them: rooms through the signalling manager,
// the shell's commands, toasts, and log lines under "pexolan.client".
import { isDesktopShell } from '../core/bridge';
import { writeFrontendLog } from '../core/frontend_log';
import { showToast } from '../core/toasts';
import { shellLink } from '../rooms/native_link';
import { randomHex } from '../rooms/room_naming';
import type { ViewerSessions } from './session_seams';
import { PageViewerRooms } from './viewer_rooms';
import { ViewerSessionManager } from './viewer_sessions';

export function createPageViewerSessions(): ViewerSessions {
  const log = (level: 'INFO' | 'WARN', message: string, detail?: Record<string, unknown>) =>
    writeFrontendLog(level, 'pexolan.client', message, detail);
  const rooms = new PageViewerRooms({ log });
  return new ViewerSessionManager({
    rooms,
    native: shellLink,
    inShell: isDesktopShell,
    now: Date.now,
    randomHex,
    log,
    showToast: (message, durationMs, type) => void showToast(message, durationMs, type),
  });
}
