// A Nostr relay on 127.0.0.1 for the page tests: `ws` sockets handed to the relay
// core over a repository that keeps nothing, so only live subscribers see an event.
// Prints "listening <port>" once ready; runs until killed.
//   node nostr_relay.mjs PORT
import { EventRepository } from '@nostr-relay/common';
import { NostrRelay } from '@nostr-relay/core';
import { WebSocketServer } from 'ws';

class KeepNothing extends EventRepository {
  isSearchSupported() {
    return false;
  }
  upsert() {
    return { isDuplicate: false };
  }
  find() {
    return [];
  }
  async destroy() {}
}

const port = Number(process.argv[2] ?? 0);
const relay = new NostrRelay(new KeepNothing());
const server = new WebSocketServer({ host: '127.0.0.1', port, maxPayload: 1 << 20 });
server.on('connection', (socket, request) => {
  relay.handleConnection(socket, request.socket.remoteAddress);
  socket.on('message', (data) => {
    let message;
    try {
      message = JSON.parse(data.toString());
    } catch {
      return;
    }
    if (!Array.isArray(message)) return;
    relay.handleMessage(socket, message).catch(() => undefined);
  });
  socket.on('close', () => relay.handleDisconnect(socket));
  socket.on('error', () => undefined);
});
server.on('listening', () => console.log(`listening ${server.address().port}`));
server.on('error', (error) => {
  console.error(`relay error: ${error.message}`);
  process.exit(1);
});
