// The React hooks over the page's plain stores (preferences, language, toasts):
// the stores themselves hold no React, so their logic runs and is tested without it.
import { useCallback, useEffect, useState, useSyncExternalStore } from 'react';
import { motionQuery, reducedMotion, StateStore } from '../core/state_store';
import { toastStore, type ToastOptions, type ToastStore, type ToastType } from '../core/toasts';
import { currentLanguage, subscribeLanguage } from '../shell/i18n';

// Holds reducedMotion, recomputed when the store notifies or the system setting
// changes.
export function useReducedMotion(store: StateStore = StateStore.getInstance()): boolean {
  const [value, setValue] = useState(() => reducedMotion(store));
  useEffect(() => {
    const query = motionQuery();
    const update = () => setValue(reducedMotion(store, query));
    update();
    const unsubscribe = store.subscribe(update);
    query?.addEventListener?.('change', update);
    return () => {
      unsubscribe();
      query?.removeEventListener?.('change', update);
    };
  }, [store]);
  return value;
}

// The current language; re-renders its component when the instance's language
// changes.
export function useLanguage(): string {
  return useSyncExternalStore(subscribeLanguage, currentLanguage, currentLanguage);
}

export function useToasts(store: ToastStore = toastStore) {
  const subscribe = useCallback((onChange: () => void) => store.subscribe(() => onChange()), [store]);
  const toasts = useSyncExternalStore(subscribe, store.getSnapshot, store.getSnapshot);
  const show = useCallback(
    (message: string, durationMs?: number, type?: ToastType, options?: ToastOptions) => store.show(message, durationMs, type, options),
    [store],
  );
  const removeToast = useCallback((id: string) => store.remove(id), [store]);
  return { toasts, showToast: show, removeToast };
}
