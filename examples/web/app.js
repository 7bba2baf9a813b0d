// The sample instrument's page: polls the plugin's state through the helper,
// shows its newest render, and sends actions. Everything goes to the page's own
// origin: GET /state, POST /action?type=...&value=..., GET /renders/NAME.
'use strict';

const POLL_MS = 250;          // while the plugin answers
const RETRY_FIRST_MS = 500;   // first retry when it does not
const RETRY_MAX_MS = 5000;

const $ = (id) => document.getElementById(id);
const slider = $('gain');
const controls = [slider, ...document.querySelectorAll('button[data-action]')];

let retryMs = 0;          // 0 while connected
let pollTimer = 0;
let polling = false;
let shownRender = '';
let dragging = false;     // the slider is in the user's hand: state does not move it
let gainInFlight = false;
let gainQueued = null;    // the newest slider value not yet sent

function formatGain(db) {
  const n = Number(db);
  if (!Number.isFinite(n)) return '–';
  return (n > 0 ? '+' : '') + n.toFixed(1) + ' dB';
}

function setStatus(kind, text) {
  const status = $('status');
  status.className = 'status ' + kind;
  status.dataset.state = kind;
  $('status-text').textContent = text;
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
    img.src = '/renders/' + encodeURIComponent(state.render);
    img.hidden = false;
    $('no-render').hidden = true;
    $('render-name').textContent = state.render;
  }
}

function schedulePoll(ms) {
  clearTimeout(pollTimer);
  pollTimer = setTimeout(poll, ms);
}

async function poll() {
  if (polling) return;
  polling = true;
  try {
    const response = await fetch('/state', { cache: 'no-store' });
    if (!response.ok) throw new Error('HTTP ' + response.status);
    const state = await response.json();
    retryMs = 0;
    if (!state || typeof state !== 'object') throw new Error('unreadable state');
    if (state.phase === 'starting' || !state.version) {
      setStatus('waiting', 'waiting for the plugin…');
    } else {
      setStatus('up', 'connected');
      showState(state);
    }
    schedulePoll(POLL_MS);
  } catch (err) {
    // The helper is gone or the state is unreadable: back off, and say so.
    retryMs = retryMs === 0 ? RETRY_FIRST_MS : Math.min(retryMs * 2, RETRY_MAX_MS);
    setStatus('down', 'plugin not connected — retrying in ' + Math.ceil(retryMs / 1000) + ' s');
    schedulePoll(retryMs);
  } finally {
    polling = false;
  }
}

async function sendAction(type, value) {
  const query = new URLSearchParams({ type });
  if (value !== undefined) query.set('value', String(value));
  const note = $('send-status');
  try {
    const response = await fetch('/action?' + query.toString(), { method: 'POST' });
    if (response.status !== 202) {
      const text = (await response.text()).trim();
      throw new Error(text || 'HTTP ' + response.status);
    }
    note.className = 'send-status';
    note.textContent = 'sent ' + type + (value !== undefined ? ' ' + value : '');
    schedulePoll(60);  // the plugin takes actions within about 50 ms
  } catch (err) {
    note.className = 'send-status failed';
    note.textContent = 'could not send ' + type + ': ' + err.message;
    schedulePoll(0);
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
    await sendAction('set-gain', v);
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
  button.addEventListener('click', () => sendAction(button.dataset.action, button.dataset.value));
}

setStatus('down', 'connecting…');
poll();
