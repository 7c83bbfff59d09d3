// WebSocket peer for the network library's tests, built on the ws package.
//   node ws_peer.js [--cert CERT --key KEY]
// Listens on 127.0.0.1 with an ephemeral port (TLS when a certificate is given) and prints the port
// as its first line. Every connection echoes data messages back unchanged, except these text commands:
//   "frag:N:S"   answers with one text message of N parts of S bytes each, sent as fragments
//   "ping:P"     sends a ping carrying P; when the pong comes back, reports "pong:<its payload>"
//   "close"      closes with 1000 "bye"
//   "headers"    answers with a JSON text of the upgrade request's URL and headers
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const { WebSocketServer } = require('ws');

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};

const cert = opt('--cert');
const server = cert
  ? https.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(opt('--key')) })
  : http.createServer();
const wss = new WebSocketServer({ server, maxPayload: 16 * 1024 * 1024 });

wss.on('connection', (ws, req) => {
  ws.on('message', (data, isBinary) => {
    if (!isBinary) {
      const text = data.toString();
      if (text.startsWith('frag:')) {
        const [, n, s] = text.split(':');
        for (let i = 0; i < Number(n); i++) {
          ws.send(String.fromCharCode(97 + (i % 26)).repeat(Number(s)), { fin: i === Number(n) - 1 });
        }
        return;
      }
      if (text.startsWith('ping:')) {
        ws.once('pong', (payload) => ws.send('pong:' + payload.toString()));
        ws.ping(text.slice(5));
        return;
      }
      if (text === 'close') {
        ws.close(1000, 'bye');
        return;
      }
      if (text === 'headers') {
        ws.send(JSON.stringify({ url: req.url, headers: req.headers }));
        return;
      }
    }
    ws.send(data, { binary: isBinary });
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(server.address().port + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
