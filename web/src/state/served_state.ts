// State the server owns and a dialog shows (the room fan, the LAN sharing):
// read until it answers, asked again while its dialog is open, and replaced
// by every change's reply. A ChangeGate orders them, so a read that left the
// server before a change answered never puts the older state back. A change
// goes by the command rule of api/command.ts, and a change that failed after
// it may have acted shows the state read again.
import { signal } from '@preact/signals';
import { served, type ApiResult, type CommandSend, type RouteRule } from '../api/client';
import { sendCommand } from '../api/command';
import { readQuietly, readRetried, type RetriedReadOptions } from './reads';
import { ChangeGate } from './sequencing';

export class ServedState<T, Change> {
  readonly state = signal<T | null>(null);
  private readonly changes = new ChangeGate();

  /** `rule` is the change's route. */
  constructor(
    private readonly read: (failures?: number) => Promise<ApiResult<T>>,
    private readonly send: (change: Change) => CommandSend<T>,
    private readonly rule: RouteRule,
  ) {}

  /**
   * Asks once; returns the error text on failure, null on success, and
   * undefined when a change answered meanwhile: its answer, success or
   * failure, is the newer word.
   */
  async refresh(): Promise<string | null | undefined> {
    const ticket = this.changes.ticket();
    const reply = await this.read();
    if (!this.changes.mayApply(ticket)) return undefined;
    if (!reply.ok) return reply.message;
    this.state.value = reply.value;
    return null;
  }

  /**
   * Reads until it answers (readRetried) or `signal` ends it. Once the state
   * shows, a re-read after an outage that fails is no load failure.
   */
  async load(options: Omit<RetriedReadOptions, 'onScreen'>): Promise<void> {
    let ticket = this.changes.ticket();
    const value = await readRetried(
      (failures) => {
        ticket = this.changes.ticket();
        return this.read(failures);
      },
      { ...options, onScreen: () => this.state.value !== null },
    );
    if (value !== null && this.changes.mayApply(ticket)) this.state.value = value;
  }

  /** Sends one change; returns the error text on failure. */
  async change(change: Change): Promise<string | null> {
    const send = this.send(change);
    const reply = await sendCommand((id) => this.changes.around(() => send(id)), {
      rule: this.rule,
      reread: () => readQuietly(served((failures) => this.read(failures))),
      answer: (state) => state,
    });
    if (!reply.ok) {
      if (reply.state !== null) this.state.value = reply.state;
      return reply.message;
    }
    this.state.value = reply.value;
    return null;
  }
}
