import { describe, expect, it } from 'vitest';
import {
  audioPlayback,
  isControlling,
  monitorPills,
  overlayRate,
  sessionStage,
  subViewTabs,
  telemetryParts,
  transferPercent,
  updateBanner,
  zoomEnabled,
} from './session_view_logic';
import type { PeerUpdateOffer } from './session_fields';

const offer = (patch: Partial<PeerUpdateOffer>): PeerUpdateOffer => ({ status: 'idle', version: '1.3.0', progressPct: null, error: '', direction: 'push-to-remote', ...patch });

describe('session view logic', () => {
  it.each([
    ['awaiting-password', 'password'],
    ['connecting', 'status'],
    ['awaiting-consent', 'status'],
    ['error', 'status'],
    ['ended', 'status'],
    ['connected', 'connected'],
  ])('phase %s shows the %s stage', (phase, stage) => {
    expect(sessionStage(phase)).toBe(stage);
  });

  it.each([
    ['connected', 'desktop', 'desktop', true, true, false],
    ['connected', 'desktop', 'view', true, false, true],
    ['connected', 'desktop', 'desktop', false, false, true],
    ['connected', 'files', 'desktop', true, false, false],
    ['connecting', 'desktop', 'desktop', true, false, false],
  ] as const)('%s on %s in mode %s with stream %s: controlling %s, zoom %s', (phase, subView, mode, stream, controlling, zoom) => {
    expect(isControlling(phase, subView, mode, stream)).toBe(controlling);
    expect(zoomEnabled(phase, subView, controlling)).toBe(zoom);
  });

  it.each([
    ['desktop', ['Tela', 'Arquivos', 'Chat', 'Túneis TCP']],
    ['view', ['Tela', 'Arquivos', 'Chat', 'Túneis TCP']],
    ['files', ['Arquivos', 'Chat', 'Túneis TCP']],
  ] as const)('mode %s has the tabs %o', (mode, labels) => {
    expect(subViewTabs(mode).map((t) => t.label)).toEqual(labels);
  });

  it('names the pills M1-M3 in the host order, none in mode files', () => {
    const monitors = [
      { id: 'screen:2', name: 'DELL', width: 2560, height: 1440 },
      { id: 'screen:0', name: 'Built-in', width: 1920, height: 1080 },
      { id: 'screen:1', name: 'TV', width: 3840, height: 2160 },
    ];
    expect(monitorPills(monitors, 'desktop')).toEqual([
      { id: 'screen:2', label: 'M1', hint: 'DELL (2560x1440)' },
      { id: 'screen:0', label: 'M2', hint: 'Built-in (1920x1080)' },
      { id: 'screen:1', label: 'M3', hint: 'TV (3840x2160)' },
    ]);
    expect(monitorPills(monitors, 'files')).toEqual([]);
  });

  it.each([
    [3_000_000, '2.9 MB/s'],
    [1_048_577, '1.0 MB/s'],
    [1_048_576, '1024 KB/s'],
    [1500, '1 KB/s'],
    [Number.NaN, '0 KB/s'],
  ])('the overlay writes %s bytes a second as %s', (rate, text) => {
    expect(overlayRate(rate)).toBe(text);
  });

  it.each([
    [50, 200, 25],
    [300, 200, 100],
    [10, 0, 0],
  ])('%s of %s bytes is %s %%', (done, size, percent) => {
    expect(transferPercent(done, size)).toBe(percent);
  });

  it.each([
    [offer({ status: 'transferring', progressPct: 42 }), 'Enviando atualização para o par remoto (v1.3.0)... 42%', false, false],
    [offer({ status: 'transferring' }), 'Enviando atualização para o par remoto (v1.3.0)... 0%', false, false],
    [offer({ status: 'applying' }), 'Aplicando atualização v1.3.0 no par remoto...', false, false],
    [offer({ status: 'reconnecting' }), 'Reiniciando par remoto e reconectando...', false, false],
    [offer({ status: 'error', error: 'hash' }), 'Erro na atualização P2P: hash', true, false],
    [offer({ status: 'error' }), 'Erro na atualização P2P: falha na transferência', true, false],
    [offer({}), 'Versão mais nova disponível (v1.3.0). Atualizar par remoto agora?', true, true],
    [offer({ direction: 'pull-from-remote' }), 'Versão mais nova disponível (v1.3.0). Atualizar este computador agora?', true, true],
  ])('banner of %o', (update, text, button, close) => {
    expect(updateBanner(update)).toEqual({ text, showUpdateButton: button, showClose: close });
  });

  it.each([
    [false, true, true, { muted: false, attach: true }],
    [false, false, true, { muted: true, attach: false }],
    [true, true, true, { muted: true, attach: true }],
    [false, true, false, { muted: false, attach: false }],
  ])('muted %s, audio granted %s, sound present %s', (muted, allowed, has, expected) => {
    expect(audioPlayback(muted, allowed, has)).toEqual(expected);
  });

  it('writes only the figures that are present', () => {
    expect(telemetryParts('P2P', { pingMs: 12, fps: null, width: null, height: null, bitrateKbps: 8000 })).toEqual(['P2P', '12 ms', '8000 kbps']);
  });
});
