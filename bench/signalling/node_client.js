'use strict';
// The comparison peer of signalling_bench: node's socket.io-client 2.x (from
// the stand-in's devDependencies) receives the same flood of events from the
// stand-in and counts them in its event handler.
//   node node_client.js --port P --ca CA --events N [--payload FILE]
// FILE holds the event's payload as JSON (default: a short pen stroke).
// Prints "node events=N seconds=S rate=R".
const fs = require('fs');
const https = require('https');
const path = require('path');

const io = require(path.join(__dirname, '..', '..', 'testing', 'platform', 'node_modules', 'socket.io-client'));

const args = { port: 0, ca: null, events: 100000, payload: null };
for (let i = 2; i < process.argv.length; i += 2) {
  const value = process.argv[i + 1];
  if (process.argv[i] === '--port') args.port = Number(value);
  else if (process.argv[i] === '--ca') args.ca = value;
  else if (process.argv[i] === '--events') args.events = Number(value);
  else if (process.argv[i] === '--payload') args.payload = value;
}
const ca = fs.readFileSync(args.ca);
const EVENT = 'whiteboard data';
const PAYLOAD = args.payload ? JSON.parse(fs.readFileSync(args.payload, 'utf8'))
  : [120.5, 64.25, 7, 'brush', [4, '#ff0000'], false];

function control(route, body) {
  return new Promise((resolve, reject) => {
    const data = JSON.stringify(body);
    const req = https.request({ host: '127.0.0.1', port: args.port, path: `/__control/${route}`,
      method: 'POST', ca, headers: { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(data) } },
    (res) => { res.resume(); res.on('end', resolve); });
    req.on('error', reject);
    req.end(data);
  });
}

const socket = io(`https://127.0.0.1:${args.port}`, {
  transports: ['websocket'], ca, reconnection: false, query: { lessonUID: 'bench-node' },
});
let received = 0;
let start = 0;
socket.on(EVENT, () => {
  if (++received === args.events) {
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    process.stdout.write(`node events=${received} seconds=${seconds.toFixed(3)} rate=${(received / seconds).toFixed(0)}\n`);
    process.exit(0);
  }
});
socket.on('connect', () => {
  start = process.hrtime.bigint();
  control('socket/flood', { sid: socket.io.engine.id, event: EVENT, payload: PAYLOAD, count: args.events })
    .catch((error) => { process.stderr.write(`flood: ${error}\n`); process.exit(1); });
});
socket.on('connect_error', (error) => { process.stderr.write(`connect: ${error}\n`); process.exit(1); });
setTimeout(() => { process.stderr.write(`time-out after ${received} events\n`); process.exit(1); }, 300000);
