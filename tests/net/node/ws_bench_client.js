// The ws package's own client in the WebSocket echo benchmark: the same pattern as the API layer's
// side (a window of messages in flight, a new one sent for every echo) against the same server.
//   node ws_bench_client.js PORT SIZE COUNT WINDOW
// Prints the elapsed seconds between the first send and the last echo.
'use strict';
const WebSocket = require('ws');
const [port, size, count, windowSize] = process.argv.slice(2).map(Number);
const ws = new WebSocket('ws://127.0.0.1:' + port + '/bench');
const payload = Buffer.alloc(size, 0x5a);
let sent = 0;
let received = 0;
let start;
ws.on('open', () => {
  start = process.hrtime.bigint();
  while (sent < Math.min(windowSize, count)) {
    ws.send(payload, { binary: true });
    sent++;
  }
});
ws.on('message', () => {
  received++;
  if (sent < count) {
    ws.send(payload, { binary: true });
    sent++;
  }
  if (received === count) {
    const secs = Number(process.hrtime.bigint() - start) / 1e9;
    process.stdout.write(secs + '\n');
    ws.close();
  }
});
