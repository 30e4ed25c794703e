// WebRTC in Debian's Chromium through the relay only. Runs inside the network namespace that
// run.sh made: starts the relay (the agent, or coturn as a stand-in while developing), serves the
// page on loopback, drives headless Chromium with playwright-core and checks what the browser
// reports. Exit status: 0 when every check held, 1 otherwise.
//
// Environment (set by run.sh):
//   RELAY_BROWSER_TARGET  agent (default) or coturn
//   RELAY_BROWSER_TRANSPORT  udp (default), or tls: the page's only ICE server is
//                         turns:127.0.0.1:PORT?transport=tcp and UDP to the relay is dropped
//   RELAY_AGENT_BIN       the relay-agent binary (target agent)
//   RELAY_CONTROL_PLANE   the development control plane program (target agent; drain part)
//   RELAY_PUBLIC_IP       the address the relay advertises, on an interface of the namespace
//   RELAY_WORK_DIR        a fresh directory for logs, the browser profile and coturn's user db

import { chromium } from 'playwright-core';
import { execFileSync, spawn } from 'node:child_process';
import crypto from 'node:crypto';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const target = process.env.RELAY_BROWSER_TARGET || 'agent';
const transport = process.env.RELAY_BROWSER_TRANSPORT || 'udp';
const publicIp = process.env.RELAY_PUBLIC_IP || '198.18.0.1';
const workDir = process.env.RELAY_WORK_DIR;
const realm = 'vorn.relay';
const chromiumPath = '/usr/bin/chromium';
const deadlineMs = 170_000;
const started = Date.now();

const DRAIN_LINE = 'relay-agent: server asked for drain; rejecting new TURN sessions';

function say(text) {
  const t = ((Date.now() - started) / 1000).toFixed(1).padStart(6);
  process.stdout.write(`browser [${t}s] ${text}\n`);
}

let checks = 0;
function check(ok, what, detail) {
  if (!ok) {
    throw new Error(`check failed: ${what}${detail === undefined ? '' : `\n  seen: ${JSON.stringify(detail)}`}`);
  }
  checks++;
  say(`ok: ${what}`);
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls `probe` every `every` ms until it returns a truthy value; fails after `ms`.
async function until(ms, what, probe, every = 200) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await probe();
    if (v) {
      return v;
    }
    if (Date.now() >= end) {
      throw new Error(`${what}: not within ${ms} ms`);
    }
    await sleep(every);
  }
}

// ---- credentials: the same scheme the control plane uses to issue them ----

function mintCredentials(relayKeyHex, lifetimeSec, note) {
  const expiry = Math.floor(Date.now() / 1000) + lifetimeSec;
  const username = `v1|${expiry}|${note}`;
  const password = crypto.createHmac('sha256', Buffer.from(relayKeyHex, 'hex'))
    .update(username).digest('hex');
  return { username, password };
}

// ---- processes this test starts; each is ended by its own PID ----

const children = [];

function startProcess(name, file, args, extraEnv = {}) {
  const out = path.join(workDir, `${name}.out`);
  const err = path.join(workDir, `${name}.err`);
  const child = spawn(file, args, {
    env: { ...process.env, ...extraEnv },
    stdio: ['ignore', fs.openSync(out, 'w'), fs.openSync(err, 'w')],
  });
  const entry = { name, child, out, err, exited: null };
  entry.exit = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      entry.exited = { code, signal };
      resolve(entry.exited);
    });
    child.on('error', (e) => {
      entry.exited = { error: String(e) };
      resolve(entry.exited);
    });
  });
  children.push(entry);
  say(`started ${name} (pid ${child.pid})`);
  return entry;
}

async function stopProcess(entry) {
  if (entry.exited) {
    return;
  }
  entry.child.kill('SIGTERM');
  const ended = await Promise.race([entry.exit, sleep(3000).then(() => null)]);
  if (!ended) {
    entry.child.kill('SIGKILL');
    await Promise.race([entry.exit, sleep(2000)]);
  }
}

function tail(file, lines = 30) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').slice(-lines).join('\n');
  } catch {
    return '';
  }
}

// Runs a short helper program to completion within `ms`; returns its exit code.
async function runTool(name, file, args, ms) {
  const entry = startProcess(name, file, args);
  const done = await Promise.race([entry.exit, sleep(ms).then(() => null)]);
  if (!done) {
    await stopProcess(entry);
    throw new Error(`${name} did not finish within ${ms} ms`);
  }
  if (path.basename(file) === 'turnadmin') {
    removeTurnadminLog(entry.child.pid);
  }
  return done.code;
}

// turnadmin always opens a log file of its own, named after its PID, under /var/log; remove
// exactly that one.
function removeTurnadminLog(pid) {
  const pattern = new RegExp(`^turn_${pid}_\\d{4}-\\d{2}-\\d{2}\\.log$`);
  let names = [];
  try {
    names = fs.readdirSync('/var/log');
  } catch {
    return;
  }
  for (const n of names.filter((x) => pattern.test(x))) {
    fs.rmSync(path.join('/var/log', n), { force: true });
  }
}

// ---- ports: the namespace is the test's own, so a port seen free stays free ----

function freeUdpPort() {
  return new Promise((resolve, reject) => {
    const s = dgram.createSocket('udp4');
    s.on('error', reject);
    s.bind(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function freeTcpPort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Returns once a STUN Binding request to 127.0.0.1:port gets its success response; fails at
// once when the relay's process has ended.
async function waitForStun(port, ms, proc) {
  const sock = dgram.createSocket('udp4');
  const txid = crypto.randomBytes(12);
  let answered = false;
  sock.on('message', (msg) => {
    if (msg.length >= 20 && msg.readUInt16BE(0) === 0x0101 && msg.subarray(8, 20).equals(txid)) {
      answered = true;
    }
  });
  sock.on('error', () => {});
  await new Promise((resolve) => sock.bind(0, '127.0.0.1', resolve));
  const request = Buffer.concat([Buffer.from([0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42]), txid]);
  try {
    await until(ms, `STUN Binding answer from 127.0.0.1:${port}`, () => {
      if (proc.exited) {
        throw new Error(`${proc.name} ended before answering: ${JSON.stringify(proc.exited)}`);
      }
      if (!answered) {
        sock.send(request, port, '127.0.0.1');
      }
      return answered;
    }, 250);
  } finally {
    sock.close();
  }
}

// Returns once a TCP connection to 127.0.0.1:port is taken; fails at once when the relay's
// process has ended.
async function waitForTcp(port, ms, proc) {
  await until(ms, `a TCP connection to 127.0.0.1:${port}`, () => {
    if (proc.exited) {
      throw new Error(`${proc.name} ended before listening: ${JSON.stringify(proc.exited)}`);
    }
    return new Promise((resolve) => {
      const s = net.connect({ host: '127.0.0.1', port });
      s.on('connect', () => {
        s.destroy();
        resolve(true);
      });
      s.on('error', () => resolve(false));
    });
  }, 250);
}

// How many STUN Binding requests to udp/127.0.0.1:port, sent every 250 ms for `ms`, got an
// answer; returns { sent, answered }.
async function stunAnswers(port, ms) {
  const sock = dgram.createSocket('udp4');
  const txids = [];
  let answered = 0;
  sock.on('message', (msg) => {
    if (msg.length >= 20 && txids.some((t) => msg.subarray(8, 20).equals(t))) {
      answered++;
    }
  });
  sock.on('error', () => {});
  await new Promise((resolve) => sock.bind(0, '127.0.0.1', resolve));
  try {
    const end = Date.now() + ms;
    while (Date.now() < end) {
      const txid = crypto.randomBytes(12);
      txids.push(txid);
      sock.send(Buffer.concat([Buffer.from([0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42]), txid]),
        port, '127.0.0.1');
      await sleep(250);
    }
  } finally {
    sock.close();
  }
  return { sent: txids.length, answered };
}

// The firewall of a network that passes only TCP to the relay: every UDP datagram to loopback
// (where the page reaches the relay) and to the relay's TURN port on any address is dropped in
// this namespace. Relayed traffic between the relay's public IP and itself still flows: that
// is the relay's own side, not the client's way in.
const DROP_RULES = (relayPort) => [
  ['-p', 'udp', '-d', '127.0.0.0/8', '-j', 'DROP'],
  ['-p', 'udp', '--dport', String(relayPort), '-j', 'DROP'],
];

function dropUdpToRelay(relayPort) {
  for (const rule of DROP_RULES(relayPort)) {
    execFileSync('iptables', ['-w', '5', '-A', 'OUTPUT', ...rule], { stdio: 'pipe', timeout: 10_000 });
  }
}

// Datagrams the drop rules have counted so far.
function droppedUdp() {
  const out = execFileSync('iptables', ['-w', '5', '-L', 'OUTPUT', '-n', '-v', '-x'],
    { encoding: 'utf8', timeout: 10_000 });
  return out.split('\n').filter((l) => /\bDROP\s+(17|udp)\b/.test(l))
    .reduce((sum, l) => sum + Number(l.trim().split(/\s+/)[0]), 0);
}

// A self-signed certificate for 127.0.0.1 and its key, and the base64 SHA-256 of its public key
// (the SPKI pin Chromium is given).
function makeCertificate() {
  const cert = path.join(workDir, 'relay.test.crt');
  const key = path.join(workDir, 'relay.test.key');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
    '-nodes', '-days', '2', '-subj', '/CN=relay.test',
    '-addext', 'subjectAltName=DNS:relay.test,IP:127.0.0.1', '-keyout', key, '-out', cert],
  { stdio: 'pipe', timeout: 30_000 });
  const spki = new crypto.X509Certificate(fs.readFileSync(cert)).publicKey
    .export({ type: 'spki', format: 'der' });
  return { cert, key, spkiSha256: crypto.createHash('sha256').update(spki).digest('base64') };
}

function httpGet(url, ms) {
  return new Promise((resolve, reject) => {
    const req = http.get(url, { timeout: ms }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('timeout', () => req.destroy(new Error(`GET ${url}: no answer within ${ms} ms`)));
    req.on('error', reject);
  });
}

// The agent's metrics as { 'name{labels}': value }.
function parseMetrics(text) {
  const out = {};
  for (const line of text.split('\n')) {
    const m = /^([a-z_]+(?:\{[^}]*\})?) (\S+)$/.exec(line);
    if (m) {
      out[m[1]] = Number(m[2]);
    }
  }
  return out;
}

// ---- the relays ----

// The agent, reporting to the development control plane with a short heartbeat interval. The
// relay key and the token go through the environment, so they never show in a process list.
// With `tls`, it also serves TURN over TLS on 127.0.0.1:tls.port and its metrics on loopback.
async function startAgent(relayKeyHex, port, tls) {
  const bin = process.env.RELAY_AGENT_BIN;
  if (!bin || !fs.existsSync(bin)) {
    throw new Error(`relay-agent binary not found (RELAY_AGENT_BIN=${bin ?? ''})`);
  }
  const token = crypto.randomBytes(16).toString('hex');
  const cp = await startControlPlane(relayKeyHex, token);
  const metricsPort = tls ? await freeTcpPort() : null;
  const tlsArgs = tls ? ['-tls-listen', `127.0.0.1:${tls.port}`, '-tls-cert-file', tls.cert,
    '-tls-key-file', tls.key, '-metrics-listen', `127.0.0.1:${metricsPort}`] : [];
  const agent = startProcess('relay-agent', bin, [
    '-public-ip', publicIp, '-udp-port', String(port), '-api-base', cp.apiBase,
    '-heartbeat-sec', '5', ...tlsArgs,
  ], { VORN_TURN_HMAC_KEY: relayKeyHex, VORN_RELAY_TOKEN: token });
  return {
    name: 'relay-agent',
    async metrics() {
      if (!metricsPort) {
        return null;
      }
      const r = await httpGet(`http://127.0.0.1:${metricsPort}/metrics`, 5000);
      if (r.status !== 200) {
        throw new Error(`GET /metrics answered ${r.status}`);
      }
      return parseMetrics(r.body);
    },
    logs: [agent.out, agent.err, ...(cp.process ? [cp.process.out, cp.process.err] : [])],
    process: agent,
    // The agent refuses a bad password, an expired username and, once draining, everyone with
    // 400 (after the usual 401 challenge of the first, unauthenticated Allocate).
    refusalCode: 400,
    async drain() {
      // The agent reports before it is told anything: its first heartbeat reached the control
      // plane with the right token.
      if (cp.process) {
        await until(10_000, 'a heartbeat from the agent at the control plane',
          () => fs.readFileSync(cp.process.out, 'utf8').includes('heartbeat #1 '), 250);
      }
      await cp.drain();
      await until(20_000, `the agent's drain line ("${DRAIN_LINE}")`,
        () => fs.readFileSync(agent.err, 'utf8').includes(DRAIN_LINE), 250);
    },
  };
}

function httpPost(url, ms) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: 'POST', timeout: ms }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('timeout', () => req.destroy(new Error(`POST ${url}: no answer within ${ms} ms`)));
    req.on('error', reject);
    req.end();
  });
}

// The development control plane (tools/dev-control-plane): accepts the agent's heartbeats and
// answers them "draining" once POST /admin/drain has switched it.
async function startControlPlane(relayKeyHex, token) {
  const program = process.env.RELAY_CONTROL_PLANE;
  if (!program || !fs.existsSync(program)) {
    // Everything up to the drain can still be checked; the drain part then fails with this.
    const missing = `the development control plane was not found (RELAY_CONTROL_PLANE=${program ?? ''})`;
    say(`${missing}: the agent's heartbeats go unanswered and the drain part will fail`);
    return {
      apiBase: `http://127.0.0.1:${await freeTcpPort()}`,
      process: null,
      async drain() {
        throw new Error(missing);
      },
    };
  }
  const portFile = path.join(workDir, 'control-plane.port');
  const cp = startProcess('control-plane', '/usr/bin/python3', [
    program, 'serve', '--listen', '127.0.0.1', '--port', '0', '--port-file', portFile,
  ], { VORN_TURN_HMAC_KEY: relayKeyHex, VORN_RELAY_TOKEN: token });
  const port = await until(10_000, 'the control plane\'s port file', () => {
    if (cp.exited) {
      throw new Error(`the control plane ended: ${JSON.stringify(cp.exited)}\n${tail(cp.err)}`);
    }
    return fs.existsSync(portFile) && Number(fs.readFileSync(portFile, 'utf8').trim());
  });
  const apiBase = `http://127.0.0.1:${port}`;
  return {
    apiBase,
    process: cp,
    async drain() {
      const status = await httpPost(`${apiBase}/admin/drain`, 5000);
      if (status !== 200) {
        throw new Error(`POST /admin/drain answered ${status}`);
      }
    },
  };
}

// coturn as a stand-in: one long-term user with an agent-style username and password in a
// user database of its own, UDP only on 127.0.0.1 (with `tls`, TLS on 127.0.0.1:tls.port too),
// relayed addresses on the public IP, loopback peers refused (its default). Draining is
// imitated by deleting the user, after which coturn refuses new allocations while existing ones
// live on.
async function startCoturn(creds, port, tls) {
  const db = path.join(workDir, 'turndb');
  const addUser = ['-a', '-b', db, '-u', creds.username, '-r', realm, '-p', creds.password];
  if ((await runTool('turnadmin-add', '/usr/bin/turnadmin', addUser, 10_000)) !== 0) {
    throw new Error('turnadmin could not add the test user');
  }
  const tlsArgs = tls ? [`--tls-listening-port=${tls.port}`, `--cert=${tls.cert}`, `--pkey=${tls.key}`]
    : ['--no-tls'];
  const turn = startProcess('turnserver', '/usr/bin/turnserver', [
    '-n', '--no-cli', '--no-tcp', ...tlsArgs, '--no-dtls', '--no-tcp-relay',
    '--listening-ip=127.0.0.1', `--listening-port=${port}`,
    `--relay-ip=${publicIp}`, `--external-ip=${publicIp}`,
    `--realm=${realm}`, '--lt-cred-mech', `--userdb=${db}`, '--fingerprint',
    '--no-multicast-peers', '--no-rfc5780', '--log-file=stdout', '--simple-log',
    `--pidfile=${path.join(workDir, 'turnserver.pid')}`,
  ]);
  return {
    name: 'coturn',
    async metrics() {
      return null;
    },
    logs: [turn.out, turn.err],
    process: turn,
    refusalCode: 401,
    async drain() {
      const del = ['-d', '-b', db, '-u', creds.username, '-r', realm];
      if ((await runTool('turnadmin-del', '/usr/bin/turnadmin', del, 10_000)) !== 0) {
        throw new Error('turnadmin could not delete the test user');
      }
    },
  };
}

// ---- the page, served on loopback ----

function servePage() {
  const files = {
    '/': ['index.html', 'text/html; charset=utf-8'],
    '/peers.js': ['peers.js', 'text/javascript; charset=utf-8'],
  };
  const server = http.createServer((req, res) => {
    const f = files[new URL(req.url, 'http://x').pathname];
    if (req.url === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    if (!f) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': f[1], 'cache-control': 'no-store' });
    res.end(fs.readFileSync(path.join(here, 'page', f[0])));
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// ---- what the browser must show ----

function relayCandidates(side) {
  return side.candidates.filter((c) => c.type === 'relay');
}

function checkConnected(conn) {
  for (const s of ['a', 'b']) {
    const relays = relayCandidates(conn[s]);
    check(relays.length > 0 && relays.length === conn[s].candidates.length,
      `end ${s} gathered only relay candidates`, conn[s].candidates);
    check(relays.every((c) => c.address === publicIp && c.protocol === 'udp'),
      `end ${s}'s relayed addresses carry the public IP ${publicIp}`, relays);
    // Chromium leaves a relayed candidate's relayProtocol null when it reached the relay over
    // UDP and names it over TLS; the selected pair's statistics name it either way.
    if (transport === 'tls') {
      check(relays.every((c) => c.relayProtocol === 'tls'),
        `end ${s}'s relayed candidates were allocated over TLS`, relays);
    }
    check(conn[s].candidateErrors.length === 0 && conn[s].addErrors.length === 0,
      `end ${s} saw no candidate errors`, conn[s]);
  }
}

// turnPort is where the page reaches the relay: its UDP port, or its TLS port.
function checkSelectedRelayPair(sel, turnPort) {
  for (const s of ['a', 'b']) {
    const p = sel[s];
    check(p && p.local && p.remote && p.local.candidateType === 'relay' &&
      p.remote.candidateType === 'relay', `end ${s}'s selected candidate pair is relay/relay`, p);
    check(p.state === 'succeeded' && p.local.address === publicIp && p.remote.address === publicIp,
      `end ${s}'s selected pair succeeded between two relayed addresses on ${publicIp}`, p);
    check(p.local.relayProtocol === transport && String(p.local.url).includes(`:${turnPort}`),
      `end ${s} reaches the relay over ${transport.toUpperCase()} at 127.0.0.1:${turnPort}`, p.local);
  }
  check(sel.a.local.port === sel.b.remote.port && sel.a.remote.port === sel.b.local.port,
    'the two ends selected the same pair of relayed addresses', sel);
  check(sel.a.local.port !== sel.b.local.port, 'each end has its own relayed port', sel);
}

// The pair each end selected, once both report it succeeded: right after connecting, the
// controlled end may still show its selected pair "in-progress" until its own check returns.
async function settledSelection(page, id) {
  let last = null;
  try {
    return await until(10_000, 'both ends report their selected pair succeeded', async () => {
      last = await page.evaluate((i) => window.relayTest.selected(i), id);
      return last.a?.state === 'succeeded' && last.b?.state === 'succeeded' ? last : null;
    }, 250);
  } catch {
    return last;  // the checks below say what is wrong with it
  }
}

// A pair the relay refused: no relayed candidate on either end, and the browser reports the
// relay's error code for its TURN server.
function checkRefused(pair, relay, turnPort, what) {
  for (const s of ['a', 'b']) {
    check(relayCandidates(pair[s]).length === 0, `a new end ${s} ${what} gathers no relay candidate`,
      pair[s].candidates);
    const errors = pair[s].candidateErrors;
    check(errors.length > 0 && errors.every((e) => e.errorCode === relay.refusalCode &&
      String(e.url).includes(`:${turnPort}`)),
      `the browser reports the relay's refusal of end ${s} ${what} as error ${relay.refusalCode}`,
      errors);
    check(pair[s].connectionState !== 'connected', `the new end ${s} ${what} does not connect`,
      pair[s]);
  }
}

function checkExchange(x, size, what) {
  for (const dir of ['aToB', 'bToA']) {
    check(x[dir].bytes === size && x[dir].received === x[dir].sent,
      `${what}: ${size} bytes ${dir === 'aToB' ? 'a to b' : 'b to a'} arrived intact (SHA-256 ${x[dir].sent.slice(0, 16)}…)`,
      x[dir]);
  }
  check(x.aToB.sent !== x.bToA.sent, `${what}: the two directions carried different data`, x);
}

async function checkAudioFlows(page, id, what) {
  const before = await page.evaluate((i) => window.relayTest.audio(i), id);
  const after = await until(15_000, `${what}: 50 more audio packets sent and received`, async () => {
    const now = await page.evaluate((i) => window.relayTest.audio(i), id);
    return now.packetsSent >= before.packetsSent + 50 &&
      now.packetsReceived >= before.packetsReceived + 50 ? now : null;
  }, 500);
  check(after.packetsReceived > before.packetsReceived && after.bytesReceived > before.bytesReceived,
    `${what}: the tone's RTP packets flow (sent ${before.packetsSent}→${after.packetsSent}, ` +
    `received ${before.packetsReceived}→${after.packetsReceived})`, { before, after });
  // A full-scale tone adds roughly 0.5 to the total energy per second received, decoded silence
  // about 1e-9: 50 packets are one second of audio.
  check(after.totalAudioEnergy - before.totalAudioEnergy > 0.05,
    `${what}: the received audio is the tone, not silence (energy ${before.totalAudioEnergy.toFixed(3)}→` +
    `${after.totalAudioEnergy.toFixed(3)})`, { before, after });
  return after;
}

// Over TLS, the agent's own count of what went through it: a TLS connection per end, and the
// data channel's bytes relayed both ways (through those connections: UDP to the relay is
// dropped). coturn's statistics are not read; the browser's show the transport there.
async function checkStreamMetrics(relay, bytesEachWay) {
  const toPeersOf = (m) => m['relay_relayed_bytes_total{direction="client_to_peer"}'];
  const toClientsOf = (m) => m['relay_relayed_bytes_total{direction="peer_to_client"}'];
  let m = await relay.metrics();
  if (!m) {
    say(`${relay.name}: no metrics read; the browser's statistics above show the transport`);
    return;
  }
  // The agent publishes its figures once a second: the last of the exchange may not be there yet.
  const end = Date.now() + 5000;
  while (Date.now() < end &&
    !(toPeersOf(m) >= 2 * bytesEachWay && toClientsOf(m) >= 2 * bytesEachWay)) {
    await sleep(250);
    m = await relay.metrics();
  }
  const tls = m['relay_stream_connections{transport="tls"}'];
  check(tls >= 2, `the agent holds ${tls} TURN connections over TLS, at least one per end`, m);
  check(m['relay_allocations'] >= 2, `the agent holds ${m['relay_allocations']} allocations`, m);
  const toPeers = toPeersOf(m);
  const toClients = toClientsOf(m);
  check(toPeers >= 2 * bytesEachWay && toClients >= 2 * bytesEachWay,
    `the agent relayed ${toPeers} bytes from its TLS clients and ${toClients} bytes to them`,
    { toPeers, toClients });
}

// ---- the test ----

async function main() {
  if (!workDir) {
    throw new Error('RELAY_WORK_DIR is not set (run this through run.sh)');
  }
  const relayKeyHex = crypto.randomBytes(32).toString('hex');
  const creds = mintCredentials(relayKeyHex, 900, 'browser-test');
  const relayPort = await freeUdpPort();
  if (transport !== 'udp' && transport !== 'tls') {
    throw new Error(`unknown RELAY_BROWSER_TRANSPORT ${transport} (udp or tls)`);
  }
  const tls = transport === 'tls' ? { port: await freeTcpPort(), ...makeCertificate() } : null;
  const turnPort = tls ? tls.port : relayPort;

  say(`target ${target}; relay on udp/127.0.0.1:${relayPort}` +
    `${tls ? `, tls/127.0.0.1:${tls.port}` : ''}, public IP ${publicIp}`);
  let relay;
  if (target === 'agent') {
    relay = await startAgent(relayKeyHex, relayPort, tls);
  } else if (target === 'coturn') {
    relay = await startCoturn(creds, relayPort, tls);
  } else {
    throw new Error(`unknown RELAY_BROWSER_TARGET ${target} (agent or coturn)`);
  }
  state.relay = relay;
  await waitForStun(relayPort, 15_000, relay.process);
  say(`${relay.name} answers STUN Binding`);
  if (tls) {
    await waitForTcp(tls.port, 15_000, relay.process);
    say(`${relay.name} takes TCP connections on its TLS port`);
    // From here on the relay can be reached over TLS only.
    dropUdpToRelay(relayPort);
    const probe = await stunAnswers(relayPort, 1500);
    const dropped = droppedUdp();
    check(probe.answered === 0 && dropped >= probe.sent,
      `UDP to the relay is dropped: ${probe.sent} Binding requests to udp/127.0.0.1:${relayPort} ` +
      `went unanswered, ${dropped} datagrams dropped`, { probe, dropped });
  }

  const server = await servePage();
  state.server = server;
  const pageUrl = `http://127.0.0.1:${server.address().port}/`;

  const profile = fs.mkdtempSync(path.join(workDir, 'chromium-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumPath,
    headless: true,
    timeout: 30_000,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run', '--disable-quic',
      '--autoplay-policy=no-user-gesture-required',
      // The relay's self-signed certificate, trusted by its key's pin in this profile only.
      ...(tls ? [`--ignore-certificate-errors-spki-list=${tls.spkiSha256}`] : []),
    ],
  });
  state.context = context;
  say(`Chromium ${context.browser()?.version() ?? ''} up`);
  const page = context.pages()[0] ?? await context.newPage();
  page.setDefaultTimeout(60_000);
  page.on('console', (m) => {
    if (m.type() === 'error' || m.type() === 'warning') {
      say(`page ${m.type()}: ${m.text()}`);
    }
  });
  page.on('pageerror', (e) => say(`page error: ${e.message}`));
  await page.goto(pageUrl, { timeout: 15_000 });
  await page.waitForFunction(() => window.relayTest !== undefined, null, { timeout: 15_000 });

  const turn = {
    url: tls ? `turns:127.0.0.1:${tls.port}?transport=tcp` : `turn:127.0.0.1:${relayPort}?transport=udp`,
    username: creds.username, credential: creds.password,
  };

  // 1. Connected through the relay, relay/relay.
  const conn = await page.evaluate(([t]) => window.relayTest.connect(t, 30_000), [turn]);
  say('both ends connected');
  checkConnected(conn);
  const sel = await settledSelection(page, conn.id);
  checkSelectedRelayPair(sel, turnPort);

  // 2. 1 MiB each way over the data channel, intact.
  const size = 1 << 20;
  const bulk = await page.evaluate(([i, n]) => window.relayTest.exchange(i, n, 60_000), [conn.id, size]);
  say(`1 MiB each way in ${bulk.ms} ms`);
  checkExchange(bulk, size, 'data channel');
  if (tls) {
    await checkStreamMetrics(relay, size);
  }

  // 3. The tone's packets flow.
  const audio = await checkAudioFlows(page, conn.id, 'audio');
  say(`audio: ${JSON.stringify(audio)}`);

  // 4. Pages with bad credentials get no relayed address and disturb nobody else.
  const otherKey = crypto.randomBytes(32).toString('hex');
  const wrongKey = mintCredentials(otherKey, 900, 'browser-test-wrong-key');
  const expired = mintCredentials(relayKeyHex, -3600, 'browser-test-expired');
  for (const [what, c] of [['a password made with another key', wrongKey],
    ['a username that expired an hour ago', expired]]) {
    const bad = await page.evaluate(([t]) => window.relayTest.gather(t, 30_000),
      [{ url: turn.url, username: c.username, credential: c.password }]);
    checkRefused(bad, relay, turnPort, `with ${what}`);
  }
  const between = await page.evaluate(([i, n]) => window.relayTest.exchange(i, n, 60_000),
    [conn.id, 64 * 1024]);
  checkExchange(between, 64 * 1024, 'data channel beside the refused pages');

  // 5. Drained: new connections get no relayed address; the established one carries on.
  await relay.drain();
  say(`${relay.name} drained`);
  const fresh = mintCredentials(relayKeyHex, 900, 'browser-test-after-drain');
  const turn2 = { url: turn.url, username: target === 'coturn' ? creds.username : fresh.username,
    credential: target === 'coturn' ? creds.password : fresh.password };
  const late = await page.evaluate(([t]) => window.relayTest.gather(t, 30_000), [turn2]);
  checkRefused(late, relay, turnPort, 'once drained');
  const selAfter = await settledSelection(page, conn.id);
  check(selAfter.connectionState.every((c) => c === 'connected'),
    'the established pair is still connected after the drain', selAfter.connectionState);
  checkSelectedRelayPair(selAfter, turnPort);
  const after = await page.evaluate(([i, n]) => window.relayTest.exchange(i, n, 60_000),
    [conn.id, 256 * 1024]);
  checkExchange(after, 256 * 1024, 'data channel after the drain');
  await checkAudioFlows(page, conn.id, 'audio after the drain');

  check(!relay.process.exited, `${relay.name} is still running`, relay.process.exited);
  if (tls) {
    say(`UDP datagrams to the relay dropped in all: ${droppedUdp()}`);
  }
  say(`${checks} checks passed`);
}

const state = { relay: null, server: null, context: null };

async function teardown() {
  if (state.context) {
    await Promise.race([state.context.close().catch(() => {}), sleep(10_000)]);
  }
  if (state.server) {
    state.server.closeAllConnections?.();
    state.server.close();
  }
  for (const entry of children.slice().reverse()) {
    await stopProcess(entry);
  }
}

const watchdog = setTimeout(async () => {
  say(`FAILED: the test ran past ${deadlineMs / 1000} s`);
  await Promise.race([teardown(), sleep(15_000)]);
  process.exit(1);
}, deadlineMs);

let status = 0;
try {
  await main();
} catch (e) {
  status = 1;
  say(`FAILED: ${e.stack ?? e}`);
  if (state.relay) {
    for (const f of state.relay.logs) {
      say(`--- last lines of ${path.basename(f)}:\n${tail(f)}`);
    }
  }
} finally {
  await teardown();
  clearTimeout(watchdog);
}
say(status === 0 ? 'PASSED' : 'FAILED');
process.exit(status);
