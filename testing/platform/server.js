'use strict';
// Lesson platform stand-in for the tests: the platform's HTTPS API and cloud
// storage on 127.0.0.1, with a request log and control routes (lib/routes).
//
// By hand:
//   sh certs.sh /tmp/standin-certs          # CA and server certificate
//   node server.js --cert-dir /tmp/standin-certs --storage /tmp/standin-storage [--port 8443]
// It prints "platform-standin ready port=<port>" once it listens; clients
// trust it with SSL_CERT_FILE=/tmp/standin-certs/ca.pem. It exits when its
// standard input closes (so it never outlives the test that started it) or
// on SIGTERM.
const fs = require('fs');
const https = require('https');
const path = require('path');
const { Platform } = require('./lib/platform');

function parseArgs(argv) {
  const args = { port: 0, host: '127.0.0.1', certDir: null, storage: null, watchStdin: true };
  for (let i = 0; i < argv.length; ++i) {
    const next = () => argv[++i];
    switch (argv[i]) {
      case '--port': args.port = Number(next()); break;
      case '--cert-dir': args.certDir = next(); break;
      case '--storage': args.storage = next(); break;
      case '--no-stdin-watch': args.watchStdin = false; break;
      default: throw new Error(`unknown argument ${argv[i]}`);
    }
  }
  if (!args.certDir) throw new Error('--cert-dir is required');
  return args;
}

function loadRouteModules(platform) {
  const dir = path.join(__dirname, 'lib', 'routes');
  const modules = fs.readdirSync(dir).filter((f) => f.endsWith('.js')).sort()
    .map((f) => require(path.join(dir, f)));
  for (const m of modules) if (m.register) m.register(platform);
  return modules;
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  if (args.storage) fs.mkdirSync(args.storage, { recursive: true });
  const platform = new Platform({ storageDir: args.storage });
  const modules = loadRouteModules(platform);
  const server = https.createServer({
    key: fs.readFileSync(path.join(args.certDir, 'server.key')),
    cert: fs.readFileSync(path.join(args.certDir, 'server.pem')),
    minVersion: 'TLSv1.2',
  }, (req, res) => platform.handle(req, res));
  // Modules that speak other protocols on the same port (socket.io) attach here.
  for (const m of modules) if (m.attach) m.attach(platform, server);

  const stop = () => process.exit(0);
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (args.watchStdin) {
    process.stdin.on('end', stop);
    process.stdin.on('close', stop);
    process.stdin.resume();
  }
  server.listen(args.port, args.host, () => {
    process.stdout.write(`platform-standin ready port=${server.address().port}\n`);
  });
}

main();
