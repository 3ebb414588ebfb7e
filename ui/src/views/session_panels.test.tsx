// @vitest-environment happy-dom
import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ChatPanel } from './chat_panel';
import { TunnelPanel } from './tunnel_panel';

afterEach(cleanup);

function tunnelForm(onAdd = vi.fn(async () => undefined)) {
  const onRemove = vi.fn();
  render(<TunnelPanel tunnels={[{ id: 'k1', name: 'Porta 5432', localPort: 15432, remotePort: 5432 }]} allowed onAdd={onAdd} onRemove={onRemove} />);
  const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
  const fill = (name: string, remote: string, local: string) => {
    fireEvent.change(field('Nome'), { target: { value: name } });
    fireEvent.change(field('Porta Remota (127.0.0.1)'), { target: { value: remote } });
    fireEvent.change(field('Porta Local (127.0.0.1)'), { target: { value: local } });
    fireEvent.click(screen.getByRole('button', { name: 'Criar Túnel' }));
  };
  return { onAdd, onRemove, fill, field };
}

describe('tunnel panel', () => {
  it.each([
    ['0', '8080', 'Informe uma porta remota válida (1–65535).'],
    ['65536', '8080', 'Informe uma porta remota válida (1–65535).'],
    ['80.5', '8080', 'Informe uma porta remota válida (1–65535).'],
    ['80', '65536', 'Informe uma porta local válida (0 = automática, ou 1–65535).'],
  ])('refuses the remote port %s with the local port %s', async (remote, local, message) => {
    const { onAdd, fill } = tunnelForm();
    fill('Web', remote, local);
    await waitFor(() => expect(document.querySelector('.qvx-form-error')?.textContent).toBe(message));
    expect(onAdd).not.toHaveBeenCalled();
  });

  it('accepts the local port 0, names a blank tunnel "TCP <port>" and clears only the name after success', async () => {
    const { onAdd, fill, field } = tunnelForm();
    fill('   ', '5432', '0');
    await waitFor(() => expect(onAdd).toHaveBeenCalledWith(5432, 0, 'TCP 5432'));
    fill('Banco', '5433', '0');
    await waitFor(() => expect(onAdd).toHaveBeenLastCalledWith(5433, 0, 'Banco'));
    await waitFor(() => expect(field('Nome').value).toBe(''));
    expect([field('Porta Remota (127.0.0.1)').value, field('Porta Local (127.0.0.1)').value]).toEqual(['5433', '0']);
  });

  it('shows the failure of the add operation and keeps the name', async () => {
    const { fill, field } = tunnelForm(vi.fn(async () => Promise.reject(new Error('O computador remoto não aceitou o túnel.'))));
    fill('Web', '80', '8080');
    await waitFor(() => expect(document.querySelector('.qvx-form-error')?.textContent).toBe('O computador remoto não aceitou o túnel.'));
    expect(field('Nome').value).toBe('Web');
    expect((screen.getByRole('button', { name: 'Criar Túnel' }) as HTMLButtonElement).disabled).toBe(false);
  });

  it('lists the open tunnels and closes one', () => {
    const { onRemove } = tunnelForm();
    expect(document.querySelector('.qvx-tunnel-row')?.textContent).toBe('Porta 5432Local 127.0.0.1:15432 → Remoto 127.0.0.1:5432Fechar');
    fireEvent.click(screen.getByRole('button', { name: 'Fechar' }));
    expect(onRemove).toHaveBeenCalledWith('k1');
  });

  it('shows no form at all when the remote side forbids tunnels', () => {
    render(<TunnelPanel tunnels={[]} allowed={false} onAdd={vi.fn()} onRemove={vi.fn()} />);
    expect(screen.getByText('Túneis TCP desabilitados pelo computador remoto nesta sessão.')).toBeTruthy();
    expect(document.querySelector('form')).toBeNull();
  });
});

describe('chat panel', () => {
  it('cannot send only spaces; sends the text and clears the field', () => {
    const onSend = vi.fn();
    render(<ChatPanel messages={[]} alias="Servidor" onSend={onSend} />);
    expect(screen.getByText('Nenhuma mensagem trocada nesta sessão ainda.')).toBeTruthy();
    const input = screen.getByPlaceholderText('Digite uma mensagem rápida para o computador remoto...') as HTMLInputElement;
    const send = screen.getByRole('button', { name: 'Enviar' }) as HTMLButtonElement;
    fireEvent.change(input, { target: { value: '    ' } });
    expect(send.disabled).toBe(true);
    fireEvent.submit(input.form!);
    expect(onSend).not.toHaveBeenCalled();
    fireEvent.change(input, { target: { value: ' olá ' } });
    fireEvent.click(send);
    expect(onSend).toHaveBeenCalledWith(' olá ');
    expect(input.value).toBe('');
  });

  it('draws a bubble per message with the author and the time', () => {
    const at = new Date(2026, 0, 2, 9, 5).getTime();
    render(
      <ChatPanel
        messages={[
          { id: 'm1', sender: 'local', authorName: 'Eu', text: 'oi', timestamp: at },
          { id: 'm2', sender: 'remote', authorName: 'Ana', text: 'tudo bem?', timestamp: at },
        ]}
        alias="Servidor"
        onSend={vi.fn()}
      />,
    );
    expect(screen.getByText('Bate-papo da Sessão — Servidor')).toBeTruthy();
    expect([...document.querySelectorAll('.qvx-chat-bubble')].map((b) => [b.className, b.textContent])).toEqual([
      ['qvx-chat-bubble is-local', 'Eu 09:05oi'],
      ['qvx-chat-bubble is-remote', 'Ana 09:05tudo bem?'],
    ]);
  });
});
