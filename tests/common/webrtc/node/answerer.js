// A libdatachannel peer for the link's interoperability tests, answering by default and offering
// the channel "corvalinth" with the argument "offer". Signalling travels as the link's own
// messages, one JSON object per line, in on standard input and out on standard output. Every
// binary message is echoed back.
'use strict';
const path = require('path');
const readline = require('readline');
const ndc = require(path.join(__dirname, 'node_modules', 'node-datachannel'));

ndc.initLogger('Error', (level, message) => process.stderr.write(`[ndc ${level}] ${message}\n`));

const out = (msg) => process.stdout.write(JSON.stringify(msg) + '\n');
const offering = process.argv[2] === 'offer';
const pc = new ndc.PeerConnection(offering ? 'offerer' : 'answerer', { iceServers: [] });
let channel = null;

pc.onLocalDescription((sdp, type) => out({ type: 'webrtc', action: type, sdp }));
pc.onLocalCandidate((candidate, mid) => out({ type: 'webrtc', action: 'ice', candidate, sdpMid: mid }));
// The note goes out once the handlers are set: libdatachannel hands the messages it kept before
// then to the new handler on this thread while later ones arrive on its own, which can swap them,
// so a test waits for the note before it sends.
const watch = (dc) => {
  channel = dc;
  dc.onMessage((msg) => {
    if (typeof msg !== 'string') dc.sendMessageBinary(Buffer.from(msg));
  });
  dc.onClosed(() => out({ type: 'note', closed: true }));
  out({ type: 'note', label: dc.getLabel() });
};
pc.onDataChannel(watch);
if (offering) watch(pc.createDataChannel('corvalinth'));

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const msg = JSON.parse(line);
  if (msg.action === 'offer' || msg.action === 'answer') pc.setRemoteDescription(msg.sdp, msg.action);
  else if (msg.action === 'ice') pc.addRemoteCandidate(msg.candidate, msg.sdpMid);
});
rl.on('close', () => {
  if (channel) channel.close();
  pc.close();
  ndc.cleanup();
  process.exit(0);
});
