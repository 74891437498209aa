// The program as shipped, driven through its window as a person would: WebKitWebDriver starts
// build/src/corvale with --automation and works the page through WebKit's automation. Everything
// it writes (its data, HOME, the XDG folders) lies in one temporary folder; the agent is a copy of
// the stand-in under a name of its own, and the browser is a stand-in that writes down its URL.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Driver, freePort, waitFor } from './webdriver.mjs';

const program = process.env.CORVALE_PROGRAM;
const standin = process.env.CORVALE_STANDIN;
const version = '1.4.2';
const agentName = 'e2e-agent';

// Processes whose program lies below folder (the stand-ins this run started).
function processesUnder(folder) {
  const found = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (fs.readlinkSync(`/proc/${name}/exe`).startsWith(folder + path.sep)) found.push(Number(name));
    } catch {
      // gone, or not ours to read
    }
  }
  return found;
}

function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

function parentOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return null;
  }
}

function pids() {
  return fs.readdirSync('/proc').filter((n) => /^\d+$/.test(n)).map(Number);
}

// The program that the driver started: its child running build/src/corvale.
function programOf(driverPid) {
  const want = fs.realpathSync(program);
  for (const pid of pids()) {
    try {
      if (parentOf(pid) === driverPid && fs.readlinkSync(`/proc/${pid}/exe`) === want) return pid;
    } catch {
      // gone
    }
  }
  return null;
}

// The program's own helpers (the web view's processes, below a sandbox launcher or not).
function descendantsOf(root) {
  const found = [];
  const all = pids();
  for (let i = -1; i < found.length; ++i) {
    const parent = i < 0 ? root : found[i];
    for (const pid of all) if (parentOf(pid) === parent && !found.includes(pid)) found.push(pid);
  }
  return found;
}

function setUpFolder() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'corvale-e2e-'));
  const dirs = {};
  for (const d of ['home', 'config', 'cache', 'data', 'runtime', 'corvale', 'bin', 'agent']) {
    dirs[d] = path.join(root, d);
    fs.mkdirSync(dirs[d], { mode: 0o700 });
  }
  // The copy reports its own version from a last line of its own.
  const agent = path.join(dirs.agent, agentName);
  fs.copyFileSync(standin, agent);
  fs.appendFileSync(agent, `\nCORVALE-STANDIN-VERSION=${version}\n`);
  fs.chmodSync(agent, 0o755);
  const opened = path.join(root, 'opened.txt');
  const opener = path.join(dirs.bin, 'e2e-opener');
  fs.writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${opened}'\n`, { mode: 0o755 });
  // Should the program fall back to the system's opener, it reaches this one, never a browser.
  const fallback = path.join(root, 'xdg-opened.txt');
  fs.writeFileSync(path.join(dirs.bin, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$@" >> '${fallback}'\n`, {
    mode: 0o755,
  });
  return { root, dirs, agent, opener, opened, fallback };
}

function environmentFor(dirs) {
  const env = {
    ...process.env,
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_CACHE_HOME: dirs.cache,
    XDG_DATA_HOME: dirs.data,
    XDG_RUNTIME_DIR: dirs.runtime,
    CORVALE_HOME: dirs.corvale,
    PATH: `${dirs.bin}:${process.env.PATH}`,
    // Xvfb has no GPU; no accessibility bus or settings daemon to reach.
    WEBKIT_DISABLE_COMPOSITING_MODE: '1',
    LIBGL_ALWAYS_SOFTWARE: '1',
    GDK_BACKEND: 'x11',
    NO_AT_BRIDGE: '1',
    GSETTINGS_BACKEND: 'memory',
  };
  delete env.GTK_USE_PORTAL;
  delete env.DBUS_SESSION_BUS_ADDRESS;
  // WebKit's sandbox cannot start as root in a container.
  if (process.getuid() === 0) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = '1';
  return env;
}

test('a person registers an environment, adds the stand-in and switches to it', async (t) => {
  assert.ok(program && standin, 'CORVALE_PROGRAM and CORVALE_STANDIN name the program and the stand-in');
  const f = setUpFolder();
  const output = [];
  let driver = null;
  let pid = null;
  let helpers = [];
  t.after(async () => {
    if (pid !== null && alive(pid)) helpers = [...helpers, ...descendantsOf(pid)];
    if (driver) await driver.stop();
    if (pid !== null && alive(pid)) process.kill(pid, 'SIGKILL');
    // The stand-ins this run started, and nothing else.
    for (const p of processesUnder(f.root)) process.kill(p, 'SIGKILL');
    // The web view's helpers end just after the program; until then they may write here.
    const ours = [pid, ...helpers].filter((p) => p !== null);
    await waitFor('the program and its helpers to end', () => ours.every((p) => !alive(p)), 5000).catch(() => {
      for (const p of ours.filter(alive)) process.kill(p, 'SIGKILL');
    });
    fs.rmSync(f.root, { recursive: true, force: true });
  });

  const agentPort = await freePort();
  const webappPort = await freePort(); // nothing listens there: the WebApp cannot be read
  const url = `http://127.0.0.1:${webappPort}/webapp/`;
  let failed = false;
  const step = (name, fn) =>
    t.test(name, { skip: failed && 'an earlier step failed' }, async () => {
      try {
        await fn();
      } catch (err) {
        failed = true;
        t.diagnostic(output.join('').slice(-4000));
        throw err;
      }
    });
  const toastSays = (text) =>
    waitFor(`a notice saying “${text}”`, async () => (await driver.text('#toasts')).includes(text));

  await step('the driver starts the program in automation mode and finds its page', async () => {
    driver = await Driver.start({
      binary: process.env.WEBKIT_WEBDRIVER || 'WebKitWebDriver',
      env: environmentFor(f.dirs),
      log: (s) => output.push(s),
    });
    await driver.newSession({
      'webkitgtk:browserOptions': { binary: program, args: ['--automation'] },
    });
    pid = programOf(driver.child.pid);
    assert.notEqual(pid, null, 'the driver runs build/src/corvale');
    await driver.cmd('POST', '/timeouts', { implicit: 0, script: 10000 });
    // The page has the program's state once it shows where the configuration lives.
    const dataPath = await waitFor('the configuration path', async () => {
      const p = await driver.attribute('#dataPath', 'title');
      return p && p.startsWith(f.dirs.corvale) && p;
    });
    assert.equal(dataPath, path.join(f.dirs.corvale, 'config.json'));
  });

  await step('settings: the stand-in’s name, no stopping of other agents, the stand-in browser', async () => {
    await driver.click('#nav [data-view="settings"]');
    await driver.type('#setNames', agentName);
    // Every process whose path says "web-agent" counts as an agent: stopping is left off so
    // that nothing outside this run's folder is ever stopped.
    if (await driver.property('#setKill', 'checked')) await driver.click('#setKill');
    if (!(await driver.property('#setOpen', 'checked'))) await driver.click('#setOpen');
    await driver.type('#setBrowser', f.opener);
    await driver.click('#saveSettings');
    await toastSays('Preferências salvas.');
  });

  await step('registers the environment in the form', async () => {
    await driver.click('#nav [data-view="all"]');
    await driver.click('#newEnvBtn');
    await driver.type('#fName', 'Cliente E2E');
    await driver.type('#fUrl', url);
    await driver.click('#modalSave');
    await toastSays('Ambiente “Cliente E2E” salvo.');
    await waitFor('the environment in the list', async () => (await driver.text('#listWrap')).includes('Cliente E2E'));
  });

  await step('adds the stand-in as a version by its path, its version read from the program', async () => {
    await driver.click('#nav [data-view="versions"]');
    await driver.click('#newVersionBtn');
    await driver.type('#vExe', f.agent);
    // Leaving the path field reads the version from the program.
    await driver.type('#vPort', String(agentPort));
    await waitFor('the version read from the stand-in', async () => (await driver.property('#vLabel', 'value')) === version);
    // A program not named like the WebAgent is not copied into the library: it stays where it is.
    if (await driver.property('#vKeep', 'checked')) await driver.click('#vKeep');
    await driver.click('#modalSave');
    await toastSays(`Versão ${version} salva.`);
    const list = await driver.text('#versionsWrap');
    assert.match(list, new RegExp(`v${version.replaceAll('.', '\\.')}`));
    assert.ok(list.includes(f.agent), list);
  });

  await step('“Acessar” starts the stand-in, shows it running and the notice with its port', async () => {
    await driver.click('#nav [data-view="all"]');
    await driver.click('#listWrap [data-go]');
    await toastSays(`porta ${agentPort}`);
    const notice = await driver.text('#toasts');
    assert.match(notice, new RegExp(`Cliente E2E · WebAgent v${version.replaceAll('.', '\\.')} \\(PID \\d+\\)`));
    assert.ok(notice.includes('encerramento automático desativado'), notice);
    await waitFor('the running pill', async () => (await driver.text('#statusLabel')) === version);
    assert.match(await driver.property('#agentStatus', 'className'), /\blive\b/);
    assert.equal(processesUnder(f.dirs.agent).length, 1, 'one stand-in agent runs');
  });

  await step('the stand-in browser was given the environment’s address with the agent’s port', async () => {
    const line = `${url}?agent-port=${agentPort}\n`;
    await waitFor('the opener’s line', () => fs.existsSync(f.opened) && fs.readFileSync(f.opened, 'utf8') === line);
    assert.equal(fs.existsSync(f.fallback), false, 'the system opener was not used');
  });

  await step('closing the window ends the program', async () => {
    helpers = descendantsOf(pid);
    await driver.closeWindow();
    await waitFor('the program to end', () => !alive(pid), 10000);
  });

  await step('the configuration file holds the environment, the version and the settings', async () => {
    const config = JSON.parse(fs.readFileSync(path.join(f.dirs.corvale, 'config.json'), 'utf8'));
    assert.equal(config.versions.length, 1);
    const [v] = config.versions;
    assert.equal(v.label, version);
    assert.equal(v.executable, f.agent);
    assert.equal(v.port, agentPort);
    assert.equal(config.environments.length, 1);
    const [e] = config.environments;
    assert.equal(e.name, 'Cliente E2E');
    assert.equal(e.url, url);
    assert.equal(e.versionId, v.id);
    assert.notEqual(e.lastUsedAt, null);
    assert.deepEqual(config.settings.agentProcessNames, [agentName]);
    assert.equal(config.settings.killOthers, false);
    assert.equal(config.settings.browserPath, f.opener);
  });
});
