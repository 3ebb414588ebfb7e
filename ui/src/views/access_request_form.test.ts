import { describe, expect, it } from 'vitest';
import { defaultPermissions, type IncomingAccessRequest } from '../session/host_records';
import { avatarLetter, formFor, formShowing, identityLine, modeLabel, PERMISSION_CHIPS, setTrust, togglePermission } from './access_request_form';

function request(patch: Partial<IncomingAccessRequest> = {}): IncomingAccessRequest {
  return {
    requestId: 'r1',
    peerId: 'p1',
    challenge: '111222333:p1:' + '0'.repeat(48),
    controllerDeviceId: '444555666',
    controllerAlias: 'notebook',
    controllerPublicKey: 'MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEabcdefgh',
    requestedMode: 'desktop',
    trustRequested: false,
    permissions: defaultPermissions(),
    alreadyTrusted: false,
    receivedAt: 1,
    ...patch,
  };
}

describe('access request form', () => {
  it.each([
    [false, false, false],
    [true, false, true],
    [false, true, true],
  ])('trust wished %s, already trusted %s: box ticked %s', (trustRequested, alreadyTrusted, ticked) => {
    expect(formFor(request({ trustRequested, alreadyTrusted })).trust).toBe(ticked);
  });

  it('starts again from a different request and keeps its state for the same one', () => {
    const first = request();
    const edited = setTrust(togglePermission(togglePermission(formFor(first), 'mouse'), 'lockOnDisconnect'), true);
    expect(formShowing(edited, first)).toBe(edited);
    const second = request({ requestId: 'r2', permissions: { ...defaultPermissions(), audio: false } });
    expect(formShowing(edited, second)).toEqual({ request: second, permissions: second.permissions, trust: false });
    // The working copy is the form's own: the request's record is not touched.
    expect(first.permissions).toEqual(defaultPermissions());
  });

  it('labels the chips in their order', () => {
    expect(PERMISSION_CHIPS.map((c) => `${c.permission}=${c.label}`)).toEqual([
      'mouse=Controlar Mouse',
      'keyboard=Digitar no Teclado',
      'clipboard=Área de Transferência',
      'files=Transferir Arquivos',
      'audio=Ouvir Áudio',
      'tunnels=Túneis TCP',
    ]);
  });

  it.each([
    ['files', 'Gerenciador de Arquivos'],
    ['view', 'Somente Visualizar'],
    ['desktop', 'Área de Trabalho Completa'],
    ['anything', 'Área de Trabalho Completa'],
  ])('mode %s reads %s', (mode, label) => {
    expect(modeLabel(mode)).toBe(label);
  });

  it.each([
    ['notebook', 'N'],
    ['', 'R'],
    ['élan', 'É'],
  ])('avatar of %j is %s', (alias, letter) => {
    expect(avatarLetter(alias)).toBe(letter);
  });

  it('shows the grouped device id', () => {
    expect(identityLine(request()).id).toBe('ID: 444 555 666');
  });
});
