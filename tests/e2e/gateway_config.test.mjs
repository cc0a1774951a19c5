// gateway.yaml as start-up and the websocket transport read it: each case runs the real gateway in
// a fresh working folder and checks its log lines and where it listens (`ss -ltn`). The defaults are
// fixed ports, and so are the seed wards of a first start: the file runs in a network of its own.
import './lib/private_network.mjs';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import net from 'node:net';
import { test } from 'node:test';
import { freePorts, startGateway } from './lib/gateway.mjs';

const CONFIG = 'gateway/config/gateway.yaml';
const IN_CONTAINER = existsSync('/.dockerenv');

function portIsFree(port, host = '127.0.0.1') {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, host, () => server.close(() => resolve(true)));
  });
}

// The Herald listeners read their own section; giving them ports of their own keeps every case
// clear of other programs on this machine.
const herald = (ports) => `herald:\n  http_port: ${ports.heraldHttp}\n  gt06_port: ${ports.gt06}\n`;

const startupParseError = new RegExp(
  `\\[error\\] failed to parse gateway config '${CONFIG}': .+; defaulting to websocket transport`,
);
const websocketParseError = new RegExp(
  `\\[error\\] failed to parse gateway config '${CONFIG}': .+; binding to the safe default 127\\.0\\.0\\.1:8765`,
);

// yaml(ports) gives the file (files: extra entries of the working folder); listen(ports) gives the
// expected { address, port } of the websocket listener, or exit gives the expected exit code.
// lines must each appear exactly once; absent must not appear at all.
const cases = [
  {
    name: 'a document that is not YAML: each reader logs its parse error and uses its defaults',
    yaml: () => 'transport: relay\nrelay: {url: "wss://x.example.test"\nwebsocket: [\n',
    lines: [startupParseError, websocketParseError],
    listen: () => ({ address: '127.0.0.1', port: 8765 }),
  },
  {
    name: 'a directory where gateway.yaml should be is a parse error, not a missing file',
    yaml: null,
    files: { [`${CONFIG}/placeholder`]: '' },
    lines: [
      new RegExp(`failed to parse gateway config '${CONFIG}': Is a directory; defaulting to websocket transport`),
      new RegExp(`failed to parse gateway config '${CONFIG}': Is a directory; binding to the safe default`),
    ],
    listen: () => ({ address: '127.0.0.1', port: 8765 }),
  },
  {
    name: 'an empty gateway.yaml gives the defaults without a line',
    yaml: () => '',
    absent: [/\[(error|warning)\]/, /gateway config .* not found/],
    listen: () => ({ address: '127.0.0.1', port: 8765 }),
  },
  {
    name: 'transport names are case-sensitive: Relay is unknown',
    yaml: (p) => `transport: Relay\nwebsocket:\n  port: ${p.websocket}\n${herald(p)}`,
    lines: ["[warning] unknown transport 'Relay' in gateway config; defaulting to websocket"],
    listen: (p) => ({ address: '127.0.0.1', port: p.websocket }),
  },
  {
    name: 'a transport key without a value reads as the text null',
    yaml: (p) => `transport:\nwebsocket:\n  port: ${p.websocket}\n${herald(p)}`,
    lines: ["[warning] unknown transport 'null' in gateway config; defaulting to websocket"],
    listen: (p) => ({ address: '127.0.0.1', port: p.websocket }),
  },
  {
    name: 'transport relay without relay.url falls back to the websocket transport and its section',
    yaml: (p) => `transport: relay\nwebsocket:\n  port: ${p.websocket}\n${herald(p)}`,
    lines: ['[error] transport: relay but gateway.yaml has no relay.url set; falling back to websocket'],
    listen: (p) => ({ address: '127.0.0.1', port: p.websocket }),
  },
  {
    name: 'relay.credentials_path given as a sequence is a parse error of start-up only',
    yaml: (p) =>
      `transport: relay\nrelay:\n  url: wss://relay.example.test/ws\n  credentials_path: [a, b]\n` +
      `websocket:\n  port: ${p.websocket}\n${herald(p)}`,
    lines: [startupParseError],
    absent: [websocketParseError, 'transport: relay ('],
    listen: (p) => ({ address: '127.0.0.1', port: p.websocket }),
  },
  {
    name: 'a port with a leading 0 is octal',
    yaml: (p) => `websocket:\n  port: 0${p.websocket.toString(8)}\n${herald(p)}`,
    absent: [/\[(error|warning)\]/],
    listen: (p) => ({ address: '127.0.0.1', port: p.websocket }),
  },
  {
    name: 'a port above 65535 is a parse error of the websocket reader only',
    yaml: (p) => `websocket:\n  port: 70000\n${herald(p)}`,
    lines: [websocketParseError],
    absent: [startupParseError],
    listen: () => ({ address: '127.0.0.1', port: 8765 }),
  },
  {
    name: 'a LAN host without allow_lan_bind is forced to 127.0.0.1',
    yaml: (p) => `websocket:\n  host: 192.168.1.5\n  port: ${p.websocket}\n${herald(p)}`,
    lines: [
      `[warning] gateway config '${CONFIG}' requests websocket.host='192.168.1.5', but websocket.allow_lan_bind is off; forcing 127.0.0.1 instead.`,
    ],
    listen: (p) => ({ address: '127.0.0.1', port: p.websocket }),
  },
  {
    // 127.0.0.2 is not one of the loopback names the rule knows, so it takes the LAN path while
    // the test stays on this machine.
    name: 'a non-loopback host with allow_lan_bind is bound, with the security warning',
    yaml: (p) => `websocket:\n  host: 127.0.0.2\n  port: ${p.websocket}\n  allow_lan_bind: true\n${herald(p)}`,
    lines: [/\[warning\] SECURITY: gateway is binding to 127\.0\.0\.2:\d+, reachable from other machines/],
    listen: (p) => ({ address: '127.0.0.2', port: p.websocket }),
  },
  {
    name: `container_bind ${IN_CONTAINER ? 'inside a container keeps the host' : 'outside a container is ignored'}`,
    yaml: (p) => `websocket:\n  host: 127.0.0.2\n  port: ${p.websocket}\n  container_bind: yes\n${herald(p)}`,
    lines: IN_CONTAINER
      ? [/\[warning\] gateway is binding to 127\.0\.0\.2:\d+ because websocket\.container_bind is set/]
      : [`[warning] gateway config '${CONFIG}' sets websocket.container_bind: true, but this process is not running inside a container`],
    listen: (p) => ({ address: IN_CONTAINER ? '127.0.0.2' : '127.0.0.1', port: p.websocket }),
  },
  {
    name: 'localhost passes the bind rule and is resolved to 127.0.0.1',
    yaml: (p) => `websocket:\n  host: localhost\n  port: ${p.websocket}\n${herald(p)}`,
    absent: [/\[(error|warning)\]/],
    listen: (p) => ({ address: '127.0.0.1', port: p.websocket }),
  },
  {
    name: '::1 passes the bind rule and is bound',
    needsIpv6: true,
    yaml: (p) => `websocket:\n  host: "::1"\n  port: ${p.websocket}\n${herald(p)}`,
    absent: [/\[(error|warning)\]/],
    listen: (p) => ({ address: '::1', port: p.websocket }),
  },
];

for (const c of cases) {
  test(c.name, async (t) => {
    const [websocket, heraldHttp, gt06] = await freePorts(3);
    const ports = { websocket, heraldHttp, gt06 };
    const expected = c.listen?.(ports);
    if (expected?.port === 8765 && !(await portIsFree(8765))) {
      t.skip('port 8765 is in use on this machine');
      return;
    }
    if (c.needsIpv6 && !(await portIsFree(0, '::1'))) {
      t.skip('no IPv6 loopback here');
      return;
    }
    const gw = await startGateway({
      gatewayYaml: c.yaml ? c.yaml(ports) : null,
      files: c.files ?? {},
      waitFor: null,
    });
    t.after(() => gw.stop());

    if (c.exit !== undefined) {
      const exit = await gw.waitForExit();
      assert.equal(exit.code, c.exit, gw.output());
    } else {
      await gw.waitForLine(`websocket server listening on ws://`);
      const sockets = gw.listeningSockets().filter((s) => s.port === expected.port);
      assert.deepEqual(sockets, [expected], gw.output());
      assert.equal(gw.exit, null);
    }
    for (const line of c.lines ?? []) {
      assert.equal(gw.linesMatching(line).length, 1, `${line}\n${gw.output()}`);
    }
    for (const line of c.absent ?? []) {
      assert.deepEqual(gw.linesMatching(line), [], gw.output());
    }
  });
}
