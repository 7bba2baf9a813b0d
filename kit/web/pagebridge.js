// pagebridge.js: what a plugin's page uses to reach its plugin through the
// pagebridge helper that serves it. One ES module, no dependencies, no build
// step: copy it into the page's folder and import it.
//
//   import { connect, sendAction, renderUrl } from './pagebridge.js';
//
// connect({ onState, onPlugin, onConnection, pollMs }) -> handle
//   Follows the plugin's state. Listens to the helper's live stream
//   (EventSource on GET /state) and falls back to polling GET /state, with
//   back-off while the helper does not answer, when EventSource is missing or
//   the stream keeps failing while the helper still answers. Every callback is
//   optional; an exception thrown by one is reported to the page and does not
//   stop the connection.
//     onState(state, text)  the plugin's new state: `state` is state.json
//                           parsed, or undefined when its bytes are not JSON;
//                           `text` the bytes as the helper sent them. Called
//                           only when the text differs from the last one.
//     onPlugin(plugin)      on each change, from the stream alone; one of
//                           {alive: true}: the heartbeat is fresh;
//                           {alive: false, reason}: the plugin is not
//                           responding, `reason` the helper's text (e.g.
//                           "heartbeat older than 3 s");
//                           {alive: null}: no longer known: the stream ended
//                           (the helper has gone) or the page turned to polling.
//                           Never called on a page that polls from the start.
//     onConnection(status, info)
//                           "connecting", {mode}: at once, from inside connect;
//                           "connected", {mode}: the helper answered, and again
//                           when the mode turns to "poll";
//                           "reconnecting", {mode, retryMs, error}: the first
//                           and second contact in a row without an answer;
//                           "lost", {mode, retryMs, error}: every further one
//                           (the helper is gone; the retries go on).
//                           mode: "stream" or "poll"; retryMs: milliseconds to
//                           the next try (500, 1000, 2000, 4000, then 5000);
//                           error: what failed ("Failed to fetch" in Chromium,
//                           "no answer within 5 s", "HTTP 403", ...).
//     pollMs                the polling period while connected (default 250).
//   handle.close()          stops everything; no callback is called after it.
//   handle.status, handle.mode, handle.plugin: the values last reported.
//
// sendAction(type, params) -> Promise<void>
//   POST /action?type=TYPE&KEY=VALUE... (params: an object; its values are
//   sent as text, null and undefined ones are left out). Resolves when the
//   helper has queued the action for the plugin (202). Rejects with an Error
//   whose message is the helper's own (e.g. "missing type", "write failed")
//   and whose `status` is the HTTP status; with status 0 and a message saying
//   the helper cannot be reached when the request gets no answer.
//   A polling connection asks for the state soon after a queued action.
//
// renderUrl(name) -> "/renders/" + the name, encoded: the address of a render
//   the plugin named in its state.

const POLL_MS = 250;             // polling period while the helper answers
const AFTER_ACTION_MS = 30;      // the plugin usually answers an action this fast
const RETRY_FIRST_MS = 500;      // first retry of a contact that failed
const RETRY_MAX_MS = 5000;
const STREAM_RETRY_MS = 250;     // reopening a stream that ended while the helper answers
const STREAM_TRIES = 3;          // failed streams (helper answering) before polling for good
const LOST_AFTER = 3;            // failed contacts in a row that mean "lost"
const FETCH_TIMEOUT_MS = 5000;
const ACTION_TIMEOUT_MS = 10000;

const pollingConnections = new Set();

export function renderUrl(name) {
  return '/renders/' + encodeURIComponent(String(name));
}

export async function sendAction(type, params = {}) {
  const query = new URLSearchParams();
  if (type !== undefined && type !== null) query.append('type', String(type));
  for (const [key, value] of Object.entries(params || {})) {
    if (value !== undefined && value !== null) query.append(key, String(value));
  }
  const search = query.toString();
  const target = '/action' + (search ? '?' + search : '');
  let response;
  try {
    response = await fetchWithin(target, { method: 'POST', cache: 'no-store' }, ACTION_TIMEOUT_MS);
  } catch (err) {
    throw actionError(0, 'cannot reach the helper (' + describe(err) + ')');
  }
  if (response.status === 202) {
    for (const connection of pollingConnections) connection.pollSoon(AFTER_ACTION_MS);
    return;
  }
  let message = '';
  try {
    message = (await response.text()).trim();
  } catch {
    // The status alone still says what happened.
  }
  throw actionError(response.status, message || 'HTTP ' + response.status);
}

export function connect({ onState, onPlugin, onConnection, pollMs = POLL_MS } = {}) {
  const canStream = typeof EventSource === 'function';
  let closed = false;
  let mode = canStream ? 'stream' : 'poll';
  let status = '';
  let reportedMode = '';
  let plugin = { alive: null };
  let lastText;
  let source = null;
  let streamFailures = 0;   // streams that ended while the helper answered
  let contactFailures = 0;  // contacts in a row that got no answer
  let timer = 0;
  let polling = false;
  let pollAgain = false;

  const handle = {
    close() {
      closed = true;
      clearTimeout(timer);
      closeStream();
      pollingConnections.delete(control);
    },
    get status() { return status; },
    get mode() { return mode; },
    get plugin() { return { ...plugin }; },
  };
  const control = { pollSoon: (ms) => schedule(poll, ms) };

  function call(fn, ...args) {
    if (closed || typeof fn !== 'function') return;
    try {
      fn(...args);
    } catch (err) {
      // The page's own fault: show it, but keep the connection going.
      setTimeout(() => { throw err; });
    }
  }

  function report(next, extra = {}) {
    const changed = next !== status || mode !== reportedMode;
    status = next;
    reportedMode = mode;
    if (changed || next !== 'connected') call(onConnection, next, { mode, ...extra });
  }

  function setPlugin(next) {
    if (next.alive === plugin.alive && next.reason === plugin.reason) return;
    plugin = next;
    call(onPlugin, { ...next });
  }

  function deliver(text) {
    if (text === lastText) return;
    lastText = text;
    let state;
    try {
      state = JSON.parse(text);
    } catch {
      state = undefined;
    }
    call(onState, state, text);
  }

  function schedule(fn, ms) {
    if (closed) return;
    clearTimeout(timer);
    timer = setTimeout(fn, ms);
  }

  function answered() {
    contactFailures = 0;
    if (status !== 'connected') report('connected');
  }

  function unanswered(err) {
    contactFailures++;
    setPlugin({ alive: null });
    const retryMs = Math.min(RETRY_FIRST_MS * 2 ** (contactFailures - 1), RETRY_MAX_MS);
    report(contactFailures >= LOST_AFTER ? 'lost' : 'reconnecting', { retryMs, error: describe(err) });
    schedule(poll, retryMs);
  }

  function openStream() {
    if (closed) return;
    closeStream();
    let gotEvent = false;
    const es = new EventSource('/state');
    source = es;
    es.addEventListener('open', () => {
      if (source === es) answered();
    });
    es.addEventListener('state', (event) => {
      if (source !== es) return;
      gotEvent = true;
      streamFailures = 0;
      answered();
      deliver(event.data);
    });
    es.addEventListener('plugin', (event) => {
      if (source !== es) return;
      gotEvent = true;
      let value;
      try {
        value = JSON.parse(event.data);
      } catch {
        return;
      }
      if (value && value.alive === true) setPlugin({ alive: true });
      else if (value && value.alive === false) setPlugin({ alive: false, reason: String(value.reason ?? '') });
    });
    es.addEventListener('error', () => {
      if (source !== es) return;
      // The browser would retry on its own; the retries are ours, so that a
      // helper without the stream, or one that has gone, is told apart.
      closeStream();
      setPlugin({ alive: null });
      if (!gotEvent) streamFailures++;
      checkAfterStream();
    });
  }

  function closeStream() {
    if (source) {
      source.close();
      source = null;
    }
  }

  // After a stream ended: one poll tells whether the helper still answers.
  async function checkAfterStream() {
    const text = await fetchState();
    if (closed) return;
    if (text instanceof Error) {
      streamFailures = 0;  // the helper is away; the stream is not to blame
      unanswered(text);
      return;
    }
    answered();
    deliver(text);
    if (streamFailures >= STREAM_TRIES) {
      usePolling();
    } else {
      schedule(openStream, STREAM_RETRY_MS * Math.max(1, streamFailures));
    }
  }

  function usePolling() {
    mode = 'poll';
    pollingConnections.add(control);
    setPlugin({ alive: null });
    report(status);
    schedule(poll, pollMs);
  }

  async function poll() {
    if (closed) return;
    if (polling) {
      pollAgain = true;
      return;
    }
    polling = true;
    const wasAway = contactFailures > 0;
    const text = await fetchState();
    polling = false;
    if (closed) return;
    if (text instanceof Error) {
      unanswered(text);
      return;
    }
    answered();
    deliver(text);
    const again = pollAgain;
    pollAgain = false;
    if (wasAway && mode === 'stream') {
      // The helper is back after an absence: listen to its stream again.
      openStream();
      return;
    }
    schedule(poll, again ? 0 : pollMs);
  }

  async function fetchState() {
    try {
      const response = await fetchWithin('/state', { cache: 'no-store' }, FETCH_TIMEOUT_MS);
      if (!response.ok) throw new Error('HTTP ' + response.status);
      return await response.text();
    } catch (err) {
      return err instanceof Error ? err : new Error(String(err));
    }
  }

  report('connecting');
  if (mode === 'stream') {
    openStream();
  } else {
    pollingConnections.add(control);
    poll();
  }
  return handle;
}

async function fetchWithin(url, init, ms) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(new Error('no answer within ' + ms / 1000 + ' s')), ms);
  try {
    return await fetch(url, { ...init, signal: abort.signal });
  } finally {
    clearTimeout(timer);
  }
}

function actionError(status, message) {
  const err = new Error(message);
  err.status = status;
  return err;
}

function describe(err) {
  if (err && err.name === 'AbortError' && err.message === '') return 'no answer';
  return err && err.message ? err.message : String(err);
}
