// The session's chat: the messages as bubbles and a field that sends short texts.
import { memo, useEffect, useRef, useState, type FormEvent } from 'react';
import type { ChatMessage } from './session_fields';
import { MessageSquare, Send } from './session_icons';
import { canSendChat, chatTime } from './tunnel_form';

export interface ChatPanelProps {
  messages: readonly ChatMessage[];
  alias: string;
  onSend: (text: string) => void;
}

export const ChatPanel = memo(function ChatPanel({ messages, alias, onSend }: ChatPanelProps) {
  const [text, setText] = useState('');
  const end = useRef<HTMLDivElement | null>(null);
  const count = messages.length;

  useEffect(() => {
    if (count > 0) end.current?.scrollIntoView?.({ behavior: 'smooth', block: 'end' });
  }, [count]);

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (!canSendChat(text)) return;
    onSend(text);
    setText('');
  };

  return (
    <div className="qvx-chat-panel">
      <div className="qvx-chat-header">
        <MessageSquare size={16} />
        <span>Bate-papo da Sessão — {alias}</span>
      </div>
      <div className="qvx-chat-messages">
        {count === 0 ? (
          <div className="qvx-chat-empty">
            <MessageSquare size={40} />
            <p>Nenhuma mensagem trocada nesta sessão ainda.</p>
            <p>As mensagens são enviadas de ponta a ponta pelo canal criptografado da sessão WebRTC.</p>
          </div>
        ) : (
          messages.map((message) => (
            <div key={message.id} className={`qvx-chat-bubble is-${message.sender}`}>
              <div className="qvx-chat-meta">
                <strong>{message.authorName}</strong> <span>{chatTime(message.timestamp)}</span>
              </div>
              <div className="qvx-chat-text">{message.text}</div>
            </div>
          ))
        )}
        <div ref={end} />
      </div>
      <form className="qvx-chat-input-bar" onSubmit={submit}>
        <input type="text" placeholder="Digite uma mensagem rápida para o computador remoto..." value={text} onChange={(event) => setText(event.currentTarget.value)} />
        <button type="submit" className="btn btn-primary" disabled={!canSendChat(text)}>
          <Send size={14} /> Enviar
        </button>
      </form>
    </div>
  );
});
