// What the real gateway keeps across restarts and what it refuses to keep: ward changes are
// acknowledged only once the ward file holds them (a full disk answers REJECTED and changes
// nothing), removing every ward stays so, a ward file or database it cannot use whole is kept
// aside and never written over, and a connection URL that can never work is refused at once.
//
// The full disk is a small tmpfs mounted in a mount namespace of its own (held by a sleeping
// process and entered with nsenter), so nothing of this machine fills up; that case needs root and
// is skipped without, except under CI, where it fails instead. A zero-byte ward file brings the seed
// wards, on fixed ports: the file runs in a network of its own.
import './lib/private_network.mjs';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import dgram from 'node:dgram';
import { closeSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, unlinkSync, writeFileSync, writeSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { freeUdpPort } from '../sim/harness.mjs';
import { connectClient, encodeEnvelope } from './lib/client.mjs';
import { defaultGatewayYaml, freePorts, Gateway, gatewayBinary, startGateway } from './lib/gateway.mjs';
import { skipUnlessCi } from './lib/skip.mjs';

const CONFIG = 'gateway/config';
const WARD_FILE = `${CONFIG}/fleet_state.yaml`;
const SEED_LINE = /ward 'sitl-\d' registered/;

// A ward file with these entries ({ id, url, systemId }), written as the gateway writes it.
function wardFile(entries) {
  if (entries.length === 0) return 'wards:\n  []\n';
  const lines = ['wards:'];
  for (const { id, url, systemId = 0 } of entries) {
    lines.push(`  - ward_id: ${id}`, `    connection_url: ${url}`, `    mavlink_system_id: ${systemId}`,
      '    name: ""', '    ward_class: WARD_CLASS_MULTIROTOR');
  }
  return `${lines.join('\n')}\n`;
}

async function udpUrl() {
  return `udp://127.0.0.1:${await freeUdpPort()}`;
}

function read(gw, relative) {
  return readFileSync(path.join(gw.workDir, relative), 'utf8');
}

// Files in gateway/config whose names start with `name.unreadable-`.
function keptAside(gw, name) {
  return readdirSync(path.join(gw.workDir, CONFIG)).filter((file) => file.startsWith(`${name}.unreadable-`));
}

async function operator(t, gw) {
  const client = await connectClient(gw.url());
  t.after(() => client.close());
  return client;
}

// Sends a request and waits for the ward_config_ack that answers it.
async function wardRequest(client, request) {
  const kind = Object.keys(request)[0];
  const { requestId } = request[kind];
  client.send(request);
  const ack = await client.waitForPayload('wardConfigAck', (e) => e.wardConfigAck.requestId === requestId);
  return ack.wardConfigAck;
}

// The ward ids of a new client's snapshot: once every expected one has come, and a ward state
// after them (the snapshot is sent in one go, in ward id order), so that any other would be there.
async function snapshotWardIds(t, gw, expected) {
  const client = await operator(t, gw);
  const ids = () => client.envelopes.filter((e) => e.payload === 'wardInfo').map((e) => e.wardInfo.wardId);
  await client.watch.waitUntil(() => (expected.every((id) => ids().includes(id)) ? true : undefined),
    { what: `the WardInfo of ${expected.join(', ')}` });
  await client.waitForPayload('wardState', () => true, { from: client.envelopes.length });
  return ids();
}

// Starts the gateway again in the same working folder on the same ports; `spawnGateway` runs it.
async function restarted(gw, spawnGateway = () => spawn(gatewayBinary(), [], { cwd: gw.workDir, stdio: ['pipe', 'pipe', 'pipe'] })) {
  await gw.kill();
  const next = new Gateway(gw.workDir, gw.ports, spawnGateway());
  await next.waitForLine('GT06 TCP listener listening');  // the end of start-up
  return next;
}

// A folder on a tmpfs of `size` bytes that only a mount namespace of its own sees. Resolves with
// the path through which this process reaches it and a function that runs the gateway in it, or
// null when no mount namespace can be had here.
async function tmpfsFolder(t, size) {
  const inside = mkdtempSync(path.join(os.tmpdir(), 'veltraxon-tmpfs-'));
  const holder = spawn('unshare', ['-m', '--propagation', 'private', 'sh', '-c',
    'mount -t tmpfs -o size="$1" tmpfs "$0" && echo mounted && exec sleep 3600', inside, String(size)],
  { stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => {
    holder.kill('SIGKILL');
    rmSync(inside, { recursive: true, force: true });
  });
  const mounted = await new Promise((resolve) => {
    holder.stdout.once('data', () => resolve(true));
    holder.once('exit', () => resolve(false));
    holder.once('error', () => resolve(false));
  });
  if (!mounted) return null;
  return {
    view: `/proc/${holder.pid}/root${inside}`,
    // nsenter's own --wd would open the folder before entering the namespace.
    spawnGateway: () => spawn('nsenter', ['-t', String(holder.pid), '-m', '--', 'sh', '-c', 'cd "$0" && exec "$1"',
      inside, gatewayBinary()], { stdio: ['pipe', 'pipe', 'pipe'] }),
  };
}

// Fills the file system that holds `folder` with one file; returns its path.
function fill(folder) {
  const filler = path.join(folder, 'filler');
  const fd = openSync(filler, 'w');
  const chunk = Buffer.alloc(4096, 0x55);
  try {
    for (;;) writeSync(fd, chunk);
  } catch (error) {
    if (error.code !== 'ENOSPC') throw error;
  } finally {
    closeSync(fd);
  }
  return filler;
}

test('a ward change the disk cannot hold is REJECTED and undone, and a restart shows the file as it was', async (t) => {
  const disk = await tmpfsFolder(t, 512 * 1024);
  if (!disk) {
    skipUnlessCi(t, 'no mount namespace here (needs root)');
    return;
  }
  const [websocket, heraldHttp, gt06] = await freePorts(3);
  const ports = { websocket, heraldHttp, gt06 };
  const kept = { id: 'kept', url: await udpUrl() };
  await mkdir(path.join(disk.view, CONFIG), { recursive: true });
  await writeFile(path.join(disk.view, CONFIG, 'gateway.yaml'), defaultGatewayYaml(ports));
  await writeFile(path.join(disk.view, WARD_FILE), wardFile([kept]));
  const first = new Gateway(disk.view, ports, disk.spawnGateway());
  t.after(() => first.kill());
  await first.waitForLine('GT06 TCP listener listening');
  const client = await operator(t, first);
  await first.waitForClients(1);

  const filler = fill(disk.view);
  const extra = { id: 'extra', url: await udpUrl() };
  const added = await wardRequest(client, { addWard: { requestId: 'add', wardId: extra.id, connectionUrl: extra.url } });
  assert.equal(added.status, 'WARD_CONFIG_STATUS_REJECTED');
  assert.equal(added.message, 'failed to save the ward file: No space left on device');
  const removed = await wardRequest(client, { removeWard: { requestId: 'rm', wardId: kept.id } });
  assert.equal(removed.status, 'WARD_CONFIG_STATUS_REJECTED');
  assert.equal(removed.message, 'failed to save the ward file: No space left on device');
  assert.deepEqual(client.envelopes.filter((e) => e.payload === 'event' && /^WARD_/.test(e.event.code)), []);
  assert.equal(read(first, WARD_FILE), wardFile([kept]));
  // The ward whose removal failed is still served: its state keeps coming.
  const from = client.envelopes.length;
  await client.waitForPayload('wardState', (e) => e.wardState.wardId === kept.id, { from });
  assert.ok(!readdirSync(path.join(disk.view, CONFIG)).includes('fleet_state.yaml.tmp'));

  // Still full: the gateway starts, restores the file as it was, and adds nothing.
  const second = await restarted(first, disk.spawnGateway);
  t.after(() => second.kill());
  assert.equal(second.linesMatching(`loaded 1 ward(s) from '${WARD_FILE}'`).length, 1, second.output());
  assert.deepEqual(await snapshotWardIds(t, second, [kept.id]), [kept.id]);
  assert.deepEqual(second.linesMatching(/\[error\]/), []);

  // With room again the same addition is accepted and survives the next restart.
  unlinkSync(filler);
  const retried = await wardRequest(await operator(t, second),
    { addWard: { requestId: 'again', wardId: extra.id, connectionUrl: extra.url } });
  assert.equal(retried.status, 'WARD_CONFIG_STATUS_ACCEPTED', retried.message);
  const third = await restarted(second, disk.spawnGateway);
  t.after(() => third.kill());
  assert.deepEqual(await snapshotWardIds(t, third, [extra.id, kept.id]), [extra.id, kept.id]);
});

test('a client that connects as soon as the gateway says it listens is told every restored ward', async (t) => {
  const entries = [];
  for (let i = 0; i < 200; i += 1) entries.push({ id: `w${String(i).padStart(3, '0')}`, url: await udpUrl() });
  const ids = entries.map((entry) => entry.id);
  const gw = await startGateway({ files: { [WARD_FILE]: wardFile(entries) } });  // on the listening line
  t.after(() => gw.stop());
  const client = await operator(t, gw);
  const seen = (kind, idOf) => new Set(client.envelopes.filter((e) => e.payload === kind).map(idOf).filter(Boolean));
  // Once the state of every ward has come, so has anything that tells the client about a ward.
  await client.watch.waitUntil(() => (seen('wardState', (e) => e.wardState.wardId).size === ids.length ? true : undefined),
    { what: 'the state of every ward' });
  const told = seen('wardInfo', (e) => e.wardInfo.wardId);
  assert.deepEqual(ids.filter((id) => !told.has(id)), [], `${told.size} of ${ids.length} wards in the snapshot`);
  assert.equal(gw.linesMatching(`loaded 200 ward(s) from '${WARD_FILE}'`).length, 1);
});

// Texts that YAML, a terminal or a parser treat specially, as ward ids and names and inside
// connection URLs: each one the gateway accepts is back byte for byte after kill -9 and a restart,
// and each one it refuses is refused when added, with a text that says why.
const oddTexts = [
  ['a CR at the end', 'x\r'], ['a CR alone', '\r'], ['two CRs', '\r\r'], ['CR LF inside', 'a\r\nb'],
  ['a newline', 'x\ny'], ['a tab first', '\tx'], ['NUL inside', 'x\0y'], ['DEL', 'x\x7f'],
  ['YAML null', 'null'], ['a tilde', '~'], ['true', 'true'], ['no', 'no'], ['hex', '0x10'], ['octal', '010'],
  ['a float', '1e3'], ['a mapping', 'a: b'], ['a sequence', '- x'], ['a comment', '#c'], ['quotes', `"it's"`],
  ['an anchor', '&a'], ['an alias', '*a'], ['a tag', '!t'], ['a flow sequence', '[x'], ['a document marker', '---'],
  ['a leading blank', ' x'], ['a trailing blank', 'x '], ['U+2028', 'a\u2028b'], ['NEL', 'a\u0085b'],
  ['a byte order mark', '\ufeffx'], ['an emoji', 'drone \u{1f681}'], ['a right-to-left override', '\u202ex'],
  ['70,000 characters', 'w'.repeat(70000)],
];

test('odd ward ids, names and URLs come back byte for byte after kill -9 and a restart', async (t) => {
  const gw = await startGateway({ files: { [WARD_FILE]: wardFile([]) } });
  t.after(() => gw.stop());
  const client = await operator(t, gw);
  const accepted = [];
  const refused = [];
  const add = async (requestId, wardId, name, connectionUrl) => {
    const ack = await wardRequest(client, { addWard: { requestId, wardId, name, connectionUrl } });
    if (ack.status === 'WARD_CONFIG_STATUS_ACCEPTED') accepted.push(wardId);
    else refused.push([wardId, ack.message]);
  };
  for (const [i, [, text]] of oddTexts.entries()) {
    await add(`id-${i}`, text, text, await udpUrl());
    // As a serial device's name, which the URL check cannot know.
    await add(`url-${i}`, `url-${i}`, '', `serial:///dev/${text}:57600`);
  }
  for (const [id, message] of refused) assert.ok(message, `${JSON.stringify(id.slice(0, 40))} refused without a reason`);
  const written = read(gw, WARD_FILE);
  assert.ok(written.endsWith('\n'), 'the ward file ends with a line feed');

  // A string that is not UTF-8 cannot be a protobuf string: the whole request is refused, in the log.
  const marker = 'NOT-UTF8-MARKER';
  const frame = Buffer.from(encodeEnvelope({ addWard: { requestId: 'latin1', wardId: marker, connectionUrl: await udpUrl() } }));
  const at = frame.indexOf(marker);
  frame.write('caf\xe9-but-latin1', at, marker.length, 'latin1');
  client.sendRaw(frame);
  await add('after', 'after-latin1', '', await udpUrl());  // answered in order: the one before is dropped
  assert.equal(client.envelopes.filter((e) => e.payload === 'wardConfigAck' && e.wardConfigAck.requestId === 'latin1').length, 0);
  await gw.waitForLine(/\[warning\] undecodable \d+ byte frame from client 1/);
  const before = read(gw, WARD_FILE);

  // Killed while writing: the temporary file it leaves is removed at the next start.
  writeFileSync(path.join(gw.workDir, `${WARD_FILE}.tmp`), 'wards:\n  - ward_id: ha');
  const again = await restarted(gw);
  t.after(() => again.stop());
  assert.equal(again.linesMatching(`loaded ${accepted.length} ward(s) from '${WARD_FILE}'`).length, 1, again.output().slice(0, 4000));
  assert.ok(!readdirSync(path.join(again.workDir, CONFIG)).includes('fleet_state.yaml.tmp'));
  assert.equal(again.linesMatching(`removed '${WARD_FILE}.tmp' left by an interrupted write`).length, 1);
  assert.deepEqual(keptAside(again, 'fleet_state.yaml'), []);
  const restored = await snapshotWardIds(t, again, accepted);
  assert.deepEqual([...restored].sort(), [...accepted].sort());

  // Names and URLs go nowhere but the file: written again from what was read, it is the same.
  const next = await operator(t, again);
  const probe = { requestId: 'probe', wardId: 'probe', connectionUrl: await udpUrl() };
  assert.equal((await wardRequest(next, { addWard: probe })).status, 'WARD_CONFIG_STATUS_ACCEPTED');
  assert.equal((await wardRequest(next, { removeWard: { requestId: 'unprobe', wardId: 'probe' } })).status,
    'WARD_CONFIG_STATUS_ACCEPTED');
  assert.equal(read(again, WARD_FILE), before);
});

test('removing every ward survives a restart: no seed ward comes back', async (t) => {
  const only = { id: 'only', url: await udpUrl() };
  const gw = await startGateway({ files: { [WARD_FILE]: wardFile([only]) } });
  t.after(() => gw.stop());
  const client = await operator(t, gw);
  const removed = await wardRequest(client, { removeWard: { requestId: 'rm', wardId: only.id } });
  assert.equal(removed.status, 'WARD_CONFIG_STATUS_ACCEPTED', removed.message);
  assert.equal(read(gw, WARD_FILE), 'wards:\n  []\n');

  const again = await restarted(gw);
  t.after(() => again.stop());
  assert.equal(again.linesMatching(`loaded 0 ward(s) from '${WARD_FILE}'`).length, 1, again.output());
  assert.deepEqual(again.linesMatching(SEED_LINE), []);
  assert.equal(read(again, WARD_FILE), 'wards:\n  []\n');
  const udp = execFileSync('ss', ['-lunpH'], { encoding: 'utf8' });
  assert.ok(!udp.includes(`pid=${again.pid},`), `the gateway binds no UDP port:\n${udp}`);
});

// A ward file from which the gateway could not take everything is kept aside before the gateway
// writes over it; the file then holds what the gateway serves. Seeds come only when there is no
// ward file (a zero-byte file counts as none).
const wardFileCases = [
  {
    name: 'its only entry has system id 300',
    text: async () => wardFile([{ id: 'big', url: await udpUrl(), systemId: 300 }]),
    lines: [/\[warning\] skipping persisted ward 'big': system_id 300 is out of range/],
    served: [],
  },
  {
    name: 'one entry has no connection_url',
    text: async () => `${wardFile([{ id: 'good', url: await udpUrl() }])}  - ward_id: nourl\n    mavlink_system_id: 4\n`,
    lines: [/\[warning\] skipping malformed persisted ward entry: /],
    served: ['good'],
  },
  {
    name: 'one entry has a URL that can never work',
    text: async () => wardFile([{ id: 'good', url: await udpUrl() }, { id: 'tcp', url: 'tcp://127.0.0.1:5760' }]),
    lines: ["[warning] skipping persisted ward 'tcp': invalid connection URL 'tcp://127.0.0.1:5760': Connection Url Invalid"],
    served: ['good'],
  },
  {
    name: 'it is not YAML',
    text: async () => 'wards:\n  - ward_id: mine\n    connection_url: [oops\n',
    lines: [`[error] failed to parse persisted fleet state '${WARD_FILE}'`],
    served: [],
  },
];

for (const c of wardFileCases) {
  test(`a ward file kept aside when ${c.name}; no seed ward is added`, async (t) => {
    const text = await c.text();
    const gw = await startGateway({ files: { [WARD_FILE]: text }, waitFor: 'GT06 TCP listener listening' });
    t.after(() => gw.stop());
    for (const line of c.lines) assert.equal(gw.linesMatching(line).length, 1, `${line}\n${gw.output()}`);
    const aside = keptAside(gw, 'fleet_state.yaml');
    assert.equal(aside.length, 1, gw.output());
    assert.match(aside[0], /^fleet_state\.yaml\.unreadable-\d{13}$/);
    assert.equal(read(gw, `${CONFIG}/${aside[0]}`), text);
    assert.equal(gw.linesMatching(`[error] kept unreadable persisted fleet state '${WARD_FILE}' aside as '${WARD_FILE}.unreadable-`).length, 1);
    assert.deepEqual(gw.linesMatching(SEED_LINE), []);
    const written = read(gw, WARD_FILE);
    assert.deepEqual([...written.matchAll(/ward_id: (\S+)/g)].map((m) => m[1]), c.served);

    // The file now reads whole: the next start keeps it and sets nothing aside.
    const again = await restarted(gw);
    t.after(() => again.stop());
    assert.equal(again.linesMatching(`loaded ${c.served.length} ward(s) from '${WARD_FILE}'`).length, 1, again.output());
    assert.equal(keptAside(again, 'fleet_state.yaml').length, 1);
    assert.deepEqual(again.linesMatching(SEED_LINE), []);
  });
}

test('a zero-byte ward file is a first start: seeds, and no line about the file', async (t) => {
  const gw = await startGateway({ files: { [WARD_FILE]: '' }, waitFor: 'GT06 TCP listener listening' });
  t.after(() => gw.stop());
  assert.equal(gw.linesMatching(SEED_LINE).length, 3, gw.output());
  assert.deepEqual(gw.linesMatching('fleet_state'), []);
  assert.deepEqual(keptAside(gw, 'fleet_state.yaml'), []);
  assert.match(read(gw, WARD_FILE), /ward_id: sitl-3/);
});

test('a connection URL the MAVLink library cannot parse is REJECTED at once and not stored', async (t) => {
  const only = { id: 'only', url: await udpUrl() };
  const gw = await startGateway({ files: { [WARD_FILE]: wardFile([only]) } });
  t.after(() => gw.stop());
  const client = await operator(t, gw);
  const urls = [
    ['tcp://127.0.0.1:5760', 'Connection Url Invalid'],
    ['gopher://x', 'Connection Url Invalid'],
    ['hello', 'Connection Url Invalid'],
    ['udp://:99999999', 'Connection Url Invalid'],
    ['udp://[::1', 'Connection Url Invalid'],
    ['udp://:40003junk', 'Connection Url Invalid'],
    ['serial:///dev/ttyUSB0:12345', 'Baudrate Unknown'],
  ];
  for (const [i, [url, result]] of urls.entries()) {
    const ack = await wardRequest(client, { addWard: { requestId: `r${i}`, wardId: `bad-${i}`, connectionUrl: url } });
    assert.equal(ack.status, 'WARD_CONFIG_STATUS_REJECTED', url);
    assert.equal(ack.message, `invalid connection URL '${url}': ${result}`);
  }
  assert.equal(read(gw, WARD_FILE), wardFile([only]));
  assert.deepEqual(client.envelopes.filter((e) => e.payload === 'event' && e.event.code === 'WARD_ADDED'), []);
  assert.deepEqual(gw.linesMatching('failed to add connection'), []);  // none was ever tried

  // A port in use may be free later: accepted, kept, and left to the link keeper.
  const busy = await udpUrl();
  const blocker = dgram.createSocket('udp4');
  await new Promise((resolve) => blocker.bind(Number(busy.split(':').pop()), '127.0.0.1', resolve));
  t.after(() => blocker.close());
  const ack = await wardRequest(client, { addWard: { requestId: 'busy', wardId: 'busy', connectionUrl: busy } });
  assert.equal(ack.status, 'WARD_CONFIG_STATUS_ACCEPTED', ack.message);
  await gw.waitForLine(`[error] failed to add connection ${busy}: result=3`);
  await gw.waitForLine(`[warning] retrying connection to ${busy} in 2000ms`);
  assert.match(read(gw, WARD_FILE), /ward_id: busy/);
});

// Database files made unusable in different ways; each is replaced by a fresh one while the
// original is kept, and the gateway serves its wards either way.
const databaseCases = [
  {
    name: 'random bytes in fleet_zones.db',
    db: 'fleet_zones.db',
    spoil: (file) => writeFileSync(file, Buffer.from(Array.from({ length: 8192 }, (_, i) => (i * 7919 + 13) & 0xff))),
    reason: /file is not a database/,
  },
  {
    name: 'a damaged page in fleet_missions.db',
    db: 'fleet_missions.db',
    spoil: (file) => {
      const bytes = readFileSync(file);
      bytes.fill(0xa5, 4096, 4096 + 512);  // the first table's page
      writeFileSync(file, bytes);
    },
    reason: /malformed|quick check/,
  },
  {
    name: 'a truncated fleet_zones.db',
    db: 'fleet_zones.db',
    spoil: (file) => writeFileSync(file, readFileSync(file).subarray(0, 5000)),
    reason: /malformed|quick check/,
  },
  {
    name: 'a fleet_zones.db of another schema',
    db: 'fleet_zones.db',
    spoil: (file) => {
      unlinkSync(file);
      execFileSync('sqlite3', [file, 'CREATE TABLE fleets (id INTEGER PRIMARY KEY, label TEXT);']);
    },
    reason: /table fleets has no column/,
  },
  {
    name: 'a fleet_missions.db without the fleet mission tables',
    db: 'fleet_missions.db',
    spoil: (file) => {
      unlinkSync(file);
      execFileSync('sqlite3', [file, 'CREATE TABLE notes (text TEXT);']);
    },
    reason: /no table fleet_missions/,
  },
];

for (const c of databaseCases) {
  test(`${c.name} is kept aside and replaced; the wards come up`, async (t) => {
    const ward = { id: 'solo', url: await udpUrl() };
    const gw = await startGateway({ files: { [WARD_FILE]: wardFile([ward]) } });
    t.after(() => gw.stop());
    // Something to lose: a fleet (and so a page of its own in fleet_zones.db).
    const before = await operator(t, gw);
    before.send({ createFleet: { requestId: 'f', name: 'alpha' } });
    await before.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === 'f');
    await before.close();
    await gw.kill();
    const file = path.join(gw.workDir, CONFIG, c.db);
    c.spoil(file);
    const spoiled = readFileSync(file);

    const again = await restarted(gw);
    t.after(() => again.stop());
    const relative = `${CONFIG}/${c.db}`;
    const [line] = again.linesMatching(`[error] database '${relative}' is unusable (`);
    assert.ok(line, again.output());
    assert.match(line, c.reason);
    assert.match(line, new RegExp(`kept it aside as '${relative}\\.unreadable-\\d{13}' and started a fresh one$`));
    const aside = keptAside(again, c.db);
    assert.equal(aside.length, 1);
    assert.ok(readFileSync(path.join(again.workDir, CONFIG, aside[0])).equals(spoiled));
    assert.equal(again.linesMatching(`loaded 1 ward(s) from '${WARD_FILE}'`).length, 1);
    assert.deepEqual(await snapshotWardIds(t, again, [ward.id]), [ward.id]);

    // The fresh database works, and keeps what it is given.
    const client = await operator(t, again);
    client.send({ createFleet: { requestId: 'g', name: 'beta' } });
    const ack = await client.waitForPayload('fleetAck', (e) => e.fleetAck.requestId === 'g');
    assert.equal(ack.fleetAck.status, 'FLEET_ACK_STATUS_ACCEPTED', ack.fleetAck.message);
    // Both stores are read for every new client's snapshot: nothing fails after another restart.
    const third = await restarted(again);
    t.after(() => third.stop());
    assert.deepEqual(third.linesMatching(/\[error\]/), []);
    const viewer = await operator(t, third);
    await viewer.waitForPayload('fleet', (e) => e.fleet.name === 'beta');
    await viewer.waitForPayload('wardState');
    assert.deepEqual(third.linesMatching(/\[error\]/), []);
  });
}
