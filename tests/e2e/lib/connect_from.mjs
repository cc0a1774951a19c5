// A program, for tests that run the gateway in a network namespace of its own and join it with
// nsenter: opens `count` websocket connections to `url` from the local address `source`, one after
// another (or all at once with a fourth argument `together`), makes sure each opened one is still
// served (a ping answered), prints one JSON line { opened, refused, statuses } (statuses: the HTTP
// statuses of the refused upgrades, 0 for one refused otherwise, in order) and holds the opened
// ones until its standard input ends.
//
//   node connect_from.mjs ws://10.9.9.1:8765/ 10.9.9.2 17
//   node connect_from.mjs ws://10.9.9.1:8765/ 10.9.9.2 20 together
import { connectClient } from './client.mjs';

const [url, source, count, together] = process.argv.slice(2);
const connect = () => connectClient(url, { localAddress: source, timeoutMs: 5000 });
const outcomes = [];
if (together === 'together') {
  outcomes.push(...await Promise.allSettled(Array.from({ length: Number(count) }, connect)));
} else {
  for (let i = 0; i < Number(count); i += 1) {
    outcomes.push(...await Promise.allSettled([connect()]));
  }
}
const clients = outcomes.filter((o) => o.status === 'fulfilled').map((o) => o.value);
const statuses = outcomes.filter((o) => o.status === 'rejected').map((o) => o.reason.statusCode ?? 0);

// A connection cut after its upgrade ends instead of answering.
const served = (client) => new Promise((resolve) => {
  if (client.closeInfo) {
    resolve(false);
    return;
  }
  client.ws.once('pong', () => resolve(true));
  client.closed.then(() => resolve(false));
  client.ws.ping();
});
const answered = await Promise.all(clients.map(served));
const cut = answered.filter((ok) => !ok).length;
console.log(JSON.stringify({ opened: clients.length - cut, refused: statuses.length + cut, statuses: [...statuses, ...Array(cut).fill(0)] }));
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
