// A program, for tests that run the gateway in a network namespace of its own and join it with
// nsenter: opens `count` websocket connections to `url` from the local address `source`, one after
// another, prints one JSON line { opened, refused } and holds the opened ones until its standard
// input ends.
//
//   node connect_from.mjs ws://10.9.9.1:8765/ 10.9.9.2 17
import { connectClient } from './client.mjs';

const [url, source, count] = process.argv.slice(2);
const clients = [];
let refused = 0;
for (let i = 0; i < Number(count); i += 1) {
  try {
    clients.push(await connectClient(url, { localAddress: source, timeoutMs: 5000 }));
  } catch {
    refused += 1;
  }
}
const closedEarly = clients.filter((client) => client.closeInfo !== null).length;
console.log(JSON.stringify({ opened: clients.length - closedEarly, refused: refused + closedEarly }));
process.stdin.resume();
process.stdin.on('end', () => process.exit(0));
