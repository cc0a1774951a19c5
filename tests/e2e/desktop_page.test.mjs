// The desktop program's page (desktop/ui), run in a DOM without the program: the native side is a
// stand-in bridge with the same shape as the one the program injects (invoke resolves with the
// command's value or rejects with its message string; listen returns the function that stops it).
// The page is driven as a user drives it: typing, choosing, clicking.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import { JSDOM, VirtualConsole } from 'jsdom';

const UI = new URL('../../desktop/ui/', import.meta.url);
const MODULE = new URL('assets/index.js', UI).href;
const HTML = readFileSync(new URL('index.html', UI), 'utf8');

// Imported before any document exists: the stores only, nothing mounted.
const page = await import(MODULE);

const flush = () => new Promise((resolve) => setImmediate(resolve));

function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

// The native side. `answers` maps a command to a function giving its value (throwing rejects with
// the thrown value); a command without one stays pending until the test answers it.
class Native {
  calls = [];
  #pending = [];
  #listeners = new Map();
  constructor(answers = {}) {
    this.answers = answers;
    this.bridge = Object.freeze({
      invoke: (cmd, args = {}) => {
        this.calls.push({ cmd, args });
        if (Object.hasOwn(this.answers, cmd)) {
          try {
            return Promise.resolve(this.answers[cmd](args));
          } catch (error) {
            return Promise.reject(error);
          }
        }
        const d = deferred();
        this.#pending.push({ cmd, ...d });
        return d.promise;
      },
      listen: (event, handler) => {
        const entry = (payload) => handler({ event, payload });
        if (!this.#listeners.has(event)) this.#listeners.set(event, new Set());
        this.#listeners.get(event).add(entry);
        return () => this.#listeners.get(event).delete(entry);
      },
    });
  }
  commands(cmd) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
  #take(cmd) {
    const index = this.#pending.findIndex((p) => p.cmd === cmd);
    assert.notEqual(index, -1, `no pending ${cmd}`);
    return this.#pending.splice(index, 1)[0];
  }
  async resolve(cmd, value) {
    this.#take(cmd).resolve(value);
    await flush();
  }
  async reject(cmd, message) {
    this.#take(cmd).reject(message);
    await flush();
  }
  async emit(event, payload) {
    for (const entry of [...(this.#listeners.get(event) ?? [])]) entry(payload);
    await flush();
  }
  listening(event) {
    return this.#listeners.get(event)?.size ?? 0;
  }
}

let mounts = 0;

// Loads index.html with the native side and mounts the page script into it.
async function mount(t, native) {
  const errors = [];
  const virtualConsole = new VirtualConsole();
  virtualConsole.on('jsdomError', (error) => errors.push(error));
  const dom = new JSDOM(HTML, { url: 'http://localhost/', virtualConsole });
  Object.defineProperty(dom.window, '__VELTRAXON__', { value: native.bridge });
  globalThis.window = dom.window;
  globalThis.document = dom.window.document;
  t.after(() => {
    delete globalThis.window;
    delete globalThis.document;
    dom.window.close();
  });
  await import(`${MODULE}?mount=${++mounts}`);
  await flush();
  return new Page(dom.window, errors);
}

class Page {
  constructor(window, errors) {
    this.window = window;
    this.document = window.document;
    this.errors = errors;
  }
  visible(element) {
    return element.closest('[hidden]') === null;
  }
  // The visible element matching `selector` whose text is `text`, or undefined.
  find(selector, text) {
    return [...this.document.querySelectorAll(selector)].find(
      (e) => this.visible(e) && (text === undefined || e.textContent.trim() === text),
    );
  }
  get(selector, text) {
    const element = this.find(selector, text);
    assert.ok(element, `no visible ${selector} ${text ?? ''}`);
    return element;
  }
  field(label) {
    const element = [...this.document.querySelectorAll('label')].find(
      (l) => this.visible(l) && l.firstChild.textContent.trim() === label,
    );
    assert.ok(element, `no visible field ${label}`);
    return element.querySelector('input');
  }
  byPlaceholder(text) {
    return this.get(`input[placeholder="${text}"]`);
  }
  get portList() {
    const label = [...this.document.querySelectorAll('label')].find((l) => l.firstChild.textContent.trim() === 'Serial port');
    return label?.querySelector('select');
  }
  get errorLines() {
    return [...this.document.querySelectorAll('.error')].filter((e) => this.visible(e)).map((e) => e.textContent);
  }
  visibleText() {
    return this.document.getElementById('app').textContent;
  }
  async type(input, text) {
    input.value = text;
    input.dispatchEvent(new this.window.Event('input', { bubbles: true }));
    await flush();
  }
  async choosePort(name) {
    this.portList.value = name;
    this.portList.dispatchEvent(new this.window.Event('change', { bubbles: true }));
    await flush();
  }
  async click(selector, text) {
    this.get(selector, text).click();
    await flush();
  }
  async connect() {
    await this.click('button', 'Connect');
  }
  assertNoScriptErrors() {
    assert.deepEqual(this.errors.map(String), []);
  }
}

const PORTS = [{ name: '/dev/ttyUSB0' }, { name: '/dev/ttyACM1' }];

const notActivated = (extra = {}) =>
  new Native({ is_activated: () => false, list_serial_ports: () => PORTS, ...extra });

test('store: activate gets the code, the relay URL or the default one, and the source as given', async () => {
  const source = { kind: 'udp', host: '10.0.0.2', port: 14550 };
  const cases = [
    { relayUrl: '', sent: page.DEFAULT_RELAY_URL },
    { relayUrl: 'wss://relay.example/ws', sent: 'wss://relay.example/ws' },
  ];
  assert.match(page.DEFAULT_RELAY_URL, /^wss:\/\//);
  for (const { relayUrl, sent } of cases) {
    const calls = [];
    const answer = deferred();
    const store = page.createActivationStore((cmd, args) => {
      calls.push({ cmd, args });
      return answer.promise;
    });
    const submitted = store.submit('123456', relayUrl, source);
    assert.deepEqual(store.state.value, { phase: 'submitting' });
    answer.resolve('cloud-7');
    await submitted;
    assert.deepEqual(calls, [{ cmd: 'activate', args: { code: '123456', relayUrl: sent, source } }]);
    assert.deepEqual(store.state.value, { phase: 'connected', peerId: 'cloud-7' });
  }
});

test('store: a rejected call shows its message as it stands, for activate, disconnect and the port list', async () => {
  // The program rejects with a message string; anything else shows its message or its text.
  const rejections = [
    ['invalid args `source` for command `activate`: missing field `kind`', 'invalid args `source` for command `activate`: missing field `kind`'],
    [new Error('activation failed: code expired'), 'activation failed: code expired'],
    [42, '42'],
  ];
  for (const [rejection, text] of rejections) {
    assert.equal(page.errorText(rejection), text);
    const failing = () => Promise.reject(rejection);

    const activation = page.createActivationStore(failing);
    await activation.submit('1', '', { kind: 'serial', port: '', baud: 57600 });
    assert.deepEqual(activation.state.value, { phase: 'error', message: text });
    await activation.disconnect();
    assert.deepEqual(activation.state.value, { phase: 'error', message: text });

    // A failed refresh keeps the list it had.
    let answer = () => Promise.resolve(PORTS);
    const ports = page.createSerialPortsStore(() => answer());
    await ports.refresh();
    answer = failing;
    await ports.refresh();
    assert.deepEqual(ports.state.value, { ports: PORTS, loading: false, error: text });
    answer = () => Promise.resolve([]);
    await ports.refresh();
    assert.deepEqual(ports.state.value, { ports: [], loading: false, error: null });
  }
});

test('store: disconnect calls disconnect and goes back to idle; loading shows while the list is asked for', async () => {
  const calls = [];
  const answer = deferred();
  const store = page.createActivationStore((cmd) => {
    calls.push(cmd);
    return answer.promise;
  });
  const done = store.disconnect();
  assert.deepEqual(store.state.value, { phase: 'disconnecting' });
  answer.resolve(null);
  await done;
  assert.deepEqual(calls, ['disconnect']);
  assert.deepEqual(store.state.value, { phase: 'idle' });

  const list = deferred();
  const ports = page.createSerialPortsStore(() => list.promise);
  const refreshed = ports.refresh();
  assert.equal(ports.state.value.loading, true);
  list.resolve(PORTS);
  await refreshed;
  assert.deepEqual(ports.state.value, { ports: PORTS, loading: false, error: null });
});

test('page: the code and relay URL are trimmed; an empty or blank relay URL sends the default', async (t) => {
  const cases = [
    { name: 'relay never opened', code: ' 123456  ', relay: null, sent: { code: '123456', relayUrl: page.DEFAULT_RELAY_URL } },
    { name: 'blank relay', code: '654321', relay: '   ', sent: { code: '654321', relayUrl: page.DEFAULT_RELAY_URL } },
    { name: 'typed relay, part hidden again', code: '42', relay: '  wss://relay.example/ws ', hide: true, sent: { code: '42', relayUrl: 'wss://relay.example/ws' } },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const native = notActivated({ activate: () => 'cloud-7' });
      const p = await mount(t, native);
      await p.type(p.get('input.code'), c.code);
      if (c.relay !== null) {
        await p.click('button', 'Show advanced');
        assert.equal(p.byPlaceholder(page.DEFAULT_RELAY_URL).value, '');
        await p.type(p.byPlaceholder(page.DEFAULT_RELAY_URL), c.relay);
      }
      if (c.hide) {
        await p.click('button', 'Hide advanced');
        assert.equal(p.find(`input[placeholder="${page.DEFAULT_RELAY_URL}"]`), undefined);
      }
      await p.connect();
      assert.deepEqual(native.commands('activate').map((a) => a.args), [
        { ...c.sent, source: { kind: 'serial', port: '/dev/ttyUSB0', baud: 57600 } },
      ]);
      p.assertNoScriptErrors();
    });
  }
});

test('page: a code of spaces only keeps Connect disabled, and neither the button nor Enter activates', async (t) => {
  const native = notActivated({ activate: () => 'cloud-7' });
  const p = await mount(t, native);
  const connect = p.get('button', 'Connect');
  assert.equal(connect.disabled, true);
  await p.type(p.get('input.code'), '   ');
  assert.equal(connect.disabled, true);
  connect.click();
  p.get('form').requestSubmit();
  await flush();
  assert.deepEqual(native.commands('activate'), []);
  await p.type(p.get('input.code'), '1');
  assert.equal(connect.disabled, false);
  p.assertNoScriptErrors();
});

test('page: the MAVLink source sent follows the picker, and each kind keeps its own values', async (t) => {
  // Each case is what the user does in the picker, then the source that Connect sends.
  const serial = (port, baud) => ({ kind: 'serial', port, baud });
  const udp = (host, port) => ({ kind: 'udp', host, port });
  const cases = [
    { name: 'untouched: first port, 57600', steps: [], sent: serial('/dev/ttyUSB0', 57600) },
    {
      name: 'another port and baud rate',
      steps: [(p) => p.choosePort('/dev/ttyACM1'), (p) => p.type(p.field('Baud rate'), '115200')],
      sent: serial('/dev/ttyACM1', 115200),
    },
    { name: 'UDP starts at 0.0.0.0:14540', steps: [(p) => p.click('button', 'Network / UDP')], sent: udp('0.0.0.0', 14540) },
    {
      name: 'UDP edited',
      steps: [
        (p) => p.click('button', 'Network / UDP'),
        (p) => p.type(p.byPlaceholder('Host'), '192.168.1.10'),
        (p) => p.type(p.byPlaceholder('Port'), '14550'),
      ],
      sent: udp('192.168.1.10', 14550),
    },
    {
      name: 'back to serial restores the earlier port and baud rate',
      steps: [
        (p) => p.choosePort('/dev/ttyACM1'),
        (p) => p.type(p.field('Baud rate'), '921600'),
        (p) => p.click('button', 'Network / UDP'),
        (p) => p.type(p.byPlaceholder('Host'), '10.1.1.1'),
        (p) => p.click('button', 'USB / Serial'),
      ],
      sent: serial('/dev/ttyACM1', 921600),
    },
    {
      name: 'back to UDP restores the earlier host and port',
      steps: [
        (p) => p.click('button', 'Network / UDP'),
        (p) => p.type(p.byPlaceholder('Host'), '10.1.1.1'),
        (p) => p.type(p.byPlaceholder('Port'), '14600'),
        (p) => p.click('button', 'USB / Serial'),
        (p) => p.type(p.field('Baud rate'), '9600'),
        (p) => p.click('button', 'Network / UDP'),
      ],
      sent: udp('10.1.1.1', 14600),
    },
    // The page makes no range check: the command refuses such a source and the page shows why.
    { name: 'emptied baud rate is sent as null', steps: [(p) => p.type(p.field('Baud rate'), '')], sent: serial('/dev/ttyUSB0', null) },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const native = notActivated({ activate: () => 'cloud-7' });
      const p = await mount(t, native);
      for (const step of c.steps) await step(p);
      const chosen = c.sent.kind === 'serial' ? 'USB / Serial' : 'Network / UDP';
      assert.ok(p.get('button', chosen).classList.contains('chosen'));
      await p.type(p.get('input.code'), '123456');
      await p.connect();
      assert.deepEqual(native.commands('activate').map((a) => a.args.source), [c.sent]);
      p.assertNoScriptErrors();
    });
  }
});

test('page: with no serial ports the port stays empty until a refresh finds some; a failed refresh is shown', async (t) => {
  const native = new Native({ is_activated: () => false, activate: () => 'cloud-7' });
  const p = await mount(t, native);
  assert.equal(native.commands('list_serial_ports').length, 1);
  const refresh = p.get('button', '...');
  assert.equal(refresh.disabled, true);
  await native.resolve('list_serial_ports', []);
  assert.deepEqual([...p.portList.options].map((o) => [o.value, o.textContent]), [['', 'No serial ports found']]);
  assert.equal(refresh.textContent, 'Refresh');
  assert.equal(refresh.disabled, false);

  await p.click('button', 'Refresh');
  await native.reject('list_serial_ports', 'cannot list serial ports: permission denied');
  assert.deepEqual(p.errorLines, ['cannot list serial ports: permission denied']);

  await p.click('button', 'Refresh');
  assert.deepEqual(p.errorLines, []);
  await native.resolve('list_serial_ports', PORTS);
  assert.deepEqual([...p.portList.options].map((o) => o.value), ['/dev/ttyUSB0', '/dev/ttyACM1']);
  assert.equal(p.portList.value, '/dev/ttyUSB0');

  // A port the user chose is kept by a later refresh.
  await p.choosePort('/dev/ttyACM1');
  await p.click('button', 'Refresh');
  await native.resolve('list_serial_ports', [...PORTS].reverse());
  assert.equal(p.portList.value, '/dev/ttyACM1');

  await p.type(p.get('input.code'), '1');
  await p.connect();
  assert.deepEqual(native.commands('activate')[0].args.source, { kind: 'serial', port: '/dev/ttyACM1', baud: 57600 });
  p.assertNoScriptErrors();
});

test('page: activation shows Connecting..., then the error verbatim or the Connected panel, which ignores the gateway status', async (t) => {
  const native = notActivated();
  const p = await mount(t, native);
  await p.type(p.get('input.code'), '123456');
  await p.connect();
  const button = p.get('button', 'Connecting...');
  assert.equal(button.disabled, true);
  const failure = 'activation failed: the code 123456 is unknown or expired';
  await native.reject('activate', failure);
  assert.deepEqual(p.errorLines, [failure]);
  assert.equal(p.get('input.code').value, '123456');

  await p.connect();
  assert.deepEqual(p.errorLines, []);
  await native.resolve('activate', 'cloud-peer-9');
  assert.equal(p.find('form'), undefined);
  assert.ok(p.get('p', 'Peer id: cloud-peer-9'));
  await native.emit('sidecar-status', 'exited');
  assert.ok(p.get('strong', 'Connected'));
  assert.ok(p.get('p', 'Peer id: cloud-peer-9'));
  assert.equal(native.commands('activate').length, 2);
  p.assertNoScriptErrors();
});

test('page: Disconnect on the Connected panel calls disconnect, then shows the form, or the form with the error', async (t) => {
  for (const outcome of ['ok', 'failed']) {
    await t.test(outcome, async (t) => {
      const native = notActivated({ activate: () => 'cloud-7' });
      const p = await mount(t, native);
      await p.type(p.get('input.code'), '123456');
      await p.connect();
      await p.click('button', 'Disconnect');
      assert.equal(p.find('button', 'Disconnect'), undefined);
      assert.ok(p.get('p', 'Disconnecting...'));
      assert.deepEqual(native.commands('disconnect').length, 1);
      if (outcome === 'ok') {
        await native.resolve('disconnect', null);
        assert.deepEqual(p.errorLines, []);
      } else {
        await native.reject('disconnect', 'cannot remove the identity: read-only file system');
        assert.deepEqual(p.errorLines, ['cannot remove the identity: read-only file system']);
      }
      assert.ok(p.get('button', 'Connect'));
      assert.equal(p.find('p', 'Disconnecting...'), undefined);
      p.assertNoScriptErrors();
    });
  }
});

test('page: the status view shows whichever status arrived last, the answer or an event', async (t) => {
  const orders = [
    { name: 'event before the answer', steps: [['event', 'connected'], ['answer', 'running']], label: 'Running' },
    { name: 'answer before the event', steps: [['answer', 'running'], ['event', 'connected']], label: 'Connected' },
    { name: 'events only', steps: [['event', 'running'], ['event', 'exited']], label: 'Stopped' },
    { name: 'unknown status', steps: [['answer', 'not_activated'], ['event', 'rebooting']], label: '' },
  ];
  for (const { name, steps, label } of orders) {
    await t.test(name, async (t) => {
      const native = new Native({ is_activated: () => true });
      const p = await mount(t, native);
      const badge = p.get('.badge');
      assert.equal(badge.textContent, 'Starting...');
      assert.equal(native.commands('sidecar_status').length, 1);
      for (const [kind, status] of steps) {
        if (kind === 'event') await native.emit('sidecar-status', status);
        else await native.resolve('sidecar_status', status);
      }
      assert.equal(badge.textContent, label);
      p.assertNoScriptErrors();
    });
  }
});

test('page: the status view disconnects, shows a failure and allows a retry, then leaves for a fresh activation form', async (t) => {
  const native = new Native({ is_activated: () => true, sidecar_status: () => 'connected', list_serial_ports: () => PORTS });
  const p = await mount(t, native);
  assert.equal(native.listening('sidecar-status'), 1);
  await p.click('button', 'Disconnect');
  const button = p.get('button', 'Disconnecting...');
  assert.equal(button.disabled, true);
  await native.reject('disconnect', 'cannot stop the gateway');
  assert.deepEqual(p.errorLines, ['cannot stop the gateway']);
  assert.equal(button.textContent, 'Disconnect');
  assert.equal(button.disabled, false);

  await p.click('button', 'Disconnect');
  assert.deepEqual(p.errorLines, []);
  await native.resolve('disconnect', null);
  assert.equal(native.commands('disconnect').length, 2);
  assert.equal(p.find('.badge'), undefined);
  assert.equal(native.listening('sidecar-status'), 0);
  assert.equal(p.get('input.code').value, '');
  assert.ok(p.get('button', 'Show advanced'));
  assert.ok(p.get('button', 'USB / Serial').classList.contains('chosen'));
  assert.equal(native.commands('is_activated').length, 1);
  p.assertNoScriptErrors();
});

test('page: every field keeps a visible label, also once it is filled in', async (t) => {
  const native = notActivated({ activate: () => 'cloud-7' });
  const p = await mount(t, native);
  const labelOf = (element) => element.closest('label')?.firstChild.textContent.trim();
  assert.equal(labelOf(p.portList), 'Serial port');
  await p.click('button', 'Network / UDP');
  await p.type(p.byPlaceholder('Host'), '192.168.1.10');
  await p.type(p.byPlaceholder('Port'), '14550');
  assert.equal(p.field('Host').value, '192.168.1.10');
  assert.equal(p.field('Port').value, '14550');
  await p.click('button', 'Show advanced');
  for (const input of p.document.querySelectorAll('input, select')) {
    if (p.visible(input)) assert.ok(labelOf(input), `${input.outerHTML} has no label`);
  }
  p.assertNoScriptErrors();
});

test("page: the content security policy admits the page's own files only, and no inline script", () => {
  const dom = new JSDOM(HTML);
  const policy = dom.window.document.querySelector('meta[http-equiv="Content-Security-Policy"]')?.content ?? '';
  const directives = Object.fromEntries(policy.split(';').map((d) => d.trim().split(/\s+/)).map(([name, ...values]) => [name, values]));
  assert.deepEqual(directives['default-src'], ["'self'"]);
  assert.ok(!policy.includes('unsafe'), policy);
  assert.ok(!/https?:|wss?:|\*/.test(policy), policy);
  assert.equal(dom.window.document.querySelectorAll('script:not([src])').length, 0);
});

test('page: until is_activated answers only the About button shows', async (t) => {
  const native = new Native({ list_serial_ports: () => PORTS });
  const p = await mount(t, native);
  assert.equal(p.visibleText().trim(), 'About');
  await native.resolve('is_activated', false);
  assert.ok(p.get('button', 'Connect'));
  p.assertNoScriptErrors();
});
