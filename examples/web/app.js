// The sample instrument's page, built on pagebridge.js (which sits beside it
// in the folder the helper serves): shows the plugin's state and newest render
// as they change, sends actions, and says so when the plugin stops responding
// or the helper has gone, dimming what it shows since that may be stale.
import { connect, renderUrl, sendAction } from './pagebridge.js';

const $ = (id) => document.getElementById(id);
const slider = $('gain');
const controls = [slider, ...document.querySelectorAll('button[data-action]')];

const view = {
  connection: 'connecting',  // from onConnection
  retryMs: 0,
  mode: 'stream',
  plugin: { alive: null },   // from onPlugin
  state: null,               // the newest state that could be read
  unreadable: false,         // the newest state.json was not JSON
};

let shownRender = '';
let dragging = false;     // the slider is in the user's hand: state does not move it
let gainInFlight = false;
let gainQueued = null;    // the newest slider value not yet sent

function formatGain(db) {
  const n = Number(db);
  if (!Number.isFinite(n)) return '–';
  return (n > 0 ? '+' : '') + n.toFixed(1) + ' dB';
}

const started = (state) => state && typeof state === 'object' && state.phase !== 'starting' && !!state.version;

// The pill, the dimming and the controls, from everything known so far.
function showStatus() {
  let kind;
  let text;
  if (view.connection === 'connecting') {
    [kind, text] = ['connecting', 'connecting…'];
  } else if (view.connection === 'reconnecting') {
    [kind, text] = ['reconnecting', 'helper not answering — retrying…'];
  } else if (view.connection === 'lost') {
    [kind, text] = ['down', 'helper gone — retrying in ' + Math.ceil(view.retryMs / 1000) + ' s'];
  } else if (view.plugin.alive === false) {
    [kind, text] = ['stalled', 'plugin not responding'];
  } else if (view.unreadable) {
    [kind, text] = ['waiting', 'the plugin\'s state is unreadable'];
  } else if (!started(view.state)) {
    [kind, text] = ['waiting', 'waiting for the plugin…'];
  } else {
    [kind, text] = ['up', view.mode === 'poll' ? 'connected (polling)' : 'connected'];
  }
  const status = $('status');
  status.className = 'status ' + kind;
  status.dataset.state = kind;
  status.title = view.plugin.alive === false && view.plugin.reason ? view.plugin.reason : '';
  $('status-text').textContent = text;
  // What is on screen may be stale unless a live plugin stands behind it.
  document.querySelector('main').classList.toggle('stale', kind !== 'up');
  for (const c of controls) c.disabled = kind !== 'up';
}

function showState(state) {
  $('version').textContent = String(state.version);
  $('gain-value').textContent = formatGain(state.gain);
  $('enabled').textContent = state.enabled ? 'on' : 'bypassed';
  $('applied').textContent = String(state.applied ?? '–');
  $('rejected').textContent = String(state.rejected ?? '–');
  $('last').textContent = state.last || '–';
  $('error').textContent = state.error || '–';

  const toggle = $('toggle');
  toggle.textContent = state.enabled ? 'Bypass' : 'Enable';
  toggle.classList.toggle('bypassed', !state.enabled);

  if (!dragging && !gainInFlight && gainQueued === null && Number.isFinite(Number(state.gain))) {
    slider.value = String(state.gain);
    $('gain-out').textContent = formatGain(state.gain);
  }

  if (typeof state.render === 'string' && state.render !== '' && state.render !== shownRender) {
    shownRender = state.render;
    const img = $('render');
    img.src = renderUrl(state.render);
    img.hidden = false;
    $('no-render').hidden = true;
    $('render-name').textContent = state.render;
  }
}

async function send(type, value) {
  const note = $('send-status');
  try {
    await sendAction(type, value === undefined ? {} : { value });
    note.className = 'send-status';
    note.textContent = 'sent ' + type + (value !== undefined ? ' ' + value : '');
  } catch (err) {
    note.className = 'send-status failed';
    note.textContent = 'could not send ' + type + ': ' + err.message;
  }
}

// One set-gain in flight at a time; while it is, only the newest value waits.
async function sendGain(value) {
  gainQueued = value;
  if (gainInFlight) return;
  while (gainQueued !== null) {
    const v = gainQueued;
    gainQueued = null;
    gainInFlight = true;
    await send('set-gain', v);
    gainInFlight = false;
  }
}

slider.addEventListener('input', () => {
  $('gain-out').textContent = formatGain(slider.value);
  sendGain(slider.value);
});
slider.addEventListener('pointerdown', () => { dragging = true; });
window.addEventListener('pointerup', () => { dragging = false; });
slider.addEventListener('change', () => { dragging = false; });

for (const button of document.querySelectorAll('button[data-action]')) {
  button.addEventListener('click', () => send(button.dataset.action, button.dataset.value));
}

connect({
  onState(state) {
    view.unreadable = state === undefined;
    if (started(state)) {
      view.state = state;
      showState(state);
    } else if (!view.unreadable) {
      view.state = state;
    }
    showStatus();
  },
  onPlugin(plugin) {
    view.plugin = plugin;
    showStatus();
  },
  onConnection(status, { mode, retryMs }) {
    view.connection = status;
    view.mode = mode;
    view.retryMs = retryMs || 0;
    showStatus();
  },
});
showStatus();
