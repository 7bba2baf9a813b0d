// The demo in a real browser: the sample plugin (through scripts/demo.sh) starts
// the helper; headless Chromium loads the page (built on kit/web/pagebridge.js),
// follows the state through the helper's live stream, clicks and drags, and sees
// the state and the render follow without polling. No request of the page gets a
// 404 (it names its icon). A paused plugin shows as not responding, with
// everything stale on the page dimmed; a browser without EventSource still works
// by polling; refused actions carry the helper's message. Pages of other origins
// try to send actions and must not reach the plugin, nor show the page in a
// frame. The second plugin looks for actions on a
// schedule (--poll-ms) and must still apply them and publish. Stopping the
// plugin must end the helper through its heartbeat watchdog, and the page must
// say that the helper has gone.
//
// Sections that do not depend on each other report their failure and let the
// rest run, so that one run shows every fault.
//
//   node demo.test.mjs BUILD_DIR        (tests/browser/run.sh installs what it needs)
//
// With --windows, BUILD_DIR is the Windows build: sample-plugin.exe starts
// pagebridge.exe under Wine (scripts/demo-windows.sh), and the test checks the
// heart of the demo against them: the page loads, shows the plugin's state, and
// a click's effect is pushed to it live through the stream.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const build = path.resolve(process.argv[2] || path.join(root, 'build'));
const onWindows = process.argv.includes('--windows');
const exe = onWindows ? '.exe' : '';
const helperBin = path.join(build, 'pagebridge' + exe);
const pluginBin = path.join(build, 'examples', 'sample-plugin' + exe);
const chromiumPath = process.env.CHROMIUM || '/usr/bin/chromium';
const TEST_LIMIT_MS = 180_000;

let passed = 0;
let failed = 0;
const scratch = mkdtempSync(path.join(tmpdir(), 'pb-browser-'));
const children = [];

function ok(what) {
  passed++;
  console.log('ok - ' + what);
}

function check(condition, what, detail = '') {
  if (!condition) throw new Error(what + (detail ? ': ' + detail : ''));
  ok(what);
}

// Runs one independent part of the test; its failure is counted, not fatal.
async function section(name, fn) {
  try {
    await fn();
  } catch (err) {
    failed++;
    console.error('not ok - ' + name + ': ' + err.message);
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(what, fn, ms = 10_000) {
  const deadline = Date.now() + ms;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    await sleep(50);
  }
  throw new Error('timed out waiting for ' + what + (last instanceof Error ? ' (' + last.message + ')' : ''));
}

// A process in its own group, its output kept and echoed with a prefix.
function start(name, cmd, args) {
  const child = spawn(cmd, args, { detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  child.output = '';
  // 'close' comes once the output is read to its end too: 'exit' may come before its last lines.
  child.exited = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal })));
  for (const stream of [child.stdout, child.stderr]) {
    stream.setEncoding('utf8');
    stream.on('data', (text) => {
      child.output += text;
      for (const line of text.split('\n')) if (line) console.log(`  [${name}] ${line}`);
    });
  }
  children.push(child);
  return child;
}

// The plugin's pid, the helper's pid and the page's address, from the plugin's lines.
async function pluginStarted(child, name) {
  const found = await until(name + ' to print its address', () => {
    if (child.exitCode !== null) throw new Error(name + ' exited with ' + child.exitCode);
    const pids = /pid (\d+); helper pid (\d+) on port (\d+)/.exec(child.output);
    const url = /open (http:\/\/127\.0\.0\.1:\d+\/)/.exec(child.output);
    return pids && url ? { plugin: Number(pids[1]), helper: Number(pids[2]), url: url[1] } : null;
  }, 20_000);
  ok(name + ' started the helper at ' + found.url);
  return found;
}

function running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// A raw POST, so the test itself can send a foreign Origin header.
function post(url, headers) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method: 'POST', headers }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

async function state(url) {
  const response = await fetch(new URL('/state', url), { cache: 'no-store' });
  return response.json();
}

// How many actions the plugin has logged so far.
const actionLines = (child) => (child.output.match(/sample-plugin: action /g) || []).length;

const text = (page, selector) => page.locator(selector).innerText();
const pill = (page) => page.locator('#status').getAttribute('data-state', { timeout: 1000 });

// The page's requests for /state, split into stream openings and polls.
function watchStateRequests(page) {
  const seen = { stream: 0, poll: 0 };
  page.on('request', (request) => {
    if (new URL(request.url()).pathname !== '/state') return;
    if (request.resourceType() === 'eventsource') seen.stream++;
    else seen.poll++;
  });
  return seen;
}

// Everything on the page that shows what the plugin last said, and so is stale
// while the plugin does not respond: the picture and its caption, the gain figure
// above the slider, the slider and the buttons, the last action sent, the values.
const STALE = ['#render', '.picture .caption', '#gain-out', '#gain', 'button[data-action]', '#send-status', '.state dl'];
const DIMMED = 0.5;  // drawn at this opacity or less counts as dimmed

// The opacity each stale element is drawn with (its own times its ancestors'),
// the status pill's, and whether the controls are disabled.
async function dimming(page) {
  return page.evaluate((selectors) => {
    const drawn = (el) => {
      let opacity = 1;
      for (let e = el; e; e = e.parentElement) opacity *= Number(getComputedStyle(e).opacity);
      return Math.round(opacity * 100) / 100;
    };
    const stale = {};
    for (const selector of selectors) {
      const found = [...document.querySelectorAll(selector)];
      stale[selector] = found.length ? Math.max(...found.map(drawn)) : 'missing';
    }
    return {
      stale,
      pill: drawn(document.getElementById('status')),
      controlsDisabled: [...document.querySelectorAll('#gain, button[data-action]')].every((c) => c.disabled),
    };
  }, STALE);
}

const allDimmed = (d) => Object.values(d.stale).every((o) => typeof o === 'number' && o <= DIMMED);
const noneDimmed = (d) => Object.values(d.stale).every((o) => o === 1);

// Every answer the demo's pages got from their helper, as "STATUS URL".
function watchAnswers(context, origin) {
  const answers = [];
  context.on('response', (response) => {
    if (new URL(response.url()).origin === origin) answers.push(response.status() + ' ' + response.url());
  });
  return answers;
}

// A connection of the page module on `page`, besides the page's own, keeping every call of its
// onPlugin and onConnection as [callback, ...arguments], in order.
async function recordCallbacks(page) {
  await page.evaluate(async () => {
    const { connect } = await import('/pagebridge.js');
    window.moduleCalls = [];
    const keep = (name) => (...args) => window.moduleCalls.push([name, ...JSON.parse(JSON.stringify(args))]);
    connect({ onPlugin: keep('onPlugin'), onConnection: keep('onConnection') });
  });
}

async function renderShown(page) {
  return page.evaluate(() => {
    const img = document.getElementById('render');
    return !img.hidden && img.complete && img.naturalWidth > 0 ? img.getAttribute('src') : null;
  });
}

const HOSTILE_PAGE = `<!doctype html>
<title>Not your plugin</title>
<form id="f" method="post"><input name="value" value="11"></form>
<script>
  window.attack = async (target) => {
    const results = {};
    try {
      await fetch(target + 'action?type=reset', { method: 'POST', mode: 'no-cors' });
      results.noCors = 'sent';
    } catch (err) { results.noCors = String(err); }
    try {
      const r = await fetch(target + 'action?type=set-gain&value=11', { method: 'POST' });
      results.cors = 'status ' + r.status;
    } catch (err) { results.cors = 'blocked'; }
    return results;
  };
</script>`;

function launchBrowser() {
  return chromium.launchPersistentContext(path.join(scratch, 'profile'), {
    executablePath: chromiumPath,
    headless: true,
    args: ['--no-sandbox', '--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1100, height: 760 },
  });
}

// The browser's page, with its errors and its /state requests recorded.
async function openPage(context) {
  const page = context.pages()[0] || (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (err) => pageErrors.push(String(err)));
  return { page, pageErrors, requests: watchStateRequests(page) };
}

// The Windows programs under Wine, as make demo-windows runs them: the sample
// plugin starts the helper with the sample page.
async function mainWindows() {
  const demo = start('demo', 'bash', [path.join(root, 'scripts', 'demo-windows.sh'), build,
    path.join(scratch, 'shared')]);
  const ids = await pluginStarted(demo, 'sample-plugin.exe');

  const context = await launchBrowser();
  try {
    const { page, pageErrors, requests } = await openPage(context);
    const loaded = await page.goto(ids.url);
    check(loaded && loaded.ok(), 'page loads from pagebridge.exe', loaded ? String(loaded.status()) : 'no response');
    await until('the page to show a connected plugin', async () => (await pill(page)) === 'up', 20_000);
    ok('page shows the plugin connected');
    const first = await state(ids.url);
    check(first.phase === 'running' && first.version >= 1, 'state comes from sample-plugin.exe', JSON.stringify(first));
    await until('the state on the page', async () => (await text(page, '#version')) === String(first.version));

    await page.getByRole('button', { name: 'Bypass' }).click();
    await until('the toggle to show', async () => (await text(page, '#enabled')) === 'bypassed');
    check((await text(page, '#applied')) === '1', 'button click reached the plugin once');
    const after = await state(ids.url);
    check(after.version > first.version && (await text(page, '#version')) === String(after.version),
      'the page shows the state the click made', JSON.stringify(after));
    check(requests.stream === 1 && requests.poll === 0,
      'the click\'s effect was pushed through the live stream, with no /state poll', JSON.stringify(requests));
    check(pageErrors.length === 0, 'the page ran without errors', pageErrors.join('; '));
    await page.screenshot({ path: path.join(build, 'demo-windows-screenshot.png') });
    ok('screenshot saved to ' + path.join(build, 'demo-windows-screenshot.png'));
  } finally {
    await context.close();
  }
}

async function main() {
  const demoShared = path.join(scratch, 'shared');
  const hostileShared = path.join(scratch, 'hostile-shared');
  const hostileWeb = path.join(scratch, 'hostile-web');
  mkdirSync(hostileWeb);
  writeFileSync(path.join(hostileWeb, 'index.html'), HOSTILE_PAGE);

  const demo = start('demo', 'bash', [path.join(root, 'scripts', 'demo.sh'), build, demoShared]);
  const ids = await pluginStarted(demo, 'demo');
  // It also stands for a plugin that looks for actions every 50 ms rather than being woken.
  const hostile = start('hostile', pluginBin, ['--poll-ms', '50', helperBin, hostileWeb, hostileShared]);
  const hostileIds = await pluginStarted(hostile, 'second plugin');

  const context = await launchBrowser();
  try {
    const { page, pageErrors, requests } = await openPage(context);
    const answers = watchAnswers(context, new URL(ids.url).origin);

    // The page loads and shows the plugin's state and picture.
    const loaded = await page.goto(ids.url);
    check(loaded && loaded.ok(), 'page loads from the helper', loaded ? String(loaded.status()) : 'no response');
    await until('the page to show a connected plugin', async () => (await pill(page)) === 'up');
    // A page of its own, so that the main page's streams stay as counted below.
    const recorder = await context.newPage();
    await recorder.goto(ids.url);
    await recordCallbacks(recorder);
    ok('page shows the plugin connected');
    const first = await state(ids.url);
    check(first.phase === 'running' && first.version >= 1, 'state comes from the plugin', JSON.stringify(first));
    await until('the state on the page', async () => (await text(page, '#version')) === String(first.version));
    check((await text(page, '#gain-value')) === '0.0 dB', 'page shows the gain');
    const render1 = await until('the first render to load', () => renderShown(page));
    check(render1 === '/renders/' + first.render, 'page shows the newest render', render1);

    // A button: the plugin applies it, publishes a new render, and the page follows.
    await page.getByRole('button', { name: 'Bypass' }).click();
    await until('the toggle to show', async () => (await text(page, '#enabled')) === 'bypassed');
    const pollsAtClick = requests.poll;
    check((await text(page, '#applied')) === '1', 'button click reached the plugin once');
    const render2 = await until('a new render', async () => {
      const src = await renderShown(page);
      return src && src !== render1 ? src : null;
    });
    ok('render changed after the click: ' + render2);

    // The slider: set by value, then moved with the keyboard.
    await page.locator('#gain').fill('-6');
    await until('gain -6', async () => (await text(page, '#gain-value')) === '-6.0 dB');
    ok('slider value reached the plugin');
    await page.locator('#gain').focus();
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await until('gain -5', async () => (await text(page, '#gain-value')) === '-5.0 dB');
    ok('slider moved with the keyboard reached the plugin');
    const render3 = await until('a render for the new gain', async () => {
      const src = await renderShown(page);
      const s = await state(ids.url);
      return src && src === '/renders/' + s.render && s.gain === -5 && src !== render2 ? src : null;
    });
    ok('render changed after the slider: ' + render3);
    await page.screenshot({ path: path.join(build, 'demo-screenshot.png') });
    ok('screenshot saved to ' + path.join(build, 'demo-screenshot.png'));

    await section('live stream', async () => {
      check(requests.stream === 1, 'the page listens to the helper\'s live stream, opened once', JSON.stringify(requests));
      check((await text(page, '#status-text')) === 'connected', 'the page does not say it is polling');
      check(pollsAtClick === 0, 'the click\'s effect arrived without any /state poll', JSON.stringify(requests));
      check(requests.poll === 0, 'the slider\'s effects arrived without any /state poll', JSON.stringify(requests));
    });

    await section('page module: actions and render names', async () => {
      const linesBefore = actionLines(demo);
      const got = await page.evaluate(async () => {
        const { sendAction, renderUrl } = await import('/pagebridge.js');
        const outcome = (p) => p.then(() => ({ resolved: true }),
          (e) => ({ message: e.message, status: e.status, isError: e instanceof Error }));
        return {
          emptyType: await outcome(sendAction('')),
          noType: await outcome(sendAction()),
          queued: await outcome(sendAction('nudge', { value: 0.5, note: 'a&b=c d', skipped: undefined })),
          render: renderUrl('a b/ü?.svg'),
        };
      });
      const refused = { message: 'missing type', status: 400, isError: true };
      check(JSON.stringify(got.emptyType) === JSON.stringify(refused),
        'sendAction with an empty type rejects with the helper\'s message', JSON.stringify(got.emptyType));
      check(JSON.stringify(got.noType) === JSON.stringify(refused),
        'sendAction without a type rejects with the helper\'s message', JSON.stringify(got.noType));
      check(got.queued.resolved === true, 'sendAction resolves once the helper has queued the action',
        JSON.stringify(got.queued));
      await until('the helper to log the nudge', () => /action nudge \{/.test(demo.output));
      const logged = /action nudge (\{.*\})/.exec(demo.output)[1];
      check(logged.includes('"note":"a\\u0026b=c d"') && logged.includes('"value":"0.5"') && !logged.includes('skipped'),
        'sendAction\'s parameters reach the request file as given', logged);
      await until('the page to show the nudged gain', async () => (await text(page, '#gain-value')) === '-4.5 dB');
      check(actionLines(demo) === linesBefore + 1, 'only the queued action reached the plugin',
        String(actionLines(demo) - linesBefore));
      check(got.render === '/renders/a%20b%2F%C3%BC%3F.svg', 'renderUrl encodes the name', got.render);
    });

    await section('state written by hand', async () => {
      // The plugin only writes on an action, so the test can stand in for it here.
      const file = path.join(demoShared, 'state.json');
      const saved = readFileSync(file);
      const replace = (bytes) => {
        writeFileSync(file + '.test', bytes);
        renameSync(file + '.test', file);
      };
      const pretty = JSON.parse(saved.toString('utf8'));
      pretty.version = 9001;
      pretty.gain = 7;
      try {
        replace(JSON.stringify(pretty, null, 2) + '\n');
        await until('the page to show a pretty-printed state', async () =>
          (await text(page, '#version')) === '9001' && (await text(page, '#gain-value')) === '+7.0 dB');
        ok('a state.json of many lines reaches the page whole');
        replace('{"version": 9002, "gain": ');
        await until('the page to say the state is unreadable', async () =>
          (await text(page, '#status-text')) === 'the plugin\'s state is unreadable');
        check((await pill(page)) === 'waiting' && (await text(page, '#version')) === '9001',
          'an unreadable state leaves the last good one on the page, marked as waiting');
      } finally {
        replace(saved);
      }
      await until('the page to show the plugin\'s own state again', async () =>
        (await pill(page)) === 'up' && (await text(page, '#version')) === String(JSON.parse(saved).version));
      ok('the plugin\'s own state is back on the page');
    });

    await section('plugin liveness', async () => {
      // A stopped process writes no heartbeat: the helper soon counts the plugin as not alive.
      const stoppedAt = Date.now();
      process.kill(ids.plugin, 'SIGSTOP');
      try {
        await until('the page to say the plugin is not responding', async () =>
          (await text(page, '#status-text')) === 'plugin not responding', 5000);
        ok('page shows "plugin not responding" ' + (Date.now() - stoppedAt) + ' ms after the heartbeat stopped');
        check((await pill(page)) === 'stalled', 'the status shows the plugin stalled');
        // Step: everything stale dims; the status that says so stays bright.
        const dim = await until('everything stale to dim', async () => {
          const d = await dimming(page);
          return allDimmed(d) ? d : null;
        }, 3000).catch(async (err) => {
          throw new Error(err.message + ': ' + JSON.stringify(await dimming(page)));
        });
        ok('everything stale dimmed while the plugin does not respond: ' + JSON.stringify(dim.stale));
        check(dim.controlsDisabled, 'controls are disabled while the plugin does not respond');
        check(dim.pill === 1, 'the status saying so is not dimmed', String(dim.pill));
        const stalled = path.join(build, 'demo-stalled-screenshot.png');
        await sleep(300);  // the dimming's transition ends
        await page.screenshot({ path: stalled });
        ok('screenshot of the page with the plugin not responding saved to ' + stalled);
      } finally {
        process.kill(ids.plugin, 'SIGCONT');
      }
      await until('the page to show the plugin back', async () => (await pill(page)) === 'up', 5000);
      ok('page shows the plugin connected again once its heartbeat resumes');
      const undimmed = await until('everything to brighten', async () => {
        const d = await dimming(page);
        return noneDimmed(d) && !d.controlsDisabled ? d : null;
      }, 3000);
      ok('everything at full strength again: ' + JSON.stringify(undimmed.stale));
    });

    await section('polling without EventSource', async () => {
      const polled = await context.newPage();
      polled.on('pageerror', (err) => pageErrors.push('(polling page) ' + String(err)));
      await polled.addInitScript(() => { delete window.EventSource; });
      const polledRequests = watchStateRequests(polled);
      await polled.goto(ids.url);
      await until('the polling page to show a connected plugin', async () => (await pill(polled)) === 'up');
      check((await text(polled, '#status-text')) === 'connected (polling)', 'the page says it is polling');
      const before = await state(ids.url);
      await until('the polling page to show the state', async () =>
        (await text(polled, '#version')) === String(before.version));
      ok('the polling page shows the plugin\'s state');
      const linesBefore = actionLines(demo);
      await polled.getByRole('button', { name: '+1 dB' }).click();
      const gain = before.gain + 1;
      const shown = (gain > 0 ? '+' : '') + gain.toFixed(1) + ' dB';
      await until('the polling page to show the new gain', async () => (await text(polled, '#gain-value')) === shown);
      check(actionLines(demo) === linesBefore + 1, 'an action from the polling page reached the plugin',
        String(actionLines(demo) - linesBefore));
      check(polledRequests.stream === 0 && polledRequests.poll >= 2, 'the state came by polling /state',
        JSON.stringify(polledRequests));
      await until('the streaming page to follow', async () => (await text(page, '#gain-value')) === shown);
      ok('the streaming page followed the polling page\'s action');
      await polled.close();
    });

    await section('polling when the stream keeps failing', async () => {
      // Every stream the page opens is answered as by a helper without one.
      const refused = await context.newPage();
      refused.on('pageerror', (err) => pageErrors.push('(page without stream) ' + String(err)));
      let streamTries = 0;
      await refused.route((url) => url.pathname === '/state', (route) => {
        if (route.request().resourceType() !== 'eventsource') return route.continue();
        streamTries++;
        return route.fulfill({ status: 200, contentType: 'application/json', body: '{"version":0,"phase":"starting"}' });
      });
      await refused.addInitScript(() => {
        window.pillHistory = [];
        new MutationObserver((changes) => {
          for (const c of changes) if (c.target.id === 'status') window.pillHistory.push(c.target.dataset.state);
        }).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-state'] });
      });
      const polledRequests = watchStateRequests(refused);
      await refused.goto(ids.url);
      await until('the page to poll', async () => (await text(refused, '#status-text')) === 'connected (polling)');
      ok('the page falls back to polling after ' + streamTries + ' failed streams');
      const before = await state(ids.url);
      await refused.getByRole('button', { name: '−1 dB' }).click();
      const gain = before.gain - 1;
      const shown = (gain > 0 ? '+' : '') + gain.toFixed(1) + ' dB';
      await until('the page to show the new gain', async () => (await text(refused, '#gain-value')) === shown);
      ok('its action reached the plugin and the new state came back by polling');
      await sleep(1000);
      check(streamTries === 3, 'the page gave the stream three tries, then stopped asking', String(streamTries));
      check(polledRequests.poll >= 3, 'the page polled /state', JSON.stringify(polledRequests));
      const history = await refused.evaluate(() => window.pillHistory);
      check(!history.includes('down') && !history.includes('reconnecting') && !history.includes('stalled'),
        'the page never said the helper or the plugin had gone', history.join(' '));
      await refused.close();
    });

    check(pageErrors.length === 0, 'page ran without script errors', pageErrors.join('; '));

    await section('nothing the page asks for is missing', async () => {
      const missing = answers.filter((a) => a.startsWith('404 '));
      check(missing.length === 0, 'no request of the demo\'s pages got a 404 (' + answers.length + ' answers)',
        missing.join(' '));
      // The browser's own look for /favicon.ico is not shown to the test; a page
      // that names its icon is never looked up there.
      const icons = await page.evaluate(() => [...document.querySelectorAll('link[rel~="icon"]')].map((l) => l.href));
      check(icons.length > 0, 'the page names its icon', 'no <link rel="icon"> in its head');
      for (const icon of icons) {
        const loaded = await until('the browser to load the icon ' + icon, () => answers.includes('200 ' + icon), 5000);
        check(loaded, 'the browser loaded the page\'s icon ' + icon);
        const response = await fetch(icon);
        check(response.ok && /^image\//.test(response.headers.get('content-type') || ''),
          'the icon is an image', `${response.status} ${response.headers.get('content-type')}`);
      }
    });

    await section('foreign origins', async () => {
      // Foreign origins try to act; nothing reaches the plugin.
      const before = await state(ids.url);
      const linesBefore = actionLines(demo);
      const direct = await post(new URL('/action?type=toggle', ids.url), { Origin: hostileIds.url.replace(/\/$/, '') });
      check(direct.status === 403 && direct.body.includes('origin not allowed'),
        'a POST with a foreign Origin is refused', `${direct.status} ${JSON.stringify(direct.body)}`);

      const evil = await context.newPage();
      await evil.goto(hostileIds.url);
      const fetched = await evil.evaluate((target) => window.attack(target), ids.url);
      check(fetched.noCors === 'sent' && fetched.cors === 'blocked', 'hostile page sent its fetches', JSON.stringify(fetched));
      await evil.evaluate((target) => {
        const form = document.getElementById('f');
        form.action = target + 'action?type=toggle';
        form.submit();
      }, ids.url);
      await evil.waitForURL(/\/action\?type=toggle/, { timeout: 10_000 });
      const answer = await evil.locator('body').innerText();
      check(answer.includes('origin not allowed'), 'form POST from another origin is refused', answer);

      const nullOrigin = await context.newPage();
      await nullOrigin.goto('data:text/html,' + encodeURIComponent(HOSTILE_PAGE));
      await nullOrigin.evaluate((target) => window.attack(target), ids.url);
      await nullOrigin.evaluate((target) => {
        const form = document.getElementById('f');
        form.action = target + 'action?type=toggle';
        form.submit();
      }, ids.url).catch(() => {});
      // The browser may refuse this one itself; either way the final state tells.
      await nullOrigin.waitForLoadState('load').catch(() => {});
      await sleep(300);
      ok('a data: page tried a fetch and a form POST');

      // Anything that got through would have reached the plugin by now.
      await sleep(1500);
      const after = await state(ids.url);
      check(after.version === before.version && after.applied === before.applied && after.enabled === before.enabled &&
        after.gain === before.gain, 'no foreign action reached the plugin',
        JSON.stringify({ before, after }));
      const leftovers = readdirSync(demoShared).filter((n) => n.startsWith('req-'));
      check(leftovers.length === 0, 'no request file was written', leftovers.join(' '));
      check(actionLines(demo) === linesBefore, 'plugin logged no further action', String(actionLines(demo) - linesBefore));
    });

    await section('framing by a foreign page', async () => {
      // A page of another origin (the second helper's port) frames the plugin's
      // page: the browser must leave the frame empty, so no click on the foreign
      // page can land on the plugin's controls. The page framed by itself shows.
      const frameIn = async (host, target) => {
        await host.evaluate((src) => new Promise((resolve) => {
          const frame = document.createElement('iframe');
          frame.id = 'framed';
          frame.onload = () => resolve();
          setTimeout(resolve, 5000);
          frame.src = src;
          document.body.append(frame);
        }), target);
        const frame = host.frames().find((f) => f.parentFrame() === host.mainFrame());
        return frame ? frame.locator('#status').count().catch(() => 0) : -1;
      };
      const refusals = [];
      const foreign = await context.newPage();
      foreign.on('console', (m) => { if (/frame-ancestors|X-Frame-Options/.test(m.text())) refusals.push(m.text()); });
      await foreign.goto(hostileIds.url);
      const foreignShows = await frameIn(foreign, ids.url);
      check(foreignShows === 0, 'a foreign page\'s frame of the page stays empty', String(foreignShows));
      await until('the browser to name the refusal', async () => refusals.length > 0, 3000)
        .then(() => ok('the browser refused the frame: ' + refusals[0].slice(0, 100)));
      await foreign.close();

      const own = await context.newPage();
      await own.goto(ids.url);
      const ownShows = await frameIn(own, ids.url);
      check(ownShows === 1, 'the page framed by its own origin shows', String(ownShows));
      await own.close();
    });

    await section('a plugin that looks for actions on a schedule', async () => {
      check(/looking for actions every 50 ms/.test(hostile.output), 'the second plugin says it polls');
      const before = await state(hostileIds.url);
      const sent = await post(new URL('/action?type=toggle', hostileIds.url), {});
      check(sent.status === 202, 'an action to the polling plugin is accepted', `${sent.status} ${sent.body}`);
      const after = await until('the polling plugin to publish the action', async () => {
        const s = await state(hostileIds.url);
        return s.applied !== before.applied ? s : null;
      }, 5000);
      check(after.applied === before.applied + 1 && after.version === before.version + 1 &&
        after.enabled === !before.enabled && after.last === 'toggle',
      'the polling plugin applied the action once and published its state', JSON.stringify({ before, after }));
      check(/action toggle \(#1\): applied/.test(hostile.output), 'the polling plugin logged the action');
      const leftovers = readdirSync(hostileShared).filter((n) => n.startsWith('req-'));
      check(leftovers.length === 0, 'the polling plugin took the request file', leftovers.join(' '));
    });

    // Stopping the plugin stops its heartbeat; the helper's watchdog ends the helper.
    const plugins = [[demo, ids, 'demo'], [hostile, hostileIds, 'second plugin']];
    for (const [, pids] of plugins) process.kill(pids.plugin, 'SIGTERM');
    const exits = await Promise.all(plugins.map(([child]) => Promise.race([child.exited, sleep(25_000).then(() => null)])));
    plugins.forEach(([child, pids, name], i) => {
      check(exits[i] && exits[i].code === 0, name + ' stopped on SIGTERM', JSON.stringify(exits[i]));
      check(/helper exited with status 0/.test(child.output), name + '\'s helper ended by its watchdog');
      check(!running(pids.helper), name + '\'s helper is gone');
    });

    // The page notices that the helper has gone, says so, and dims what it shows.
    await until('the page to show the helper gone', async () => (await pill(page)) === 'down', 8000);
    const gone = await text(page, '#status-text');
    check(gone.startsWith('helper gone'), 'page shows the helper gone', gone);
    const dim = await until('everything stale to dim', async () => {
      const d = await dimming(page);
      return allDimmed(d) && d.controlsDisabled && d.pill === 1 ? d : null;
    }, 3000);
    ok('everything stale dimmed, controls disabled, with the helper gone: ' + JSON.stringify(dim.stale));
    const unreachable = await page.evaluate(async () => {
      const { sendAction } = await import('/pagebridge.js');
      return sendAction('toggle').then(() => ({ resolved: true }), (e) => ({ message: e.message, status: e.status }));
    });
    check(unreachable.status === 0 && unreachable.message.startsWith('cannot reach the helper'),
      'sendAction rejects clearly when the helper has gone', JSON.stringify(unreachable));

    await section('what the page module\'s callbacks received', async () => {
      // The values documented for the page module, from connecting to the helper's end.
      const calls = await until('the connection to count as lost', async () => {
        const c = await recorder.evaluate(() => window.moduleCalls);
        return c.some(([name, status]) => name === 'onConnection' && status === 'lost') ? c : null;
      }, 10_000);
      const connection = calls.filter(([name]) => name === 'onConnection').map(([, ...args]) => JSON.stringify(args));
      const lost = connection.findIndex((c) => c.startsWith('["lost"'));
      const expected = [
        ['connecting', { mode: 'stream' }],
        ['connected', { mode: 'stream' }],
        ['reconnecting', { mode: 'stream', retryMs: 500, error: 'Failed to fetch' }],
        ['reconnecting', { mode: 'stream', retryMs: 1000, error: 'Failed to fetch' }],
        ['lost', { mode: 'stream', retryMs: 2000, error: 'Failed to fetch' }],
      ].map((c) => JSON.stringify(c));
      check(JSON.stringify(connection.slice(0, lost + 1)) === JSON.stringify(expected),
        'onConnection received the documented statuses and values', connection.join(' '));
      const plugin = calls.filter(([name]) => name === 'onPlugin').map(([, value]) => JSON.stringify(value));
      const forms = new Set(['{"alive":true}', '{"alive":false,"reason":"heartbeat older than 3 s"}', '{"alive":null}']);
      check(plugin.every((p) => forms.has(p)) && forms.size === new Set(plugin).size,
        'onPlugin received alive true, false with its reason, and null', plugin.join(' '));
      check(plugin[0] === '{"alive":true}' && plugin[plugin.length - 1] === '{"alive":null}',
        'onPlugin said alive first and null once the helper had gone', plugin.join(' '));
    });
  } finally {
    await context.close();
  }
}

const limit = setTimeout(() => {
  console.error('not ok - the test took longer than ' + TEST_LIMIT_MS / 1000 + ' s');
  cleanup();
  process.exit(1);
}, TEST_LIMIT_MS);

function cleanup() {
  for (const child of children) {
    if (child.exitCode === null && child.signalCode === null) {
      try {
        process.kill(-child.pid, 'SIGKILL');
      } catch {}
    }
  }
  rmSync(scratch, { recursive: true, force: true });
}

try {
  await (onWindows ? mainWindows() : main());
} catch (err) {
  failed++;
  console.error('not ok - ' + err.message);
} finally {
  clearTimeout(limit);
  cleanup();
}
console.log(`browser: ${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
