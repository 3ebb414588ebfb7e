// A page's side of the loopback video bridge, played by Node's ws client: sends the
// credential and writes every frame message (binary, longer than a repeat tick) to a
// file as a 4-byte little-endian length and the bytes, until it has `count` of them.
// Usage: node video_stream_client.cjs <port> <credential> <count> <out file> [<marker>]
// With a marker path, it creates "<marker>.listening" once the first frame is in and
// counts only the frames that arrive once the test has created <marker> itself (for a
// test that changes the picture and wants frames after the change, however late it
// comes on a busy machine).
const fs = require('fs');
const WebSocket = require('ws');

const [port, credential, wanted, file, marker] = process.argv.slice(2);
const limit = Number(wanted);
const out = fs.openSync(file, 'w');
const socket = new WebSocket(`ws://127.0.0.1:${port}/`);
let frames = 0;
let listening = false;

socket.on('open', () => socket.send(credential));
socket.on('message', (data, isBinary) => {
  if (!isBinary) return;
  const bytes = Buffer.from(data);
  if (bytes.length <= 1) return;
  const length = Buffer.alloc(4);
  length.writeUInt32LE(bytes.length);
  fs.writeSync(out, length);
  fs.writeSync(out, bytes);
  if (marker !== undefined && !listening) {
    listening = true;
    fs.writeFileSync(`${marker}.listening`, '');
  }
  if (marker === undefined || fs.existsSync(marker)) frames += 1;
  if (frames === limit) socket.close(1000);
});
socket.on('close', () => {
  fs.closeSync(out);
  process.stdout.write(JSON.stringify({ frames }) + '\n');
  process.exit(0);
});
socket.on('error', (error) => {
  process.stdout.write(JSON.stringify({ error: String(error.message) }) + '\n');
  process.exit(1);
});
