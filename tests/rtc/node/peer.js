// A libdatachannel peer (node-datachannel) for the layer's interoperability tests, signalled over
// standard input and output, one line per message:
//   description <type> <sdp in base64>     candidate <mid> <candidate>     close
// It sends <bytes> random bytes in messages of <chunk> bytes once the channel is open, and reports
//   open, sent <sha256>, received <sha256> (when <bytes> have arrived), closed.
// Usage: node peer.js offer|answer <bytes> <chunk>
'use strict';
const crypto = require('crypto');
const readline = require('readline');
const ndc = require('node-datachannel');

const [role, bytesArg, chunkArg] = process.argv.slice(2);
const total = Number(bytesArg);
const chunk = Number(chunkArg);

function say(line) {
  process.stdout.write(line + '\n');
}

ndc.initLogger('Warning', (level, message) => process.stderr.write(`ndc ${level}: ${message}\n`));
const pc = new ndc.PeerConnection('node', { iceServers: [] });
// node-datachannel delivers each kind of callback through its own queue, so a candidate can come
// before its description: keep candidates back until the description is out.
let described = false;
const early = [];
pc.onLocalDescription((sdp, type) => {
  say(`description ${type} ${Buffer.from(sdp).toString('base64')}`);
  described = true;
  for (const line of early.splice(0)) say(line);
});
pc.onLocalCandidate((cand, mid) => {
  const line = `candidate ${mid || '0'} ${cand}`;
  if (described) say(line);
  else early.push(line);
});

let channel = null;
const hash = crypto.createHash('sha256');
let received = 0;

function watch(dc) {
  channel = dc;
  dc.onOpen(() => {
    say('open');
    const data = crypto.randomBytes(total);
    for (let off = 0; off < total; off += chunk) dc.sendMessageBinary(data.subarray(off, Math.min(total, off + chunk)));
    say(`sent ${crypto.createHash('sha256').update(data).digest('hex')}`);
  });
  dc.onMessage((msg) => {
    const buf = Buffer.isBuffer(msg) ? msg : Buffer.from(msg);
    hash.update(buf);
    received += buf.length;
    if (received === total) say(`received ${hash.digest('hex')}`);
  });
  dc.onClosed(() => say('closed'));
}

if (role === 'offer') watch(pc.createDataChannel('corvalinth'));
else pc.onDataChannel(watch);

function finish() {
  try {
    if (channel) channel.close();
    pc.close();
  } finally {
    ndc.cleanup();
    process.exit(0);
  }
}

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const [word, a, ...rest] = line.split(' ');
  if (word === 'description') pc.setRemoteDescription(Buffer.from(rest[0], 'base64').toString(), a);
  else if (word === 'candidate') pc.addRemoteCandidate(rest.join(' '), a);
  else if (word === 'close') finish();
}).on('close', finish);
