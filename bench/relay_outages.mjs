// The relay channel through outages: the real gateway in relay mode, a fake relay and a cloud peer
// on its own Noise implementation (tests/e2e/lib). The relay cuts the gateway's connection again
// and again at random moments: while frames stream, at a handshake message of a rekey (passed on
// or not), or twice in a row, the second time at the handshake after the reconnection. After each
// cut the time until the channel carries both ways again (a request from the cloud answered and a
// newer WardState received) is measured. Both id orders are run: the cloud starting handshakes,
// then the gateway. Each round starts from a connection that has lasted 10 s: a relay that cuts
// every connection sooner is one the gateway backs off from, waiting longer each time.
//
//   cd tests && VELTRAXON_BUILD=$PWD/../build node ../bench/relay_outages.mjs [rounds per order, 50]
//
// Prints one line per round, then per order {"rounds":N,"recovered":N,"median_s":S,"max_s":S}.
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { channelWorks, connectCloudPeer, handshakeMessage } from '../tests/e2e/lib/cloud_peer.mjs';
import { startFakeRelay } from '../tests/e2e/lib/fake_relay.mjs';
import { startGateway } from '../tests/e2e/lib/gateway.mjs';
import { sleep } from '../tests/e2e/lib/watch.mjs';

const ROUNDS = Number(process.argv[2] ?? 50);
const GIVE_UP_MS = 30000;
const HELD_MS = 10000; // a connection held this long starts the gateway's reconnection waits over
const TOKEN = 'bench-token';

const pick = (list) => list[Math.floor(Math.random() * list.length)];

async function runOrder(gatewayId, cloudId) {
  const home = mkdtempSync(path.join(os.tmpdir(), 'veltraxon-bench-home-'));
  const relay = await startFakeRelay();
  relay.registerDevice(gatewayId, TOKEN);
  relay.registerDevice(cloudId);
  relay.pairDevices(gatewayId, cloudId);
  const cloud = await connectCloudPeer({ relay, id: cloudId });
  const gw = await startGateway({
    gatewayYaml: (ports) => ['transport: relay', 'relay:', `  url: ${relay.url()}`, 'herald:', '  host: 127.0.0.1',
      `  http_port: ${ports.heraldHttp}`, `  gt06_port: ${ports.gt06}`, ''].join('\n'),
    files: { 'gateway/config/relay_credentials.yaml': `device_id: ${gatewayId}\ndevice_token: "${TOKEN}"\n` },
    env: { HOME: home },
    waitFor: 'relay transport connected to ',
  });
  const smaller = gatewayId < cloudId ? gatewayId : cloudId;
  const larger = smaller === gatewayId ? cloudId : gatewayId;
  // The relay tells the side with the smaller id that the other is online: it starts a rekey.
  const rekey = () => relay.sendText(smaller, { type: 'peer_status', peer_id: larger, online: true });
  const cut = () => relay.device(gatewayId).socket?.terminate();
  // The handshake messages the gateway sends: 2 when it answers, 1 and 3 when it starts.
  const gatewaySends = smaller === gatewayId ? [1, 3] : [2];

  const times = [];
  let failed = 0;
  try {
    await channelWorks(cloud, 'start', { timeoutMs: GIVE_UP_MS, everyMs: 250 });
    for (let round = 1; round <= ROUNDS; round++) {
      const kind = pick(['stream', 'handshake', 'handshake', 'twice']);
      const message = pick(gatewaySends);
      const forward = Math.random() < 0.5;
      const since = performance.now() - relay.device(gatewayId).openedAt.at(-1);
      await sleep(Math.max(0, HELD_MS - since) + Math.random() * 2000);
      const started = performance.now();
      if (kind === 'stream') {
        cut();
      } else if (kind === 'handshake') {
        relay.addCut({ deviceId: gatewayId, match: handshakeMessage(message), forward });
        rekey();
      } else {
        // Cut now, and again at the gateway's message in the handshake that follows the reconnection.
        relay.addCut({ deviceId: gatewayId, match: handshakeMessage(message), forward });
        cut();
      }
      let line = `${gatewayId}/${cloudId} round ${round} ${kind}${kind === 'stream' ? '' : ` message ${message}${forward ? ' passed on' : ' lost'}`}: `;
      try {
        await channelWorks(cloud, `r${round}`, { timeoutMs: GIVE_UP_MS, everyMs: 250 });
        const took = (performance.now() - started) / 1000;
        times.push(took);
        line += `back in ${took.toFixed(2)} s`;
      } catch (error) {
        failed += 1;
        line += `NOT BACK within ${GIVE_UP_MS / 1000} s (${error.message.split('\n')[0]})`;
      }
      relay.cuts.length = 0; // a cut that never met its message does not carry over
      console.log(line);
    }
  } finally {
    await cloud.close();
    await gw.stop();
    await relay.stop();
    rmSync(home, { recursive: true, force: true });
  }
  times.sort((a, b) => a - b);
  const summary = {
    order: `${gatewayId}/${cloudId}`,
    rounds: ROUNDS,
    recovered: times.length,
    failed,
    median_s: Number((times[Math.floor(times.length / 2)] ?? NaN).toFixed(2)),
    max_s: Number((times[times.length - 1] ?? NaN).toFixed(2)),
  };
  console.log(JSON.stringify(summary));
  return summary;
}

const results = [await runOrder('gw-1', 'cloud-1'), await runOrder('a-gw', 'z-cloud')];
process.exitCode = results.every((r) => r.failed === 0) ? 0 : 1;
