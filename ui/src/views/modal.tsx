// A dialog over the window: header or headerless layout, a focus trap, Escape and
// Tab handled for the topmost dialog only, an optional close on outside press, and
// a short closing animation. While `busy` nothing closes it; a close asked for then
// happens as soon as busy ends.
import { useCallback, useEffect, useId, useRef, useState, type MouseEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { translate } from '../shell/i18n';
import { useLanguage } from './store_hooks';
import { IconButton } from './icon_button';
import { useOverlayRoot } from './overlay_root';

export type CloseRequest = () => void;

export interface ModalProps {
  title?: string;
  subtitle?: ReactNode;
  icon?: ReactNode;
  headerless?: boolean;
  headerActions?: ReactNode;
  children?: ReactNode;
  footer?: ReactNode | ((close: CloseRequest) => ReactNode);
  className?: string;
  busy?: boolean;
  closeOnOutside?: boolean;
  onClose?: () => unknown;
  onCloseStart?: () => void;
}

export const MODAL_CLOSE_MS = 240;
// Open pop-ups that keep their keys: menus, list boxes and the emoji picker (which
// marks its open popover with this attribute).
export const OPEN_POPUP_SELECTOR = '[role="menu"], [role="listbox"], [data-emoji-picker-open]';
const FOCUSABLE = 'button:not(:disabled), input:not(:disabled), textarea:not(:disabled), [tabindex="0"]';

export function focusableIn(root: Element): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter((element) => element.closest('[inert]') === null);
}

function isTopmost(card: Element): boolean {
  const modals = document.querySelectorAll('[aria-modal="true"]');
  return modals[modals.length - 1] === card;
}

export function Modal(props: ModalProps) {
  const { title, subtitle, icon, headerless = false, headerActions, children, footer, className = '', busy = false } = props;
  useLanguage();
  const overlay = useOverlayRoot();
  const titleId = useId();
  const card = useRef<HTMLDivElement | null>(null);
  const [closing, setClosing] = useState(false);
  const closingNow = useRef(false);
  const closeWanted = useRef(false);
  const closeTimer = useRef<number | undefined>(undefined);
  const live = useRef(props);
  live.current = props;

  const requestClose = useCallback(() => {
    if (closingNow.current) return;
    if (live.current.busy) {
      closeWanted.current = true;
      return;
    }
    closingNow.current = true;
    setClosing(true);
    live.current.onCloseStart?.();
    closeTimer.current = window.setTimeout(() => {
      closeTimer.current = undefined;
      const reopen = () => {
        closingNow.current = false;
        setClosing(false);
      };
      try {
        Promise.resolve(live.current.onClose?.()).catch(reopen);
      } catch {
        reopen();
      }
    }, MODAL_CLOSE_MS);
  }, []);

  useEffect(() => {
    if (!busy && closeWanted.current) {
      closeWanted.current = false;
      requestClose();
    }
  }, [busy, requestClose]);

  // The focus trap: remembers the focused element, focuses the first field, hands
  // the focus back when the dialog goes.
  useEffect(() => {
    const element = card.current;
    if (!element) return undefined;
    const remembered = document.activeElement instanceof HTMLElement ? document.activeElement : null;
    if (!element.getAttribute('role')) element.setAttribute('role', 'dialog');
    element.setAttribute('aria-modal', 'true');
    element.tabIndex = -1;
    if (!element.hasAttribute('aria-label') && !element.hasAttribute('aria-labelledby')) {
      const heading = element.querySelector('h2')?.textContent;
      if (heading) element.setAttribute('aria-label', heading);
    }
    const first = element.querySelector<HTMLElement>('[data-autofocus]') ?? focusableIn(element)[0] ?? element;
    first.focus();
    return () => {
      window.clearTimeout(closeTimer.current);
      closeTimer.current = undefined;
      if (remembered?.isConnected) remembered.focus();
    };
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const element = card.current;
      if (!element || !isTopmost(element)) return;
      if (document.querySelector(OPEN_POPUP_SELECTOR) !== null) return;
      const from = event.target instanceof Element ? event.target : null;
      if (from?.closest('[role="combobox"][aria-expanded="true"]')) return;
      if (event.key === 'Escape') {
        event.preventDefault();
        event.stopImmediatePropagation();
        if (!live.current.busy) requestClose();
        return;
      }
      if (event.key !== 'Tab') return;
      const remote = from?.closest('[data-remote-keyboard]');
      if (remote && element.contains(remote)) return;
      const items = focusableIn(element);
      const active = document.activeElement;
      const inside = active !== element && active !== null && element.contains(active);
      if (items.length === 0) {
        event.preventDefault();
        element.focus();
        return;
      }
      const first = items[0]!;
      const last = items[items.length - 1]!;
      if (event.shiftKey && (!inside || active === first)) {
        event.preventDefault();
        last.focus();
      } else if (!event.shiftKey && (!inside || active === last)) {
        event.preventDefault();
        first.focus();
      }
    };
    document.addEventListener('keydown', onKey, true);
    return () => document.removeEventListener('keydown', onKey, true);
  }, [requestClose]);

  const onOverlayPress = (event: MouseEvent<HTMLDivElement>) => {
    if (!live.current.closeOnOutside || event.target !== event.currentTarget) return;
    if (card.current && isTopmost(card.current) && !live.current.busy) requestClose();
  };

  const closeText = translate('message.0f2bd88ef0ac');
  const closeDisabled = busy || closing;
  const body = typeof footer === 'function' ? footer(requestClose) : footer;

  return createPortal(
    <div
      className={closing ? 'modal-overlay closing' : 'modal-overlay'}
      onClick={(event) => event.stopPropagation()}
      onMouseDown={onOverlayPress}
    >
      <div
        ref={card}
        className={className ? `modal-card ${className}` : 'modal-card'}
        role="dialog"
        aria-modal="true"
        tabIndex={-1}
        inert={closing}
        {...(headerless ? { 'aria-label': title } : title ? { 'aria-labelledby': titleId } : {})}
      >
        {headerless ? (
          <div className="modal-overlay-actions" style={{ position: 'absolute', top: 10, right: 10, display: 'flex', gap: 6, zIndex: 1 }}>
            {headerActions}
            <IconButton tooltip={closeText} className="btn-close modal-overlay-close" disabled={closeDisabled} onClick={requestClose}>
              ×
            </IconButton>
          </div>
        ) : (
          <div className="modal-header">
            {icon ? <div className="modal-header-icon">{icon}</div> : null}
            <div style={{ flex: '1 1 auto', minWidth: 0 }}>
              <h2 id={titleId}>{title}</h2>
              {subtitle ? <p className="modal-subtitle">{subtitle}</p> : null}
            </div>
            {headerActions}
            <IconButton tooltip={closeText} className="btn-close" disabled={closeDisabled} onClick={requestClose}>
              ×
            </IconButton>
          </div>
        )}
        <div className="modal-body">{children}</div>
        {body !== undefined && body !== null ? <div className="modal-footer">{body}</div> : null}
      </div>
    </div>,
    overlay,
  );
}
