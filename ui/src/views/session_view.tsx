// The active session's view (stand-in until the session screens are in).
import type { SessionController, ViewerSession } from '../session/session_controller';

export interface SessionViewProps {
  controller: SessionController;
  session: ViewerSession;
}

export function SessionView({ session }: SessionViewProps) {
  return <div className="qvx-session-view" data-session-id={session.id} />;
}
