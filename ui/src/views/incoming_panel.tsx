// The overlay shown while remote controllers are connected to this device: one card
// per controller with its mouse and keyboard switches, the local privacy curtain and
// disconnect. Nothing is drawn without controllers.
import { formatHostCode } from '../core/identity';
import type { SessionPermissions } from '../session/control_protocol';
import type { HostController } from '../session/host_records';
import { EyeOff, Keyboard, Mouse, PhoneOff } from '../shell/icons';
import { IconButton } from './icon_button';

export interface IncomingSessionPanelProps {
  controllers: readonly Pick<HostController, 'peerId' | 'controllerAlias' | 'controllerDeviceId' | 'permissions'>[];
  privacyActive: boolean;
  onUpdatePermissions: (peerId: string, patch: Partial<SessionPermissions>) => unknown;
  onTogglePrivacy: () => unknown;
  onDisconnect: (peerId: string) => unknown;
}

export function IncomingSessionPanel({ controllers, privacyActive, onUpdatePermissions, onTogglePrivacy, onDisconnect }: IncomingSessionPanelProps) {
  if (controllers.length === 0) return null;
  return (
    <section className="qvx-host-hud" role="region" aria-label="Sessões recebidas ativas">
      <div className="qvx-host-hud-card">
        {controllers.map((controller) => {
          const { mouse, keyboard } = controller.permissions;
          return (
            <div key={controller.peerId} className="qvx-host-hud-item" data-peer-id={controller.peerId}>
              <div className="qvx-host-hud-info">
                <span className="qvx-live-dot" />
                <strong>{controller.controllerAlias}</strong>
                <span className="qvx-id-chip">{formatHostCode(controller.controllerDeviceId)}</span>
              </div>
              <div className="qvx-host-hud-actions">
                <IconButton
                  tooltip={mouse ? 'Desativar mouse remoto' : 'Permitir mouse remoto'}
                  className={mouse ? 'qvx-hud-btn is-on' : 'qvx-hud-btn'}
                  onClick={() => void onUpdatePermissions(controller.peerId, { mouse: !mouse })}
                >
                  <Mouse size={14} />
                </IconButton>
                <IconButton
                  tooltip={keyboard ? 'Desativar teclado remoto' : 'Permitir teclado remoto'}
                  className={keyboard ? 'qvx-hud-btn is-on' : 'qvx-hud-btn'}
                  onClick={() => void onUpdatePermissions(controller.peerId, { keyboard: !keyboard })}
                >
                  <Keyboard size={14} />
                </IconButton>
                <IconButton
                  tooltip="Alternar tela preta de privacidade local"
                  className={privacyActive ? 'qvx-hud-btn is-warn' : 'qvx-hud-btn'}
                  onClick={() => void onTogglePrivacy()}
                >
                  <EyeOff size={14} />
                </IconButton>
                <IconButton tooltip="Encerrar acesso remoto" aria-label="Desconectar" className="qvx-hud-btn qvx-hud-end" onClick={() => void onDisconnect(controller.peerId)}>
                  <PhoneOff size={14} />
                  Desconectar
                </IconButton>
              </div>
            </div>
          );
        })}
        <div className="qvx-host-hud-hint">Seu mouse físico e teclado local têm prioridade automática sobre o controle remoto.</div>
      </div>
    </section>
  );
}
