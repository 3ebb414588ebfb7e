// Node test files whose cases need something the machine may lack (a program, a
// network namespace, a helper program the CTest entry names): such cases are skipped
// where it is missing, but fail in CI's runs, which must run every test there is.
import { it } from 'node:test';

// True in CI's runs: the environment variable CI set to anything but '', 'false' or '0'.
export function requirementsEnforced() {
  const ci = process.env.CI ?? '';
  return ci !== '' && ci !== 'false' && ci !== '0';
}

const enforcedText = (missing) => `${missing} (needed when CI is set, skipped only elsewhere)`;

// Options for describe() or it(): none when `missing` is falsy; else skipped for that
// reason, and in CI's runs a failing case named after it takes the skipped one's place.
//   describe('rooms', unlessMissing(ADDRESS === undefined && 'needs run_in_netns.sh'), () => ...)
export function unlessMissing(missing) {
  if (!missing) return {};
  if (requirementsEnforced()) {
    it(`needs: ${missing}`, () => {
      throw new Error(enforcedText(missing));
    });
  }
  return { skip: missing };
}

// Inside a running case (its context `t`): skips it for `missing`, or fails it in
// CI's runs.   if (!(await hasTurnServer())) return skipOrFail(t, 'coturn is not installed');
export function skipOrFail(t, missing) {
  if (requirementsEnforced()) throw new Error(enforcedText(missing));
  t.skip(missing);
}
