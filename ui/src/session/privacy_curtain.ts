// The host's privacy curtain as one wish. Every asker (a controller's toolbar, the
// host user's own toggle, the end of the last session) states what it wants; the
// native switches run one at a time, and when a switch ends while a newer wish
// differs from what it applied, that wish is applied next. So the last word wins,
// however long a switch takes and however the askers interleave, and nothing
// switches the curtain on again behind a later switch-off.

export class PrivacyCurtainSwitch {
  private desired = false;
  private active = false;
  private running: Promise<boolean> | null = null;

  // `apply` switches the native curtain and answers whether it is up; `changed`
  // hears each state the native side reported.
  constructor(
    private readonly apply: (enabled: boolean) => Promise<boolean>,
    private readonly changed: (active: boolean) => void,
  ) {}

  // The state last asked for (a toggle turns this one round).
  get wanted(): boolean {
    return this.desired;
  }

  // The state the native side last reported.
  get isActive(): boolean {
    return this.active;
  }

  // Resolves with the curtain's state once every wish made until then is applied.
  request(enabled: boolean): Promise<boolean> {
    this.desired = enabled;
    this.running ??= this.drain();
    return this.running;
  }

  private async drain(): Promise<boolean> {
    for (;;) {
      const target = this.desired;
      let up = false;
      try {
        up = (await this.apply(target)) === true;
      } catch {
        // a switch-on that failed leaves no curtain; a switch-off never fails
      }
      this.active = up;
      this.changed(up);
      // Decided in the same turn as the end of the chain, so a wish made later
      // starts a chain of its own.
      if (this.desired === target) {
        this.running = null;
        return up;
      }
    }
  }
}
