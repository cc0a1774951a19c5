// The gateway as it starts from its working folder: defaults, client roles, the Origin check, and
// a websocket port that is taken.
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
