// The browser-mode fallback of invokeCommand, loaded on demand outside the desktop
// shell: no native command exists there, so every call is refused with the current
// language's desktop-only text.
import { translate } from '../shell/i18n';

export class DesktopOnlyError extends Error {
  readonly command: string;

  constructor(command: string) {
    super(translate('web.desktopOnly'));
    this.name = 'Error';
    this.command = command;
  }
}

export async function invokeBrowser(
  command: string,
  _args: unknown,
  _options: { headers: Record<string, string> },
): Promise<never> {
  throw new DesktopOnlyError(command);
}
