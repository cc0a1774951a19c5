// The gateway on the relay transport: gateway.yaml says `transport: relay`, relay_credentials.yaml
// names the device; a fake relay service and a cloud peer on its own Noise implementation stand in
// for the cloud.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { decodeEnvelope, encodeEnvelope } from './lib/client.mjs';
import { channelWorks, connectCloudPeer, handshakeMessage } from './lib/cloud_peer.mjs';
import { startFakeRelay } from './lib/fake_relay.mjs';
import { freePort, startGateway } from './lib/gateway.mjs';
import { startTool } from './lib/strelix_tool.mjs';
import { sleep } from './lib/watch.mjs';
import { SimVehicle, freeUdpPort } from '../sim/harness.mjs';

const needsBuild = process.env.VELTRAXON_BUILD ? false : 'VELTRAXON_BUILD is not set (run through make test)';
const TOKEN = 'tok-Secret/42+';

function relayYaml(url, ports) {
  return [
    'transport: relay',
    'relay:',
    `  url: ${url}`,
    'herald:',
    '  host: 127.0.0.1',
    `  http_port: ${ports.heraldHttp}`,
    `  gt06_port: ${ports.gt06}`,
    '',
  ].join('\n');
}

function credentialsYaml({ id = 'gw-1', token = TOKEN, keyPath = '' } = {}) {
  return [`device_id: ${id}`, `private_key_path: "${keyPath}"`, `device_token: "${token}"`, ''].join('\n');
}

// Everything the test started, undone in order when it ends.
function cleanup(t) {
  const undo = [];
  t.after(async () => {
    for (const step of undo.reverse()) await step();
  });
  return (step) => undo.push(step);
}

function homeDir(later) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'veltraxon-home-'));
  later(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// A fake relay, stopped when the test ends, where the gateway's device and the given cloud peers
// are registered and paired with it (as the desktop program's activation leaves them).
async function pairedRelay(later, { gatewayId = 'gw-1', cloudIds = ['cloud-1'] } = {}) {
  const relay = await startFakeRelay();
  later(() => relay.stop());
  relay.registerDevice(gatewayId, TOKEN);
  for (const id of cloudIds) {
    relay.registerDevice(id);
    relay.pairDevices(gatewayId, id);
  }
  return relay;
}

async function relayGateway(later, { relay, url, credentials = credentialsYaml(), home, files = {}, waitFor = 'relay transport connected to ', env = {} }) {
  const gw = await startGateway({
    gatewayYaml: (ports) => relayYaml(url ?? relay.url(), ports),
    files: { ...(credentials === null ? {} : { 'gateway/config/relay_credentials.yaml': credentials }), ...files },
    env: { HOME: home, ...env },
    waitFor,
  });
  later(() => gw.stop());
  return gw;
}

test('the gateway connects as its device, serves the paired cloud peer and never logs the token',
  { skip: needsBuild }, async (t) => {
    const later = cleanup(t);
    const relay = await pairedRelay(later);
    const home = homeDir(later);

    const gw = await relayGateway(later, { relay, home });
    assert.equal(gw.linesMatching(`transport: relay (${relay.url()}), credentials from 'gateway/config/relay_credentials.yaml'`).length, 1);
    assert.equal(gw.linesMatching(`relay transport connected to ${relay.url()} (device_id=gw-1)`).length, 1);
    await gw.waitForLine("ward 'sitl-3' registered");

    // The cloud comes online; cloud-1 < gw-1, so it starts the handshake.
    const cloud = await connectCloudPeer({ relay, id: 'cloud-1' });
    later(() => cloud.close());
    await cloud.waitForReady('gw-1');
    await gw.waitForLine('relay transport peer cloud-1 ready');
    const keyFile = path.join(home, '.strelix', 'device.key');
    assert.equal(statSync(keyFile).mode & 0o777, 0o600);
    const pins = JSON.parse(readFileSync(path.join(home, '.strelix', 'peers.json'), 'utf8'));
    assert.equal(pins['cloud-1'].static_key, cloud.publicKey);
    assert.equal(relay.device('gw-1').staticKey.length, 44, 'the gateway announced its key');

    // The snapshot (one WardInfo per ward), then the telemetry stream.
    await cloud.watch.waitUntil(() => (cloud.envelopes.filter((e) => e.payload === 'wardInfo').length >= 3 ? true : undefined),
      { what: 'three WardInfo' });
    const infos = cloud.envelopes.filter((e) => e.payload === 'wardInfo').map((e) => e.wardInfo.wardId).sort();
    assert.deepEqual(infos, ['sitl-1', 'sitl-2', 'sitl-3']);
    const state = await cloud.waitForPayload('wardState');
    await cloud.waitForPayload('wardState', (e) => e.wardState.timestampMs !== state.wardState.timestampMs);

    const port = await freePort();
    cloud.send({ addWard: { requestId: 'r-1', wardId: 'relay-ward', connectionUrl: `udp://:${port}`, mavlinkSystemId: 9, wardClass: 'WARD_CLASS_MULTIROTOR' } });
    const ack = await cloud.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === 'r-1');
    assert.equal(ack.wardConfigAck.status, 'WARD_CONFIG_STATUS_ACCEPTED');

    assert.ok(!gw.output().includes(TOKEN) && !gw.output().includes(encodeURIComponent(TOKEN)), 'the token never shows');

    // Every thread has a name of its own, the relay library's too. A thread that is never named
    // shows its creator's name: the program's, or a name seen twice.
    const names = readdirSync(`/proc/${gw.pid}/task`).map((task) =>
      readFileSync(`/proc/${gw.pid}/task/${task}/comm`, 'utf8').trim()).sort();
    assert.ok(names.includes('strelix-relay'), names.join(', '));
    assert.equal(names.filter((name) => name === 'veltraxon_gatew').length, 1, names.join(', '));
    assert.equal(new Set(names).size, names.length, `a name taken twice: ${names.join(', ')}`);
  });

// A conforming Noise peer cannot even send a message over 65535 bytes; libstrelix can, so the
// client tool plays the cloud here.
test('an oversized frame from the peer is dropped; the relay connection stays up', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await pairedRelay(later);
  const dir = homeDir(later);
  const cloud = startTool({ relay, id: 'cloud-1', dir });
  later(() => cloud.stop());
  await cloud.waitForLine('connected');
  const gw = await relayGateway(later, { relay, home: homeDir(later) });
  await cloud.waitForLine('ready gw-1');
  await gw.waitForLine('relay transport peer cloud-1 ready');

  cloud.command(`send gw-1 ${Buffer.alloc(1048577, 0x0a).toString('hex')}`);
  await gw.waitForLine('client 1 sent an oversized frame (1048577 bytes > 1048576 limit), disconnecting');
  const port = await freePort();
  const from = cloud.lines.length;
  const request = encodeEnvelope({ addWard: { requestId: 'after', wardId: 'w-after', connectionUrl: `udp://:${port}`, mavlinkSystemId: 7, wardClass: 'WARD_CLASS_MULTIROTOR' } });
  cloud.command(`send gw-1 ${Buffer.from(request).toString('hex')}`);
  const ack = await cloud.watch.waitUntil(() => {
    for (const line of cloud.lines.slice(from)) {
      if (!line.startsWith('message gw-1 ')) continue;
      const envelope = decodeEnvelope(Buffer.from(line.split(' ')[2], 'hex'));
      if (envelope.payload === 'wardConfigAck' && envelope.wardConfigAck.requestId === 'after') return envelope;
    }
    return undefined;
  }, { what: 'the WardConfigAck' });
  assert.equal(ack.wardConfigAck.status, 'WARD_CONFIG_STATUS_ACCEPTED');
  assert.equal(gw.linesMatching('relay transport stopped').length, 0);
  assert.equal(cloud.linesMatching('disconnected').length, 0);
});

test('a relay that is down at start is retried until it comes up; a restart is reconnected', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await pairedRelay(later, { gatewayId: 'a-gw', cloudIds: ['z-cloud'] });
  const url = relay.url();
  const port = relay.port;
  await relay.stop();
  const home = homeDir(later);

  const gw = await relayGateway(later, {
    url, home, credentials: credentialsYaml({ id: 'a-gw' }), waitFor: 'relay transport retrying the connection to ',
  });
  assert.ok((await gw.waitForLine('relay transport failed to connect to ')).endsWith(
    `relay transport failed to connect to ${url}: strelix: connection error: cannot connect to 127.0.0.1:${port}: Connection refused`));
  await relay.listen(port);
  await gw.waitForLine(`relay transport connected to ${url} (device_id=a-gw)`);
  assert.equal(gw.linesMatching('relay transport connected to ').length, 1);

  // a-gw < z-cloud: now the gateway starts the handshake when the cloud comes online.
  const cloud = await connectCloudPeer({ relay, id: 'z-cloud' });
  later(() => cloud.close());
  await cloud.waitForReady('a-gw');
  await gw.waitForLine('relay transport peer z-cloud ready');

  const from = gw.lines.length;
  await relay.restart({ downMs: 300 });
  await gw.waitForLine(`relay transport lost connection to ${url}: `, { from });
  await gw.waitForLine(`relay transport reconnected to ${url}`, { from });
  // The cloud reconnects too, and the gateway, still the smaller id, rekeys. The same peer, but
  // after a lost connection a new client: it may have missed anything meanwhile.
  const cloud2 = await connectCloudPeer({ relay, id: 'z-cloud', keyPair: cloud.keys });
  later(() => cloud2.close());
  await cloud2.waitForReady('a-gw');
  await cloud2.waitForPayload('wardInfo');
  await cloud2.waitForPayload('wardState');
  assert.equal(gw.linesMatching('relay transport peer z-cloud ready').length, 2);
});

test('a relay that takes the connection and never answers holds up no tracker while the gateway waits for it', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await pairedRelay(later, { cloudIds: [] });
  relay.addFault({ kind: 'hold-upgrade', deviceId: 'gw-1' });
  const gw = await relayGateway(later, { relay, home: homeDir(later), waitFor: 'transport: relay' });

  await relay.waitFor(() => relay.held.length > 0 || undefined, { what: 'the gateway at the relay' });
  await gw.waitForLine(`Herald HTTP listener listening on 127.0.0.1:${gw.ports.heraldHttp}`);
  await gw.waitForLine(`GT06 TCP listener listening on 127.0.0.1:${gw.ports.gt06}`);
  const answer = await fetch(`http://127.0.0.1:${gw.ports.heraldHttp}/herald`, {
    method: 'POST', body: JSON.stringify({ entityId: 'tag-1' }), headers: { 'Content-Type': 'application/json' },
  });
  assert.equal(answer.status, 200);
  assert.equal(gw.linesMatching(/relay transport (connected|failed)/).length, 0, 'all this while the relay still holds the first connection');

  // The relay drops the connection it held; the next attempt is served.
  for (const socket of relay.held) socket.destroy();
  await gw.waitForLine(`relay transport connected to ${relay.url()} (device_id=gw-1)`);
});

// The gateway and cloud paired at the relay, the cloud connected first; returns both, once ready.
async function servedCloud(later, { gatewayId = 'gw-1', cloudId = 'cloud-1', home } = {}) {
  const relay = await pairedRelay(later, { gatewayId, cloudIds: [cloudId] });
  const cloud = await connectCloudPeer({ relay, id: cloudId });
  later(() => cloud.close());
  const gw = await relayGateway(later, {
    relay, home: home === undefined ? homeDir(later) : home ?? undefined, credentials: credentialsYaml({ id: gatewayId }),
  });
  await cloud.waitForReady(gatewayId);
  await gw.waitForLine(`relay transport peer ${cloudId} ready`);
  return { relay, cloud, gw };
}

test('a peer that goes offline is a departed client; when it is back it is a new one', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const { relay, cloud, gw } = await servedCloud(later);
  await gw.waitForLine('relay transport peer cloud-1 ready');
  await gw.waitForLine("ward 'sitl-3' registered");
  await cloud.close();
  await gw.waitForLine('relay transport peer cloud-1 offline');

  const again = await connectCloudPeer({ relay, id: 'cloud-1', keyPair: cloud.keys });
  later(() => again.close());
  await again.waitForReady('gw-1');
  await again.waitForPayload('wardInfo'); // a new snapshot for the new client
  await gw.waitUntil(() => (gw.linesMatching('relay transport peer cloud-1 ready').length === 2 ? true : undefined),
    { what: 'the peer ready again' });
});

test('credentials: missing ones leave the gateway without a client transport; a broken key file ends it',
  { skip: needsBuild }, async (t) => {
    const later = cleanup(t);
    const relay = await startFakeRelay();
    later(() => relay.stop());
    const home = homeDir(later);

    // No credentials file at all (gateway.yaml names none, so the default path).
    const notStarting = 'relay transport requires device_id and device_token';
    const withoutFile = await relayGateway(later, { relay, home, credentials: null, waitFor: notStarting });
    assert.equal(withoutFile.linesMatching(
      `[info] transport: relay (${relay.url()}), credentials from 'gateway/config/relay_credentials.yaml'`).length, 1);
    assert.equal(withoutFile.linesMatching(
      "[warning] relay credentials file 'gateway/config/relay_credentials.yaml' not found; starting with empty credentials (see gateway/docs/relay-transport.md)").length, 1);
    assert.equal(withoutFile.linesMatching('[error] relay transport requires device_id and device_token').length, 1);

    const withoutToken = await relayGateway(later, {
      relay, home, credentials: 'device_id: gw-1\n', waitFor: notStarting,
    });
    assert.equal(withoutToken.linesMatching('relay transport requires device_id and device_token').length, 1);
    assert.ok(withoutToken.linesMatching('relay transport requires device_id and device_token (obtained via strelix\'s \'POST /api/v1/devices\' or the \'strelix pair <name>\' CLI, see gateway/docs/relay-transport.md); not starting').length === 1);
    assert.equal(withoutToken.exit, null, 'the gateway keeps running');

    const brokenKey = await relayGateway(later, {
      relay, home, credentials: credentialsYaml({ keyPath: 'device.key' }), waitFor: null,
      files: { 'device.key': 'not a key\n' },
    });
    assert.equal((await brokenKey.waitForExit()).code, 1);
    assert.equal(brokenKey.linesMatching('transport failed to start: key must be 32 bytes of base64').length, 1);
  });

test('what no retry can mend ends start-up with exit 1 and one line: an all-zero key, an unreadable credentials file, a refused device',
  { skip: needsBuild }, async (t) => {
    const later = cleanup(t);
    const relay = await pairedRelay(later, { cloudIds: [] });
    const home = homeDir(later);
    const zeroKey = `${Buffer.alloc(32).toString('base64')}\n`;
    const cases = [
      { name: 'all-zero key', credentials: credentialsYaml({ keyPath: 'device.key' }), files: { 'device.key': zeroKey },
        line: "transport failed to start: device key file 'device.key' holds an all-zero key, which is no valid key" },
      { name: 'credentials that are not YAML', credentials: 'device_id: [gw-1\ndevice_token: x\n',
        line: "transport failed to start: failed to parse relay credentials 'gateway/config/relay_credentials.yaml': " },
      { name: 'a token the relay does not know', credentials: credentialsYaml({ token: 'wrong-token' }),
        line: `transport failed to start: relay transport cannot connect to ${relay.url()} and will not retry: unknown device or wrong token` },
    ];
    for (const c of cases) {
      const started = performance.now();
      const gw = await relayGateway(later, { relay, home, credentials: c.credentials, files: c.files, waitFor: null });
      assert.equal((await gw.waitForExit()).code, 1, c.name);
      const took = performance.now() - started;
      assert.ok(took < 2000, `${c.name}: exit after ${took.toFixed(0)} ms`);
      assert.equal(gw.linesMatching(c.line).length, 1, `${c.name}\n${gw.output()}`);
      assert.equal(gw.linesMatching('relay transport retrying').length, 0, c.name);
      assert.ok(!gw.output().includes('wrong-token'), 'the token never shows');
    }
  });

test('without HOME the default key file is taken relative to the working directory, with a warning',
  { skip: needsBuild }, async (t) => {
    const later = cleanup(t);
    // The gateway has the smaller id and the cloud is online first: the gateway starts the
    // handshake right after its welcome, while it is still connecting.
    const { gw, cloud } = await servedCloud(later, { home: null, gatewayId: 'a-gw', cloudId: 'z-cloud' });
    await cloud.waitForPayload('wardState');
    assert.ok(gw.linesMatching("HOME is not set; '~/.strelix/device.key' is used as it stands").length >= 1);
    assert.ok(existsSync(path.join(gw.workDir, '~', '.strelix', 'device.key')));
    assert.ok(existsSync(path.join(gw.workDir, '~', '.strelix', 'peers.json')));
  });

test('a relay that cuts the first handshake after message 2 and then stays silent: the gateway gives that connection up, reconnects and serves the cloud',
  { skip: needsBuild }, async (t) => {
    const later = cleanup(t);
    const relay = await pairedRelay(later);
    const cloud = await connectCloudPeer({ relay, id: 'cloud-1' });
    later(() => cloud.close());
    // cloud-1 < gw-1: the cloud starts, the gateway answers with message 2; the relay passes it on
    // and cuts the gateway, whose next connection then gets no welcome.
    relay.addCut({ deviceId: 'gw-1', match: handshakeMessage(2), then: () => relay.addFault({ kind: 'silence', deviceId: 'gw-1' }) });
    const gw = await relayGateway(later, { relay, home: homeDir(later), waitFor: null });
    await cloud.waitForReady('gw-1'); // the cloud finished; its message 3 was lost with the cut
    await gw.waitForLine(`relay transport lost connection to ${relay.url()}: `);
    await gw.waitForLine(`relay transport lost connection to ${relay.url()}: strelix: no welcome from the relay within 15 s`,
      { timeoutMs: 40000 });
    await gw.waitForLine(`relay transport reconnected to ${relay.url()}`, { timeoutMs: 20000 });
    await gw.waitForLine('relay transport peer cloud-1 ready');
    await cloud.waitForPayload('wardInfo');
    await channelWorks(cloud, 'after-silence');
    assert.equal(relay.device('gw-1').connections, 3);
  });

test('the relay cuts the gateway at a handshake message: the channel comes back', { skip: needsBuild }, async (t) => {
  const cases = [
    // The cloud has the smaller id and starts; the gateway answers.
    { gatewayId: 'gw-1', cloudId: 'cloud-1', message: 2, forward: true, what: 'message 2 passed on' },
    { gatewayId: 'gw-1', cloudId: 'cloud-1', message: 2, forward: false, what: 'message 2 lost' },
    // The gateway has the smaller id and starts.
    { gatewayId: 'a-gw', cloudId: 'z-cloud', message: 1, forward: false, what: 'message 1 lost' },
    { gatewayId: 'a-gw', cloudId: 'z-cloud', message: 3, forward: false, what: 'message 3 lost' },
  ];
  for (const c of cases) {
    await t.test(c.what, async (t) => {
      const later = cleanup(t);
      const { relay, cloud, gw } = await servedCloud(later, { gatewayId: c.gatewayId, cloudId: c.cloudId });
      await cloud.waitForPayload('wardState');
      // A rekey: the cloud reconnects, and the one of the two with the smaller id starts it.
      relay.addCut({ deviceId: c.gatewayId, match: handshakeMessage(c.message), forward: c.forward });
      const from = gw.lines.length;
      await cloud.close();
      const again = await connectCloudPeer({ relay, id: c.cloudId, keyPair: cloud.keys });
      later(() => again.close());
      await gw.waitForLine('relay transport lost connection to ', { from });
      await gw.waitForLine('relay transport reconnected to ', { from });
      await channelWorks(again, c.what);
    });
  }
});

test('a stray handshake frame from the peer does not block its next rekey', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const { cloud, gw } = await servedCloud(later);
  await cloud.waitForPayload('wardState');
  // The gateway answers what looks like a message 1; the cloud, which started nothing, takes the
  // answer for a message 1 of its own, and its reply fails the gateway's side.
  cloud.sendEnvelope(1, Buffer.alloc(32, 7));
  await gw.waitForLine('[warning] relay transport handshake with peer cloud-1 failed: strelix: handshake failed');
  cloud.startHandshake('gw-1');
  await cloud.waitForReady('gw-1', { count: 2 });
  await channelWorks(cloud, 'after-stray');
});

test('a relay that refuses the device on a reconnection ends the retries with one error line', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const { relay, gw } = await servedCloud(later);
  relay.device('gw-1').token = 'revoked';
  const from = gw.lines.length;
  relay.device('gw-1').socket.terminate();
  await gw.waitForLine(`relay transport stops retrying the connection to ${relay.url()}: unknown device or wrong token`, { from });
  await gw.waitForLine('relay transport stopped', { from });
  const connections = relay.device('gw-1').connections;
  assert.equal(gw.exit, null, 'the gateway runs on');
  assert.equal(relay.device('gw-1').connections, connections);
});

test('refused handshakes leave a warning naming the peer and the reason', { skip: needsBuild }, async (t) => {
  const otherKey = 'ESykJDb34agUeqgpaVWiw7mfgzlmnx9nlr7TQfwmvTA=';
  const cases = [
    {
      what: 'the pinned key is another one',
      prepare: (home) => writeFileSync(path.join(home, '.strelix', 'peers.json'),
        JSON.stringify({ 'cloud-1': { pinned_at: '2024-01-02T03:04:05Z', static_key: otherKey } })),
      line: "[warning] relay transport handshake with peer cloud-1 failed: strelix: peer's authenticated key does not match the pinned key (peer cloud-1)",
    },
    {
      what: 'the pin cannot be saved',
      prepare: (home) => mkdirSync(path.join(home, '.strelix', 'peers.json.tmp')),
      line: /\[warning\] relay transport handshake with peer cloud-1 failed: .*cannot write pinned-keys file.*peers\.json\.tmp/,
    },
  ];
  for (const c of cases) {
    await t.test(c.what, async (t) => {
      const later = cleanup(t);
      const home = homeDir(later);
      mkdirSync(path.join(home, '.strelix'));
      c.prepare(home);
      const relay = await pairedRelay(later);
      const cloud = await connectCloudPeer({ relay, id: 'cloud-1' });
      later(() => cloud.close());
      const gw = await relayGateway(later, { relay, home });
      await gw.waitForLine(c.line);
      assert.equal(gw.linesMatching('relay transport peer cloud-1 ready').length, 0);
    });
  }
});

test('a welcome refused on a reconnection ends that connection, and the next one serves again', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const { relay, cloud, gw } = await servedCloud(later);
  relay.addFault({ kind: 'version', version: 2, deviceId: 'gw-1' });
  const from = gw.lines.length;
  relay.device('gw-1').socket.terminate();
  await gw.waitForLine(`[warning] relay transport lost connection to ${relay.url()}: strelix: unsupported protocol_version (this SDK implements 1)`, { from });
  await gw.waitForLine(`relay transport reconnected to ${relay.url()}`, { from });
  assert.equal(relay.device('gw-1').connections, 3);
  await channelWorks(cloud, 'after-refusal');
});

test('files and status frames: a key file others may read is narrowed, a broken pinned-keys file is named, an unreadable status is ignored',
  { skip: needsBuild }, async (t) => {
    const later = cleanup(t);
    const relay = await pairedRelay(later, { cloudIds: [] });
    const cases = [
      { text: 'not json', problem: 'is not valid JSON' },
      { text: '', problem: 'is empty' },
      { text: '[]', problem: 'must hold a JSON object' },
      { text: '{"cloud-1":5}', problem: 'entry "cloud-1" must be an object' },
    ];
    for (const c of cases) {
      const home = homeDir(later);
      mkdirSync(path.join(home, '.strelix'));
      const file = path.join(home, '.strelix', 'peers.json');
      writeFileSync(file, c.text);
      const gw = await relayGateway(later, { relay, home, waitFor: null });
      assert.equal((await gw.waitForExit()).code, 1, c.text);
      assert.equal(gw.linesMatching(`transport failed to start: strelix: pinned-keys file '${file}' ${c.problem}`).length, 1,
        `${c.text}\n${gw.output()}`);
    }

    const home = homeDir(later);
    const keyFile = path.join(home, 'device.key');
    writeFileSync(keyFile, `${Buffer.alloc(32, 9).toString('base64')}\n`, { mode: 0o644 });
    chmodSync(keyFile, 0o644);
    relay.registerDevice('cloud-1');
    relay.pairDevices('gw-1', 'cloud-1');
    const cloud = await connectCloudPeer({ relay, id: 'cloud-1' });
    later(() => cloud.close());
    const gw = await relayGateway(later, { relay, home, credentials: credentialsYaml({ keyPath: keyFile }) });
    assert.equal(gw.linesMatching(`[warning] device key file '${keyFile}' could be read by others (mode 0644); narrowed to 0600`).length, 1,
      gw.output());
    assert.equal(statSync(keyFile).mode & 0o777, 0o600);
    await gw.waitForLine('relay transport peer cloud-1 ready');

    relay.sendText('gw-1', { type: 'peer_status', peer_id: 'cloud-1', online: 'yes' });
    await gw.waitForLine('[warning] relay transport: peer_status for peer cloud-1 ignored: "online" is not true or false');
    await channelWorks(cloud, 'after-status');
    assert.equal(gw.linesMatching('relay transport peer cloud-1 offline').length, 0);
  });

test('with several paired peers one is served, and a warning says which and why the others are not', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await pairedRelay(later, { cloudIds: ['cloud-0', 'cloud-1', 'cloud-2'] });
  // cloud-0 was paired once and is gone; cloud-1 is the cloud of now.
  const cloud = await connectCloudPeer({ relay, id: 'cloud-1' });
  later(() => cloud.close());
  const gw = await relayGateway(later, { relay, home: homeDir(later) });
  await gw.waitForLine('relay transport peer cloud-1 ready');
  await channelWorks(cloud, 'served');
  await gw.waitForLine(/\[warning\] relay transport: the relay lists 3 paired peers \(cloud-0, cloud-1, cloud-2\); frames name no peer, so one is served at a time/);

  // Another one comes online: it is not served, and the served one goes on.
  const from = gw.lines.length;
  const second = await connectCloudPeer({ relay, id: 'cloud-2' });
  later(() => second.close());
  await gw.waitForLine('[warning] relay transport: peer cloud-2 is online but not served: this device serves peer cloud-1', { from });
  await channelWorks(cloud, 'still-served');
});

// The WardInfo of every seeded ward, once the cloud has them all.
function seededWards(cloud, options) {
  return cloud.watch.waitUntil(() => {
    const ids = cloud.envelopes.filter((e) => e.payload === 'wardInfo').map((e) => e.wardInfo.wardId).sort();
    return ids.length >= 3 ? ids : undefined;
  }, { what: 'the WardInfo of the three seeded wards', ...options });
}

test('a cloud that restarted while the relay had cut the gateway off is told every ward once the gateway is back; a rekey on a live connection is the same client',
  { skip: needsBuild }, async (t) => {
    const cases = [
      { gatewayId: 'gw-1', cloudId: 'cloud-1', what: 'the cloud starts the handshakes' },
      { gatewayId: 'a-gw', cloudId: 'z-cloud', what: 'the gateway starts the handshakes' },
    ];
    for (const c of cases) {
      await t.test(c.what, async (t) => {
        const later = cleanup(t);
        const { relay, cloud, gw } = await servedCloud(later, { gatewayId: c.gatewayId, cloudId: c.cloudId });
        assert.deepEqual(await seededWards(cloud), ['sitl-1', 'sitl-2', 'sitl-3']);

        // A rekey while the connection stays up: nothing was missed, so no new client and no snapshot.
        if (c.cloudId < c.gatewayId) cloud.startHandshake(c.gatewayId);
        else relay.sendText(c.gatewayId, { type: 'peer_status', peer_id: c.cloudId, online: true });
        await cloud.waitForReady(c.gatewayId, { count: 2 });
        await channelWorks(cloud, 'after-rekey');
        assert.equal(gw.linesMatching(`relay transport peer ${c.cloudId} ready`).length, 1);
        assert.equal(cloud.envelopes.filter((e) => e.payload === 'wardInfo').length, 3);

        // The relay cuts the gateway off (and turns its first attempt back); meanwhile the cloud
        // restarts with the same id and key, and is online again before the gateway is back.
        relay.addFault({ kind: 'reject-upgrade', status: 503, deviceId: c.gatewayId });
        const from = gw.lines.length;
        relay.device(c.gatewayId).socket.terminate();
        await cloud.close();
        const restarted = await connectCloudPeer({ relay, id: c.cloudId, keyPair: cloud.keys });
        later(() => restarted.close());
        await gw.waitForLine('relay transport reconnected to ', { from });
        const back = performance.now();
        assert.deepEqual(await seededWards(restarted, { timeoutMs: 10000 }), ['sitl-1', 'sitl-2', 'sitl-3']);
        assert.ok(performance.now() - back < 10000);
        await channelWorks(restarted, 'after-restart');
      });
    }
  });

// Two wards of their own: `armed`, whose vehicle is simulated, and `other`, without one.
async function twoWardFile() {
  const ward = (id, port) => [`  - ward_id: ${id}`, `    connection_url: udp://127.0.0.1:${port}`, '    mavlink_system_id: 0',
    '    name: ""', '    ward_class: WARD_CLASS_MULTIROTOR'];
  const armedPort = await freeUdpPort();
  const text = ['wards:', ...ward('armed', armedPort), ...ward('other', await freeUdpPort()), ''].join('\n');
  return { text, armedPort };
}

test('a removal from the cloud that waits for a disarm the vehicle never answers holds up no WardState on its way to the cloud',
  { skip: needsBuild }, async (t) => {
    const later = cleanup(t);
    const relay = await pairedRelay(later);
    const cloud = await connectCloudPeer({ relay, id: 'cloud-1' });
    later(() => cloud.close());
    const wards = await twoWardFile();
    await relayGateway(later, { relay, home: homeDir(later), files: { 'gateway/config/fleet_state.yaml': wards.text } });
    await cloud.waitForReady('gw-1');
    const sim = await SimVehicle.start({ port: wards.armedPort, sysid: 1, lat: 47.3000125, lon: 8.6000375, alt: 500 });
    later(() => sim.stop());
    await cloud.waitForPayload('wardState', (e) => e.wardState.wardId === 'armed' && e.wardState.connected &&
      e.wardState.gps?.fixType === 'GPS_FIX_TYPE_FIX_3D', { timeoutMs: 20000 });
    cloud.send({ command: { commandId: 'arm', wardId: 'armed', arm: {} } });
    const armed = await cloud.waitForPayload('commandAck',
      (e) => e.commandAck.commandId === 'arm' && e.commandAck.status !== 'COMMAND_STATUS_ACCEPTED', { timeoutMs: 20000 });
    assert.equal(armed.commandAck.status, 'COMMAND_STATUS_SUCCESS', armed.commandAck.message);
    await sim.fault('no-ack', true, [400]);

    const from = cloud.envelopes.length;
    const asked = performance.now();
    cloud.send({ removeWard: { requestId: 'rm', wardId: 'armed' } });
    const refused = await cloud.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === 'rm', { from, timeoutMs: 20000 });
    const answered = performance.now();
    assert.equal(refused.wardConfigAck.status, 'WARD_CONFIG_STATUS_REJECTED');
    assert.equal(refused.wardConfigAck.message, 'failed to disarm');
    assert.ok(answered - asked > 1000, 'the removal did wait for the disarm');

    // Every WardState of the other ward that arrived while the removal waited, and the longest
    // stretch without one.
    const arrivals = [asked];
    for (let i = from; i < cloud.envelopes.length; i++) {
      const e = cloud.envelopes[i];
      if (e.payload === 'wardState' && e.wardState.wardId === 'other' && cloud.receivedAt[i] <= answered) arrivals.push(cloud.receivedAt[i]);
    }
    arrivals.push(answered);
    const longest = Math.max(...arrivals.slice(1).map((at, i) => at - arrivals[i]));
    t.diagnostic(`removal answered after ${(answered - asked).toFixed(0)} ms; longest stretch without a WardState ${longest.toFixed(0)} ms`);
    assert.ok(longest < 500, `no WardState of the other ward for ${longest.toFixed(0)} ms`);
  });

// The gateway's peak resident memory so far, in bytes.
function peakRss(gw) {
  return Number(/VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${gw.pid}/status`, 'utf8'))[1]) * 1024;
}

test('a 16 MiB text frame from the relay is refused before it is read whole: one line, and the gateway connects again',
  { skip: needsBuild }, async (t) => {
    const later = cleanup(t);
    const { relay, cloud, gw } = await servedCloud(later);
    await channelWorks(cloud, 'before');
    const peak = peakRss(gw);
    const from = gw.lines.length;
    relay.sendText('gw-1', { type: 'peer_status', peer_id: 'x'.repeat(16 * 1024 * 1024 - 64), online: true });
    await gw.waitForLine('relay transport reconnected to ', { from });
    await channelWorks(cloud, 'after');
    const grew = peakRss(gw) - peak;
    t.diagnostic(`peak memory grew by ${(grew / 1048576).toFixed(1)} MiB`);
    assert.ok(grew < 32 * 1024 * 1024, `peak memory grew by ${(grew / 1048576).toFixed(1)} MiB`);
    // The seed wards' waiting lines come 3 s after the start, within the transfer on a busy machine.
    const seedWards = /udp:\/\/:2454[0-2]\b/;
    assert.deepEqual(gw.lines.slice(from).filter((line) => /\[(warning|error)\]/.test(line) && !seedWards.test(line))
      .map((line) => line.replace(/^.*\] /, '')),
    [`relay transport lost connection to ${relay.url()}: protocol error: the relay sent a text frame over 65536 bytes`]);
  });

test('floods of handshake failures from the peer or of bad status frames from the relay leave under 100 lines, the first at once',
  { skip: needsBuild }, async (t) => {
    const cases = [
      {
        what: 'handshake message 1 then garbage from the peer, about 950 pairs a second for 30 s',
        seconds: 30,
        every100ms: ({ cloud }) => {
          for (let i = 0; i < 95; i++) {
            cloud.sendEnvelope(1, randomBytes(32));
            cloud.sendEnvelope(1, randomBytes(64));
          }
        },
        flooded: 'relay transport handshake with peer cloud-1 failed: ',
        source: 'relay peer cloud-1',
      },
      {
        what: 'status frames whose "online" is "maybe" from the relay for 20 s',
        seconds: 20,
        every100ms: ({ relay }) => {
          for (let i = 0; i < 1000; i++) relay.sendText('gw-1', { type: 'peer_status', peer_id: 'cloud-1', online: 'maybe' });
        },
        flooded: 'relay transport: peer_status for peer cloud-1 ignored: "online" is not true or false',
        source: 'relay ws://',
      },
    ];
    for (const c of cases) {
      await t.test(c.what, async (t) => {
        const later = cleanup(t);
        const peers = await servedCloud(later);
        const { cloud, gw } = peers;
        await channelWorks(cloud, 'before');
        const from = gw.lines.length;
        const flooding = setInterval(() => c.every100ms(peers), 100);
        try {
          // The first lines of the flood are not held back.
          await gw.waitForLine(c.flooded, { from, timeoutMs: 5000 });
          await sleep(c.seconds * 1000);
        } finally {
          clearInterval(flooding);
        }
        // The count lines of the flooding source, and the time each covers: the windows grow while it goes on.
        const held = new RegExp(`\\] ${c.source.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')}\\S*: \\d+ more warning\\(s\\) it caused in (\\d+) s were not logged \\(at most 5 a window; windows double to 60 s while lines are held back\\)$`);
        await gw.waitForLine(held, { from });
        const lines = gw.lines.slice(from);
        const windows = lines.map((line) => line.match(held)).filter(Boolean).map((match) => Number(match[1]));
        t.diagnostic(`${lines.length} lines in ${c.seconds} s; counts over ${windows.join(', ')} s`);
        assert.ok(lines.filter((line) => line.includes(c.flooded)).length >= 5, gw.output());
        assert.ok(windows.some((seconds) => seconds >= 4), `count lines over ${windows.join(', ')} s`);
        assert.ok(lines.length < 100, `${lines.length} lines in ${c.seconds} s:\n${lines.slice(0, 20).join('\n')}`);
        await channelWorks(cloud, 'after');
      });
    }
  });

test('a relay that stops reading is left once nothing the gateway wrote has been taken for 30 s, and the gateway connects again',
  { skip: needsBuild }, async (t) => {
    const later = cleanup(t);
    const { relay, cloud, gw } = await servedCloud(later);
    await channelWorks(cloud, 'before');
    const from = gw.lines.length;
    relay.stopReading('gw-1');
    const stopped = performance.now();
    // The relay still passes the cloud's requests on; the answers pile up unread.
    let n = 0;
    const asking = setInterval(() => cloud.send({ createFleet: { requestId: `unread-${n}`, name: `unread-${n++}` } }), 1000);
    try {
      const lost = await gw.waitForLine('relay transport lost connection to ', { from, timeoutMs: 45000 });
      assert.ok(lost.endsWith('Write timeout: the relay took nothing written for 30 s'), lost);
      await gw.waitForLine('relay transport reconnected to ', { from });
      const took = performance.now() - stopped;
      t.diagnostic(`reconnected ${(took / 1000).toFixed(1)} s after the relay stopped reading`);
      assert.ok(took < 40000, `reconnected after ${(took / 1000).toFixed(1)} s`);
    } finally {
      clearInterval(asking);
    }
    await channelWorks(cloud, 'after');
  });

test('a relay that welcomes the gateway and drops it at once is met with waits of 1, 2, 4 and 8 s', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await pairedRelay(later, { cloudIds: [] });
  await relayGateway(later, { relay, home: homeDir(later) });
  const device = relay.device('gw-1');
  relay.addFault({ kind: 'welcome-then-drop', deviceId: 'gw-1', times: 3 });
  device.socket.terminate();
  await relay.waitFor(() => (device.openedAt.length >= 5 ? true : undefined), { what: 'four reconnections', timeoutMs: 30000 });
  const waits = [0, 1, 2, 3].map((i) => (device.openedAt[i + 1] - device.closedAt[i]) / 1000);
  t.diagnostic(`waits ${waits.map((w) => w.toFixed(2)).join(', ')} s`);
  [1, 2, 4, 8].forEach((expected, i) => {
    assert.ok(waits[i] > expected - 0.1 && waits[i] < expected + 1.5, `waits ${waits.map((w) => w.toFixed(2)).join(', ')} s`);
  });
});
