// The settings dialog's logic outside React: the network section's apply rules
// (TURN settings always, MQTT relays only when a WebSocket line remains), the
// updater form taken from an update status, and the service box's texts.
import { RELEASE_MANIFEST_URL } from '../core/build_settings';
import type { TurnSettings, TurnSettingsInput } from '../core/state_store';
import type { RendezvousServers } from '../rooms/relay_preferences';
import type { UpdateStatus } from './root_duties';

export type SettingsSection = 'general' | 'security' | 'video' | 'network' | 'updates';

export const SETTINGS_SECTIONS: [SettingsSection, string][] = [
  ['general', 'Geral e Inicialização'],
  ['security', 'Segurança e Confiança'],
  ['video', 'Vídeo e GPU'],
  ['network', 'Rede MQTT e TURN'],
  ['updates', 'Atualizações e Firewall'],
];

export interface TurnForm {
  enabled: boolean;
  url: string;
  username: string;
  credential: string;
  forceRelay: boolean;
  fallbackEnabled: boolean;
}

export function turnFormOf(settings: TurnSettings): TurnForm {
  return {
    enabled: settings.enabled,
    url: settings.url ?? '',
    username: settings.username ?? '',
    credential: settings.credential ?? '',
    forceRelay: settings.forceRelay,
    fallbackEnabled: settings.fallbackEnabled,
  };
}

export function turnSettingsOf(form: TurnForm): TurnSettingsInput {
  return {
    enabled: form.enabled,
    url: form.url.trim(),
    username: form.username.trim(),
    credential: form.credential,
    forceRelay: form.forceRelay,
    fallbackEnabled: form.fallbackEnabled,
  };
}

// The relay text's lines that name a WebSocket relay, trimmed.
export function mqttUrlsOf(text: string): string[] {
  return text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line.startsWith('ws://') || line.startsWith('wss://'));
}

// The relay preferences with the MQTT list replaced, or null to leave them as they are.
export function withMqttRelays(current: RendezvousServers, text: string): RendezvousServers | null {
  const urls = mqttUrlsOf(text);
  if (urls.length === 0) return null;
  return { ...current, mqtt: urls.map((url) => ({ url, enabled: true })) };
}

export interface UpdaterForm {
  updateDir: string;
  hostUrl: string;
  externalUrl: string;
  hostServerEnabled: boolean;
  autoCheck: boolean;
  autoInstall: boolean;
}

function textOf(value: unknown): string {
  return typeof value === 'string' ? value : '';
}

export function updaterFormOf(status: UpdateStatus | null): UpdaterForm {
  const external = textOf(status?.externalUrl).trim();
  return {
    updateDir: textOf(status?.updateDir),
    hostUrl: textOf(status?.hostUrl),
    externalUrl: external === '' ? RELEASE_MANIFEST_URL : external,
    hostServerEnabled: typeof status?.hostServerEnabled === 'boolean' ? status.hostServerEnabled : true,
    autoCheck: typeof status?.autoCheck === 'boolean' ? status.autoCheck : true,
    autoInstall: typeof status?.autoInstall === 'boolean' ? status.autoInstall : false,
  };
}

export interface ServiceStatus {
  installed: boolean;
  running: boolean;
  message?: string;
}

export function serviceStatusOf(value: unknown): ServiceStatus | null {
  if (typeof value !== 'object' || value === null) return null;
  const record = value as Record<string, unknown>;
  return {
    installed: record.installed === true,
    running: record.running === true,
    ...(typeof record.message === 'string' ? { message: record.message } : {}),
  };
}

export function serviceTexts(status: ServiceStatus | null, busy: boolean): { state: string; ok: boolean; main: string } {
  const installed = status?.installed === true;
  const state = status?.running === true ? 'Ativo (LocalSystem)' : installed ? 'Instalado (Parado)' : 'Não instalado';
  const main = busy ? 'Processando...' : installed ? 'Reinstalar / Iniciar Serviço' : 'Instalar Serviço (LocalSystem)';
  return { state, ok: status?.running === true, main };
}
