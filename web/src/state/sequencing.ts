// Which replies may still change what the interface shows. Pure bookkeeping,
// no timers and no fetch, so the rules are tested as plain functions.

/**
 * Guards polled state against a change in flight (a route change, a profile
 * save). A poll takes a ticket when it starts; its answer applies only when no
 * change is in flight and none began or ended since the ticket was taken, so
 * an answer that left the server before the change never overwrites it.
 */
export class ChangeGate {
  private inFlight = 0;
  private epoch = 0;

  ticket(): number {
    return this.epoch;
  }

  /** Call when a change is sent; returns the function to call when it has answered. */
  begin(): () => void {
    this.inFlight += 1;
    this.epoch += 1;
    let ended = false;
    return () => {
      if (ended) return;
      ended = true;
      this.inFlight -= 1;
      this.epoch += 1;
    };
  }

  /** Runs `change` as a change in flight, from now until it has answered. */
  async around<T>(change: () => Promise<T>): Promise<T> {
    const answered = this.begin();
    try {
      return await change();
    } finally {
      answered();
    }
  }

  busy(): boolean {
    return this.inFlight > 0;
  }

  mayApply(ticket: number): boolean {
    return this.inFlight === 0 && ticket === this.epoch;
  }
}

/**
 * Orders the replies of workout commands. A stop invalidates the replies of
 * every command sent before it, and a reply never replaces one of a command
 * sent later, so a late answer cannot undo a stop the rider has already seen.
 */
export class CommandSequence {
  private next = 0;
  private stopSent = -1;
  private applied = -1;

  send(isStop: boolean): number {
    const id = this.next++;
    if (isStop) this.stopSent = id;
    return id;
  }

  /** True when the reply to command `id` may be shown; marks it shown. */
  accept(id: number): boolean {
    if (id < this.stopSent || id < this.applied) return false;
    this.applied = id;
    return true;
  }
}
