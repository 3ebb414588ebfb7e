// A page's side of the loopback video bridge, played by Node's ws client: connects,
// sends the credential, and prints one JSON line per message and one for the close.
// Usage: node video_bridge_client.cjs <port> <credential> <messages to wait for> [after]
// where [after] is "silent" (send no credential at all) or "send:<bytes>" (send a binary
// message of that many bytes once "auth-ok" has come).
const WebSocket = require('ws');

const [port, credential, wanted, after = ''] = process.argv.slice(2);
const limit = Number(wanted);
const socket = new WebSocket(`ws://127.0.0.1:${port}/`);
let seen = 0;
const print = (record) => process.stdout.write(JSON.stringify(record) + '\n');

socket.on('open', () => {
  if (after !== 'silent') socket.send(credential);
});
socket.on('message', (data, isBinary) => {
  if (isBinary) {
    const bytes = Buffer.from(data);
    print({ kind: 'binary', length: bytes.length, head: bytes.subarray(0, 4).toString('latin1') });
  } else {
    print({ kind: 'text', text: data.toString() });
    if (data.toString() === 'auth-ok' && after.startsWith('send:')) {
      socket.send(Buffer.alloc(Number(after.slice(5)), 0x61));
    }
  }
  seen += 1;
  if (seen >= limit) socket.close(1000);
});
socket.on('close', (code) => {
  print({ kind: 'close', code });
  process.exit(0);
});
socket.on('error', (error) => {
  print({ kind: 'error', message: String(error.message) });
  process.exit(1);
});
