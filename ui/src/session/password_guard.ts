// The host-wide limit on unattended-password guesses. Wrong passwords in a row are
// counted across every peer; from the fifth on, each one starts a wait (30 s,
// doubled per further wrong one, at most 15 min) during which no password is
// checked at all. A guess is counted as wrong before it is checked, so guesses made
// at the same time cannot slip past the limit while their checks are in flight; a
// right password resets the count.

export const FREE_WRONG_PASSWORDS = 4;
export const FIRST_PASSWORD_WAIT_MS = 30_000;
export const LONGEST_PASSWORD_WAIT_MS = 15 * 60_000;
// Wrong passwords one challenge may take before it is forgotten.
export const WRONG_PASSWORDS_PER_CHALLENGE = 3;

export type PasswordTicket = { checked: true; settle(right: boolean): void } | { checked: false };

export function passwordWaitMs(wrongInRow: number): number {
  if (wrongInRow <= FREE_WRONG_PASSWORDS) return 0;
  const doublings = Math.min(wrongInRow - FREE_WRONG_PASSWORDS - 1, 16);
  return Math.min(FIRST_PASSWORD_WAIT_MS * 2 ** doublings, LONGEST_PASSWORD_WAIT_MS);
}

export class PasswordGuard {
  private wrongInRow = 0;
  private waitUntil = 0;
  constructor(private readonly now: () => number) {}

  waiting(): boolean {
    return this.now() < this.waitUntil;
  }

  // Before a password is checked: during a wait it is not checked (and counts as
  // wrong without changing the wait); otherwise it is counted as wrong until its
  // check says otherwise.
  begin(): PasswordTicket {
    if (this.waiting()) return { checked: false };
    this.wrongInRow += 1;
    const wait = passwordWaitMs(this.wrongInRow);
    if (wait > 0) this.waitUntil = this.now() + wait;
    return {
      checked: true,
      settle: (right) => {
        if (!right) return;
        this.wrongInRow = 0;
        this.waitUntil = 0;
      },
    };
  }
}
