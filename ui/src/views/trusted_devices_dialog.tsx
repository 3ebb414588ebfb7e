// The controllers this device trusts: the two trust switches, and per device its
// automatic access and revocation.
import { formatHostCode, keyFingerprint } from '../core/identity';
import type { TrustedController } from '../session/device_records';
import { ShieldCheck, Trash } from '../shell/icons';
import { IconButton } from './icon_button';
import { Modal } from './modal';
import { Switch, SwitchList } from './switch_row';

export interface TrustedDevicesDialogProps {
  trustedControllers: readonly Pick<TrustedController, 'publicKey' | 'deviceId' | 'label' | 'lastSeenAt' | 'autoAccept'>[];
  alwaysAllowTrusted: boolean;
  requirePasswordForTrusted: boolean;
  onToggleAlwaysAllow: (value: boolean) => unknown;
  onToggleRequirePassword: (value: boolean) => unknown;
  onToggleAutoAccept: (publicKey: string, value: boolean) => unknown;
  onRevoke: (publicKey: string) => unknown;
  onClose: () => void;
}

export function lastSeenText(lastSeenAt: number): string {
  return new Date(lastSeenAt).toLocaleString('pt-BR');
}

export function TrustedDevicesDialog(props: TrustedDevicesDialogProps) {
  const { trustedControllers } = props;
  return (
    <Modal
      className="qvx-modal-wide"
      title="Dispositivos Confiáveis"
      subtitle="Identidades ECDSA P-256 autorizadas após autenticação primária."
      icon={<ShieldCheck size={20} />}
      onClose={props.onClose}
    >
      <div className="qvx-modal-stack">
        <SwitchList
          rows={[
            {
              label: 'Sempre aceitar acesso remoto de dispositivos confiáveis',
              explanation: 'Permite acesso automático após a autenticação inicial mesmo quando o app estiver na bandeja.',
              checked: props.alwaysAllowTrusted,
              onChange: props.onToggleAlwaysAllow,
            },
            {
              label: 'Exigir também a senha autônoma mesmo para confiáveis',
              explanation: 'Se marcado, dispositivos já autorizados ainda precisam informar a senha correta a cada conexão.',
              checked: props.requirePasswordForTrusted,
              onChange: props.onToggleRequirePassword,
            },
          ]}
        />
        <div className="qvx-trusted-list">
          {trustedControllers.length === 0 ? (
            <div className="qvx-empty-box">
              <strong>Nenhum dispositivo confiável salvo ainda.</strong>
              <p>
                Ao aceitar uma conexão marcando &quot;Confiar sempre&quot; ou ao conectar usando a senha autônoma, a chave criptográfica do
                controlador aparecerá aqui.
              </p>
            </div>
          ) : (
            trustedControllers.map((device) => (
              <div key={device.publicKey} className="qvx-trusted-item" data-public-key={device.publicKey}>
                <div>
                  <div className="qvx-trusted-title">
                    {device.label || formatHostCode(device.deviceId)}
                    <span className="qvx-id-chip">{formatHostCode(device.deviceId)}</span>
                  </div>
                  <div className="qvx-trusted-sub">Impressão: {keyFingerprint(device.publicKey)}</div>
                  <div className="qvx-trusted-sub">Último acesso: {lastSeenText(device.lastSeenAt)}</div>
                </div>
                <div className="qvx-trusted-controls">
                  <span className="qvx-trusted-sub">Acesso automático</span>
                  <Switch label="Acesso automático" checked={device.autoAccept} onChange={(value) => props.onToggleAutoAccept(device.publicKey, value)} />
                  <IconButton tooltip="Revogar confiança" className="btn btn-danger btn-sm" onClick={() => void props.onRevoke(device.publicKey)}>
                    <Trash size={13} />
                    Revogar
                  </IconButton>
                </div>
              </div>
            ))
          )}
        </div>
      </div>
    </Modal>
  );
}
