// The session's TCP port forwards: a form that creates one and the list of open ones.
import { memo, useState, type FormEvent } from 'react';
import { errorText } from '../session/session_values';
import type { TunnelEntry } from './session_fields';
import { Network, ShieldOff } from './session_icons';
import { tunnelRequest, tunnelRoute } from './tunnel_form';

export interface TunnelPanelProps {
  tunnels: readonly TunnelEntry[];
  allowed: boolean;
  onAdd: (remotePort: number, localPort: number, name: string) => Promise<unknown>;
  onRemove: (tunnelId: string) => void;
}

export const TunnelPanel = memo(function TunnelPanel({ tunnels, allowed, onAdd, onRemove }: TunnelPanelProps) {
  const [name, setName] = useState('');
  const [remotePort, setRemotePort] = useState('8080');
  const [localPort, setLocalPort] = useState('8080');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);

  if (!allowed) {
    return (
      <div className="qvx-tunnels-panel is-disabled">
        <div className="qvx-empty-box">
          <ShieldOff size={30} />
          <p>Túneis TCP desabilitados pelo computador remoto nesta sessão.</p>
        </div>
      </div>
    );
  }

  const submit = async (event: FormEvent) => {
    event.preventDefault();
    setError('');
    const request = tunnelRequest(name, remotePort, localPort);
    if (!request.ok) {
      setError(request.error);
      return;
    }
    setBusy(true);
    try {
      await onAdd(request.remotePort, request.localPort, request.name);
      setName('');
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <div className="qvx-tunnels-panel">
      <div className="qvx-tunnels-intro">
        <h3>
          <Network size={16} /> Encaminhamento de Portas TCP (Loopback Local)
        </h3>
        <p>
          Acesse serviços rodando no <code>127.0.0.1</code> do computador remoto como se estivessem locais nesta máquina.
        </p>
      </div>
      {/* The form checks the ports itself, with its own messages. */}
      <form className="qvx-tunnel-form" noValidate onSubmit={(event) => void submit(event)}>
        <label className="qvx-field">
          <span>Nome</span>
          <input type="text" placeholder="Ex: Servidor Web / SQL" value={name} onChange={(event) => setName(event.currentTarget.value)} />
        </label>
        <label className="qvx-field">
          <span>Porta Remota (127.0.0.1)</span>
          <input type="number" min={1} max={65535} value={remotePort} onChange={(event) => setRemotePort(event.currentTarget.value)} />
        </label>
        <label className="qvx-field">
          <span>Porta Local (127.0.0.1)</span>
          <input type="number" min={0} max={65535} value={localPort} onChange={(event) => setLocalPort(event.currentTarget.value)} />
        </label>
        <button type="submit" className="btn btn-primary" disabled={busy}>
          Criar Túnel
        </button>
      </form>
      {error !== '' && <p className="qvx-form-error">{error}</p>}
      <div className="qvx-tunnel-list">
        {tunnels.length === 0 ? (
          <p className="qvx-empty-box">Nenhum túnel TCP ativo nesta sessão.</p>
        ) : (
          tunnels.map((tunnel) => (
            <div key={tunnel.id} className="qvx-tunnel-row">
              <strong>{tunnel.name}</strong>
              <span>{tunnelRoute(tunnel.localPort, tunnel.remotePort)}</span>
              <button type="button" className="btn btn-secondary btn-sm" onClick={() => onRemove(tunnel.id)}>
                Fechar
              </button>
            </div>
          ))
        )}
      </div>
    </div>
  );
});
