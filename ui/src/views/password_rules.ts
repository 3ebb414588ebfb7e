// The unattended password dialog's own checks, before the native side checks again
// (it counts UTF-8 bytes; the dialog counts characters as typed).
export const PASSWORD_MIN_CHARS = 4;
export const PASSWORD_MAX_CHARS = 128;
export const TEXT_PASSWORD_LENGTH = 'A senha deve ter entre 4 e 128 caracteres.';
export const TEXT_PASSWORD_MISMATCH = 'As senhas digitadas não conferem.';

export function passwordChars(text: string): number {
  return [...text].length;
}

// The error to show, or null when the password may be saved.
export function checkNewPassword(password: string, confirmation: string): string | null {
  const length = passwordChars(password);
  if (length < PASSWORD_MIN_CHARS || length > PASSWORD_MAX_CHARS) return TEXT_PASSWORD_LENGTH;
  if (password !== confirmation) return TEXT_PASSWORD_MISMATCH;
  return null;
}
