// A WebTorrent tracker on 127.0.0.1 over WebSocket only, for the page tests. Prints
// "listening <port>" once ready; runs until killed.
//   node tracker_server.mjs PORT
import Server from 'bittorrent-tracker/server';

const port = Number(process.argv[2] ?? 0);
const server = new Server({ http: false, udp: false, ws: true, stats: false });
server.on('error', (error) => {
  console.error(`tracker error: ${error.message}`);
  process.exit(1);
});
server.on('warning', () => undefined);
server.listen(port, '127.0.0.1', () => {
  const address = server.ws.address();
  console.log(`listening ${address.port}`);
});
