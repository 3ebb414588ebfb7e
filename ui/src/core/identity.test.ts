import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import fc from 'fast-check';
import { afterAll, describe, expect, it } from 'vitest';
import {
  base64ToBytes,
  bytesToBase64,
  compareVersions,
  formatHostCode,
  hostCodeDigits,
  hostRoomId,
  isValidHostCode,
  keyFingerprint,
  loadOrCreateKeyPair,
  signChallenge,
  verifyChallengeSignature,
} from './identity';

describe('host codes', () => {
  it.each([
    ['482-193-704', '482193704', true, '482 193 704'],
    ['  482 193 704  ', '482193704', true, '482 193 704'],
    ['4821937045', '482193704', true, '482 193 704'],
    [' 48219370 ', '48219370', false, '48219370'],
    ['abc', '', false, 'abc'],
  ])('%j', (typed, digits, valid, shown) => {
    expect(hostCodeDigits(typed)).toBe(digits);
    expect(isValidHostCode(typed)).toBe(valid);
    expect(formatHostCode(typed)).toBe(shown);
    expect(hostRoomId(typed)).toBe(`pexolan-host-v1-${digits}`);
  });
});

describe('fingerprints and versions', () => {
  it.each([
    ['abc', '1A47E90B-ABC'],
    ['', '811C9DC5-'],
    ['MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE', 'BC9D154B-AQCDQGAE'],
  ])('fingerprint of %s', (text, fingerprint) => {
    expect(keyFingerprint(text)).toEqual(fingerprint);
  });

  it.each([
    ['v1.2.10', '1.2.9', 1],
    ['1.2', '1.2.0', 0],
    ['1.2.3-beta', '1.2.3', 0],
    ['', '0.0.1', -1],
    [' V2.0.0 ', '1.99.99', 1],
    ['1.x.5', '1.0.5', 0],
    ['1.2.3+7', '1.2.3.9', 0],
    ['1.10rc', '1.9', 1],
  ])('%s against %s', (a, b, order) => {
    expect(compareVersions(a, b)).toBe(order);
    expect(compareVersions(b, a)).toBe(-order || 0);
  });
});

describe('base64', () => {
  it('round-trips every byte', () => {
    const bytes = Uint8Array.from({ length: 256 }, (_, i) => i);
    expect(base64ToBytes(bytesToBase64(bytes))).toEqual(bytes);
  });

  it('decodes or throws an error for any text, never anything else', () => {
    fc.assert(
      fc.property(fc.string({ maxLength: 64 }), (text) => {
        try {
          expect(base64ToBytes(text)).toBeInstanceOf(Uint8Array);
        } catch (error) {
          expect(error).toBeInstanceOf(Error);
        }
      }),
      { numRuns: 2000 },
    );
  });
});

// r‖s (64 bytes) as the DER SEQUENCE OpenSSL verifies.
function rawToDer(raw: Uint8Array): Buffer {
  const integer = (bytes: Uint8Array) => {
    let start = 0;
    while (start < bytes.length - 1 && bytes[start] === 0) start += 1;
    const body = Buffer.from(bytes.subarray(start));
    const padded = (body[0] as number) & 0x80 ? Buffer.concat([Buffer.from([0]), body]) : body;
    return Buffer.concat([Buffer.from([0x02, padded.length]), padded]);
  };
  const content = Buffer.concat([integer(raw.subarray(0, 32)), integer(raw.subarray(32))]);
  return Buffer.concat([Buffer.from([0x30, content.length]), content]);
}

describe('key pairs and signatures', () => {
  const work = mkdtempSync(join(tmpdir(), 'pexolan-identity-'));
  afterAll(() => rmSync(work, { recursive: true, force: true }));
  const openssl = (...args: string[]) => execFileSync('openssl', args, { cwd: work, stdio: 'pipe' }).toString();

  it('signs r‖s in 88 base64 characters that OpenSSL verifies', async () => {
    const pair = await loadOrCreateKeyPair();
    const challenge = '482193704:peer-1:' + 'ab'.repeat(24);
    const signature = await signChallenge(pair.privateKey, challenge);
    expect(signature).toHaveLength(88);
    writeFileSync(join(work, 'pub.der'), base64ToBytes(pair.publicKeySpki));
    writeFileSync(join(work, 'msg'), challenge);
    writeFileSync(join(work, 'sig.der'), rawToDer(base64ToBytes(signature)));
    expect(openssl('dgst', '-sha256', '-verify', 'pub.der', '-keyform', 'DER', '-signature', 'sig.der', 'msg')).toContain(
      'Verified OK',
    );
  });

  it('uses an OpenSSL-made P-256 pair as it is', async () => {
    openssl('genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-outform', 'DER', '-out', 'k.der');
    openssl('pkcs8', '-topk8', '-nocrypt', '-inform', 'DER', '-in', 'k.der', '-outform', 'DER', '-out', 'k8.der');
    openssl('pkey', '-inform', 'DER', '-in', 'k.der', '-pubout', '-outform', 'DER', '-out', 'kpub.der');
    const spki = bytesToBase64(readFileSync(join(work, 'kpub.der')));
    const pkcs8 = bytesToBase64(readFileSync(join(work, 'k8.der')));
    const pair = await loadOrCreateKeyPair(spki, pkcs8);
    expect([pair.publicKeySpki, pair.privateKeyPkcs8]).toEqual([spki, pkcs8]);
    const signature = await signChallenge(pair.privateKey, 'c');
    await expect(verifyChallengeSignature(spki, 'c', signature)).resolves.toBe(true);
  });

  it('replaces a damaged stored pair and gives false for every bad check', async () => {
    const device = await loadOrCreateKeyPair();
    const other = await loadOrCreateKeyPair();
    const again = await loadOrCreateKeyPair(device.publicKeySpki, device.privateKeyPkcs8);
    expect(again.publicKeySpki).toBe(device.publicKeySpki);
    const damaged = await loadOrCreateKeyPair(device.publicKeySpki, '%%%');
    expect(damaged.publicKeySpki).not.toBe(device.publicKeySpki);

    openssl('genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-384', '-outform', 'DER', '-out', 'p384.der');
    openssl('pkey', '-inform', 'DER', '-in', 'p384.der', '-pubout', '-outform', 'DER', '-out', 'p384pub.der');
    const p384 = bytesToBase64(readFileSync(join(work, 'p384pub.der')));

    const signature = await signChallenge(device.privateKey, 'challenge');
    await expect(verifyChallengeSignature(device.publicKeySpki, 'challenge', signature)).resolves.toBe(true);
    for (const [key, challenge, text] of [
      [device.publicKeySpki, 'another challenge', signature],
      [other.publicKeySpki, 'challenge', signature],
      [p384, 'challenge', signature],
      [device.publicKeySpki, 'challenge', 'not base64 ***'],
      [device.publicKeySpki, 'challenge', signature.slice(0, 44)],
      ['', 'challenge', signature],
    ] as const) {
      await expect(verifyChallengeSignature(key, challenge, text)).resolves.toBe(false);
    }
  });

  it('never rejects, whatever it is given', async () => {
    const device = await loadOrCreateKeyPair();
    await fc.assert(
      fc.asyncProperty(fc.string({ maxLength: 120 }), fc.string({ maxLength: 100 }), fc.boolean(), async (sig, key, real) => {
        const result = await verifyChallengeSignature(real ? device.publicKeySpki : key, 'c', sig);
        expect(result).toBe(false);
      }),
      { numRuns: 300 },
    );
  });
});
