// The gateway as it starts from its working folder: defaults, client roles, the Origin check, a
// websocket port that is taken, and what clients can make it write to its log. The defaults are
// fixed ports, and so are the seed wards of a first start: the file runs in a network of its own.
import './lib/private_network.mjs';
import assert from 'node:assert/strict';
import { statSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import WebSocket from 'ws';
import { connectClient, HandshakeRefused } from './lib/client.mjs';
import { startGateway } from './lib/gateway.mjs';

// Listens on port (127.0.0.1) and resolves with the server, or with null when the port is taken.
function occupy(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(null));
    server.listen(port, '127.0.0.1', () => resolve(server));
  });
}

test('in an empty folder the gateway creates gateway/config, uses the defaults and stays up', async (t) => {
  const probe = await occupy(8765);
  if (!probe) {
    t.skip('port 8765 is in use on this machine');
    return;
  }
  await new Promise((resolve) => probe.close(resolve));

  const gw = await startGateway({ gatewayYaml: null });
  t.after(() => gw.stop());

  assert.ok(statSync(path.join(gw.workDir, 'gateway', 'config')).isDirectory());
  assert.equal(
    gw.linesMatching(
      "gateway config 'gateway/config/gateway.yaml' not found; binding to the safe default 127.0.0.1:8765",
    ).length,
    1,
  );
  assert.deepEqual(gw.linesMatching(/\[(error|warning)\]/), []);
  await gw.waitForLine('websocket server listening on ws://127.0.0.1:8765');

  const sockets = gw.listeningSockets();
  assert.ok(sockets.some((s) => s.address === '127.0.0.1' && s.port === 8765), JSON.stringify(sockets));
  assert.deepEqual(sockets.filter((s) => s.address !== '127.0.0.1'), []);

  const client = await connectClient('ws://127.0.0.1:8765/');
  await gw.waitForLine('client 1 connected from 127.0.0.1 as operator');
  await client.close();
  await gw.waitForLine('client 1 disconnected');
  assert.equal(gw.exit, null, 'the gateway is still running');
});

test('clients are operators unless they ask for ?role=viewer; pages of other sites are refused', async (t) => {
  const gw = await startGateway();
  t.after(() => gw.stop());

  const operator = await connectClient(gw.url());
  t.after(() => operator.close());
  await gw.waitForLine('client 1 connected from 127.0.0.1 as operator');

  const viewer = await connectClient(gw.url(), { role: 'viewer' });
  t.after(() => viewer.close());
  await gw.waitForLine('client 2 connected from 127.0.0.1 as viewer');

  await assert.rejects(
    connectClient(gw.url(), { origin: 'https://example.com' }),
    (error) => error instanceof HandshakeRefused && error.statusCode === 403,
  );
  await gw.waitForLine(/\[warning\] refusing a websocket connection from 127\.0\.0\.1: Origin 'https:\/\/example\.com'/);

  // Compression is not offered: a compressed message could expand without bound.
  const compressing = new WebSocket(gw.url(), { perMessageDeflate: true });
  await new Promise((resolve, reject) => {
    compressing.once('open', resolve);
    compressing.once('error', reject);
  });
  assert.equal(compressing.extensions, '');
  await gw.waitForLine('client 3 connected from 127.0.0.1 as operator');
  compressing.close();

  // A page served from this machine may connect; the refused attempt used up no client id.
  const local = await connectClient(gw.url(), { origin: 'http://localhost:5173' });
  t.after(() => local.close());
  await gw.waitForLine('client 4 connected from 127.0.0.1 as operator');
});

test('a websocket port that is taken ends the gateway with exit code 1', async (t) => {
  const blocker = await occupy(8765); // null: someone else holds it, which serves as well
  t.after(() => blocker?.close());

  const gw = await startGateway({ gatewayYaml: null, waitFor: null });
  t.after(() => gw.stop());
  const exit = await gw.waitForExit();

  assert.equal(exit.code, 1, gw.output());
  assert.equal(gw.linesMatching('[error] websocket server failed to start on 127.0.0.1:8765').length, 1);
  assert.match(gw.output(), /\[error\] transport failed to start: .*Address already in use/);
});

// Total bytes of the output lines from index `from` on.
function logBytes(gw, from = 0) {
  return gw.lines.slice(from).reduce((sum, line) => sum + Buffer.byteLength(line) + 1, 0);
}

// What one client's flood of bad frames makes the gateway write: a few warnings a second and
// counts of the rest, with every frame either logged or counted; other clients are unaffected.
for (const flood of [
  { name: 'empty text frames', frame: '', warning: 'ignoring non-binary frame from a client' },
  { name: '1-byte undecodable frames', frame: Buffer.from([0xff]), warning: /undecodable 1 byte frame from client 1$/ },
  // An AddWard whose request id is not UTF-8: the protobuf library's own line, then the gateway's.
  {
    name: 'frames with a string field that is not UTF-8',
    frame: Buffer.from([0x62, 0x03, 0x0a, 0x01, 0xff]),
    warning: /undecodable 5 byte frame from client 1$|protobuf: String field 'veltraxon\.v1\.AddWard\.request_id' contains invalid UTF-8/,
    perFrame: 2,
  },
]) {
  test(`a client sending 100,000 ${flood.name} adds less than 1 MB of log`, async (t) => {
    const gw = await startGateway({ files: { 'gateway/config/fleet_state.yaml': 'wards:\n  []' } });
    t.after(() => gw.stop());
    // One at a time, so that the flooder is client 1 whatever order the handshakes end in.
    const flooder = await connectClient(gw.url());
    await gw.waitForLine('client 1 connected');
    const bystander = await connectClient(gw.url());
    t.after(() => bystander.close());
    await gw.waitForClients(2);
    const from = gw.lines.length;

    for (let i = 0; i < 100000; i++) flooder.sendRaw(flood.frame);
    await flooder.close();
    // Frames are handled in order, so the disconnect comes after the last of them.
    await gw.waitForLine('client 1 disconnected', { from, timeoutMs: 120000 });
    const report = /client 1: (\d+) more warning\(s\) it caused in \d+ s were not logged \(at most 5 a window; windows double to 60 s while lines are held back\)$/;
    await gw.waitForLine(report, { from });

    // Every warning is logged or counted; the last count line follows the disconnect.
    const tally = () => {
      const logged = gw.lines.slice(from).filter((line) => (typeof flood.warning === 'string'
        ? line.includes(flood.warning) : flood.warning.test(line))).length;
      const counted = gw.lines.slice(from).map((line) => line.match(report)).filter(Boolean)
        .reduce((sum, match) => sum + Number(match[1]), 0);
      return logged + counted;
    };
    const expected = 100000 * (flood.perFrame ?? 1);
    await gw.waitUntil(() => (tally() === expected ? true : undefined), { timeoutMs: 5000, what: 'every warning logged or counted' })
      .catch(() => {});
    assert.equal(tally(), expected);
    assert.ok(logBytes(gw, from) < 1_000_000, `${logBytes(gw, from)} bytes of log`);

    // The other client's own mistake is still reported.
    bystander.sendRaw(Buffer.from([0xff, 0xff]));
    await gw.waitForLine('undecodable 2 byte frame from client 2', { from });
  });
}

test('Unicode line breaks, controls and bidirectional overrides from a client are escaped in the log', async (t) => {
  const gw = await startGateway({ files: { 'gateway/config/fleet_state.yaml': 'wards:\n  []' } });
  t.after(() => gw.stop());
  const client = await connectClient(gw.url());
  t.after(() => client.close());
  const hostile = 'x\u2028forged\u2029\u202egnp.exe\u2066\u0085\u009b31m';
  client.send({ addWard: { requestId: hostile, wardId: 'w', connectionUrl: 'hello' } });
  await client.waitForPayload('wardConfigAck');
  // The log line travels apart from the acknowledgement and may reach us after it.
  const line = await gw.waitForLine('add_ward request ');
  assert.ok(line.includes("add_ward request 'x\\u2028forged\\u2029\\u202egnp.exe\\u2066\\u0085\\u009b31m' rejected"), line);
  assert.doesNotMatch(gw.output(), /[\u0085\u009b\u2028\u2029\u202a-\u202e\u2066-\u2069]/u);
});
