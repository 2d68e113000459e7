// State the server owns and a dialog shows (the room fan, the LAN sharing):
// read until it answers, asked again while its dialog is open, and replaced
// by every change's reply. A ChangeGate orders them, so a read that left the
// server before a change answered never puts the older state back. A change
// goes by the command rule of api/command.ts.
import { signal } from '@preact/signals';
import type { ApiResult, RouteRule } from '../api/client';
import { sendCommand } from '../api/command';
import { readQuietly, readRetried, type RetriedReadOptions } from './reads';
import { ChangeGate } from './sequencing';

export class ServedState<T, Change> {
  readonly state = signal<T | null>(null);
  private readonly changes = new ChangeGate();

  /** `landed` says whether a state shows a change in force; `rule` is the change's route. */
  constructor(
    private readonly read: (failures?: number) => Promise<ApiResult<T>>,
    private readonly send: (change: Change) => Promise<ApiResult<T>>,
    private readonly rule: RouteRule,
    private readonly landed: (change: Change, state: T) => boolean,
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
    const reply = await sendCommand(() => this.changes.around(() => this.send(change)), {
      rule: this.rule,
      reread: () => readQuietly((failures) => this.read(failures)),
      inForce: (state) => this.landed(change, state),
      answer: (state) => state,
    });
    if (!reply.ok) return reply.message;
    this.state.value = reply.value;
    return null;
  }
}
