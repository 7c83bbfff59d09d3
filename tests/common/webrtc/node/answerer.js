// A libdatachannel answerer for the link's interoperability test. Signalling travels as the
// link's own messages, one JSON object per line: offers and candidates in on standard input,
// the answer and candidates out on standard output. Every binary message is echoed back.
'use strict';
const path = require('path');
const readline = require('readline');
const ndc = require(path.join(__dirname, 'node_modules', 'node-datachannel'));

ndc.initLogger('Error', (level, message) => process.stderr.write(`[ndc ${level}] ${message}\n`));

const out = (msg) => process.stdout.write(JSON.stringify(msg) + '\n');
const pc = new ndc.PeerConnection('answerer', { iceServers: [] });
let channel = null;

pc.onLocalDescription((sdp, type) => out({ type: 'webrtc', action: type, sdp }));
pc.onLocalCandidate((candidate, mid) => out({ type: 'webrtc', action: 'ice', candidate, sdpMid: mid }));
pc.onDataChannel((dc) => {
  channel = dc;
  out({ type: 'note', label: dc.getLabel() });
  dc.onMessage((msg) => {
    if (typeof msg !== 'string') dc.sendMessageBinary(Buffer.from(msg));
  });
  dc.onClosed(() => out({ type: 'note', closed: true }));
});

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const msg = JSON.parse(line);
  if (msg.action === 'offer') pc.setRemoteDescription(msg.sdp, 'offer');
  else if (msg.action === 'ice') pc.addRemoteCandidate(msg.candidate, msg.sdpMid);
});
rl.on('close', () => {
  if (channel) channel.close();
  pc.close();
  ndc.cleanup();
  process.exit(0);
});
