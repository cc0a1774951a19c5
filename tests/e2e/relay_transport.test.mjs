// The gateway on the relay transport: gateway.yaml says `transport: relay`, relay_credentials.yaml
// names the device; a fake relay service and a cloud peer on its own Noise implementation stand in
// for the cloud.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { connectCloudPeer } from './lib/cloud_peer.mjs';
import { startFakeRelay } from './lib/fake_relay.mjs';
import { freePort, startGateway } from './lib/gateway.mjs';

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

test('a relay that is down at start is retried until it comes up; a restart is reconnected', { skip: needsBuild }, async (t) => {
  const later = cleanup(t);
  const relay = await startFakeRelay();
  later(() => relay.stop());
  relay.registerDevice('a-gw', TOKEN);
  relay.registerDevice('z-cloud');
  relay.pairDevices('a-gw', 'z-cloud');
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
  // The cloud reconnects too, and the gateway, still the smaller id, rekeys: the same peer, the same client.
  const cloud2 = await connectCloudPeer({ relay, id: 'z-cloud', keyPair: cloud.keys });
  later(() => cloud2.close());
  await cloud2.waitForReady('a-gw');
  assert.equal(gw.linesMatching('relay transport peer z-cloud ready').length, 1, 'a rekey is no new client');
});

// The gateway and cloud paired at the relay, the cloud connected first; returns both, once ready.
async function servedCloud(later, { gatewayId = 'gw-1', cloudId = 'cloud-1', home } = {}) {
  const relay = await startFakeRelay();
  later(() => relay.stop());
  relay.registerDevice(gatewayId, TOKEN);
  relay.registerDevice(cloudId);
  relay.pairDevices(gatewayId, cloudId);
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
  await cloud.close();
  await gw.waitForLine('relay transport peer cloud-1 offline');

  const again = await connectCloudPeer({ relay, id: 'cloud-1', keyPair: cloud.keys });
  later(() => again.close());
  await again.waitForReady('gw-1');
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
    const withoutFile = await relayGateway(later, { relay, home, credentials: null, waitFor: 'Herald HTTP listener listening on ' });
    assert.equal(withoutFile.linesMatching(
      `[info] transport: relay (${relay.url()}), credentials from 'gateway/config/relay_credentials.yaml'`).length, 1);
    assert.equal(withoutFile.linesMatching(
      "[warning] relay credentials file 'gateway/config/relay_credentials.yaml' not found; starting with empty credentials (see gateway/docs/relay-transport.md)").length, 1);
    assert.equal(withoutFile.linesMatching('[error] relay transport requires device_id and device_token').length, 1);

    const withoutToken = await relayGateway(later, {
      relay, home, credentials: 'device_id: gw-1\n', waitFor: 'Herald HTTP listener listening on ',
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

test('without HOME the default key file is taken relative to the working directory, with a warning',
  { skip: needsBuild }, async (t) => {
    const later = cleanup(t);
    const { gw } = await servedCloud(later, { home: null });
    assert.ok(gw.linesMatching("HOME is not set; '~/.strelix/device.key' is used as it stands").length >= 1);
    assert.ok(existsSync(path.join(gw.workDir, '~', '.strelix', 'device.key')));
    assert.ok(existsSync(path.join(gw.workDir, '~', '.strelix', 'peers.json')));
  });
