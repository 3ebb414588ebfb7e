// The session before it is connected: the password card, or the status card with the
// consent fallback, retry and close.
import { memo, type FormEvent } from 'react';
import { formatHostCode } from '../core/identity';
import { fire, type SessionViewController } from './session_view_controller';
import { isFailedPhase } from './session_view_logic';
import { KeyRound, Monitor } from './session_icons';

export interface PasswordState {
  password: string;
  remember: boolean;
  setPassword: (value: string) => void;
  setRemember: (value: boolean) => void;
}

interface StageProps extends PasswordState {
  controller: SessionViewController;
  sessionId: string;
  alias: string;
  deviceId: string;
}

export interface PasswordCardProps extends StageProps {
  wrongPassword: boolean;
}

export const PasswordCard = memo(function PasswordCard(props: PasswordCardProps) {
  const { controller, sessionId, password } = props;
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (password === '') return;
    fire(controller.submitSessionPassword(sessionId, password, props.remember));
  };
  return (
    <div className="qvx-session-stage qvx-center-stage">
      <div className="qvx-auth-card">
        <KeyRound size={34} />
        <h2>Autenticação Necessária</h2>
        <p>
          Conectando a <strong>{props.alias}</strong> ({formatHostCode(props.deviceId)}).
        </p>
        {props.wrongPassword && <p className="qvx-auth-error">Senha autônoma incorreta. Tente novamente.</p>}
        <form className="qvx-auth-form" onSubmit={submit}>
          <input
            type="password"
            className="qvx-auth-input"
            placeholder="Digite a senha de acesso autônomo..."
            autoFocus
            value={password}
            onChange={(event) => props.setPassword(event.currentTarget.value)}
          />
          <label className="qvx-inline-check">
            <input type="checkbox" checked={props.remember} onChange={(event) => props.setRemember(event.currentTarget.checked)} />
            Lembrar senha neste computador
          </label>
          <div className="qvx-auth-buttons">
            <button type="button" className="btn btn-secondary" onClick={() => fire(controller.closeSession(sessionId))}>
              Cancelar
            </button>
            <button type="submit" className="btn btn-primary" disabled={password === ''}>
              Autenticar e Conectar
            </button>
          </div>
        </form>
      </div>
    </div>
  );
});

export interface StatusCardProps extends StageProps {
  phase: string;
  message: string;
}

export const StatusCard = memo(function StatusCard(props: StatusCardProps) {
  const { controller, sessionId, phase, password } = props;
  const failed = isFailedPhase(phase);
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (password === '') return;
    fire(controller.submitSessionPassword(sessionId, password, false));
  };
  return (
    <div className="qvx-session-stage qvx-center-stage">
      <div className="qvx-auth-card">
        <div className={failed ? 'qvx-pulse-ring is-err' : 'qvx-pulse-ring'}>
          <Monitor size={28} />
        </div>
        <h2>{props.alias}</h2>
        <span className="qvx-id-caption">{formatHostCode(props.deviceId)}</span>
        <p className="qvx-status-text">{props.message}</p>
        {phase === 'awaiting-consent' && (
          <form className="qvx-consent-fallback" onSubmit={submit}>
            <span>Se o posto remoto tiver senha autônoma configurada:</span>
            <div className="qvx-inline-pw-row">
              <input type="password" placeholder="Senha autônoma..." value={password} onChange={(event) => props.setPassword(event.currentTarget.value)} />
              <button type="submit" className="btn btn-primary btn-sm" disabled={password === ''}>
                Entrar com Senha
              </button>
            </div>
          </form>
        )}
        <div className="qvx-auth-buttons">
          {failed && (
            <button type="button" className="btn btn-primary" onClick={() => fire(controller.reconnectSession(sessionId))}>
              Tentar Novamente
            </button>
          )}
          <button type="button" className="btn btn-secondary" onClick={() => fire(controller.closeSession(sessionId))}>
            Fechar Aba
          </button>
        </div>
      </div>
    </div>
  );
});
