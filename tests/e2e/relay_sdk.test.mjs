// libstrelix against the fake relay service: connecting and its failures, pairing two devices,
// messages both ways, rekeys (also against an independent Noise peer), pinned keys, reconnection and TLS.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { encodeEnvelope } from './lib/client.mjs';
import { connectCloudPeer } from './lib/cloud_peer.mjs';
import { startFakeRelay } from './lib/fake_relay.mjs';
import { makeTestCa } from './lib/test_ca.mjs';
import { startTool } from './lib/strelix_tool.mjs';
import { sleep } from './lib/watch.mjs';

const needsBuild = process.env.VELTRAXON_BUILD ? false : 'VELTRAXON_BUILD is not set (run through make test)';

// Cleans up in one go when the test ends: tools and cloud peers first, then the relay, then the
// folder they used.
function cleanup(t) {
  const tools = [];
  const peers = [];
  const relays = [];
  const dirs = [];
  t.after(async () => {
    await Promise.all([...tools.map((started) => started.stop()), ...peers.map((peer) => peer.close())]);
    await Promise.all(relays.map((relay) => relay.stop()));
    for (const dir of dirs) rmSync(dir, { recursive: true, force: true });
  });
  return { tools, peers, relays, dirs };
}

const cleanups = new WeakMap();
function cleanupOf(t) {
  if (!cleanups.has(t)) cleanups.set(t, cleanup(t));
  return cleanups.get(t);
}

function tempDir(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'veltraxon-relay-'));
  cleanupOf(t).dirs.push(dir);
  return dir;
}

async function relayFor(t, options) {
  const relay = await startFakeRelay(options);
  cleanupOf(t).relays.push(relay);
  return relay;
}

function tool(t, options) {
  const started = startTool(options);
  cleanupOf(t).tools.push(started);
  return started;
}

async function cloudPeerFor(t, options) {
  const peer = await connectCloudPeer(options);
  cleanupOf(t).peers.push(peer);
  return peer;
}

const hex = (text) => Buffer.from(text).toString('hex');

// Two devices paired through the relay with RequestPairCode / AcceptPair; returns both tools.
async function pairTwo(t, relay, dir, [shower, accepter] = ['dev-a', 'dev-b']) {
  const a = tool(t, { relay, id: shower, dir });
  const b = tool(t, { relay, id: accepter, dir });
  await a.waitForLine('connected');
  await b.waitForLine('connected');
  a.command('request-pair');
  const [, code, expiresIn] = (await a.waitForLine('pair-code ')).split(' ');
  assert.equal(expiresIn, '300');
  b.command(`accept-pair ${code}`);
  const keyA = (await a.waitForLine('key ')).split(' ')[1];
  const keyB = (await b.waitForLine('key ')).split(' ')[1];
  assert.equal(await b.waitForLine('paired '), `paired ${shower} ${keyA}`);
  assert.equal(await a.waitForLine('paired '), `paired ${accepter} ${keyB}`);
  await a.waitForLine(`ready ${accepter}`);
  await b.waitForLine(`ready ${shower}`);
  return { shower: a, accepter: b };
}

test('two devices pair through the relay and exchange messages both ways', { skip: needsBuild }, async (t) => {
  const relay = await relayFor(t);
  const dir = tempDir(t);
  const { shower: a, accepter: b } = await pairTwo(t, relay, dir);

  a.command(`send dev-b ${hex('hello b')}`);
  b.command(`send dev-a ${hex('hello a')}`);
  a.command(`send dev-b ${hex('')}`);
  assert.equal(await b.waitForLine('message '), `message dev-a ${hex('hello b')}`);
  assert.equal(await a.waitForLine('message '), `message dev-b ${hex('hello a')}`);
  await b.waitForLine(/^message dev-a $/);

  // Each side announced its key after the welcome, and the handshake took three messages.
  assert.equal(relay.frames('dev-a').filter((f) => f.json?.type === 'announce_key').length, 1);
  const handshake = [...relay.envelopes('dev-a', 1), ...relay.envelopes('dev-b', 1)].map((f) => f.binary.length - 1);
  assert.deepEqual(handshake.sort((x, y) => x - y), [32, 64, 96]);
});

test('Connect fails at once with the error of a refused or failed connection', { skip: needsBuild }, async (t) => {
  const relay = await relayFor(t);
  const dir = tempDir(t);
  const cases = [
    { fault: { kind: 'error', code: 'rate_limited', message: 'slow down' }, expect: '11 slow down' },
    { fault: { kind: 'error', code: 'whatever', message: 'no such thing' }, expect: '13 no such thing' },
    { fault: { kind: 'first-frame', frame: { type: 'pair_code', code: '1' } }, expect: '0 strelix: unexpected first frame type: pair_code' },
    { fault: { kind: 'version', version: 2 }, expect: '0 strelix: unsupported protocol_version (this SDK implements 1)' },
    { fault: { kind: 'version', version: undefined }, expect: '0 strelix: unsupported protocol_version (this SDK implements 1)' },
    { fault: { kind: 'reject-upgrade', status: 401 }, expect: /^0 strelix: connection error: websocket upgrade at 127\.0\.0\.1:\d+ refused with HTTP status 401$/ },
  ];
  for (const [i, { fault, expect }] of cases.entries()) {
    const id = `dev-fail-${i}`;
    relay.registerDevice(id, 'secret/token value');
    relay.addFault({ ...fault, deviceId: id });
    const started = Date.now();
    const device = tool(t, { relay, id, dir });
    const line = await device.waitForLine('connect-failed ');
    const failure = line.slice('connect-failed '.length);
    if (typeof expect === 'string') assert.equal(failure, expect, JSON.stringify(fault));
    else assert.match(failure, expect);
    assert.ok(Date.now() - started < 10000, 'a refusal does not wait for the connect limit');
    assert.equal((await device.exited).code, 3);
    assert.ok(!device.lines.join('\n').includes('secret'), 'the token never shows');
  }

  // A relay that is down: the connection error, at once.
  const port = relay.port;
  await relay.stop();
  const down = tool(t, { relay, id: 'dev-fail-0', dir, url: `ws://127.0.0.1:${port}/ws` });
  assert.equal(await down.waitForLine('connect-failed '),
    `connect-failed 0 strelix: connection error: cannot connect to 127.0.0.1:${port}: Connection refused`);
});

test('a close before the welcome does not fail Connect; the next connection is welcomed', { skip: needsBuild }, async (t) => {
  const relay = await relayFor(t);
  const dir = tempDir(t);
  relay.registerDevice('dev-a');
  relay.addFault({ kind: 'close-after-upgrade', deviceId: 'dev-a' });
  const a = tool(t, { relay, id: 'dev-a', dir });
  await a.waitForLine('connected');
  assert.deepEqual(a.linesMatching('disconnected '), ['disconnected fake relay fault']);
  assert.equal(relay.device('dev-a').connections, 2);
  // One announce_key, after the accepted welcome only.
  await relay.waitForFrame('dev-a', (f) => f.json?.type === 'announce_key');
  assert.equal(relay.frames('dev-a').filter((f) => f.json?.type === 'announce_key').length, 1);
});

test('a relay that never welcomes makes Connect time out after 15 s', { skip: needsBuild }, async (t) => {
  const relay = await relayFor(t);
  const dir = tempDir(t);
  relay.registerDevice('dev-a', 'tok3n');
  relay.addFault({ kind: 'silence', deviceId: 'dev-a', times: 100 });
  const started = Date.now();
  const a = tool(t, { relay, id: 'dev-a', dir });
  const line = await a.waitForLine('connect-failed ', { timeoutMs: 40000 });
  assert.equal(line, `connect-failed 5 strelix: timed out connecting to ${relay.url()}`);
  const elapsed = Date.now() - started;
  assert.ok(elapsed >= 14500, `waited ${elapsed} ms`);
});

test('only the device with the smaller id rekeys on peer_status; traffic flows on the new session', { skip: needsBuild }, async (t) => {
  const relay = await relayFor(t);
  const dir = tempDir(t);
  const { shower: b, accepter: a } = await pairTwo(t, relay, dir, ['dev-b', 'dev-a']);
  const readyA = a.linesMatching('ready ').length;
  const readyB = b.linesMatching('ready ').length;
  const sentA = relay.envelopes('dev-a', 1).length;
  const sentB = relay.envelopes('dev-b', 1).length;

  // dev-b hears that dev-a is online: the larger id starts nothing.
  relay.sendText('dev-b', { type: 'peer_status', peer_id: 'dev-a', online: true });
  await b.waitForLine('status dev-a 1');
  // dev-a hears that dev-b is online: it starts a rekey, a 32-byte message 1.
  relay.sendText('dev-a', { type: 'peer_status', peer_id: 'dev-b', online: true });
  await a.waitForLine('status dev-b 1');
  await a.watch.waitUntil(() => (a.linesMatching('ready ').length > readyA ? true : undefined), { what: 'ready after rekey' });
  await b.watch.waitUntil(() => (b.linesMatching('ready ').length > readyB ? true : undefined), { what: 'ready after rekey' });
  const rekeyA = relay.envelopes('dev-a', 1).slice(sentA).map((f) => f.binary.length - 1);
  const rekeyB = relay.envelopes('dev-b', 1).slice(sentB).map((f) => f.binary.length - 1);
  assert.deepEqual(rekeyA, [32, 64]);
  assert.deepEqual(rekeyB, [96]);

  const from = a.lines.length;
  b.command(`send dev-a ${hex('after the rekey')}`);
  assert.equal(await a.waitForLine('message ', { from }), `message dev-b ${hex('after the rekey')}`);
  a.command(`send dev-b ${hex('and back')}`);
  await b.waitForLine(`message dev-a ${hex('and back')}`);
});

test('a rekey from the peer within 2 s of the last accepted one gets no answer; one after 2 s is answered',
  { skip: needsBuild }, async (t) => {
    const relay = await relayFor(t);
    const dir = tempDir(t);
    // The peer runs its own Noise implementation and has the smaller id: it starts every handshake.
    relay.registerDevice('cloud-a');
    relay.registerDevice('dev-b');
    relay.pairDevices('cloud-a', 'dev-b');
    const cloud = await cloudPeerFor(t, { relay, id: 'cloud-a' });
    const b = tool(t, { relay, id: 'dev-b', dir });
    await cloud.waitForReady('dev-b');
    await b.waitForLine('ready cloud-a');
    const answerSizes = (from) => relay.envelopes('dev-b', 1).slice(from).map((f) => f.binary.length - 1);
    const readyCount = () => b.linesMatching('ready cloud-a').length;

    // First rekey: answered; the peer's message 3 and a second fresh message 1 leave back to back,
    // so dev-b has promoted the first rekey (nothing pending) when the second arrives.
    let mark = relay.envelopes('dev-b', 1).length;
    const firstSent = performance.now();
    cloud.startHandshake('dev-b');
    await cloud.waitForReady('dev-b', { count: 2 });
    const firstAnswered = performance.now(); // dev-b accepted the first rekey before this
    const fromCloud = relay.frames('cloud-a').length;
    cloud.startHandshake('dev-b');
    await relay.waitForFrame('cloud-a', (f) => f.binary?.[0] === 1, { from: fromCloud });
    // A text frame behind it: once dev-b reports it, the second message 1 has been handled.
    const fromLines = b.lines.length;
    relay.sendText('dev-b', { type: 'peer_status', peer_id: 'cloud-a', online: true });
    await b.waitForLine('status cloud-a 1', { from: fromLines });
    const elapsed = Math.round(performance.now() - firstSent);
    assert.ok(elapsed < 2000, `the second rekey must reach dev-b within 2 s of the first (took ${elapsed} ms)`);
    // dev-b's next transport message comes after any answer it gave, and on the first rekey's session.
    const fromB = relay.frames('dev-b').length;
    b.command(`send cloud-a ${Buffer.from(encodeEnvelope({ fleetAck: { requestId: 'after-ignored' } })).toString('hex')}`);
    await relay.waitForFrame('dev-b', (f) => f.binary?.[0] === 2, { from: fromB });
    assert.deepEqual(answerSizes(mark), [96], 'one message 2, for the first rekey only');
    assert.equal(readyCount(), 2);
    await cloud.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === 'after-ignored');

    // More than 2 s after the first was accepted, a rekey is answered and completed again.
    await sleep(firstAnswered + 2500 - performance.now());
    mark = relay.envelopes('dev-b', 1).length;
    cloud.startHandshake('dev-b');
    await cloud.waitForReady('dev-b', { count: 3 });
    await b.watch.waitUntil(() => (readyCount() === 3 ? true : undefined), { what: 'ready after the third rekey' });
    assert.deepEqual(answerSizes(mark), [96]);

    cloud.sendBytes(Buffer.from('after the rekeys'));
    await b.waitForLine(`message cloud-a ${hex('after the rekeys')}`);
    b.command(`send cloud-a ${Buffer.from(encodeEnvelope({ fleetAck: { requestId: 'after-rekeys' } })).toString('hex')}`);
    await cloud.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === 'after-rekeys');
  });

test('after the relay restarts both devices reconnect, rekey and talk again', { skip: needsBuild }, async (t) => {
  const relay = await relayFor(t);
  const dir = tempDir(t);
  const { shower: a, accepter: b } = await pairTwo(t, relay, dir);
  const fromA = a.lines.length;
  const fromB = b.lines.length;
  await relay.restart({ downMs: 500 });

  assert.match(await a.waitForLine('disconnected ', { from: fromA }), /^disconnected connection lost: /);
  await a.waitForLine('reconnected', { from: fromA });
  await b.waitForLine('reconnected', { from: fromB });
  // The relay reports each to the other; dev-a, the smaller id, rekeys.
  await a.waitForLine('ready dev-b', { from: fromA });
  await b.waitForLine('ready dev-a', { from: fromB });
  b.command(`send dev-a ${hex('still here')}`);
  await a.waitForLine(`message dev-b ${hex('still here')}`, { from: fromA });
  // One announce_key per accepted welcome.
  assert.equal(relay.frames('dev-a').filter((f) => f.json?.type === 'announce_key').length, 2);
});

test('pinned keys: a peer whose key differs from the pin fails with 16, a key the relay did not announce with 14',
  { skip: needsBuild }, async (t) => {
    const relay = await relayFor(t);
    const dir = tempDir(t);

    // dev-a pinned dev-b's key long ago; dev-b now has another one.
    const pinned = 'ESykJDb34agUeqgpaVWiw7mfgzlmnx9nlr7TQfwmvTA=';
    writeFileSync(path.join(dir, 'dev-a-peers.json'),
      JSON.stringify({ 'dev-b': { pinned_at: '2024-01-02T03:04:05Z', static_key: pinned } }));
    const a = tool(t, { relay, id: 'dev-a', dir });
    const b = tool(t, { relay, id: 'dev-b', dir });
    await a.waitForLine('connected');
    await b.waitForLine('connected');
    b.command('request-pair');
    const code = (await b.waitForLine('pair-code ')).split(' ')[1];
    a.command(`accept-pair ${code}`);
    assert.equal(await a.waitForLine('pair-failed '),
      "pair-failed 16 strelix: peer's authenticated key does not match the pinned key (peer dev-b)");
    assert.equal(a.linesMatching('ready ').length, 0);
    assert.equal(JSON.parse(readFileSync(path.join(dir, 'dev-a-peers.json'), 'utf8'))['dev-b'].static_key, pinned);

    // dev-c is announced by the relay under a key it does not hold: 14, and nothing is pinned.
    const c = tool(t, { relay, id: 'dev-c', dir });
    const d = tool(t, { relay, id: 'dev-d', dir });
    await c.waitForLine('connected');
    await d.waitForLine('connected');
    relay.overrideAnnouncedKey('dev-c', pinned);
    c.command('request-pair');
    const code2 = (await c.waitForLine('pair-code ')).split(' ')[1];
    d.command(`accept-pair ${code2}`);
    assert.equal(await d.waitForLine('pair-failed '),
      'pair-failed 14 strelix: server-announced key for peer dev-c does not match the authenticated handshake');
    assert.equal(d.linesMatching('ready ').length, 0);
    assert.ok(!existsSync(path.join(dir, 'dev-d-peers.json')), 'the unannounced key was not pinned');
  });

test('pairing errors and a close end the pairing waits', { skip: needsBuild }, async (t) => {
  const relay = await relayFor(t);
  const dir = tempDir(t);
  const a = tool(t, { relay, id: 'dev-a', dir });
  await a.waitForLine('connected');
  a.command('accept-pair 000000x');
  assert.equal(await a.waitForLine('pair-failed '), 'pair-failed 7 pairing code not found');

  relay.holdPairing = true;
  a.command('accept-pair 123456');
  a.command('request-pair');
  await relay.waitForFrame('dev-a', (f) => f.json?.type === 'pair_request');
  a.command('close');
  await a.waitForLine('closed');
  await a.watch.waitUntil(() => (a.linesMatching('pair-failed 4 ').length === 2 ? true : undefined), { what: 'two kClosed' });
  assert.deepEqual(a.linesMatching('pair-failed 4 '), ['pair-failed 4 strelix: client closed', 'pair-failed 4 strelix: client closed']);
  assert.equal(a.linesMatching('disconnected').length, 0, 'no disconnect report after Close');
  assert.equal((await a.stop()).code, 0);
});

test('a callback may close or destroy its own client', { skip: needsBuild }, async (t) => {
  const relay = await relayFor(t);
  const dir = tempDir(t);
  const { shower: a, accepter: b } = await pairTwo(t, relay, dir);
  a.command('on-message destroy');
  b.command('on-message close');
  b.command(`send dev-a ${hex('one')}`);
  await a.waitForLine('destroyed');
  await relay.waitForOnline('dev-a', false);
  a.command(`send dev-b ${hex('gone')}`);
  assert.equal(await a.waitForLine('error '), 'error no client');
  assert.deepEqual(await a.stop(), { code: 0, signal: null });

  // dev-b is still up; its own callback closes it.
  relay.sendText('dev-b', { type: 'peer_status', peer_id: 'dev-a', online: true });
  await b.waitForLine('status dev-a 1');
  assert.deepEqual(await b.stop(), { code: 0, signal: null });
});

test('wss: the certificate must chain to a trusted root and name the host; SNI is sent', { skip: needsBuild }, async (t) => {
  const ca = makeTestCa();
  t.after(() => ca.remove());
  const relay = await relayFor(t, { tls: ca });
  const dir = tempDir(t);
  const trusted = { SSL_CERT_FILE: ca.caFile };

  const a = tool(t, { relay, id: 'dev-a', dir, url: relay.url({ host: 'localhost' }), env: trusted });
  await a.waitForLine('connected');
  assert.ok(relay.serverNames.includes('localhost'), `SNI names: ${relay.serverNames}`);

  // The certificate names localhost, not the address.
  const byAddress = tool(t, { relay, id: 'dev-b', dir, url: relay.url({ host: '127.0.0.1' }), env: trusted });
  assert.match(await byAddress.waitForLine('connect-failed '),
    /^connect-failed 0 strelix: connection error: TLS handshake with 127\.0\.0\.1:\d+ failed: .*\(IP address mismatch\)$/);

  // A certificate authority the system does not trust.
  const untrusted = tool(t, { relay, id: 'dev-c', dir, url: relay.url({ host: 'localhost' }), env: { SSL_CERT_FILE: '/nonexistent' } });
  assert.match(await untrusted.waitForLine('connect-failed '),
    /^connect-failed 0 strelix: connection error: TLS handshake with localhost:\d+ failed: .*\(unable to get local issuer certificate\)$/);
});

test('pings keep the connection; a relay that stops answering them is left and reconnected', { skip: needsBuild }, async (t) => {
  const relay = await relayFor(t);
  const dir = tempDir(t);
  relay.registerDevice('dev-a');
  relay.addFault({ kind: 'no-pong', deviceId: 'dev-a' });
  const a = tool(t, { relay, id: 'dev-a', dir, args: ['--ping', '1'] });
  await a.waitForLine('connected');
  assert.equal(await a.waitForLine('disconnected '), 'disconnected Ping timeout');
  await a.waitForLine('reconnected');
  const pings = relay.device('dev-a').pings;
  await relay.waitFor(() => (relay.device('dev-a').pings >= pings + 3 ? true : undefined), { what: 'three more pings' });
  assert.equal(a.linesMatching('disconnected ').length, 1, 'answered pings keep the connection');
});

test('a device registered over HTTP connects with its id and token; a wrong token is refused', { skip: needsBuild }, async (t) => {
  const relay = await relayFor(t);
  const dir = tempDir(t);
  const register = (body) => fetch(`${relay.httpUrl()}/api/v1/devices`, {
    method: 'POST', headers: { 'content-type': 'application/json' }, body,
  });
  assert.equal((await register('not json')).status, 400);
  const response = await register(JSON.stringify({ name: 'veltraxon-desktop' }));
  assert.equal(response.status, 200);
  const { device_id: id, device_token: token } = await response.json();
  assert.ok(id && token);

  const device = tool(t, { relay, id, token, dir });
  await device.waitForLine('connected');
  const impostor = tool(t, { relay, id, token: `${token}x`, dir, keyFile: path.join(dir, 'other.key') });
  assert.equal(await impostor.waitForLine('connect-failed '), 'connect-failed 13 unknown device or wrong token');
});
