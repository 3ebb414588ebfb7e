// Baseline for bench/lan_room_bench.cpp: the LAN room relay written the usual way
// with the npm package `ws` (installed into bench/node_modules by
// bench/lan_room_bench.sh). Same protocol as far as the benchmark uses it: auth
// answered with {"kind":"ready"}, subscribe, and publish relayed as
// {"data":...,"kind":"message","topic":...} to every other subscriber.
//
// Usage: node lan_room_ws_baseline.mjs <room> <token>; prints the port, serves
// until standard input closes.
import { WebSocketServer } from 'ws';

const [room, token] = process.argv.slice(2);
const members = new Set();
const server = new WebSocketServer({
  host: '127.0.0.1',
  port: 0,
  perMessageDeflate: false,
  maxPayload: 131072,
});

server.on('listening', () => {
  process.stdout.write(`${server.address().port}\n`);
});

server.on('connection', (socket) => {
  const member = { socket, topics: new Set(), admitted: false };
  socket.on('message', (raw, isBinary) => {
    if (isBinary) {
      socket.close();
      return;
    }
    let frame;
    try {
      frame = JSON.parse(raw.toString());
    } catch {
      socket.close();
      return;
    }
    if (!member.admitted) {
      if (frame.kind === 'auth' && frame.room === room && frame.token === token) {
        member.admitted = true;
        members.add(member);
        socket.send('{"kind":"ready"}');
      } else {
        socket.close();
      }
      return;
    }
    if (frame.kind === 'subscribe') {
      member.topics.add(frame.topic);
    } else if (frame.kind === 'unsubscribe') {
      member.topics.delete(frame.topic);
    } else if (frame.kind === 'publish') {
      const text = JSON.stringify({ data: frame.data, kind: 'message', topic: frame.topic });
      for (const other of members) {
        if (other !== member && other.topics.has(frame.topic)) other.socket.send(text);
      }
    }
  });
  socket.on('close', () => members.delete(member));
});

process.stdin.on('end', () => {
  server.close();
  process.exit(0);
});
process.stdin.resume();
