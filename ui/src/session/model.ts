// The session records and names both sides of a session share: the viewer's
// session record as screens see it, its transfers, the room action of the native
// video messages, and the few values the host states and the viewer reads. Both
// sides import this module and neither imports the other, so the session folder
// stays a tree (session_controller is the one module that knows both sides).

import type { SessionPermissions } from './control_protocol';

// The room action of the native video route's messages, both sides' name for it.
export const NVID_ACTION = 'pexolan-nvid-v1';

export interface SessionTransfer {
  id: string;
  [field: string]: unknown;
}

// A viewer session as screens see it; the viewer sessions add their own fields.
export interface ViewerSession {
  id: string;
  phase: string;
  clipboardSync: boolean;
  grantedPermissions: SessionPermissions | null;
  unreadChat: number;
  transfers: SessionTransfer[];
  [field: string]: unknown;
}

// The host's refusal of a wrong password, which the viewer shows as it is.
export const WRONG_PASSWORD_REASON = 'Senha autônoma incorreta.';

// The cursor images a host announces and a viewer keeps, at most.
export const MAX_CURSOR_IMAGES = 128;

export function defaultPermissions(): SessionPermissions {
  return { mouse: true, keyboard: true, clipboard: true, files: true, audio: true, tunnels: true, lockOnDisconnect: false };
}
