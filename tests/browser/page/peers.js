// Two RTCPeerConnections in one page whose only ICE server is the relay under test. The test
// (webrtc_relay.mjs) drives them through window.relayTest and judges what they report; this
// page only does what a WebRTC application would do and reads the browser's own statistics.

const pairs = new Map();
let nextPairId = 1;

function configFor(turn) {
  return {
    iceServers: [{ urls: [turn.url], username: turn.username, credential: turn.credential }],
    iceTransportPolicy: 'relay',
    bundlePolicy: 'max-bundle',
    rtcpMuxPolicy: 'require',
  };
}

// Rejects with `what` unless `promise` settles within `ms`; detail() adds what was seen so far.
function within(ms, what, promise, detail = () => '') {
  let timer;
  const expired = new Promise((_, reject) => {
    timer = setTimeout(() => {
      const extra = detail();
      reject(new Error(`${what}: nothing within ${ms} ms${extra ? ` (${extra})` : ''}`));
    }, ms);
  });
  return Promise.race([promise, expired]).finally(() => clearTimeout(timer));
}

// One end of a pair: its connection and what it saw while gathering.
function makeSide(name, turn) {
  const pc = new RTCPeerConnection(configFor(turn));
  const side = { name, pc, candidates: [], candidateErrors: [], addErrors: [], pending: [] };
  pc.addEventListener('icecandidateerror', (e) => {
    side.candidateErrors.push({
      url: e.url, errorCode: e.errorCode, errorText: e.errorText, address: e.address, port: e.port,
    });
  });
  return side;
}

// Trickles `from`'s candidates to `to`, holding them until `to` has a remote description.
function trickle(from, to) {
  from.pc.addEventListener('icecandidate', (e) => {
    if (!e.candidate || !e.candidate.candidate) {
      return;
    }
    from.candidates.push({
      type: e.candidate.type, protocol: e.candidate.protocol, address: e.candidate.address,
      port: e.candidate.port, relayProtocol: e.candidate.relayProtocol ?? null,
      url: e.candidate.url ?? null,
    });
    if (to.pc.remoteDescription) {
      to.pc.addIceCandidate(e.candidate).catch((err) => to.addErrors.push(String(err)));
    } else {
      to.pending.push(e.candidate);
    }
  });
}

async function setRemote(side, description) {
  await side.pc.setRemoteDescription(description);
  for (const c of side.pending.splice(0)) {
    await side.pc.addIceCandidate(c).catch((err) => side.addErrors.push(String(err)));
  }
}

// A generated 440 Hz tone as a WebRTC audio track.
function oscillatorTrack() {
  const ctx = new AudioContext();
  const osc = ctx.createOscillator();
  osc.frequency.value = 440;
  const dest = ctx.createMediaStreamDestination();
  osc.connect(dest);
  osc.start();
  ctx.resume().catch(() => {});
  return { ctx, stream: dest.stream, track: dest.stream.getAudioTracks()[0] };
}

// Creates a pair, with a data channel from a to b and optionally a tone from a to b, and runs
// the offer/answer exchange. Candidates trickle between the two ends as they are gathered.
async function openPair(turn, { audio }) {
  const a = makeSide('a', turn);
  const b = makeSide('b', turn);
  trickle(a, b);
  trickle(b, a);
  const pair = { id: nextPairId++, a, b, tone: null, dcA: null, dcB: null };
  pair.dcA = a.pc.createDataChannel('bulk', { ordered: true });
  pair.dcA.binaryType = 'arraybuffer';
  pair.dcBReady = new Promise((resolve) => {
    b.pc.addEventListener('datachannel', (e) => {
      e.channel.binaryType = 'arraybuffer';
      pair.dcB = e.channel;
      resolve(e.channel);
    });
  });
  if (audio) {
    pair.tone = oscillatorTrack();
    a.pc.addTrack(pair.tone.track, pair.tone.stream);
    b.pc.addEventListener('track', (e) => {
      const el = document.getElementById('remote');
      el.srcObject = e.streams[0] ?? new MediaStream([e.track]);
      el.play().catch(() => {});
    });
  }
  const offer = await a.pc.createOffer();
  await a.pc.setLocalDescription(offer);
  await setRemote(b, offer);
  const answer = await b.pc.createAnswer();
  await b.pc.setLocalDescription(answer);
  await setRemote(a, answer);
  pairs.set(pair.id, pair);
  return pair;
}

function states(pair) {
  return ['a', 'b'].map((n) => `${n}: ${pair[n].pc.connectionState}/${pair[n].pc.iceConnectionState}/` +
    `${pair[n].pc.iceGatheringState}, ${pair[n].candidates.length} candidates, ` +
    `errors ${JSON.stringify(pair[n].candidateErrors)}`).join('; ');
}

function connected(pc) {
  return new Promise((resolve, reject) => {
    const check = () => {
      if (pc.connectionState === 'connected') {
        pc.removeEventListener('connectionstatechange', check);
        resolve();
      } else if (pc.connectionState === 'failed' || pc.connectionState === 'closed') {
        pc.removeEventListener('connectionstatechange', check);
        reject(new Error(`connection ${pc.connectionState}`));
      }
    };
    pc.addEventListener('connectionstatechange', check);
    check();
  });
}

function channelOpen(dc) {
  return new Promise((resolve, reject) => {
    if (dc.readyState === 'open') {
      resolve();
      return;
    }
    dc.addEventListener('open', () => resolve(), { once: true });
    dc.addEventListener('close', () => reject(new Error('data channel closed')), { once: true });
  });
}

function gatheringComplete(pc) {
  return new Promise((resolve) => {
    const check = () => {
      if (pc.iceGatheringState === 'complete') {
        pc.removeEventListener('icegatheringstatechange', check);
        resolve();
      }
    };
    pc.addEventListener('icegatheringstatechange', check);
    check();
  });
}

function sideReport(side) {
  return {
    candidates: side.candidates, candidateErrors: side.candidateErrors, addErrors: side.addErrors,
    connectionState: side.pc.connectionState, iceConnectionState: side.pc.iceConnectionState,
    iceGatheringState: side.pc.iceGatheringState,
  };
}

function randomBytes(n) {
  const bytes = new Uint8Array(n);
  for (let off = 0; off < n; off += 65536) {
    crypto.getRandomValues(bytes.subarray(off, Math.min(n, off + 65536)));
  }
  return bytes;
}

async function sha256Hex(bytes) {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
  return Array.from(digest, (x) => x.toString(16).padStart(2, '0')).join('');
}

// Collects `size` bytes from `dc`; fails on more bytes than expected or on a timeout.
function receive(dc, size, ms) {
  const buf = new Uint8Array(size);
  let got = 0;
  const done = new Promise((resolve, reject) => {
    dc.onmessage = (e) => {
      const chunk = new Uint8Array(e.data);
      if (got + chunk.length > size) {
        reject(new Error(`${dc.label}: ${got + chunk.length} bytes arrived, ${size} were sent`));
        return;
      }
      buf.set(chunk, got);
      got += chunk.length;
      if (got === size) {
        resolve(buf);
      }
    };
  });
  return within(ms, `receiving ${size} bytes`, done, () => `${got} bytes arrived`);
}

// Sends `bytes` in 16 KiB messages, keeping at most about 1 MiB queued in the channel.
async function send(dc, bytes) {
  const chunk = 16384;
  dc.bufferedAmountLowThreshold = 262144;
  for (let off = 0; off < bytes.length; off += chunk) {
    if (dc.bufferedAmount > 1048576) {
      await new Promise((resolve) => dc.addEventListener('bufferedamountlow', resolve, { once: true }));
    }
    if (dc.readyState !== 'open') {
      throw new Error(`data channel ${dc.readyState} after ${off} bytes`);
    }
    dc.send(bytes.subarray(off, Math.min(off + chunk, bytes.length)));
  }
}

function firstOfType(report, type, kind) {
  for (const s of report.values()) {
    if (s.type === type && (!kind || s.kind === kind)) {
      return s;
    }
  }
  return null;
}

function candidateStats(s) {
  return s && {
    candidateType: s.candidateType, address: s.address ?? s.ip, port: s.port,
    protocol: s.protocol, relayProtocol: s.relayProtocol ?? null, url: s.url ?? null,
  };
}

async function selectedPair(pc) {
  const report = await pc.getStats();
  const transport = firstOfType(report, 'transport');
  if (!transport || !transport.selectedCandidatePairId) {
    return null;
  }
  const pair = report.get(transport.selectedCandidatePairId);
  return {
    state: pair.state, nominated: pair.nominated ?? false,
    bytesSent: pair.bytesSent, bytesReceived: pair.bytesReceived,
    local: candidateStats(report.get(pair.localCandidateId)),
    remote: candidateStats(report.get(pair.remoteCandidateId)),
  };
}

window.relayTest = {
  // Opens a pair with a data channel and a tone and waits until both ends are connected and
  // the channel is open. Returns the pair's id and what each end gathered.
  async connect(turn, ms) {
    const pair = await openPair(turn, { audio: true });
    const ready = Promise.all([
      connected(pair.a.pc), connected(pair.b.pc), channelOpen(pair.dcA),
      pair.dcBReady.then(channelOpen),
    ]);
    await within(ms, 'connecting through the relay', ready, () => states(pair));
    return { id: pair.id, a: sideReport(pair.a), b: sideReport(pair.b) };
  },

  // The candidate pair each end has selected, from getStats().
  async selected(id) {
    const pair = pairs.get(id);
    return {
      a: await selectedPair(pair.a.pc), b: await selectedPair(pair.b.pc),
      connectionState: [pair.a.pc.connectionState, pair.b.pc.connectionState],
    };
  },

  // Sends `size` fresh random bytes each way at once; returns both sides' SHA-256 of them.
  async exchange(id, size, ms) {
    const pair = pairs.get(id);
    const aToB = randomBytes(size);
    const bToA = randomBytes(size);
    const atB = receive(pair.dcB, size, ms);
    const atA = receive(pair.dcA, size, ms);
    const started = performance.now();
    await within(ms, 'sending', Promise.all([send(pair.dcA, aToB), send(pair.dcB, bToA)]));
    const [gotB, gotA] = await Promise.all([atB, atA]);
    return {
      ms: Math.round(performance.now() - started),
      aToB: { sent: await sha256Hex(aToB), received: await sha256Hex(gotB), bytes: gotB.length },
      bToA: { sent: await sha256Hex(bToA), received: await sha256Hex(gotA), bytes: gotA.length },
    };
  },

  // The tone's RTP counters: sent by a, received by b.
  async audio(id) {
    const pair = pairs.get(id);
    const out = firstOfType(await pair.a.pc.getStats(), 'outbound-rtp', 'audio');
    const inb = firstOfType(await pair.b.pc.getStats(), 'inbound-rtp', 'audio');
    return {
      contextState: pair.tone ? pair.tone.ctx.state : null,
      packetsSent: out?.packetsSent ?? 0, bytesSent: out?.bytesSent ?? 0,
      packetsReceived: inb?.packetsReceived ?? 0, bytesReceived: inb?.bytesReceived ?? 0,
      packetsLost: inb?.packetsLost ?? 0, totalAudioEnergy: inb?.totalAudioEnergy ?? 0,
    };
  },

  // Opens a new pair and waits until both ends have finished gathering candidates; returns what
  // they gathered and the candidate errors the browser reported, then closes the pair.
  async gather(turn, ms) {
    const pair = await openPair(turn, { audio: false });
    try {
      await within(ms, 'gathering', Promise.all([
        gatheringComplete(pair.a.pc), gatheringComplete(pair.b.pc),
      ]), () => states(pair));
      return { a: sideReport(pair.a), b: sideReport(pair.b) };
    } finally {
      pair.a.pc.close();
      pair.b.pc.close();
      pairs.delete(pair.id);
    }
  },
};

document.title += ' (ready)';
