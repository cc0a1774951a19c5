// Veltraxon Desktop's page: activation with a code and a MAVLink source, then the gateway's
// status. It talks to the program only through its page commands and events.

// The cloud service's relay endpoint, used when the user leaves the relay URL empty.
export const DEFAULT_RELAY_URL = 'wss://relay.veltraxon.cloud';
const VERSION = '0.1.1';

const LOGO =
  'data:image/svg+xml,' +
  encodeURIComponent(
    '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64">' +
      '<path d="M14 19 L32 47 L50 19" fill="none" stroke="#f5a623" stroke-width="11" ' +
      'stroke-linecap="round" stroke-linejoin="round"/>' +
      '<path d="M27 18 H37" stroke="#f5a623" stroke-width="7.5" stroke-linecap="round"/></svg>',
  );

const bridge = () => window.__VELTRAXON__;
export const invoke = (cmd, args = {}) => bridge().invoke(cmd, args);
export const listen = (event, handler) => bridge().listen(event, handler);

// A rejected call carries the command's message; show it as it stands.
export const errorText = (error) => (error instanceof Error ? error.message : String(error));

// A value that tells its subscribers about every change.
export class Store {
  #value;
  #subscribers = new Set();
  constructor(value) {
    this.#value = value;
  }
  get value() {
    return this.#value;
  }
  set(value) {
    this.#value = value;
    for (const subscriber of [...this.#subscribers]) subscriber(value);
  }
  update(change) {
    this.set({ ...this.#value, ...change });
  }
  subscribe(subscriber) {
    this.#subscribers.add(subscriber);
    subscriber(this.#value);
    return () => this.#subscribers.delete(subscriber);
  }
}

export function createActivationStore(call = invoke) {
  const state = new Store({ phase: 'idle' });
  return {
    state,
    defaultRelayUrl: DEFAULT_RELAY_URL,
    async submit(code, relayUrl, source) {
      state.set({ phase: 'submitting' });
      try {
        const peerId = await call('activate', { code, relayUrl: relayUrl || DEFAULT_RELAY_URL, source });
        state.set({ phase: 'connected', peerId });
      } catch (error) {
        state.set({ phase: 'error', message: errorText(error) });
      }
    },
    async disconnect() {
      state.set({ phase: 'disconnecting' });
      try {
        await call('disconnect');
        state.set({ phase: 'idle' });
      } catch (error) {
        state.set({ phase: 'error', message: errorText(error) });
      }
    },
  };
}

export function createSerialPortsStore(call = invoke) {
  const state = new Store({ ports: [], loading: false, error: null });
  return {
    state,
    async refresh() {
      state.update({ loading: true, error: null });
      try {
        state.update({ ports: await call('list_serial_ports') });
      } catch (error) {
        state.update({ error: errorText(error) });
      } finally {
        state.update({ loading: false });
      }
    },
  };
}

// Builds an element: attributes and "on..." listeners from `props`, then the children.
function h(tag, props = {}, ...children) {
  const element = document.createElement(tag);
  for (const [key, value] of Object.entries(props)) {
    if (key.startsWith('on')) element.addEventListener(key.slice(2), value);
    else if (key === 'class') element.className = value;
    else if (key in element && typeof value !== 'string') element[key] = value;
    else if (value === true) element.setAttribute(key, '');
    else if (value !== false && value != null) element.setAttribute(key, value);
  }
  element.append(...children.flat().filter((child) => child != null && child !== false));
  return element;
}

const logo = () => h('img', { class: 'logo', src: LOGO, alt: 'Veltraxon' });
const numberOrNull = (input) => (input.value === '' ? null : Number(input.value));

// Edits the MAVLink source held in `source` (a Store), writing it anew on every change.
function MavlinkSourcePicker(source) {
  const ports = createSerialPortsStore();
  const initial = source.value;
  const values = {
    kind: initial.kind,
    serialPort: initial.kind === 'serial' ? initial.port : '',
    baud: initial.kind === 'serial' ? initial.baud : 57600,
    udpHost: initial.kind === 'udp' ? initial.host : '0.0.0.0',
    udpPort: initial.kind === 'udp' ? initial.port : 14540,
  };
  const write = () =>
    source.set(
      values.kind === 'serial'
        ? { kind: 'serial', port: values.serialPort, baud: values.baud }
        : { kind: 'udp', host: values.udpHost, port: values.udpPort },
    );

  const serialButton = h('button', { type: 'button', onclick: () => choose('serial') }, 'USB / Serial');
  const udpButton = h('button', { type: 'button', onclick: () => choose('udp') }, 'Network / UDP');
  const portSelect = h('select', {
    onchange: () => {
      values.serialPort = portSelect.value;
      write();
    },
  });
  const refreshButton = h('button', { type: 'button', onclick: () => ports.refresh() }, 'Refresh');
  const baudInput = h('input', {
    type: 'number',
    value: values.baud ?? '',
    oninput: () => {
      values.baud = numberOrNull(baudInput);
      write();
    },
  });
  const portsError = h('p', { class: 'error', hidden: true });
  const serial = h(
    'div',
    { class: 'serial' },
    h('div', { class: 'row' }, h('label', {}, 'Serial port', portSelect), refreshButton),
    h('label', {}, 'Baud rate', baudInput),
    portsError,
  );
  const hostInput = h('input', {
    type: 'text',
    placeholder: 'Host',
    value: values.udpHost,
    oninput: () => {
      values.udpHost = hostInput.value;
      write();
    },
  });
  const portInput = h('input', {
    type: 'number',
    placeholder: 'Port',
    value: values.udpPort ?? '',
    oninput: () => {
      values.udpPort = numberOrNull(portInput);
      write();
    },
  });
  // Every field keeps its name in sight, also once it is filled in.
  const udp = h('div', { class: 'row' }, h('label', {}, 'Host', hostInput), h('label', { class: 'port' }, 'Port', portInput));

  function chooseFirstPort() {
    const list = ports.state.value.ports;
    if (values.kind === 'serial' && !values.serialPort && list.length > 0) {
      values.serialPort = list[0].name;
      write();
    }
  }
  function render() {
    serialButton.classList.toggle('chosen', values.kind === 'serial');
    udpButton.classList.toggle('chosen', values.kind === 'udp');
    serial.hidden = values.kind !== 'serial';
    udp.hidden = values.kind !== 'udp';
  }
  function choose(kind) {
    values.kind = kind;
    write();
    chooseFirstPort();
    render();
  }

  ports.state.subscribe(({ ports: list, loading, error }) => {
    const options = list.length
      ? list.map(({ name }) => h('option', { value: name }, name))
      : [h('option', { value: '' }, 'No serial ports found')];
    portSelect.replaceChildren(...options);
    chooseFirstPort();
    portSelect.value = values.serialPort;
    refreshButton.textContent = loading ? '...' : 'Refresh';
    refreshButton.disabled = loading;
    portsError.hidden = !error;
    portsError.textContent = error ?? '';
  });
  render();
  write();
  ports.refresh();
  return h('div', { class: 'picker' }, h('div', { class: 'kinds' }, serialButton, udpButton), serial, udp);
}

function ActivationView() {
  const store = createActivationStore();
  const source = new Store({ kind: 'serial', port: '', baud: 57600 });
  let advanced = false;

  const codeInput = h('input', {
    type: 'text',
    class: 'code',
    inputmode: 'numeric',
    autocomplete: 'off',
    // A hint that no one can take for a code already filled in.
    placeholder: 'Paste or type the code',
    required: true,
    oninput: () => update(),
  });
  const relayInput = h('input', { type: 'text', class: 'mono', placeholder: store.defaultRelayUrl });
  const relayField = h('label', { hidden: true }, 'Relay URL', relayInput);
  const toggle = h('button', {
    type: 'button',
    class: 'toggle',
    onclick: () => {
      advanced = !advanced;
      update();
    },
  });
  const errorLine = h('p', { class: 'error', hidden: true });
  const connect = h('button', { type: 'submit', class: 'primary' });
  const form = h(
    'form',
    {
      onsubmit: (event) => {
        event.preventDefault();
        if (connect.disabled) return;
        store.submit(codeInput.value.trim(), relayInput.value.trim(), source.value);
      },
    },
    h('label', {}, 'Activation code', codeInput),
    h('fieldset', {}, h('legend', {}, 'MAVLink source'), MavlinkSourcePicker(source)),
    toggle,
    relayField,
    errorLine,
    connect,
  );

  const peerLine = h('p');
  const connected = h(
    'div',
    { class: 'connected' },
    h('strong', {}, 'Connected'),
    peerLine,
    h(
      'p',
      { class: 'muted' },
      'Veltraxon Desktop will keep running in the background and reconnect automatically on every boot. You can close this window.',
    ),
    h('button', { type: 'button', class: 'wide', onclick: () => store.disconnect() }, 'Disconnect'),
  );
  const disconnecting = h('p', { class: 'center muted' }, 'Disconnecting...');

  function update() {
    const state = store.state.value;
    const submitting = state.phase === 'submitting';
    form.hidden = !['idle', 'submitting', 'error'].includes(state.phase);
    connected.hidden = state.phase !== 'connected';
    disconnecting.hidden = state.phase !== 'disconnecting';
    peerLine.textContent = `Peer id: ${state.peerId ?? ''}`;
    toggle.textContent = `${advanced ? 'Hide' : 'Show'} advanced`;
    relayField.hidden = !advanced;
    errorLine.hidden = state.phase !== 'error';
    errorLine.textContent = state.phase === 'error' ? state.message : '';
    connect.textContent = submitting ? 'Connecting...' : 'Connect';
    connect.disabled = submitting || codeInput.value.trim() === '';
  }
  store.state.subscribe(update);

  return h(
    'section',
    { class: 'view activation' },
    h(
      'div',
      { class: 'header' },
      logo(),
      h('h1', {}, 'Veltraxon Desktop'),
      h('p', {}, 'Enter the activation code shown when connecting a new gateway in Veltraxon.'),
    ),
    connected,
    disconnecting,
    form,
  );
}

const BADGES = {
  not_activated: 'Not activated',
  starting: 'Starting...',
  running: 'Running',
  connected: 'Connected',
  exited: 'Stopped',
};

function StatusBadge(status) {
  const dot = h('span', { class: 'dot', 'aria-hidden': 'true' });
  // A status region: assistive technology reads the gateway's state, and hears it change.
  const label = h('span', { role: 'status' });
  status.subscribe((value) => {
    dot.className = Object.hasOwn(BADGES, value) ? `dot is-${value}` : 'dot';
    label.textContent = BADGES[value] ?? '';
  });
  return h('span', { class: 'badge' }, dot, label);
}

// Returns the element and the function that ends its subscriptions.
function StatusView(ondisconnected) {
  const status = new Store('starting');
  invoke('sidecar_status').then((value) => status.set(value), () => {});
  const unlisten = listen('sidecar-status', ({ payload }) => status.set(payload));

  const errorLine = h('p', { class: 'error', hidden: true });
  const button = h('button', {
    type: 'button',
    class: 'wide',
    onclick: async () => {
      button.disabled = true;
      button.textContent = 'Disconnecting...';
      errorLine.hidden = true;
      try {
        await invoke('disconnect');
        ondisconnected();
      } catch (error) {
        errorLine.textContent = errorText(error);
        errorLine.hidden = false;
        button.disabled = false;
        button.textContent = 'Disconnect';
      }
    },
  }, 'Disconnect');

  const element = h(
    'section',
    { class: 'view status' },
    logo(),
    h('h1', {}, 'Veltraxon Desktop'),
    StatusBadge(status),
    h('p', { class: 'muted' }, 'Running in the background. Close this window at any time; use the tray icon to reopen it.'),
    button,
    errorLine,
  );
  return { element, destroy: unlisten };
}

const FOCUSABLE =
  'a[href], button:not([disabled]), textarea:not([disabled]), input:not([disabled]), select:not([disabled]), [tabindex]:not([tabindex="-1"])';

// A modal dialog over the whole window; `destroy` removes it and gives the focus back.
function ModalDialog(label, onclose, children) {
  const panel = h('div', { class: 'dialog', role: 'dialog', 'aria-modal': 'true', 'aria-label': label }, children);
  const overlay = h('div', {
    class: 'overlay',
    role: 'presentation',
    onclick: (event) => {
      if (event.target === overlay) onclose();
    },
  }, panel);
  const previous = document.activeElement;
  const onKey = (event) => {
    if (event.key === 'Escape') {
      onclose();
      return;
    }
    if (event.key !== 'Tab') return;
    const focusable = [...panel.querySelectorAll(FOCUSABLE)];
    if (focusable.length === 0) {
      event.preventDefault();
      return;
    }
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };
  window.addEventListener('keydown', onKey);
  queueMicrotask(() => (panel.querySelector('[autofocus]') ?? panel.querySelector(FOCUSABLE))?.focus());
  return {
    element: overlay,
    destroy() {
      window.removeEventListener('keydown', onKey);
      overlay.remove();
      previous?.focus?.();
    },
  };
}

function AboutDialog(onclose) {
  return ModalDialog('About Veltraxon Desktop', onclose, [
    h('h2', {}, logo(), 'Veltraxon Desktop'),
    h('p', { class: 'muted' }, 'Pairs this machine’s drone gateway with veltraxon-cloud.'),
    h('p', { class: 'version' }, `Version ${VERSION}`),
    h('p', { class: 'licence' }, 'Fonts: Inter (SIL Open Font License 1.1), JetBrains Mono (Apache License 2.0).'),
    h('button', { type: 'button', class: 'close', autofocus: true, onclick: onclose }, 'Close'),
  ]);
}

function RootView(root) {
  const area = h('div');
  let about = null;
  let view = null;
  const closeAbout = () => {
    about?.destroy();
    about = null;
  };
  const openAbout = () => {
    if (about) return;
    about = AboutDialog(closeAbout);
    root.append(about.element);
  };
  const show = (activated) => {
    view?.destroy?.();
    view = activated ? StatusView(() => show(false)) : { element: ActivationView() };
    area.replaceChildren(view.element);
  };
  const aboutButton = h(
    'button',
    { type: 'button', class: 'about-button', 'aria-label': 'About Veltraxon Desktop', title: 'About Veltraxon Desktop', onclick: openAbout },
    'About',
  );
  listen('open-about', openAbout);
  invoke('is_activated').then(show, () => {});
  root.append(h('main', {}, area, aboutButton));
}

if (typeof document !== 'undefined' && document.getElementById('app')) RootView(document.getElementById('app'));
