// Activation of the desktop program against the fake relay service and a cloud peer on noise-c:
// registration, the device key, the relay connection, the accepted pairing code and the Noise
// handshake as initiator, the pinned key, identity.json and the gateway's configuration files, and
// the gateway then connecting as the same device. Failures end with the texts the page shows.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createPublicKey, createPrivateKey } from 'node:crypto';
import path from 'node:path';
import { cleanup, tempDir as tempDirIn } from './lib/cleanup.mjs';
import { startFakeRelay } from './lib/fake_relay.mjs';
import { connectCloudPeer, generateKeyPair } from './lib/cloud_peer.mjs';
import { makeTestCa } from './lib/test_ca.mjs';
import { runActivation } from './lib/desktop_tool.mjs';
import { freePorts, startGateway } from './lib/gateway.mjs';

const needsBuild = process.env.VELTRAXON_BUILD ? false : 'VELTRAXON_BUILD is not set (run through make test)';

const tempDir = (later) => tempDirIn(later, 'veltraxon-activation-');

async function relayFor(later, options) {
  const relay = await startFakeRelay(options);
  later(() => relay.stop());
  return relay;
}

async function cloudFor(later, relay, options = {}) {
  const cloud = await connectCloudPeer({ relay, id: 'cloud-1', ...options });
  later(() => cloud.close());
  return cloud;
}

const read = (file) => readFileSync(file, 'utf8');
const mode = (file) => statSync(file).mode & 0o777;

// The X25519 public key (base64) of a device key file's private key.
function publicKeyOfKeyFile(file) {
  const raw = Buffer.from(read(file).trim(), 'base64');
  const der = Buffer.concat([Buffer.from('302e020100300506032b656e04220420', 'hex'), raw]);
  const spki = createPublicKey(createPrivateKey({ key: der, format: 'der', type: 'pkcs8' })).export({ format: 'der', type: 'spki' });
  return spki.subarray(-32).toString('base64');
}

// Registration answered by `reply` (status, body) instead of the relay's own handler; the requests
// are recorded with their headers and bodies.
function scriptRegistration(relay, reply) {
  const requests = [];
  relay.handleHttp = (request, response) => {
    let body = '';
    request.on('data', (chunk) => {
      body += chunk;
    });
    request.on('end', () => {
      requests.push({ method: request.method, url: request.url, headers: request.headers, body });
      response.writeHead(reply.status, { 'content-type': 'application/json' });
      response.end(reply.body);
    });
  };
  return requests;
}

test('a code from the cloud activates the machine, and the gateway then connects as the same device', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  const cloud = await cloudFor(later, relay);
  const dir = tempDir(later);
  const appDir = path.join(dir, 'com.quor.veltraxon.desktop');
  const { code } = await cloud.requestPairCode();

  const result = await runActivation({ appDir, code, relayUrl: `${relay.url({ path: '' })}//`,
    source: { kind: 'serial', port: '/dev/ttyUSB0', baud: 57600 } });
  assert.equal(result.line, 'activated cloud-1', result.stderr.join('\n'));
  assert.deepEqual(result.stderr, []);

  // One new device, which announced its key, accepted the code and ran the handshake as initiator.
  const deviceId = [...relay.devices.keys()].find((id) => id !== 'cloud-1');
  const device = relay.device(deviceId);
  const keyFile = path.join(appDir, 'relay_device.key');
  assert.equal(device.staticKey, publicKeyOfKeyFile(keyFile));
  const texts = relay.frames(deviceId).filter((f) => f.json).map((f) => f.text);
  assert.equal(texts[0], `{"type":"announce_key","static_key":"${device.staticKey}"}`);
  assert.equal(texts[1], `{"type":"pair_accept","code":"${code}"}`);
  const handshakes = relay.envelopes(deviceId, 1).map((f) => f.binary.length);
  assert.deepEqual(handshakes, [33, 65]);
  await cloud.waitForReady(deviceId);

  // The cloud peer's key is pinned; the identity and the key are the device's, privately.
  const pinned = JSON.parse(read(path.join(appDir, 'peers.json')));
  assert.equal(pinned['cloud-1'].static_key, cloud.publicKey);
  assert.match(pinned['cloud-1'].pinned_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.equal(read(path.join(appDir, 'identity.json')), [
    '{',
    `  "device_id": "${deviceId}",`,
    `  "device_token": "${device.token}",`,
    `  "relay_url": "${relay.url()}",`,
    '  "peer_id": "cloud-1"',
    '}',
  ].join('\n'));
  assert.equal(read(keyFile).length, 45);
  for (const file of ['relay_device.key', 'peers.json', 'identity.json']) assert.equal(mode(path.join(appDir, file)), 0o600, file);
  assert.equal(mode(appDir), 0o700);

  const config = path.join(appDir, 'gatewaywork', 'gateway', 'config');
  const gatewayYaml = read(path.join(config, 'gateway.yaml'));
  assert.match(gatewayYaml, new RegExp(`^  url: ${relay.url()}$`, 'm'));
  assert.equal(read(path.join(config, 'relay_credentials.yaml')), [
    '# Generated by Veltraxon Desktop on activation. Secret - never commit.',
    `device_id: "${deviceId}"`,
    `device_token: "${device.token}"`,
    `private_key_path: "${keyFile}"`,
    '',
  ].join('\n'));
  assert.equal(mode(path.join(config, 'relay_credentials.yaml')), 0o600);
  const fleetState = read(path.join(config, 'fleet_state.yaml'));
  assert.match(fleetState, new RegExp(`ward_id: "${deviceId}"`));
  assert.match(fleetState, /connection_url: "serial:\/\/\/dev\/ttyUSB0:57600"/);

  // The gateway, given these files, is the same device with the same key; the cloud peer completes
  // a handshake with it too. Only the listener ports move, so that tests can run side by side.
  const home = tempDir(later);
  const [heraldPort, gt06Port] = await freePorts(2);
  const gw = await startGateway({
    gatewayYaml: gatewayYaml.replace('http_port: 8766', `http_port: ${heraldPort}\n  gt06_port: ${gt06Port}`),
    files: {
      'gateway/config/relay_credentials.yaml': read(path.join(config, 'relay_credentials.yaml')),
      'gateway/config/fleet_state.yaml': fleetState,
    },
    env: { HOME: home },
    waitFor: 'relay transport connected to ',
  });
  later(() => gw.stop());
  assert.match(gw.output(), new RegExp(`relay transport connected to .* \\(device_id=${deviceId}\\)`));
  assert.equal(device.staticKey, publicKeyOfKeyFile(keyFile));
  await cloud.waitForReady(deviceId, { count: 2 });
  assert.ok(!gw.output().includes(device.token), 'the gateway never prints the token');
});

test('a second activation registers a new device, reuses the key and keeps the ward file', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  const cloud = await cloudFor(later, relay);
  const appDir = path.join(tempDir(later), 'app');

  const first = await runActivation({ appDir, code: (await cloud.requestPairCode()).code, relayUrl: relay.url({ path: '' }) });
  assert.equal(first.line, 'activated cloud-1');
  const key = read(path.join(appDir, 'relay_device.key'));
  const firstIdentity = JSON.parse(read(path.join(appDir, 'identity.json')));
  const wardFile = path.join(appDir, 'gatewaywork', 'gateway', 'config', 'fleet_state.yaml');
  const ward = read(wardFile);

  const second = await runActivation({ appDir, code: (await cloud.requestPairCode()).code, relayUrl: relay.url({ path: '' }),
    source: { kind: 'udp', host: '::1', port: 9 } });
  assert.equal(second.line, 'activated cloud-1');
  const secondIdentity = JSON.parse(read(path.join(appDir, 'identity.json')));
  assert.notEqual(secondIdentity.device_id, firstIdentity.device_id);
  assert.equal(read(path.join(appDir, 'relay_device.key')), key);
  assert.equal(read(wardFile), ward, 'the gateway owns the ward file after the first activation');
  assert.match(read(path.join(appDir, 'gatewaywork', 'gateway', 'config', 'relay_credentials.yaml')),
    new RegExp(`device_id: "${secondIdentity.device_id}"`));
});

test('pairing failures: a refused code, a code nobody answers, a changed cloud key, a key the relay did not announce', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  const dir = tempDir(later);

  const refused = await runActivation({ appDir: path.join(dir, 'refused'), code: '000000', relayUrl: relay.url({ path: '' }) });
  assert.equal(refused.line, 'activation-error internal server error: invalid pairing code: pairing code not found');
  assert.ok(existsSync(path.join(dir, 'refused', 'relay_device.key')), 'the key stays');
  assert.ok(!existsSync(path.join(dir, 'refused', 'identity.json')));

  relay.holdPairing = true;
  const silent = await runActivation({ appDir: path.join(dir, 'silent'), code: '123456', relayUrl: relay.url({ path: '' }) });
  relay.holdPairing = false;
  assert.equal(silent.line, 'activation-error operation timed out');
  assert.ok(silent.elapsedMs >= 9500, `gave up after ${silent.elapsedMs} ms`);
  assert.ok(!existsSync(path.join(dir, 'silent', 'identity.json')));

  // The cloud peer came back with another key under the same id: the pin holds.
  const appDir = path.join(dir, 'pinned');
  const cloud = await cloudFor(later, relay);
  assert.equal((await runActivation({ appDir, code: (await cloud.requestPairCode()).code, relayUrl: relay.url({ path: '' }) })).line,
    'activated cloud-1');
  await cloud.close();
  const impostor = await cloudFor(later, relay, { keyPair: generateKeyPair() });
  const pinnedBefore = read(path.join(appDir, 'peers.json'));
  rmSync(path.join(appDir, 'identity.json'));
  const mismatch = await runActivation({ appDir, code: (await impostor.requestPairCode()).code, relayUrl: relay.url({ path: '' }) });
  assert.equal(mismatch.line, "activation-error peer's authenticated key does not match the pinned key (cloud-1)");
  assert.equal(read(path.join(appDir, 'peers.json')), pinnedBefore);
  assert.ok(!existsSync(path.join(appDir, 'identity.json')));
  await impostor.close();

  // The relay announces a key for the cloud that its handshake does not prove: refused, not pinned.
  const announced = await cloudFor(later, relay);
  relay.overrideAnnouncedKey('cloud-1', generateKeyPair().publicKey.toString('base64'));
  const wrongAnnounced = path.join(dir, 'announced');
  const result = await runActivation({ appDir: wrongAnnounced, code: (await announced.requestPairCode()).code, relayUrl: relay.url({ path: '' }) });
  assert.equal(result.line, "activation-error announced static key does not match the server's record: " +
    'server-announced key for peer cloud-1 does not match the authenticated handshake');
  assert.ok(!existsSync(path.join(wrongAnnounced, 'peers.json')), 'a refused key is not pinned');
});

test('registration: the request, and the texts of its failures', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  const dir = tempDir(later);
  let n = 0;
  const activate = (relayUrl, code = '42') => runActivation({ appDir: path.join(dir, `app-${++n}`), code, relayUrl });
  const appDir = () => path.join(dir, `app-${n}`);

  const notFound = scriptRegistration(relay, { status: 404, body: 'not here' });
  assert.equal((await activate(`${relay.url({ path: '' })}/relay/`)).line, 'activation-error relay device registration failed: 404 Not Found not here');
  assert.deepEqual(notFound.map((r) => [r.method, r.url, r.body, r.headers['content-type'], r.headers.accept]),
    [['POST', '/relay/api/v1/devices', '{"name":"veltraxon-desktop"}', 'application/json', '*/*']]);
  assert.ok(!existsSync(appDir()), 'a failed registration leaves nothing');

  scriptRegistration(relay, { status: 599, body: '' });
  assert.equal((await activate(relay.url({ path: '' }))).line, 'activation-error relay device registration failed: 599 <unknown status code> ');
  scriptRegistration(relay, { status: 500, body: Buffer.from([0x62, 0xff, 0x21]) });
  assert.equal((await activate(relay.url({ path: '' }))).line, 'activation-error relay device registration failed: 500 Internal Server Error b\ufffd!');

  scriptRegistration(relay, { status: 200, body: '{"device_id":"d"}' });
  assert.equal((await activate(relay.url({ path: '' }))).line,
    'activation-error relay device registration returned an unexpected response: error decoding response body');
  scriptRegistration(relay, { status: 201, body: '{"device_id":"","device_token":"t","extra":[1]}' });
  assert.equal((await activate(relay.url({ path: '' }))).line, 'activation-error auth failed: device_id is required');
  assert.ok(existsSync(path.join(appDir(), 'relay_device.key')), 'the key was created after the registration');
  scriptRegistration(relay, { status: 200, body: ' ["d", ""] \n' });
  assert.equal((await activate(relay.url({ path: '' }))).line, 'activation-error auth failed: device_token is required');

  assert.equal((await activate('ftp://127.0.0.1/')).line,
    'activation-error relay URL must start with ws://, wss://, http://, or https://, got "ftp://127.0.0.1/"');
  assert.equal((await activate('WSS://127.0.0.1')).line.startsWith('activation-error relay URL must start with'), true);
  assert.ok(!existsSync(appDir()));

  // Nobody listens on the port any more.
  const closedPort = (await freePorts(1))[0];
  assert.equal((await activate(`ws://127.0.0.1:${closedPort}`)).line,
    `activation-error relay device registration failed: error sending request for url (http://127.0.0.1:${closedPort}/api/v1/devices)`);
});

test('opening the relay connection has 15 s: an upgrade nobody answers ends with a clear text', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  later(() => relay.held.forEach((socket) => socket.destroy()));
  relay.addFault({ kind: 'hold-upgrade' });
  const result = await runActivation({ appDir: path.join(tempDir(later), 'app'), code: '1', relayUrl: relay.url({ path: '' }) });
  assert.equal(result.line, 'activation-error connection error: timed out connecting to the relay');
  assert.equal(relay.held.length, 1);
  assert.ok(result.elapsedMs >= 14500 && result.elapsedMs < 20000, `gave up after ${result.elapsedMs} ms`);
});

test('an activation called off ends at once whatever it waits for: registration, connection, welcome, pairing', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  later(() => relay.held.forEach((socket) => socket.destroy()));
  const dir = tempDir(later);
  const stalls = {
    registration: () => {
      relay.handleHttp = (request) => later(() => request.socket.destroy());
    },
    'opening the connection': () => relay.addFault({ kind: 'hold-upgrade' }),
    welcome: () => relay.addFault({ kind: 'silence' }),
    pairing: () => {
      relay.holdPairing = true;
    },
  };
  const ownHttp = relay.handleHttp;
  for (const [stage, stall] of Object.entries(stalls)) {
    relay.handleHttp = ownHttp;
    relay.holdPairing = false;
    stall();
    const result = await runActivation({ appDir: path.join(dir, stage.replace(' ', '-')), code: '123456',
      relayUrl: relay.url({ path: '' }), stopAfterMs: 1000 });
    assert.equal(result.line, 'activation-error activation cancelled', stage);
    assert.ok(result.elapsedMs < 3000, `${stage}: ended ${result.elapsedMs} ms after its start, stopped at 1000 ms`);
    assert.ok(!existsSync(path.join(dir, stage.replace(' ', '-'), 'identity.json')), stage);
  }
  relay.holdPairing = false;
});

test('the gateway.yaml write failing leaves the identity stored', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await relayFor(later);
  const cloud = await cloudFor(later, relay);
  const appDir = path.join(tempDir(later), 'app');
  mkdirSync(appDir);
  writeFileSync(path.join(appDir, 'gatewaywork'), 'a file where the folder belongs');
  const result = await runActivation({ appDir, code: (await cloud.requestPairCode()).code, relayUrl: relay.url({ path: '' }) });
  assert.equal(result.line, 'activation-error Not a directory (os error 20)');
  assert.equal(JSON.parse(read(path.join(appDir, 'identity.json'))).peer_id, 'cloud-1');
});

test('wss: registration over https and the relay over TLS, with the system roots and the host name', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const ca = makeTestCa();
  later(() => ca.remove());
  const relay = await relayFor(later, { tls: ca });
  // The cloud peer and the activation under test both trust the test authority, each its own way.
  const cloud = await cloudFor(later, relay, { url: relay.url({ host: 'localhost' }), ca: readFileSync(ca.caFile) });
  const dir = tempDir(later);

  const trusted = await runActivation({ appDir: path.join(dir, 'a'), code: (await cloud.requestPairCode()).code,
    relayUrl: relay.url({ host: 'localhost', path: '' }), env: { SSL_CERT_FILE: ca.caFile } });
  assert.equal(trusted.line, 'activated cloud-1');
  assert.ok(relay.serverNames.filter((name) => name === 'localhost').length >= 2, `SNI names: ${relay.serverNames}`);
  assert.match(read(path.join(dir, 'a', 'identity.json')), /"relay_url": "wss:\/\/localhost:\d+\/ws"/);

  const untrusted = await runActivation({ appDir: path.join(dir, 'b'), code: '1', relayUrl: relay.url({ host: 'localhost', path: '' }),
    env: { SSL_CERT_FILE: '/nonexistent' } });
  assert.match(untrusted.line, /^activation-error relay device registration failed: error sending request for url \(https:\/\/localhost:\d+\/api\/v1\/devices\)$/);
});
