// Tells the back end whether This computer is on screen, only when that changes.
export class OnScreenReporter {
  private last: boolean | null = null;

  constructor(private readonly send: (on: boolean) => Promise<unknown>) {}

  update(view: string, visible: boolean): void {
    const on = view === "processes" && visible;
    if (on === this.last) return;
    this.last = on;
    this.send(on).catch((error: unknown) => console.error("background_set_on_screen:", error));
  }
}
