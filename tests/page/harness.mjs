// Test harness for the page: serves ui/ on 127.0.0.1 the way the desktop layer does (policy header
// with the script hash on HTML, fonts under /fonts/), drives Debian's chromium through
// playwright-core, and stands in for the desktop bridge with a scripted fake that records calls.
import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '..', '..');

export const uiDir = process.env.CORVALE_UI_DIR || path.join(repo, 'ui');

const modules = path.join(repo, 'node_modules');
const fonts = {
  '/fonts/InstrumentSans-Regular.ttf':
    '@expo-google-fonts/instrument-sans/400Regular/InstrumentSans_400Regular.ttf',
  '/fonts/InstrumentSans-Bold.ttf':
    '@expo-google-fonts/instrument-sans/700Bold/InstrumentSans_700Bold.ttf',
  '/fonts/FiraCode-Regular.ttf': 'firacode/distr/ttf/FiraCode-Regular.ttf',
  '/fonts/FiraCode-VF.woff2': 'firacode/distr/woff2/FiraCode-VF.woff2',
};

const basePolicy = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

const types = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.ttf': 'font/ttf',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
};

function findChromium() {
  if (process.env.CORVALE_CHROMIUM) return process.env.CORVALE_CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const p = path.join(dir, name);
      if (existsSync(p)) return p;
    }
  }
  return '/usr/bin/chromium';
}

// The policy as the desktop layer builds it: the configured one plus script-src with the hash of
// the exact bytes of app.js, so an inline script in the page would be refused here as there.
export function pagePolicy() {
  const script = readFileSync(path.join(uiDir, 'app.js'));
  const hash = createHash('sha256').update(script).digest('base64');
  return `${basePolicy}; script-src 'self' 'sha256-${hash}'`;
}

function resolveFile(urlPath) {
  let p = decodeURIComponent(urlPath.split('?')[0]);
  if (fonts[p]) return path.join(modules, fonts[p]);
  p = p.replace(/\/$/, '').replace(/^\//, '') || 'index.html';
  const candidates = [p, `${p}.html`, `${p}/index.html`, 'index.html'];
  for (const c of candidates) {
    const full = path.resolve(uiDir, c);
    if (!full.startsWith(uiDir + path.sep)) continue;
    if (existsSync(full) && statSync(full).isFile()) return full;
  }
  return null;
}

export function startServer() {
  const server = http.createServer((req, res) => {
    const file = resolveFile(req.url || '/');
    if (!file) {
      res.writeHead(404).end();
      return;
    }
    const ext = path.extname(file);
    const headers = { 'Content-Type': types[ext] || 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (ext === '.html') headers['Content-Security-Policy'] = pagePolicy();
    res.writeHead(200, headers).end(readFileSync(file));
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}/`, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

// Chromium keeps its profile, crash reports, certificate store, font cache and shared-memory files
// under the home, the XDG folders and TMPDIR: all of them point into one folder of this browser,
// which goes when it closes.
function browserFolders() {
  const root = mkdtempSync(path.join(tmpdir(), 'corvale-page-'));
  const folder = (name) => {
    const p = path.join(root, name);
    mkdirSync(p, { mode: 0o700 });
    return p;
  };
  const env = {
    ...process.env,
    HOME: folder('home'),
    XDG_CONFIG_HOME: folder('config'),
    XDG_CACHE_HOME: folder('cache'),
    XDG_DATA_HOME: folder('data'),
    XDG_RUNTIME_DIR: folder('runtime'),
    TMPDIR: folder('tmp'),
    GSETTINGS_BACKEND: 'memory',
    NO_AT_BRIDGE: '1',
  };
  return { root, profile: folder('profile'), env };
}

export async function startBrowser() {
  const folders = browserFolders();
  const args = [
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
  ];
  // As root Chromium refuses its sandbox and has no GPU to use: run it headless without them.
  // Otherwise it shows a window on the display (Xvfb in the test script), headless without one.
  const asRoot = process.getuid?.() === 0;
  if (asRoot) args.push('--disable-gpu', '--no-sandbox');
  const headless = asRoot || !process.env.DISPLAY || process.env.CORVALE_PAGE_HEADLESS === '1';
  let context;
  try {
    context = await chromium.launchPersistentContext(folders.profile, {
      executablePath: findChromium(),
      headless,
      chromiumSandbox: !asRoot,
      args,
      env: folders.env,
      viewport: { width: 1280, height: 800 },
      locale: 'pt-BR',
    });
  } catch (e) {
    rmSync(folders.root, { recursive: true, force: true });
    throw e;
  }
  context.setDefaultTimeout(5000);
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(folders.root, { recursive: true, force: true });
    },
  };
}

// One server and one browser for a whole test file; each test opens its own page.
export function setup() {
  const env = {};
  before(async () => {
    env.server = await startServer();
    env.browser = await startBrowser();
  });
  after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

// ---------------------------------------------------------------------------------------------
// Sample data for the fake backend.

export function settings(extra = {}) {
  return {
    browserPath: null,
    openBrowser: true,
    killOthers: true,
    killTimeoutMs: 8000,
    startTimeoutMs: 15000,
    agentProcessNames: ['web-agent', 'web_agent', 'webagent'],
    updates: { autoCheck: true, channel: 'stable', skipped: null },
    keepLibrary: true,
    downloadMissing: true,
    ...extra,
  };
}

export function version(id, label, extra = {}) {
  return {
    id,
    label,
    executable: `/Users/ana/Library/Application Support/Corvale/webagent/${label}/web-agent.app`,
    os: 'macos',
    port: null,
    createdAt: 1,
    managed: true,
    detected: label,
    ...extra,
  };
}

export function environment(id, name, extra = {}) {
  return {
    id,
    name,
    url: `http://${id}.example.test:8080/webapp/`,
    versionId: null,
    favorite: false,
    lastUsedAt: null,
    notes: '',
    createdAt: 1,
    ...extra,
  };
}

export function snapshot({ versions = [], environments = [], running = [], warning = null, settings: s } = {}) {
  return {
    config: { schema: 1, settings: s || settings(), versions, environments },
    running,
    dataPath: '/Users/ana/Library/Application Support/Corvale/config.json',
    warning,
    platform: 'macos',
  };
}

export function updateStatus(extra = {}) {
  return { current: '0.4.6', configured: true, autoCheck: false, channel: 'stable', skipped: null, ...extra };
}

export function report(extra = {}) {
  return {
    environment: 'Cliente A',
    version: '1.1.1',
    port: 21021,
    killed: [],
    alreadyRunning: false,
    startedPid: 4242,
    browserOpened: true,
    browserRoute: 'default',
    openedUrl: 'http://a.example.test:8080/webapp/',
    warnings: [],
    elapsedMs: 310,
    ...extra,
  };
}

// ---------------------------------------------------------------------------------------------
// The fake bridge.

// A handler that returns or throws one of these makes the command reject with `value`: an ApiError object
// for the data commands, a plain text for the update commands and for the bridge's own refusals.
export class Rejection {
  constructor(value) {
    this.value = value;
  }
}
export const apiError = (message, extra = {}) => new Rejection({ message, ...extra });
export const textError = (text) => new Rejection(text);

export function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

const stateCommands = new Set([
  'get_state',
  'save_environment',
  'delete_environment',
  'save_version',
  'delete_version',
  'toggle_favorite',
  'save_settings',
  'scan_installed',
]);

const initScript = () => {
  const log = [];
  const listeners = {};
  let nextId = 1;
  window.__corvaleLog = log;
  window.__corvaleEmit = (event, payload) => {
    for (const h of Object.values(listeners[event] || {})) h({ event, id: nextId++, payload });
  };
  window.__corvaleListening = (event) => Object.keys(listeners[event] || {}).length;
  window.__CORVALE__ = {
    core: {
      invoke(cmd, args) {
        log.push({ kind: 'invoke', cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
        return window.__corvaleInvoke(cmd, args ?? {}).then((env) => (env.ok ? env.value : Promise.reject(env.error)));
      },
    },
    event: {
      listen(event, handler) {
        log.push({ kind: 'listen', event });
        const key = nextId++;
        (listeners[event] ||= {})[key] = handler;
        return Promise.resolve(() => {
          delete listeners[event][key];
        });
      },
    },
  };
};

// A page with the fake bridge. `state` answers get_state and the other state commands unless a
// handler is set; update_status answers `status`. Handlers: fake.on(cmd, (args, n) => value),
// where n counts the calls of that command from 1; throwing a Rejection rejects.
export async function openPage(env, { state = snapshot(), status = updateStatus(), hash = '', handlers = {}, bridge = true, before } = {}) {
  const page = await env.browser.context.newPage();
  const fake = {
    page,
    state,
    status,
    handlers: { ...handlers },
    counts: {},
    errors: [],
    on(cmd, fn) {
      this.handlers[cmd] = fn;
    },
    async calls() {
      return page.evaluate(() => window.__corvaleLog.slice());
    },
    async invocations(cmd) {
      return (await this.calls()).filter((c) => c.kind === 'invoke' && (!cmd || c.cmd === cmd));
    },
    async emit(event, payload) {
      await page.evaluate(([e, p]) => window.__corvaleEmit(e, p), [event, payload]);
    },
    // Waits until `cmd` has been invoked `n` times in all.
    async waitFor(cmd, n = 1) {
      await page.waitForFunction(
        ([c, k]) => window.__corvaleLog.filter((x) => x.kind === 'invoke' && x.cmd === c).length >= k,
        [cmd, n],
      );
      return (await this.invocations(cmd))[n - 1];
    },
  };
  page.on('pageerror', (e) => fake.errors.push(String(e)));
  page.on('console', (m) => {
    if (m.type() === 'error') fake.errors.push(m.text());
  });
  // The page must use its own popup, never the web view's alert or confirm boxes.
  page.on('dialog', (d) => {
    fake.errors.push(`native ${d.type()} box: ${d.message()}`);
    d.dismiss().catch(() => {});
  });
  if (bridge) {
    await page.exposeFunction('__corvaleInvoke', async (cmd, args) => {
      const n = (fake.counts[cmd] = (fake.counts[cmd] || 0) + 1);
      try {
        let value;
        if (fake.handlers[cmd]) value = await fake.handlers[cmd](args, n);
        else if (stateCommands.has(cmd)) value = fake.state;
        else if (cmd === 'update_status') value = fake.status;
        else if (cmd === 'update_check') value = null;
        else throw textError(`Command ${cmd} not scripted`);
        if (value instanceof Rejection) return { ok: false, error: value.value };
        return { ok: true, value: value === undefined ? null : value };
      } catch (e) {
        if (e instanceof Rejection) return { ok: false, error: e.value };
        throw e;
      }
    });
    await page.addInitScript(initScript);
  }
  if (before) await before(page, fake);
  await page.goto(env.server.url + (hash ? `#${hash}` : ''));
  return fake;
}

// Opens the page and waits until its boot has rendered the first state.
export async function bootPage(env, opts = {}) {
  const fake = await openPage(env, opts);
  if (opts.bridge !== false) await fake.waitFor('get_state');
  await fake.page.waitForLoadState('load');
  return fake;
}

// Installs a fake clock that stands still unless the test moves it (page.clock.runFor), so that
// timers fire exactly when the test says.
export async function stillClock(page) {
  const start = Date.UTC(2026, 5, 1, 12, 0, 0);
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 1000);
}

export const text = (page, selector) => page.locator(selector).first().textContent();

export async function toastTexts(page) {
  return page.locator('#toasts .toast').allTextContents();
}

// After an activation the list ignores clicks that would start another for half a second (one
// double-click must not activate two environments); a test that activates again waits for that.
export async function listQuiet(page) {
  await page.locator('#loading').waitFor({ state: 'hidden' });
  await page.locator('#askRoot').waitFor({ state: 'hidden' });
  await page.waitForTimeout(550);
}
