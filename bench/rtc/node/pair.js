// Two node-datachannel (libdatachannel) peers in one process, for the benchmark's reference
// figures: prints "open <ms>" and "transfer <bytes> <ms>" for <bytes> sent one way in messages of
// <chunk> bytes, with the sender kept below 1 MiB buffered.
// Usage: node pair.js <bytes> <chunk>
'use strict';
const ndc = require('node-datachannel');

const total = Number(process.argv[2]);
const chunk = Number(process.argv[3]);
ndc.initLogger('Error', (level, message) => process.stderr.write(`ndc ${level}: ${message}\n`));

const a = new ndc.PeerConnection('a', { iceServers: [] });
const b = new ndc.PeerConnection('b', { iceServers: [] });
// node-datachannel may hand over a candidate before the description it belongs to: each side
// keeps the other's candidates until it has the other's description.
function wire(from, to) {
  let described = false;
  const early = [];
  from.onLocalDescription((sdp, type) => {
    to.setRemoteDescription(sdp, type);
    described = true;
    for (const [cand, mid] of early.splice(0)) to.addRemoteCandidate(cand, mid);
  });
  from.onLocalCandidate((cand, mid) => {
    if (described) to.addRemoteCandidate(cand, mid);
    else early.push([cand, mid]);
  });
}
wire(a, b);
wire(b, a);

const t0 = process.hrtime.bigint();
const ms = (from) => Number(process.hrtime.bigint() - from) / 1e6;
let received = 0;
let start;
b.onDataChannel((dc) => {
  dc.onMessage((msg) => {
    received += msg.length;
    if (received === total) {
      process.stdout.write(`transfer ${total} ${ms(start)}\n`);
      dc.close();
      a.close();
      b.close();
      ndc.cleanup();
      process.exit(0);
    }
  });
});
const dc = a.createDataChannel('bench');
const data = Buffer.alloc(chunk, 0x5a);
let sent = 0;
function pump() {
  while (sent < total && dc.bufferedAmount() < 1024 * 1024) {
    dc.sendMessageBinary(data.subarray(0, Math.min(chunk, total - sent)));
    sent += Math.min(chunk, total - sent);
  }
}
dc.setBufferedAmountLowThreshold(256 * 1024);
dc.onBufferedAmountLow(pump);
dc.onOpen(() => {
  process.stdout.write(`open ${ms(t0)}\n`);
  start = process.hrtime.bigint();
  pump();
});
