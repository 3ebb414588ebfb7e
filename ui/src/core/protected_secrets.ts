// Secrets the page keeps out of local storage: inside the desktop shell they are
// sealed by the native side (save_protected_secret / load_protected_secret, one
// protected file per secret); elsewhere they live in this page's memory only.
import { invoke, isDesktopShell } from './bridge';

export type ProtectedSecretName = 'turnCredential';

export interface ProtectedSecrets {
  // An empty value removes the secret.
  save: (name: ProtectedSecretName, value: string) => Promise<void>;
  load: (name: ProtectedSecretName) => Promise<string | null>;
}

export function memorySecrets(): ProtectedSecrets {
  const values = new Map<ProtectedSecretName, string>();
  return {
    save: async (name, value) => {
      if (value === '') values.delete(name);
      else values.set(name, value);
    },
    load: async (name) => values.get(name) ?? null,
  };
}

export function nativeSecrets(): ProtectedSecrets {
  return {
    save: async (name, value) => {
      await invoke('save_protected_secret', { name, value });
    },
    load: async (name) => {
      const value = await invoke('load_protected_secret', { name });
      return typeof value === 'string' ? value : null;
    },
  };
}

// The native store inside the shell, memory elsewhere.
export function pageSecrets(): ProtectedSecrets {
  return isDesktopShell() ? nativeSecrets() : memorySecrets();
}
