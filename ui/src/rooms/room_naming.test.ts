import { createHash } from 'node:crypto';
import { describe, expect, it } from 'vitest';
import { hostRoomId, isLanToken, lanEndpoint, lanRoomId, randomHex } from './room_naming';

describe('room names', () => {
  it('the host room id is the prefix and the nine-digit device id', () => {
    expect(hostRoomId('123456789')).toBe('pexolan-host-v1-123456789');
  });

  it.each(['pexolan-host-v1-123456789', 'pexolan-host-v1-000000001', 'pexolan-host-v1-çãõ'])(
    'the LAN room id of %j is the first 32 hex digits of its SHA-256',
    async (room) => {
      expect(await lanRoomId(room)).toBe(createHash('sha256').update(room, 'utf8').digest('hex').slice(0, 32));
    },
  );

  it.each([
    ['10.99.0.1', 'ws://10.99.0.1:49154/'],
    ['192.168.1.20', 'ws://192.168.1.20:49154/'],
    ['fe80::1', 'ws://[fe80::1]:49154/'],
    ['2001:db8::42', 'ws://[2001:db8::42]:49154/'],
  ])('the LAN endpoint of %s is %s', (address, endpoint) => {
    expect(lanEndpoint(address)).toBe(endpoint);
  });

  it.each<[unknown, boolean]>([
    ['ab'.repeat(32), true],
    ['AB'.repeat(32), false],
    ['ab'.repeat(31), false],
    ['ab'.repeat(32) + 'a', false],
    ['zz'.repeat(32), false],
    [42, false],
    [null, false],
  ])('isLanToken(%j) is %s', (token, accepted) => {
    expect(isLanToken(token)).toBe(accepted);
  });

  it('random hex has two lower-case digits per byte', () => {
    expect(randomHex(16)).toMatch(/^[0-9a-f]{32}$/);
    expect(randomHex(32)).toMatch(/^[0-9a-f]{64}$/);
  });
});
