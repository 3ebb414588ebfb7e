// The dialog in which the host's user answers a controller that asks to connect.
// Every way of closing it answers once: "Aceitar Acesso" accepts with the working
// permissions and the trust flag, anything else refuses.
import { useRef, useState } from 'react';
import { Clipboard, FolderOpen, Keyboard, Lock, Mouse, Network, ShieldCheck, Volume2, type Icon } from '../shell/icons';
import type { SessionPermissions } from '../session/control_protocol';
import type { IncomingAccessRequest } from '../session/host_records';
import {
  avatarLetter,
  formFor,
  formShowing,
  identityLine,
  modeLabel,
  PERMISSION_CHIPS,
  setTrust,
  togglePermission,
  type ChipPermission,
} from './access_request_form';
import { Modal } from './modal';

const CHIP_ICONS: Record<ChipPermission, Icon> = {
  mouse: Mouse,
  keyboard: Keyboard,
  clipboard: Clipboard,
  files: FolderOpen,
  audio: Volume2,
  tunnels: Network,
};

export interface AccessRequestDialogProps {
  request: IncomingAccessRequest;
  onAccept: (requestId: string, permissions: SessionPermissions, trust: boolean) => unknown;
  onRefuse: (requestId: string) => unknown;
}

export function AccessRequestDialog({ request, onAccept, onRefuse }: AccessRequestDialogProps) {
  const [stored, setForm] = useState(() => formFor(request));
  const form = formShowing(stored, request);
  const accepting = useRef(false);
  const latest = useRef(form);
  latest.current = form;
  const update = (next: typeof form) => setForm(next);
  const identity = identityLine(request);

  const onClose = () => {
    const answered = latest.current;
    if (accepting.current) return onAccept(answered.request.requestId, { ...answered.permissions }, answered.trust);
    return onRefuse(answered.request.requestId);
  };

  return (
    <Modal
      className="qvx-incoming-modal"
      title="Solicitação de Acesso Remoto"
      subtitle="Um dispositivo deseja acessar este posto de trabalho."
      icon={<ShieldCheck size={22} />}
      onClose={onClose}
      footer={(close) => (
        <div className="qvx-incoming-footer">
          <button type="button" className="btn-secondary" onClick={close}>
            Recusar
          </button>
          <button
            type="button"
            className="btn-primary"
            onClick={() => {
              accepting.current = true;
              close();
            }}
          >
            Aceitar Acesso
          </button>
        </div>
      )}
    >
      <div className="qvx-incoming-card">
        <div className="qvx-incoming-peer">
          <div className="qvx-peer-avatar">{avatarLetter(request.controllerAlias)}</div>
          <div>
            <h3>{request.controllerAlias}</h3>
            <div>
              {identity.id} · Chave <code>{identity.key}</code>
            </div>
            <span className="qvx-mode-tag">Modo solicitado: {modeLabel(request.requestedMode)}</span>
          </div>
        </div>
        <div className="qvx-perm-grid">
          {PERMISSION_CHIPS.map(({ permission, label }) => {
            const ChipIcon = CHIP_ICONS[permission];
            const on = form.permissions[permission];
            return (
              <button
                key={permission}
                type="button"
                className={on ? 'qvx-perm-chip is-on' : 'qvx-perm-chip'}
                aria-pressed={on}
                data-permission={permission}
                onClick={() => update(togglePermission(form, permission))}
              >
                <ChipIcon size={15} />
                {label}
              </button>
            );
          })}
        </div>
        <label className="qvx-trust-box">
          <input type="checkbox" checked={form.trust} onChange={(event) => update(setTrust(form, event.target.checked))} />
          <ShieldCheck size={14} />
          <strong> Confiar sempre neste dispositivo (autenticação primária concluída)</strong>
          <small>Salva a chave pública ECDSA no cofre protegido para conexões automáticas futuras.</small>
        </label>
        <label className="qvx-inline-check">
          <input
            type="checkbox"
            checked={form.permissions.lockOnDisconnect}
            onChange={() => update(togglePermission(form, 'lockOnDisconnect'))}
          />
          <Lock size={14} />
          Bloquear sessão do Windows automaticamente ao encerrar o acesso
        </label>
      </div>
    </Modal>
  );
}
