// A peer of the relay stand-in built on Node's ws package. Each command prints "OK ..." lines and
// ends with exit code 0 when everything it checked held, else prints "FAIL ..." and exits 1.
//   node relay_peer.js forward WSURL KEY [CAFILE]   client and agent exchange 1 byte .. 4 MiB both ways
//   node relay_peer.js refuse WSURL KEY [CAFILE]    wrong key, wrong path and a second side are refused
//   node relay_peer.js ping WSURL KEY [CAFILE]      pings carry a payload; a side that never pongs is dropped
//   node relay_peer.js slow WSURL KEY SECONDS       a client that reads slowly behind a flood stays joined
//   node relay_peer.js connect APIURL TOKEN DEVICE [CAFILE]   one session-connect call, prints code and body
'use strict';
const fs = require('fs');
const http = require('http');
const https = require('https');
const WebSocket = require('ws');

const [cmd, base, arg1, arg2, arg3] = process.argv.slice(2);

function fail(why) {
  console.log('FAIL ' + why);
  process.exit(1);
}

// A sanitized relay moves megabytes over TLS several times slower.
setTimeout(() => fail('timed out'), process.env.CORV_SANITIZED ? 180000 : 60000).unref();

function caOption(file) {
  return file ? { ca: fs.readFileSync(file) } : {};
}

function open(url, ca, extra) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, Object.assign({ maxPayload: 16 * 1024 * 1024 }, caOption(ca), extra || {}));
    ws.binaryType = 'nodebuffer';
    // Frames that came with the upgrade answer are emitted before the caller can listen: keep them.
    ws.received = [];
    ws.on('message', (data, isBinary) => {
      ws.received.push(isBinary ? data : null);
      if (ws.onReceived) ws.onReceived();
    });
    ws.once('open', () => resolve(ws));
    ws.once('unexpected-response', (req, res) => reject(new Error('status ' + res.statusCode)));
    ws.once('error', reject);
  });
}

// Deterministic content for message i of a direction, so order and bytes can both be checked.
function message(tag, index, size) {
  const buf = Buffer.alloc(size);
  let x = (index + 1) * 2654435761 + tag.charCodeAt(0);
  for (let i = 0; i < size; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    buf[i] = x >>> 24;
  }
  return buf;
}

function collect(ws, count) {
  return new Promise((resolve, reject) => {
    ws.onReceived = () => {
      if (ws.received.includes(null)) reject(new Error('text frame'));
      if (ws.received.length === count) resolve(ws.received.slice());
    };
    ws.onReceived();
    ws.once('close', () => reject(new Error('closed after ' + ws.received.length + ' messages')));
  });
}

function check(got, tag, sizes) {
  for (let i = 0; i < sizes.length; i++) {
    if (got[i].length !== sizes[i]) fail(`${tag} message ${i}: ${got[i].length} bytes, want ${sizes[i]}`);
    if (!got[i].equals(message(tag, i, sizes[i]))) fail(`${tag} message ${i}: bytes differ`);
  }
  console.log(`OK ${tag} ${sizes.length} messages in order`);
}

async function forward(url, key, ca) {
  const sizes = [1, 2, 125, 126, 127, 65535, 65536, 65537, 1 << 20, 4 * 1024 * 1024, 3, 1];
  const early = [1, 300, 70000];
  const client = await open(`${url}?rk=${encodeURIComponent(key)}`, ca);
  // Sent before the agent joined: the relay keeps them and delivers them in order.
  early.forEach((n, i) => client.send(message('e', i, n), { binary: true }));
  await new Promise((r) => setTimeout(r, 300));
  const agent = await open(`${url}?rk=${encodeURIComponent(key)}&role=agent`, ca);
  const atAgent = collect(agent, early.length + sizes.length);
  const atClient = collect(client, sizes.length);
  await new Promise((r) => setTimeout(r, 200));
  sizes.forEach((n, i) => client.send(message('c', i, n), { binary: true }));
  sizes.forEach((n, i) => agent.send(message('a', i, n), { binary: true }));
  const [gotAgent, gotClient] = await Promise.all([atAgent, atClient]);
  check(gotAgent.slice(0, early.length), 'e', early);
  check(gotAgent.slice(early.length), 'c', sizes);
  check(gotClient, 'a', sizes);

  const closed = new Promise((resolve) => agent.once('close', (code) => resolve(code)));
  client.close(1000);
  const code = await closed;
  console.log('OK agent closed with ' + code + ' after the client left');
}

async function refused(url, ca, want) {
  try {
    const ws = await open(url, ca);
    ws.close();
  } catch (e) {
    if (e.message === 'status ' + want) return console.log(`OK ${url.replace(/^.*\/\/[^/]*/, '')} refused with ${want}`);
    fail(`${url}: ${e.message}, want status ${want}`);
  }
  fail(`${url}: upgraded, want status ${want}`);
}

async function refuse(url, key, ca) {
  const root = url.replace(/\/websock$/, '');
  await refused(`${url}?rk=${encodeURIComponent(key)}x`, ca, 403);
  await refused(`${url}?rk=`, ca, 403);
  await refused(`${url}`, ca, 403);
  await refused(`${root}/other?rk=${encodeURIComponent(key)}`, ca, 404);
  await refused(`${root}/websock/x?rk=${encodeURIComponent(key)}`, ca, 404);
  const agent = await open(`${url}?rk=${encodeURIComponent(key)}&role=agent`, ca);
  await refused(`${url}?rk=${encodeURIComponent(key)}&role=agent`, ca, 409);
  agent.close();
}

async function ping(url, key, ca) {
  const answering = await open(`${url}?rk=${encodeURIComponent(key)}`, ca);
  // Three pings in a row: a side whose pongs were not taken would have been dropped after the second.
  const payloads = await new Promise((resolve) => {
    const seen = [];
    answering.on('ping', (data) => {
      seen.push(data.toString());
      if (seen.length === 3) resolve(seen);
    });
    answering.once('close', () => fail('the answering side was dropped'));
  });
  if (payloads.some((p) => p.length === 0)) fail('ping without payload');
  if (new Set(payloads).size !== 3) fail('pings repeat their payload');
  answering.removeAllListeners('close');
  console.log('OK three pings with payloads, answered');

  // A side whose pongs never come is dropped; the side that answers stays.
  const silent = await open(`${url}?rk=${encodeURIComponent(key)}&role=agent`, ca, { autoPong: false });
  const dropped = await new Promise((resolve) => {
    silent.once('close', () => resolve(true));
    setTimeout(() => resolve(false), 8000);
  });
  if (!dropped) fail('a side that never answered pings stayed');
  console.log('OK the silent side was dropped');
}

// The agent sends as fast as the relay takes it while the client takes one socket read every 50 ms,
// so the relay's pings wait behind seconds of data: the client answers each late, yet keeps reading.
async function slow(url, key, seconds) {
  const client = await open(`${url}?rk=${encodeURIComponent(key)}`);
  const agent = await open(`${url}?rk=${encodeURIComponent(key)}&role=agent`);
  let closed = '';
  client.once('close', () => (closed = closed || 'client'));
  agent.once('close', () => (closed = closed || 'agent'));
  const socket = client._socket;
  socket.pause();
  const reader = setInterval(() => {
    socket.once('data', () => socket.pause());
    socket.resume();
  }, 50);

  const size = 60000;
  let sent = 0;
  const end = Date.now() + seconds * 1000;
  await new Promise((resolve) => {
    const pump = () => {
      if (closed || Date.now() > end) return resolve();
      for (let i = 0; i < 16 && agent.bufferedAmount < 1024 * 1024; i++) agent.send(message('a', sent++, size));
      setTimeout(pump, 5);
    };
    pump();
  });
  if (closed) fail(`the relay closed the session (the ${closed} first) after ${client.received.length} of ${sent} messages`);
  clearInterval(reader);
  socket.resume();
  const got = await collect(client, sent);
  for (let i = 0; i < sent; i++) if (!got[i].equals(message('a', i, size))) fail('message ' + i + ' differs');
  console.log(`OK ${sent} messages in order to a slow reader`);
  client.close();
  agent.close();
}

function connect(apiUrl, token, device, ca) {
  const url = new URL('/api/v1/sessions/connect', apiUrl);
  const lib = url.protocol === 'https:' ? https : http;
  const body = JSON.stringify({ deviceId: device });
  const req = lib.request(url, Object.assign({
    method: 'POST',
    headers: { 'Content-Type': 'application/json', 'Authorization': 'Bearer ' + token,
      'Content-Length': Buffer.byteLength(body) },
  }, caOption(ca)), (res) => {
    let text = '';
    res.setEncoding('utf8');
    res.on('data', (d) => (text += d));
    res.on('end', () => {
      console.log('STATUS ' + res.statusCode);
      console.log('BODY ' + text);
      process.exit(0);
    });
  });
  req.on('error', (e) => fail(e.message));
  req.end(body);
}

const run = { forward, refuse, ping, slow }[cmd];
if (cmd === 'connect') {
  connect(base, arg1, arg2, arg3);
} else if (run) {
  run(base, arg1, arg2).then(() => process.exit(0), (e) => fail(e.message));
} else {
  fail('unknown command ' + cmd);
}
