// The page's payload channels and file channel between two pages that meet over the
// MQTT broker through the real room layer, inside the private namespace made by
// run_in_netns.sh: their channel rules on real connections, a rejoin on the same
// connection, two devices controlling each other, and file blocks arriving in
// order under packet loss (nftables in the namespace).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, it } from 'node:test';
import { launchBrowser, startPageServer, until, withFakeShell } from '../browser/harness.mjs';
import { randomHostRoomId } from './rooms_pages.mjs';
import { startMosquitto } from './servers.mjs';
import { unlessMissing } from '../support/requirements.mjs';

const ADDRESS = process.env.PEXOLAN_NETNS_ADDRESS;
const BROWSER_ARGS = (process.env.PEXOLAN_NETNS_BROWSER_ARGS ?? '').split('\n').filter((arg) => arg !== '');
const MEET_MS = 45000;
const MiB = 1024 * 1024;
const BLOCK = 65536;

// Calls a function of the page's channelsUnderTest.
const call = (page, name, ...args) => page.evaluate(([fn, list]) => window.channelsUnderTest[fn](...list), [name, args]);

describe('page data channels in a private network', unlessMissing(ADDRESS === undefined && 'needs run_in_netns.sh'), () => {
  let server;
  let browser;
  let broker;
  const contexts = [];
  const pageErrors = [];

  before(async () => {
    server = await startPageServer(process.env.PEXOLAN_PAGE_SERVER, process.env.PEXOLAN_TEST_PAGES);
    browser = await launchBrowser(BROWSER_ARGS);
    broker = await startMosquitto();
  });

  after(async () => {
    for (const context of contexts) await context.close().catch(() => undefined);
    await browser?.close();
    await broker?.stop();
    await server?.stop();
  });

  async function openPage(tag) {
    const context = await browser.newContext();
    contexts.push(context);
    const page = await context.newPage();
    page.on('pageerror', (error) => pageErrors.push(`${tag}: ${error.message}`));
    page.on('console', (message) => {
      if (message.type() === 'warning' || message.type() === 'error') pageErrors.push(`${tag} console: ${message.text()}`);
      if (process.env.PEXOLAN_TEST_VERBOSE) console.error(`[${tag}] ${message.text()}`);
    });
    await withFakeShell(page);
    await page.goto(`${server.origin}/__test/channels.html`);
    await until(async () => (await page.title()) === 'ready', 'the channels page');
    return page;
  }

  // The peer the binding sees first, once it has one.
  const peerOf = (page, binding, what) =>
    until(async () => (await call(page, 'snapshot', binding)).peers[0], what, MEET_MS);

  const allOpen = (view) => Object.values(view.payload).every((channel) => channel.open) && view.file.state === 'open';

  const untilOpen = (page, binding, peer, what) =>
    until(async () => {
      const view = await call(page, 'channelsOf', binding, peer);
      return allOpen(view) && view;
    }, what, MEET_MS);

  describe('two pages in one room', () => {
    let host;
    let viewer;
    // Binding numbers on each page, and each side's id for the other.
    const at = { host: 0, viewer: 0 };
    let hostId;
    let viewerId;
    let opened;
    const room = randomHostRoomId();

    before(async () => {
      host = await openPage('host');
      viewer = await openPage('viewer');
      at.host = await call(host, 'join', room, broker.url);
      at.viewer = await call(viewer, 'join', room, broker.url);
      [viewerId, hostId] = await Promise.all([
        peerOf(host, at.host, 'the host to see the viewer'),
        peerOf(viewer, at.viewer, 'the viewer to see the host'),
      ]);
      [opened] = await Promise.all([
        untilOpen(host, at.host, viewerId, 'the host channels'),
        untilOpen(viewer, at.viewer, hostId, 'the viewer channels'),
      ]);
    });

    it('ensure twice keeps the channels; the engine refuses a used negotiated id; messages are up to 262144 bytes', async () => {
      await call(host, 'ensureAgain', at.host, viewerId);
      assert.deepEqual(await call(host, 'channelsOf', at.host, viewerId), opened);
      assert.equal(opened.connectionState, 'connected');
      assert.equal(opened.maxMessageSize, 262144);
      for (const id of [42, 43, 46]) assert.equal(await call(host, 'createWithId', at.host, viewerId, id), 'OperationError');
      assert.deepEqual((await call(host, 'snapshot', at.host)).errors, []);
    });

    it('a datagram queued while the channels connect is dropped and reported sent', async () => {
      for (const [page, binding] of [[host, at.host], [viewer, at.viewer]]) {
        const view = await until(async () => {
          const shot = await call(page, 'snapshot', binding);
          return shot.probes.length > 0 && shot;
        }, 'the datagram probe');
        assert.deepEqual(view.probes.map(({ readyState, result, engineSends }) => ({ readyState, result, engineSends })), [
          { readyState: 'connecting', result: true, engineSends: 0 },
        ]);
        assert.equal(view.payloadLog.filter((entry) => entry.tag === 0xd0d0).length, 0);
      }
    });

    it('a payload message of exactly 262144 bytes is sent and one byte more is refused, on both kinds of channel', async () => {
      assert.equal(await call(host, 'sendFast', at.host, viewerId, 'tunnel', 262145, 2), false);
      assert.equal(await call(host, 'sendFast', at.host, viewerId, 'tunnel', 262144, 1), true);
      assert.equal(await call(viewer, 'sendFast', at.viewer, hostId, 'input', 20, 7), true);
      const got = await until(async () => {
        const shot = await call(viewer, 'snapshot', at.viewer);
        return shot.payloadLog.find((entry) => entry.kind === 'tunnel');
      }, 'the large payload message');
      assert.deepEqual(got, { peer: hostId, kind: 'tunnel', size: 262144, tag: 1 });
      await until(async () => (await call(host, 'snapshot', at.host)).payloadLog.some((entry) => entry.tag === 7), 'the input');

      assert.equal(await call(host, 'sendFileBlock', at.host, viewerId, 262145), 'File block exceeds WebRTC message limit');
      assert.equal(await call(host, 'sendFileBlock', at.host, viewerId, 262144), 'sent');
      await until(async () => (await call(viewer, 'snapshot', at.viewer)).otherFileMessages === 1, 'the large block');
      assert.equal((await call(viewer, 'snapshot', at.viewer)).payloadLog.filter((entry) => entry.tag === 2).length, 0);
    });

    it('the 1025th queued send of one kind fails at once and the 1024 before it arrive in order', async () => {
      const before = (await call(viewer, 'snapshot', at.viewer)).payloadLog.length;
      const outcomes = await call(host, 'sendQueued', at.host, viewerId, 'tunnel', 1025);
      assert.deepEqual(outcomes.slice(0, 1024), Array(1024).fill(true));
      assert.equal(outcomes[1024], 'Peer payload queue is full');
      const log = await until(async () => {
        const shot = await call(viewer, 'snapshot', at.viewer);
        return shot.payloadLog.length >= before + 1024 && shot.payloadLog.slice(before);
      }, 'the queued messages');
      assert.deepEqual(log.map((entry) => entry.tag), [...Array(1024).keys()]);
    });

    it('a block behind 8 MiB minus one block waits until the buffer is down to 1 MiB; a cancelled one sends nothing', async () => {
      const waited = await call(host, 'sendBehindFullBuffer', at.host, viewerId, false);
      assert.equal(waited.filled, 8 * MiB - BLOCK);
      assert.equal(waited.result, 'sent');
      assert.ok(waited.atSend <= MiB, `sent with ${waited.atSend} bytes buffered`);

      const cancelled = await call(host, 'sendBehindFullBuffer', at.host, viewerId, true);
      assert.deepEqual(cancelled, { filled: 8 * MiB - BLOCK, atSend: null, result: 'File transfer no longer active' });
    });

    it('channels that never open fail after the 10 s wait', async () => {
      const waiting = await call(host, 'neverOpening');
      assert.deepEqual(waiting, { state: { file: 'connecting', tunnel: 'connecting' }, waits: [10000, 10000] });
      assert.deepEqual(await call(host, 'fireTimers'), [10000, 10000]);
      const results = await host.evaluate(() => window.neverOpeningResults);
      assert.deepEqual(results, ['File data channel timed out', 'Peer payload channel closed']);
    });

    it('file blocks arrive in offset order with 3 % of UDP packets lost: 20 transfers of 40 blocks', async () => {
      const nft = (...args) => execFileSync('nft', args, { stdio: ['ignore', 'ignore', 'inherit'] });
      nft('add', 'table', 'inet', 'pexolan_loss');
      try {
        nft('add', 'chain', 'inet', 'pexolan_loss', 'input', '{ type filter hook input priority 0; policy accept; }');
        nft('add', 'rule', 'inet', 'pexolan_loss', 'input', 'meta', 'l4proto', 'udp', 'numgen', 'random', 'mod', '33', '0', 'drop');
        await call(host, 'sendTransfers', at.host, viewerId, 20, 40, 'lossy');
        const blocks = await until(async () => {
          const shot = await call(viewer, 'snapshot', at.viewer);
          const lossy = shot.fileLog.filter((entry) => entry.id.startsWith('lossy-'));
          return lossy.length >= 800 && lossy;
        }, 'the transfers', 120000);
        for (let run = 0; run < 20; run += 1) {
          const arrived = blocks.filter((entry) => entry.id === `lossy-${run}`);
          assert.deepEqual(
            arrived.map((entry) => entry.offset),
            Array.from({ length: 40 }, (_, index) => index * BLOCK),
            `transfer ${run} in order`,
          );
          assert.deepEqual(arrived.map((entry) => entry.eof).lastIndexOf(true), 39);
          assert.equal(arrived.at(-1).size, 1000);
        }
      } finally {
        nft('delete', 'table', 'inet', 'pexolan_loss');
      }
    });

    it('a peer that leaves and rejoins on the same connection gets new channels that carry messages', async () => {
      const before = await call(viewer, 'channelsOf', at.viewer, hostId);
      await call(viewer, 'leave', at.viewer);
      await until(async () => (await call(host, 'snapshot', at.host)).peers.length === 0, 'the host to see the leave', MEET_MS);
      at.viewer = await call(viewer, 'join', room, broker.url);
      const back = await peerOf(viewer, at.viewer, 'the viewer to see the host again');
      assert.equal(back, hostId);
      await until(async () => (await call(host, 'snapshot', at.host)).peers.includes(viewerId), 'the host to see the rejoin', MEET_MS);
      const [again] = await Promise.all([
        untilOpen(viewer, at.viewer, hostId, 'the viewer channels after the rejoin'),
        untilOpen(host, at.host, viewerId, 'the host channels after the rejoin'),
      ]);
      assert.equal(again.connection, before.connection, 'the room layer kept the connection');
      assert.notEqual(again.file.id, before.file.id);
      assert.notEqual(again.payload.tunnel.id, before.payload.tunnel.id);

      assert.equal(await call(host, 'sendFast', at.host, viewerId, 'input', 8, 11), true);
      assert.equal(await call(viewer, 'sendFast', at.viewer, hostId, 'tunnel', 8, 12), true);
      assert.equal(await call(viewer, 'sendFileBlock', at.viewer, hostId, 100), 'sent');
      await until(async () => (await call(viewer, 'snapshot', at.viewer)).payloadLog.some((entry) => entry.tag === 11), 'host to viewer');
      await until(async () => (await call(host, 'snapshot', at.host)).payloadLog.some((entry) => entry.tag === 12), 'viewer to host');
      await until(async () => (await call(host, 'snapshot', at.host)).otherFileMessages === 1, 'the block after the rejoin');
      assert.deepEqual(pageErrors, []);
    });
  });

  it('two devices controlling each other share one connection and connect without exception', async () => {
    const left = await openPage('left');
    const right = await openPage('right');
    const leftRoom = randomHostRoomId();
    const rightRoom = randomHostRoomId();
    // Each hosts its own room and joins the other's as a viewer.
    const leftBindings = [await call(left, 'join', leftRoom, broker.url), await call(left, 'join', rightRoom, broker.url)];
    const rightBindings = [await call(right, 'join', rightRoom, broker.url), await call(right, 'join', leftRoom, broker.url)];
    for (const [page, bindings, name] of [[left, leftBindings, 'left'], [right, rightBindings, 'right']]) {
      const peers = await Promise.all(bindings.map((binding) => peerOf(page, binding, `${name} to see its peer`)));
      assert.equal(peers[0], peers[1]);
      const views = await until(async () => {
        const both = await Promise.all(bindings.map((binding) => call(page, 'channelsOf', binding, peers[0])));
        return both.some(allOpen) && both;
      }, `${name}'s channels`, MEET_MS);
      assert.equal(views[0].connection, views[1].connection, 'one connection for both rooms');
      const owners = views.map(allOpen);
      assert.deepEqual(owners.filter(Boolean), [true], `${name}: one binding owns the channels`);
      const other = bindings[owners.indexOf(false)];
      assert.equal((await call(page, 'channelsOf', other, peers[0])).file.id, null);
      assert.equal(await call(page, 'sendFast', other, peers[0], 'input', 8, 5), false);
      assert.equal(await call(page, 'sendFileBlock', other, peers[0], 10), 'File data channel unavailable');
      for (const binding of bindings) assert.deepEqual((await call(page, 'snapshot', binding)).errors, []);
      const owner = bindings[owners.indexOf(true)];
      if (process.env.PEXOLAN_TEST_VERBOSE) {
        const deferred = await Promise.all(bindings.map(async (binding) => (await call(page, 'snapshot', binding)).deferred));
        console.error(`${name}: channels owned by its ${owner === bindings[0] ? 'host' : 'viewer'} room; put off: ${JSON.stringify(deferred)}`);
      }
      assert.equal(await call(page, 'sendFast', owner, peers[0], 'input', 8, name === 'left' ? 21 : 22), true);
    }
    const arrived = async (page, bindings, tag) => {
      const shots = await Promise.all(bindings.map((binding) => call(page, 'snapshot', binding)));
      return shots.some((shot) => shot.payloadLog.some((entry) => entry.tag === tag));
    };
    await until(() => arrived(right, rightBindings, 21), 'left to right');
    await until(() => arrived(left, leftBindings, 22), 'right to left');
    assert.deepEqual(pageErrors, []);
  });
});
