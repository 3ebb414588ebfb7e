// The unattended password dialog: a new password with its confirmation, checked
// here and saved through the controller; the native refusal is shown in the dialog.
// Nothing closes it while a save runs.
import { useRef, useState, type FormEvent } from 'react';
import { errorText } from '../session/session_values';
import { KeyRound } from '../shell/icons';
import { Modal, type CloseRequest } from './modal';
import { checkNewPassword } from './password_rules';

export interface UnattendedPasswordDialogProps {
  hasPassword: boolean;
  onSave: (password: string) => Promise<unknown>;
  onClose: () => void;
}

const FORM_ID = 'qvx-password-form';

export function UnattendedPasswordDialog({ hasPassword, onSave, onClose }: UnattendedPasswordDialogProps) {
  const [password, setPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const close = useRef<CloseRequest>(() => undefined);

  const save = async (text: string) => {
    setBusy(true);
    try {
      await onSave(text);
      close.current();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (busy) return;
    setError('');
    const refused = checkNewPassword(password, confirmation);
    if (refused !== null) {
      setError(refused);
      return;
    }
    void save(password);
  };

  return (
    <Modal
      title="Senha de Acesso Autônomo"
      subtitle="Protegida com PBKDF2-HMAC-SHA256 e criptografia DPAPI do Windows neste computador."
      icon={<KeyRound size={20} />}
      busy={busy}
      onClose={onClose}
      footer={(requestClose) => {
        close.current = requestClose;
        return (
          <div className="qvx-modal-actions">
            {hasPassword ? (
              <button
                type="button"
                className="btn btn-danger"
                disabled={busy}
                onClick={() => {
                  setError('');
                  void save('');
                }}
              >
                Remover senha
              </button>
            ) : null}
            <span className="qvx-spacer" />
            <button type="button" className="btn btn-secondary" disabled={busy} onClick={requestClose}>
              Cancelar
            </button>
            <button type="submit" form={FORM_ID} className="btn btn-primary" disabled={busy}>
              {busy ? 'Salvando...' : 'Salvar senha'}
            </button>
          </div>
        );
      }}
    >
      <form id={FORM_ID} className="qvx-modal-form" onSubmit={submit}>
        <div className="qvx-info-callout">
          Quando você se autentica pela primeira vez com esta senha, o dispositivo controlador pode ser marcado como{' '}
          <strong>confiável permanentemente</strong> para futuros acessos diretos (mesmo minimizado na bandeja).
        </div>
        <label className="qvx-field">
          Nova senha autônoma
          <input
            type="password"
            data-autofocus=""
            autoComplete="new-password"
            placeholder="Mínimo de 4 caracteres"
            value={password}
            disabled={busy}
            onChange={(event) => setPassword(event.target.value)}
          />
        </label>
        <label className="qvx-field">
          Confirmar senha
          <input
            type="password"
            autoComplete="new-password"
            placeholder="Repita a senha"
            value={confirmation}
            disabled={busy}
            onChange={(event) => setConfirmation(event.target.value)}
          />
        </label>
        {error !== '' ? <div className="qvx-form-error">{error}</div> : null}
      </form>
    </Modal>
  );
}
