// The page's last line against an exception thrown while a view renders: without it
// React unmounts the whole tree and the window goes blank. The boundary shows the
// page's general error text in the place of the tree below it and writes the error,
// with the component stack, to the front-end log.
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { writeFrontendLog, type FrontendLogLevel } from '../core/frontend_log';

export type ViewErrorLog = (level: FrontendLogLevel, target: string, message: string, detail?: unknown) => void;

interface Props {
  children: ReactNode;
  log?: ViewErrorLog;
}

interface State {
  failed: boolean;
}

export class ViewErrorBoundary extends Component<Props, State> {
  override state: State = { failed: false };

  static getDerivedStateFromError(): State {
    return { failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    const log = this.props.log ?? writeFrontendLog;
    log('ERROR', 'window.error', 'View render failed', { error, componentStack: info.componentStack ?? '' });
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <div className="qvx-loading-screen" role="alert">
        Não foi possível concluir a operação. Tente novamente.
      </div>
    );
  }
}
