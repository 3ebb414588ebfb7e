import { describe, expect, it } from 'vitest';
import { canSendChat, LOCAL_PORT_ERROR, REMOTE_PORT_ERROR, tunnelRequest } from './tunnel_form';

describe('tunnel form', () => {
  it.each([
    ['', '0', '8080', { ok: false, error: REMOTE_PORT_ERROR }],
    ['', '65536', '8080', { ok: false, error: REMOTE_PORT_ERROR }],
    ['', '80.5', '8080', { ok: false, error: REMOTE_PORT_ERROR }],
    ['', '1e3', '8080', { ok: false, error: REMOTE_PORT_ERROR }],
    ['', '', '8080', { ok: false, error: REMOTE_PORT_ERROR }],
    ['', '80', '65536', { ok: false, error: LOCAL_PORT_ERROR }],
    ['', '80', '-1', { ok: false, error: LOCAL_PORT_ERROR }],
    ['', '80', '80.5', { ok: false, error: LOCAL_PORT_ERROR }],
    ['', '5432', '0', { ok: true, remotePort: 5432, localPort: 0, name: 'TCP 5432' }],
    ['  Banco  ', '65535', '1', { ok: true, remotePort: 65535, localPort: 1, name: 'Banco' }],
    ['   ', '1', '65535', { ok: true, remotePort: 1, localPort: 65535, name: 'TCP 1' }],
  ])('name %j, remote %j, local %j', (name, remote, local, expected) => {
    expect(tunnelRequest(name, remote, local)).toEqual(expected);
  });

  it.each([
    ['', false],
    ['   ', false],
    [' oi ', true],
  ])('a chat text %j can be sent: %s', (text, expected) => {
    expect(canSendChat(text)).toBe(expected);
  });
});
