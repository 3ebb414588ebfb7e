import { describe, expect, it } from 'vitest';
import { LinkTrust, chooseLanInterface, type LanInterface } from './host_rooms';

const i = (name: string, address: string): LanInterface => ({ name, address });

describe('the LAN interface the host listens on', () => {
  const rows: [string, LanInterface[], string | null][] = [
    ['a private address of a real adapter first', [i('vEthernet (WSL)', '172.20.0.1'), i('Ethernet', '8.8.4.4'), i('Wi-Fi', '192.168.1.20')], 'Wi-Fi'],
    ['10/8 and 172.16/12 are private, 172.32 is not', [i('eth0', '172.32.0.1'), i('eth1', '172.31.9.9')], 'eth1'],
    ['a public address of a real adapter before a virtual private one', [i('docker0', '10.0.0.1'), i('eth0', '203.0.113.5')], 'eth0'],
    ['any IPv4 one when all are virtual', [i('Tailscale', 'fe80::1'), i('ZeroTier One', '100.64.0.1')], 'ZeroTier One'],
    ['the first of any kind without IPv4', [i('eth0', 'fe80::2'), i('eth1', 'fe80::3')], 'eth0'],
    ['the names are matched without case', [i('VMware Network Adapter', '192.168.56.1'), i('LAN', '192.168.0.9')], 'LAN'],
    ['nothing without interfaces', [], null],
  ];
  it.each(rows)('%s', (_name, interfaces, chosen) => {
    expect(chooseLanInterface(interfaces)?.name ?? null).toBe(chosen);
  });
});

describe('the peers the host room trusts with more than control messages', () => {
  // Each step changes who is a controller or who left, then asks the gate.
  type Step = { controllers?: string[]; left?: string; ask: string; trusted: boolean };
  const rows: [string, Step[]][] = [
    ['a peer that never was admitted', [{ ask: 'a', trusted: false }]],
    ['an admitted controller', [{ controllers: ['a'], ask: 'a', trusted: true }]],
    [
      'a controller whose session just ended, for the messages still on their way',
      [{ controllers: ['a'], ask: 'a', trusted: true }, { controllers: [], ask: 'a', trusted: true }],
    ],
    [
      'no longer once it left the room: a return starts over',
      [{ controllers: ['a'], ask: 'a', trusted: true }, { controllers: [], left: 'a', ask: 'a', trusted: false }],
    ],
    ['another peer than the admitted one', [{ controllers: ['a'], ask: 'a', trusted: true }, { ask: 'b', trusted: false }]],
  ];
  it.each(rows)('%s', (_name, steps) => {
    let controllers: string[] = [];
    const trust = new LinkTrust((peerId) => controllers.includes(peerId));
    for (const step of steps) {
      if (step.controllers !== undefined) controllers = step.controllers;
      if (step.left !== undefined) trust.left(step.left);
      expect(trust.trusted(step.ask)).toBe(step.trusted);
    }
  });
});
