import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MAX_TOAST_DURATION_MS, ToastStore, nextRenderedList, type RenderedToast, type Toast } from './toasts';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

// One sequence of store calls on fake time; `at` lists the messages on screen after
// each step.
type Step =
  | { show: string; duration?: number; type?: Toast['type']; key?: string }
  | { advance: number }
  | { pause: string }
  | { resume: string }
  | { remove: string };

function run(steps: Step[]): string[][] {
  const store = new ToastStore();
  let list: Toast[] = [];
  store.subscribe((toasts) => {
    list = toasts;
  });
  const seen: string[][] = [];
  for (const step of steps) {
    if ('show' in step) store.show(step.show, step.duration, step.type, step.key === undefined ? {} : { dedupeKey: step.key });
    else if ('advance' in step) vi.advanceTimersByTime(step.advance);
    else if ('pause' in step) store.pause(step.pause);
    else if ('resume' in step) store.resume(step.resume);
    else store.remove(step.remove);
    seen.push(list.map((t) => t.message));
  }
  return seen;
}

describe('toast lifetimes on fake time', () => {
  it.each<[string, Step[], string[][]]>([
    ['a duration of 0 is shown for 1 ms', [{ show: 'a', duration: 0 }, { advance: 0 }, { advance: 1 }], [['a'], ['a'], []]],
    ['a negative duration is shown for 1 ms', [{ show: 'a', duration: -50 }, { advance: 1 }], [['a'], []]],
    ['the default duration is 3500 ms', [{ show: 'a' }, { advance: 3499 }, { advance: 1 }], [['a'], ['a'], []]],
    [
      'paused ten seconds, it lasts only the rest of its first countdown',
      [{ show: 'a', duration: 3000 }, { advance: 1000 }, { pause: 'toast_1' }, { advance: 10000 }, { resume: 'toast_1' }, { advance: 1999 }, { advance: 1 }],
      [['a'], ['a'], ['a'], ['a'], ['a'], ['a'], []],
    ],
    [
      'a second pause keeps the time left at the first',
      [{ show: 'a', duration: 3000 }, { advance: 1000 }, { pause: 'toast_1' }, { advance: 500 }, { pause: 'toast_1' }, { resume: 'toast_1' }, { advance: 1999 }, { advance: 1 }],
      [['a'], ['a'], ['a'], ['a'], ['a'], ['a'], ['a'], []],
    ],
    [
      'a paused toast past its deadline still gets 1 ms after resuming',
      [{ show: 'a', duration: 10 }, { pause: 'toast_1' }, { advance: 50 }, { resume: 'toast_1' }, { advance: 9 }, { advance: 1 }],
      [['a'], ['a'], ['a'], ['a'], ['a'], []],
    ],
    [
      'two toasts with one dedupe key leave one, with the second text and a full new time',
      [{ show: 'first', duration: 3000, key: 'k' }, { advance: 2000 }, { show: 'second', duration: 3000, key: 'k' }, { advance: 2999 }, { advance: 1 }],
      [['first'], ['first'], ['second'], ['second'], []],
    ],
    [
      'a dedupe replacement of a paused toast counts down again',
      [{ show: 'first', key: 'k' }, { pause: 'toast_1' }, { show: 'second', duration: 100, key: 'k' }, { advance: 100 }],
      [['first'], ['first'], ['second'], []],
    ],
    [
      'toasts without a key, or with different keys, stack',
      [{ show: 'a', key: 'k' }, { show: 'b', key: 'j' }, { show: 'c' }, { show: 'c' }],
      [['a'], ['a', 'b'], ['a', 'b', 'c'], ['a', 'b', 'c', 'c']],
    ],
    [
      'removed while paused, it stays gone and resuming does nothing',
      [{ show: 'a', duration: 100 }, { show: 'b', duration: 500 }, { pause: 'toast_1' }, { remove: 'toast_1' }, { resume: 'toast_1' }, { advance: 499 }, { advance: 1 }],
      [['a'], ['a', 'b'], ['a', 'b'], ['b'], ['b'], ['b'], []],
    ],
    [
      'operations on unknown ids change nothing',
      [{ show: 'a', duration: 100 }, { pause: 'toast_9' }, { resume: 'toast_1' }, { remove: 'toast_9' }, { advance: 100 }],
      [['a'], ['a'], ['a'], ['a'], []],
    ],
  ])('%s', (_name, steps, expected) => {
    expect(run(steps)).toEqual(expected);
  });
});

describe('toast records', () => {
  it('numbers ids from toast_1, keeps the id on a dedupe replacement and never reuses one', () => {
    const store = new ToastStore();
    expect(store.show('a', 10)).toBe('toast_1');
    expect(store.show('b', 10, 'info', { dedupeKey: 'k' })).toBe('toast_2');
    expect(store.show('c', 10, 'error', { dedupeKey: 'k' })).toBe('toast_2');
    vi.advanceTimersByTime(10);
    expect(store.getSnapshot()).toEqual([]);
    expect(store.show('d')).toBe('toast_3');
  });

  it('replaces message, type, duration and action in place on a dedupe', () => {
    const store = new ToastStore();
    const onAction = () => undefined;
    store.show('a', 1000);
    store.show('b', 1000, 'warning', { dedupeKey: 'k', action: { label: 'Desfazer', onAction } });
    store.show('c', 5000, 'error', { dedupeKey: 'k' });
    const [first, second] = store.getSnapshot();
    expect(first?.message).toBe('a');
    expect(second).toMatchObject({ id: 'toast_2', message: 'c', type: 'error', durationMs: 5000, paused: false, revision: 1 });
    expect(second?.action).toBeUndefined();
  });

  it('keeps a duration above the longest timer from firing at once, and a NaN one at the default', () => {
    const store = new ToastStore();
    store.show('long', Number.POSITIVE_INFINITY);
    store.show('nan', Number.NaN);
    const [long, nan] = store.getSnapshot();
    expect(long?.durationMs).toBe(MAX_TOAST_DURATION_MS);
    expect(nan?.durationMs).toBe(3500);
    vi.advanceTimersByTime(3500);
    expect(store.getSnapshot().map((t) => t.message)).toEqual(['long']);
  });

  it('calls a listener at once with a copy, after every change, and not after it unsubscribes', () => {
    const store = new ToastStore();
    store.show('a', 100);
    const calls: Toast[][] = [];
    const stop = store.subscribe((toasts) => calls.push(toasts));
    expect(calls).toHaveLength(1);
    calls[0]!.pop();
    expect(store.getSnapshot()).toHaveLength(1);
    store.pause('toast_1');
    expect(calls[1]?.[0]?.paused).toBe(true);
    stop();
    store.remove('toast_1');
    expect(calls).toHaveLength(2);
  });
});

describe('the rendered list of the view', () => {
  const toast = (id: string, message = id): Toast => ({ id, message, type: 'info', durationMs: 1000, paused: false, revision: 0 });
  const shown = (list: RenderedToast[]) => list.map((t) => `${t.id}${t.exiting ? ' exiting' : ''}${t.paused ? ' paused' : ''}`);

  it.each<[string, RenderedToast[], Toast[], boolean, string[]]>([
    ['new toasts are appended in store order', [], [toast('a'), toast('b')], false, ['a', 'b']],
    [
      'a toast that left stays in its place, paused and exiting',
      [{ ...toast('a'), exiting: false }, { ...toast('b'), exiting: false }],
      [toast('b'), toast('c')],
      false,
      ['a exiting paused', 'b', 'c'],
    ],
    ['a toast back in the store stops exiting', [{ ...toast('a'), paused: true, exiting: true }], [toast('a')], false, ['a']],
    [
      'with reduced motion the list is the store as it is',
      [{ ...toast('a'), exiting: false }, { ...toast('b'), exiting: false }],
      [toast('c'), toast('b')],
      true,
      ['c', 'b'],
    ],
  ])('%s', (_name, rendered, store, reduced, expected) => {
    expect(shown(nextRenderedList(rendered, store, reduced))).toEqual(expected);
  });

  it('takes the store fields of a toast still there', () => {
    const [next] = nextRenderedList([{ ...toast('a', 'old'), exiting: false }], [toast('a', 'new')], false);
    expect(next?.message).toBe('new');
  });
});
