// Raw HTTP(S) peer for the blocking client's tests: it sees the request's exact bytes, which Node's
// own HTTP server would have parsed away.
//   node https_peer.js [--cert CERT --key KEY] [--unix PATH]
// Listens on 127.0.0.1 with an ephemeral port (TLS when a certificate is given), prints the port as
// its first line (1 when it listens on the local socket PATH instead), and answers by the request
// path:
//   /echo...   200, Content-Type and Content-Length, the body is the request's bytes as received
//   /401       401 with a JSON body
//   /eof       200 with Content-Type and no Content-Length; the body ends when the server closes
//   /reset     as /eof, but the connection is reset after the first part of the body
//   /bighdr    40000 header bytes that never reach a blank line
//   /bigbody   Content-Length 6000000, streamed
'use strict';
const fs = require('fs');
const net = require('net');
const tls = require('tls');

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};

function handle(sock) {
  let buf = Buffer.alloc(0);
  let done = false;
  sock.on('error', () => {});
  sock.on('data', (chunk) => {
    if (done) return;
    buf = Buffer.concat([buf, chunk]);
    const end = buf.indexOf('\r\n\r\n');
    if (end < 0) return;
    const head = buf.subarray(0, end).toString('latin1');
    const m = /\r\ncontent-length: *(\d+)/i.exec('\r\n' + head.split('\r\n').slice(1).join('\r\n'));
    const want = end + 4 + (m ? Number(m[1]) : 0);
    if (buf.length < want) return;
    done = true;
    const path = head.split(' ')[1] || '/';
    answer(sock, path, buf.subarray(0, want));
  });
}

function answer(sock, path, raw) {
  if (path.startsWith('/echo')) {
    sock.end(Buffer.concat([
      Buffer.from('HTTP/1.0 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: ' +
                  raw.length + '\r\n\r\n'),
      raw]));
  } else if (path === '/401') {
    const body = '{"error":"bad token"}';
    sock.end('HTTP/1.0 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: ' +
             body.length + '\r\n\r\n' + body);
  } else if (path === '/eof') {
    sock.write('HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\n');
    sock.write('first part, ');
    setTimeout(() => sock.end('second part'), 50);
  } else if (path === '/reset') {
    sock.write('HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nsome of the body');
    setTimeout(() => (sock.resetAndDestroy ? sock.resetAndDestroy() : sock.destroy()), 50);
  } else if (path === '/bighdr') {
    sock.write('HTTP/1.0 200 OK\r\nX-Long: ' + 'h'.repeat(40000));
  } else if (path === '/bigbody') {
    sock.write('HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 6000000\r\n\r\n');
    const chunk = Buffer.alloc(65536, 0x62);
    let sent = 0;
    const pump = () => {
      while (sent < 6000000) {
        sent += chunk.length;
        if (!sock.write(chunk)) return sock.once('drain', pump);
      }
      sock.end();
    };
    pump();
  } else {
    sock.end('HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n');
  }
}

const cert = opt('--cert');
const server = cert
  ? tls.createServer({ cert: fs.readFileSync(cert), key: fs.readFileSync(opt('--key')) }, handle)
  : net.createServer(handle);
const unixPath = opt('--unix');
if (unixPath) server.listen(unixPath, () => process.stdout.write('1\n'));
else server.listen(0, '127.0.0.1', () => process.stdout.write(server.address().port + '\n'));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
