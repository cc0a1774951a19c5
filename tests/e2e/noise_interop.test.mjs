// The Noise channel of libstrelix against an independent implementation
// (noise-c compiled to WebAssembly): full handshakes with our side as responder
// and as initiator, transport messages both ways, and a test-vector file that
// noise-c generates with its own keys, prologue and payloads.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { noise } from './lib/noise_c.mjs';

const C = noise.constants;
const PROTOCOL = 'Noise_XX_25519_ChaChaPoly_BLAKE2s';
const EMPTY = new Uint8Array(0);

const build = process.env.VELTRAXON_BUILD;
const needsBuild = build ? false : 'VELTRAXON_BUILD is not set (run through make test)';
const peerTool = build && path.join(build, 'strelix/tests/strelix_noise_peer');
const vectorTool = build && path.join(build, 'noise/tests/noise_vector_check');

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const fromHex = (text) => new Uint8Array(Buffer.from(text, 'hex'));

// Peers still running when the file ends (a test failed half-way) are killed.
const running = new Set();
after(() => {
  for (const child of running) child.kill('SIGKILL');
});

// Our NoiseSession behind a line protocol on standard input and output.
class Peer {
  constructor(role) {
    assert.ok(existsSync(peerTool), `${peerTool} is missing; build the project first`);
    this.child = spawn(peerTool, [role], { stdio: ['pipe', 'pipe', 'inherit'] });
    running.add(this.child);
    this.child.once('exit', () => running.delete(this.child));
    this.lines = [];
    this.waiters = [];
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter(line);
      else this.lines.push(line);
    });
  }

  send(line) {
    this.child.stdin.write(`${line}\n`);
  }

  // The next output line, which must start with `kind`; returns the rest.
  async expect(kind, timeoutMs = 20000) {
    const line = this.lines.length
      ? this.lines.shift()
      : await new Promise((resolve, reject) => {
          const timer = setTimeout(() => reject(new Error(`no "${kind}" line from the peer`)), timeoutMs);
          this.waiters.push((value) => {
            clearTimeout(timer);
            resolve(value);
          });
        });
    const [head, ...rest] = line.split(' ');
    assert.equal(head, kind, `peer said: ${line}`);
    return rest.join(' ');
  }

  async close() {
    const exited = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.stdin.end();
    assert.equal(await exited, 0);
  }
}

function handshakeState(role, privateKey, prologue = null) {
  const state = noise.HandshakeState(PROTOCOL, role);
  state.Initialize(prologue, privateKey);
  return state;
}

// Transport messages both ways; `send`/`receive` are noise-c's cipher states.
async function exchange(peer, send, receive) {
  const texts = [EMPTY, new TextEncoder().encode('hello over the relay'), new Uint8Array(randomBytes(3000))];
  for (const plaintext of texts) {
    peer.send(`recv ${hex(send.EncryptWithAd(EMPTY, plaintext))}`);
    assert.equal(await peer.expect('rx'), hex(plaintext));

    peer.send(`send ${hex(plaintext)}`);
    const ciphertext = fromHex(await peer.expect('tx'));
    assert.equal(ciphertext.length, plaintext.length + 16);
    assert.equal(hex(receive.DecryptWithAd(EMPTY, ciphertext)), hex(plaintext));
  }
  // A forged message is refused and the next genuine one still decrypts.
  const genuine = send.EncryptWithAd(EMPTY, new TextEncoder().encode('after the forgery'));
  const forged = Uint8Array.from(genuine);
  forged[2] ^= 0x40;
  peer.send(`recv ${hex(forged)}`);
  assert.equal(await peer.expect('error'), 'strelix: AEAD decryption failed');
  peer.send(`recv ${hex(genuine)}`);
  assert.equal(await peer.expect('rx'), hex(new TextEncoder().encode('after the forgery')));
}

test('libstrelix as responder, noise-c as initiator', { skip: needsBuild }, async () => {
  const peer = new Peer('responder');
  const ourStatic = await peer.expect('static');
  const [privateKey, publicKey] = noise.CreateKeyPair(C.NOISE_DH_CURVE25519);
  const initiator = handshakeState(C.NOISE_ROLE_INITIATOR, privateKey);

  const first = initiator.WriteMessage();
  assert.equal(first.length, 32);
  peer.send(`hs ${hex(first)}`);
  const second = fromHex(await peer.expect('hs'));
  assert.equal(second.length, 96);
  initiator.ReadMessage(second);
  const third = initiator.WriteMessage();
  assert.equal(third.length, 64);
  assert.equal(initiator.GetAction(), C.NOISE_ACTION_SPLIT);
  assert.equal(hex(initiator.GetRemotePublicKey()), ourStatic);
  peer.send(`hs ${hex(third)}`);
  assert.equal(await peer.expect('established'), hex(publicKey));

  const [send, receive] = initiator.Split();
  await exchange(peer, send, receive);
  send.free();
  receive.free();
  await peer.close();
});

test('libstrelix as initiator, noise-c as responder', { skip: needsBuild }, async () => {
  const peer = new Peer('initiator');
  const ourStatic = await peer.expect('static');
  const [privateKey, publicKey] = noise.CreateKeyPair(C.NOISE_DH_CURVE25519);
  const responder = handshakeState(C.NOISE_ROLE_RESPONDER, privateKey);

  const first = fromHex(await peer.expect('hs'));
  assert.equal(first.length, 32);
  responder.ReadMessage(first);
  peer.send(`hs ${hex(responder.WriteMessage())}`);
  const third = fromHex(await peer.expect('hs'));
  assert.equal(third.length, 64);
  // Our initiator is done once it has written message 3.
  assert.equal(await peer.expect('established'), hex(publicKey));
  responder.ReadMessage(third);
  assert.equal(responder.GetAction(), C.NOISE_ACTION_SPLIT);
  assert.equal(hex(responder.GetRemotePublicKey()), ourStatic);

  const [send, receive] = responder.Split();
  await exchange(peer, send, receive);
  send.free();
  receive.free();
  await peer.close();
});

test('a tampered message 2 from noise-c fails our initiator', { skip: needsBuild }, async () => {
  const peer = new Peer('initiator');
  await peer.expect('static');
  const [privateKey] = noise.CreateKeyPair(C.NOISE_DH_CURVE25519);
  const responder = handshakeState(C.NOISE_ROLE_RESPONDER, privateKey);
  responder.ReadMessage(fromHex(await peer.expect('hs')));
  const second = responder.WriteMessage();
  second[50] ^= 0x01;
  peer.send(`hs ${hex(second)}`);
  assert.equal(await peer.expect('failed'), '');
  peer.send('send 00');
  assert.equal(await peer.expect('error'), 'strelix: peer session is not ready');
  responder.free();
  await peer.close();
});

// A vector file in the common format, made by noise-c with fixed ephemeral keys.
function makeVector() {
  const lib = noise._lib_internal;
  const keys = {};
  for (const name of ['init_static', 'init_ephemeral', 'resp_static', 'resp_ephemeral']) {
    keys[name] = new Uint8Array(randomBytes(32));
  }
  const prologue = new Uint8Array(randomBytes(13));
  const start = (role, staticKey, ephemeralKey) => {
    const state = noise.HandshakeState(PROTOCOL, role);
    const dh = lib._noise_handshakestate_get_fixed_ephemeral_dh(state._state);
    const buffer = lib.allocateBytes(0, ephemeralKey);
    assert.equal(lib._noise_dhstate_set_keypair_private(dh, buffer, buffer.length), 0);
    buffer.free();
    state.Initialize(prologue, staticKey);
    return state;
  };
  const initiator = start(C.NOISE_ROLE_INITIATOR, keys.init_static, keys.init_ephemeral);
  const responder = start(C.NOISE_ROLE_RESPONDER, keys.resp_static, keys.resp_ephemeral);

  const messages = [];
  const payload = (i) => new Uint8Array(randomBytes(i * 7 + 1));
  for (let i = 0; i < 3; i++) {
    const [sender, receiver] = i % 2 === 0 ? [initiator, responder] : [responder, initiator];
    const plaintext = payload(i);
    const ciphertext = sender.WriteMessage(plaintext);
    assert.equal(hex(receiver.ReadMessage(ciphertext, true)), hex(plaintext));
    messages.push({ payload: hex(plaintext), ciphertext: hex(ciphertext) });
  }
  const handshakeHash = hex(initiator.GetHandshakeHash());
  assert.equal(hex(responder.GetHandshakeHash()), handshakeHash);
  const [initSend, initReceive] = initiator.Split();
  const [respSend, respReceive] = responder.Split();
  for (let i = 3; i < 8; i++) {
    const [send, receive] = i % 2 === 0 ? [initSend, respReceive] : [respSend, initReceive];
    const plaintext = payload(i);
    const ciphertext = send.EncryptWithAd(EMPTY, plaintext);
    assert.equal(hex(receive.DecryptWithAd(EMPTY, ciphertext)), hex(plaintext));
    messages.push({ payload: hex(plaintext), ciphertext: hex(ciphertext) });
  }
  for (const state of [initSend, initReceive, respSend, respReceive]) state.free();
  return {
    vectors: [
      {
        protocol_name: PROTOCOL,
        init_prologue: hex(prologue),
        init_static: hex(keys.init_static),
        init_ephemeral: hex(keys.init_ephemeral),
        resp_prologue: hex(prologue),
        resp_static: hex(keys.resp_static),
        resp_ephemeral: hex(keys.resp_ephemeral),
        handshake_hash: handshakeHash,
        messages,
      },
    ],
  };
}

test('the vector checker passes a vector made by noise-c and fails it when altered', { skip: needsBuild }, () => {
  assert.ok(existsSync(vectorTool), `${vectorTool} is missing; build the project first`);
  const dir = mkdtempSync(path.join(os.tmpdir(), 'noise-vector-'));
  try {
    const file = path.join(dir, 'vector.json');
    const vector = makeVector();
    writeFileSync(file, JSON.stringify(vector, null, 1));
    const good = spawnSync(vectorTool, [file], { encoding: 'utf8' });
    assert.equal(good.status, 0, good.stdout + good.stderr);

    const message = vector.vectors[0].messages[1];
    message.ciphertext = (message.ciphertext[0] === '0' ? '1' : '0') + message.ciphertext.slice(1);
    writeFileSync(file, JSON.stringify(vector));
    const bad = spawnSync(vectorTool, [file], { encoding: 'utf8' });
    assert.equal(bad.status, 1, bad.stdout + bad.stderr);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
