// The desktop program's own relay client against the fake relay service: the welcome and its
// failures, the device's query, keepalive frames, reconnection, pairing with a cloud peer on
// noise-c, messages from the peer, rekeys and pinned keys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { cleanup, tempDir as tempDirIn } from './lib/cleanup.mjs';
import { startFakeRelay } from './lib/fake_relay.mjs';
import { connectCloudPeer, generateKeyPair } from './lib/cloud_peer.mjs';
import { startDesktopClient } from './lib/desktop_tool.mjs';
import { sleep, Watch } from './lib/watch.mjs';

const needsBuild = process.env.VELTRAXON_BUILD ? false : 'VELTRAXON_BUILD is not set (run through make test)';

const tempDir = (later) => tempDirIn(later, 'veltraxon-desktop-relay-');

async function relayFor(later) {
  const relay = await startFakeRelay();
  later(() => relay.stop());
  return relay;
}

function client(later, options) {
  const started = startDesktopClient(options);
  later(() => started.stop());
  return started;
}

// Takes the queued messages until `count` have come, asking again while fewer are there.
async function takeMessages(desk, count) {
  const taken = [];
  const deadline = Date.now() + 20000;
  while (taken.length < count) {
    if (Date.now() > deadline) throw new Error(`only ${taken.length} of ${count} messages came`);
    const from = desk.lines.length;
    desk.command('messages');
    await desk.waitForLine('messages-done', { from });
    const batch = desk.lines.slice(from).filter((line) => line.startsWith('message '));
    taken.push(...batch.map((line) => line.split(' ')));
    if (taken.length < count) await sleep(50);
  }
  return taken;
}

// Holds the relay's port while it is down, dropping every connection, until `count` dials have
// come; then frees the port for the relay to listen again.
async function dropDials(relay, count) {
  const watch = new Watch();
  let dials = 0;
  const blocker = net.createServer((socket) => {
    socket.destroy();
    dials += 1;
    watch.notify();
  });
  await new Promise((resolve, reject) => {
    blocker.once('error', reject);
    blocker.listen(relay.port, relay.host, resolve);
  });
  try {
    await watch.waitUntil(() => (dials >= count ? true : undefined), { what: `${count} dials` });
  } finally {
    await new Promise((resolve) => blocker.close(resolve));
  }
}

// The first line of a client that fails to connect.
async function connectError(later, options) {
  const started = client(later, options);
  return (await started.waitForLine(/^connect-error |^connected /)).replace(/^connect-error /, '');
}

test('connect fails with the kind and text of each refused welcome', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  const dir = tempDir(later);
  relay.registerDevice('desk-1', 'token-1');
  const cases = [
    [{ kind: 'error', code: 'invalid_code', message: 'bad code' }, '7 invalid pairing code: bad code'],
    [{ kind: 'first-frame', frame: { type: 'error' } }, '13 internal server error'],
    [{ kind: 'version', version: 2 }, '1 auth failed: unsupported protocol_version Some(2) (this SDK implements 1)'],
    [{ kind: 'version', version: undefined }, '1 auth failed: unsupported protocol_version None (this SDK implements 1)'],
    [{ kind: 'first-frame', frame: { type: 'pong' } }, '1 auth failed: unexpected first frame type: pong'],
    [{ kind: 'first-frame', frame: '{"protocol_version":1}' }, '1 auth failed: missing field `type` at line 1 column 22'],
    [{ kind: 'close-after-upgrade' }, '1 auth failed: expected a text welcome frame'],
    [{ kind: 'reject-upgrade', status: 401 }, '0 connection error: HTTP error: 401 Unauthorized'],
  ];
  for (const [fault, expected] of cases) {
    relay.addFault({ ...fault, deviceId: 'desk-1' });
    assert.equal(await connectError(later, { relay, id: 'desk-1', dir }), expected, JSON.stringify(fault));
  }
  assert.equal(await connectError(later, { relay, id: 'desk-1', token: 'wrong', dir }),
    '13 internal server error: unknown device or wrong token');
  assert.equal(await connectError(later, { relay, id: '', token: '', dir }), '1 auth failed: device_id is required');
  assert.equal(await connectError(later, { relay, id: 'desk-1', token: '', dir }), '1 auth failed: device_token is required');
  assert.equal(await connectError(later, { relay, id: 'desk-1', dir, url: relay.url().replace('ws:', 'ftp:') }),
    '0 connection error: unsupported scheme: ftp');
  assert.equal(await connectError(later, { relay, id: 'desk-1', dir, url: 'relay.example/ws' }),
    '0 connection error: relative URL without a base');
  writeFileSync(path.join(dir, 'broken-peers.json'), '[]');
  assert.match(await connectError(later, { relay, id: 'desk-1', dir, store: path.join(dir, 'broken-peers.json') }),
    /^3 crypto error: invalid peer store: invalid type: sequence, expected a map at line 1 column 1$/);
  // Every case but the refused upgrade reached the relay, and so did the wrong token; the local
  // refusals opened no connection.
  assert.equal(relay.device('desk-1').connections, cases.length);
});

test('a relay that stays silent after the upgrade times out after 10 s', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  const dir = tempDir(later);
  relay.registerDevice('desk-1');
  relay.addFault({ kind: 'silence', deviceId: 'desk-1' });
  const started = Date.now();
  assert.equal(await connectError(later, { relay, id: 'desk-1', dir }), '5 operation timed out');
  const elapsed = Date.now() - started;
  assert.ok(elapsed >= 9500, `${elapsed} ms`);
});

test('the query carries the credentials form-encoded; http becomes ws; announce_key comes first', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  const dir = tempDir(later);
  const targets = [];
  const upgrade = relay.handleUpgrade.bind(relay);
  relay.handleUpgrade = (request, socket, head) => {
    targets.push(request.url);
    upgrade(request, socket, head);
  };
  const token = 'a+b/c=d e*f~g';
  relay.registerDevice('desk 1', token);
  const desk = client(later, { relay, id: 'desk 1', dir, url: relay.url().replace('ws://', 'HTTP://') });
  const key = (await desk.waitForLine('connected ')).split(' ')[1];
  assert.deepEqual(targets, ['/ws?device_id=desk+1&token=a%2Bb%2Fc%3Dd+e*f%7Eg']);
  const first = await relay.waitForFrame('desk 1', (f) => f.json);
  assert.equal(first.text, `{"type":"announce_key","static_key":"${key}"}`);
  assert.equal(relay.device('desk 1').staticKey, key);
});

test('pings every interval; close says goodbye to the relay, ends the connection and the client', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  const dir = tempDir(later);
  const desk = client(later, { relay, id: 'desk-1', dir, args: ['--ping-ms', '300', '--no-reconnect'] });
  await desk.waitForLine('connected ');
  const pings = () => relay.frames('desk-1').filter((f) => f.text === '{"type":"ping"}').length;
  await relay.waitFor(() => (pings() >= 3 ? true : undefined), { what: 'three pings' });

  desk.command('close');
  await desk.waitForLine('closed');
  // The websocket close message, then the socket: the relay sees the device go at once.
  await relay.waitForOnline('desk-1', false);
  await relay.waitFor(() => relay.device('desk-1').closes[0]);
  assert.deepEqual(relay.device('desk-1').closes, [{ code: 1000 }]);
  desk.command('wait-end');
  await desk.waitForLine('ended');

  desk.command('accept-pair 123');
  assert.equal(await desk.waitForLine('pair-error '), 'pair-error 4 client closed');
  assert.deepEqual(desk.linesMatching(/^disconnected|^reconnected/), [], 'no callback after a close');
  assert.equal(relay.device('desk-1').connections, 1);
});

test('an outage: one disconnected, redials with growing waits, one reconnected; pings queued meanwhile follow the new welcome',
  { skip: needsBuild }, async (t) => {
    const later = cleanup(t);
    const relay = await relayFor(later);
    const dir = tempDir(later);
    const desk = client(later, { relay, id: 'desk-1', dir, args: ['--ping-ms', '200', '--reconnect-min-ms', '100', '--reconnect-max-ms', '400'] });
    await desk.waitForLine('connected ');
    await relay.waitForFrame('desk-1', (f) => f.text === '{"type":"ping"}');

    await relay.stop();
    await desk.waitForLine('disconnected ');
    // Three redials fail (at least 700 ms with these waits), so pings are queued meanwhile.
    await dropDials(relay, 3);
    await relay.listen(relay.port);
    await desk.waitForLine('reconnected');
    assert.equal(desk.linesMatching('disconnected ').length, 1);
    assert.equal(desk.linesMatching('reconnected').length, 1);
    const frames = relay.frames('desk-1');
    const secondAnnounce = frames.findIndex((f, i) => i > 0 && f.json?.type === 'announce_key');
    assert.ok(secondAnnounce > 0);
    await relay.waitFor(() => (relay.frames('desk-1').slice(secondAnnounce + 1).some((f) => f.text === '{"type":"ping"}') ? true : undefined));

    // A relay that refuses every welcome is redialled without another disconnected, the waits
    // doubling from 100 ms up to 400 ms.
    const dialled = [];
    const upgrade = relay.handleUpgrade.bind(relay);
    relay.handleUpgrade = (request, socket, head) => {
      dialled.push(Date.now());
      upgrade(request, socket, head);
    };
    relay.addFault({ kind: 'error', code: 'rate_limited', deviceId: 'desk-1', times: 3 });
    const before = relay.device('desk-1').connections;
    await relay.restart();
    await desk.waitForLine('reconnected', { from: desk.lines.indexOf('reconnected') + 1 });
    assert.equal(relay.device('desk-1').connections, before + 4);
    assert.equal(desk.linesMatching('disconnected ').length, 2);
    const gaps = dialled.slice(1).map((at, i) => at - dialled[i]);
    assert.equal(gaps.length, 3);
    for (const [gap, least] of [[gaps[0], 200], [gaps[1], 400], [gaps[2], 400]]) {
      assert.ok(gap >= least - 20, `waits between redials: ${gaps}`);
    }
  });

test('accept-pair with a cloud peer: handshake as initiator, pinned key, messages, rekey by the smaller id', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  const dir = tempDir(later);
  const cloud = await connectCloudPeer({ relay, id: 'zcloud' });
  later(() => cloud.close());
  const desk = client(later, { relay, id: 'desk-1', dir });
  await desk.waitForLine('connected ');

  desk.command('accept-pair 000000');
  assert.equal(await desk.waitForLine('pair-error '), 'pair-error 13 internal server error: invalid pairing code: pairing code not found');

  const { code } = await cloud.requestPairCode();
  desk.command(`accept-pair ${code}`);
  assert.equal(await desk.waitForLine('paired '), `paired zcloud ${cloud.publicKey}`);
  await desk.waitForLine('peer-ready zcloud');
  await cloud.waitForReady('desk-1');
  const pinned = JSON.parse(readFileSync(path.join(dir, 'desk-1-peers.json'), 'utf8'));
  assert.deepEqual(Object.keys(pinned), ['zcloud']);
  assert.equal(pinned.zcloud.static_key, cloud.publicKey);

  for (const text of ['first', '', 'third']) cloud.sendBytes(Buffer.from(text));
  const messages = await takeMessages(desk, 3);
  assert.deepEqual(messages.map(([, peer, hex]) => [peer, Buffer.from(hex ?? '', 'hex').toString()]),
    [['zcloud', 'first'], ['zcloud', ''], ['zcloud', 'third']]);
  for (const [, , , at] of messages) assert.match(at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);

  // The cloud comes back online: desk-1 < zcloud, so the desktop starts the rekey.
  await cloud.close();
  const back = await connectCloudPeer({ relay, id: 'zcloud', keyPair: cloud.keys });
  later(() => back.close());
  await desk.waitForLine('peer-status zcloud 1');
  await back.waitForReady('desk-1');
  await desk.waitForLine('peer-ready zcloud', { from: desk.lines.indexOf('peer-ready zcloud') + 1 });
  assert.equal(back.handshakesStarted, 0, 'the larger id never starts one');
  back.sendBytes(Buffer.from('after the rekey'));
  const [[, peer, hex]] = await takeMessages(desk, 1);
  assert.equal(peer, 'zcloud');
  assert.equal(Buffer.from(hex, 'hex').toString(), 'after the rekey');
});

test('a code the relay never answers times out after 10 s; a late pair_complete still pairs', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  const dir = tempDir(later);
  const cloud = await connectCloudPeer({ relay, id: 'cloud-1' });
  later(() => cloud.close());
  const desk = client(later, { relay, id: 'desk-1', dir });
  await desk.waitForLine('connected ');
  const { code } = await cloud.requestPairCode();
  relay.holdPairing = true;
  const started = Date.now();
  desk.command(`accept-pair ${code}`);
  assert.equal(await desk.waitForLine('pair-error '), 'pair-error 5 operation timed out');
  assert.ok(Date.now() - started >= 9500);

  // The relay completes the pairing after all: the handshake runs and the key is pinned.
  relay.holdPairing = false;
  relay.handlePairing(relay.device('desk-1'), relay.device('desk-1').socket, { type: 'pair_accept', code });
  await desk.waitForLine('peer-ready cloud-1');
  const pinned = JSON.parse(readFileSync(path.join(dir, 'desk-1-peers.json'), 'utf8'));
  assert.equal(pinned['cloud-1'].static_key, cloud.publicKey);
});

test('a peer whose key differs from the pin, or from the key the relay announced, is refused', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  const dir = tempDir(later);
  const store = path.join(dir, 'peers.json');
  writeFileSync(store, JSON.stringify({ 'cloud-1': { pinned_at: '2024-01-02T03:04:05Z', static_key: generateKeyPair().publicKey.toString('base64') } }));
  const cloud = await connectCloudPeer({ relay, id: 'cloud-1' });
  later(() => cloud.close());
  const desk = client(later, { relay, id: 'desk-1', dir, store });
  await desk.waitForLine('connected ');
  desk.command(`accept-pair ${(await cloud.requestPairCode()).code}`);
  assert.equal(await desk.waitForLine('pair-error '), "pair-error 16 peer's authenticated key does not match the pinned key (cloud-1)");

  const other = await connectCloudPeer({ relay, id: 'cloud-2' });
  later(() => other.close());
  relay.overrideAnnouncedKey('cloud-2', generateKeyPair().publicKey.toString('base64'));
  const desk2 = client(later, { relay, id: 'desk-2', dir });
  await desk2.waitForLine('connected ');
  desk2.command(`accept-pair ${(await other.requestPairCode()).code}`);
  assert.equal(await desk2.waitForLine('pair-error '),
    "pair-error 14 announced static key does not match the server's record: server-announced key for peer cloud-2 does not match the authenticated handshake");
  assert.deepEqual(desk.linesMatching('peer-ready'), []);
  assert.deepEqual(desk2.linesMatching('peer-ready'), []);
});
