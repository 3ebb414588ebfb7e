// The access-request dialog's working state and texts: the permission chips, the
// trust flag, the mode line and the peer's avatar letter. The dialog starts from the
// request and starts again whenever another request is shown.
import { formatHostCode, keyFingerprint } from '../core/identity';
import type { SessionPermissions } from '../session/control_protocol';
import type { IncomingAccessRequest } from '../session/host_records';

export type ChipPermission = Exclude<keyof SessionPermissions, 'lockOnDisconnect'>;

export const PERMISSION_CHIPS: readonly { permission: ChipPermission; label: string }[] = [
  { permission: 'mouse', label: 'Controlar Mouse' },
  { permission: 'keyboard', label: 'Digitar no Teclado' },
  { permission: 'clipboard', label: 'Área de Transferência' },
  { permission: 'files', label: 'Transferir Arquivos' },
  { permission: 'audio', label: 'Ouvir Áudio' },
  { permission: 'tunnels', label: 'Túneis TCP' },
];

export interface AccessRequestForm {
  // The request the form was made from (compared by identity).
  request: IncomingAccessRequest;
  permissions: SessionPermissions;
  trust: boolean;
}

export function formFor(request: IncomingAccessRequest): AccessRequestForm {
  return { request, permissions: { ...request.permissions }, trust: request.trustRequested || request.alreadyTrusted };
}

// The form for the request now shown: kept while it is the same request object.
export function formShowing(form: AccessRequestForm, request: IncomingAccessRequest): AccessRequestForm {
  return form.request === request ? form : formFor(request);
}

export function togglePermission(form: AccessRequestForm, permission: keyof SessionPermissions): AccessRequestForm {
  return { ...form, permissions: { ...form.permissions, [permission]: !form.permissions[permission] } };
}

export function setTrust(form: AccessRequestForm, trust: boolean): AccessRequestForm {
  return { ...form, trust };
}

export function modeLabel(mode: string): string {
  if (mode === 'files') return 'Gerenciador de Arquivos';
  if (mode === 'view') return 'Somente Visualizar';
  return 'Área de Trabalho Completa';
}

export function avatarLetter(alias: string): string {
  const first = [...alias][0];
  return first === undefined ? 'R' : first.toUpperCase();
}

export function identityLine(request: IncomingAccessRequest): { id: string; key: string } {
  return { id: `ID: ${formatHostCode(request.controllerDeviceId)}`, key: keyFingerprint(request.controllerPublicKey) };
}
