import { describe, expect, it } from 'vitest';
import { ChangeGate, CommandSequence } from '../src/state/sequencing';

describe('polls during a change', () => {
  it('applies a poll when nothing changed meanwhile', () => {
    const gate = new ChangeGate();
    expect(gate.mayApply(gate.ticket())).toBe(true);
  });

  it('ignores an answer while a change is in flight', () => {
    const gate = new ChangeGate();
    gate.begin();
    expect(gate.mayApply(gate.ticket())).toBe(false);
  });

  it('ignores a poll that started before the change, even if it answers after', () => {
    const gate = new ChangeGate();
    const ticket = gate.ticket();
    const done = gate.begin();
    done();
    expect(gate.mayApply(ticket)).toBe(false);
    expect(gate.mayApply(gate.ticket())).toBe(true);
  });

  it('stays closed until every overlapping change has answered', () => {
    const gate = new ChangeGate();
    const first = gate.begin();
    const second = gate.begin();
    first();
    first(); // a second call changes nothing
    expect(gate.busy()).toBe(true);
    second();
    expect(gate.busy()).toBe(false);
  });
});

describe('workout command replies', () => {
  it('drops the replies of commands sent before a stop', () => {
    const seq = new CommandSequence();
    const bias = seq.send(false);
    const stop = seq.send(true);
    expect(seq.accept(stop)).toBe(true);
    expect(seq.accept(bias)).toBe(false);
  });

  it('drops an earlier reply that arrives after the stop was sent but before its answer', () => {
    const seq = new CommandSequence();
    const skip = seq.send(false);
    seq.send(true);
    expect(seq.accept(skip)).toBe(false);
  });

  it('never lets an older reply replace a newer one', () => {
    const seq = new CommandSequence();
    const stop = seq.send(true);
    const start = seq.send(false);
    expect(seq.accept(start)).toBe(true);
    expect(seq.accept(stop)).toBe(false);
  });

  it('accepts commands in order', () => {
    const seq = new CommandSequence();
    const a = seq.send(false);
    const b = seq.send(false);
    expect(seq.accept(a)).toBe(true);
    expect(seq.accept(b)).toBe(true);
  });
});
