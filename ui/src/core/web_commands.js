// The browser-mode fallback of invokeCommand, loaded on demand outside the desktop
// shell: no native command exists there, so every call is refused.

export const DESKTOP_ONLY_TEXT = 'Este recurso exige o aplicativo para Windows.';

export async function invokeBrowser(command, _args, _options) {
  const error = new Error(DESKTOP_ONLY_TEXT);
  error.command = command;
  throw error;
}
