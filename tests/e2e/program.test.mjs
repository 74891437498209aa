// The program as shipped, driven through its window as a person would: WebKitWebDriver starts
// build/src/corvale with --automation and works the page through WebKit's automation. Everything
// it writes (its data, HOME, the XDG folders) lies in one temporary folder; the agent is a copy of
// the stand-in under a name of this run's own, and the browser is a stand-in that writes down its
// URL.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Driver, Key, freePort, sleep, waitFor } from './webdriver.mjs';

const program = process.env.CORVALE_PROGRAM;
const standin = process.env.CORVALE_STANDIN;
const version = '1.4.2';
const escaped = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
// Another suite on the same machine has agents of its own name: the page never counts them as
// this run's. At most 15 characters, the length of a process name.
const agentName = `e2e-${crypto.randomBytes(4).toString('hex')}`;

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

// WebKit's sandbox as a person has it: nothing here turns it off. Only where the sandbox is seen
// not to start (bubblewrap cannot make its namespaces, as in some containers) do the later runs go
// without it, and the output says so.
const sandbox = { off: false };
const sandboxFailure = /^bwrap: .*$/m;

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
  delete env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS;
  if (sandbox.off) env.WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS = '1';
  return env;
}

// One run of the program in its own folder: the driver, the program it started and the program's
// helpers are ended, and the folder removed, when the test ends.
function setUpRun(t) {
  const run = { ...setUpFolder(), output: [], driver: null, pid: null, helpers: [] };
  run.start = async (args, signal = AbortSignal.timeout(30000)) => {
    run.driver = await Driver.start({
      binary: process.env.WEBKIT_WEBDRIVER || 'WebKitWebDriver',
      env: environmentFor(run.dirs),
      log: (s) => run.output.push(s),
    });
    const session = run.driver.newSession({ 'webkitgtk:browserOptions': { binary: program, args } }, signal);
    session.catch(() => {}); // awaited below, once the program is known
    run.pid = await waitFor('the driver to start build/src/corvale', () => programOf(run.driver.child.pid));
    await session;
  };
  // Ends the driver, the program and its helpers, and the stand-ins this run started (nothing else).
  run.stop = async () => {
    const { driver, pid } = run;
    if (pid !== null && alive(pid)) run.helpers.push(...descendantsOf(pid));
    if (driver) await driver.stop();
    if (pid !== null && alive(pid)) process.kill(pid, 'SIGKILL');
    for (const p of processesUnder(run.root)) process.kill(p, 'SIGKILL');
    // The web view's helpers end just after the program; until then they may write here.
    const ours = [pid, ...run.helpers].filter((p) => p !== null);
    await waitFor('the program and its helpers to end', () => ours.every((p) => !alive(p)), 5000).catch(() => {
      for (const p of ours.filter(alive)) process.kill(p, 'SIGKILL');
    });
    run.driver = null;
    run.pid = null;
    run.helpers = [];
  };
  // The program in automation mode, its page showing the program's state (where the configuration
  // lives).
  run.open = async () => {
    const shown = async () => {
      await run.start(['--automation']);
      await run.driver.cmd('POST', '/timeouts', { implicit: 0, script: 10000 });
      return waitFor('the page to show the configuration path', async () => {
        const p = await run.driver.attribute('#dataPath', 'title');
        return p && p.startsWith(run.dirs.corvale) && p;
      });
    };
    try {
      return await shown();
    } catch (err) {
      const seen = run.output.join('').match(sandboxFailure);
      if (!seen || sandbox.off) throw err;
      sandbox.off = true;
      t.diagnostic(`WebKit's sandbox does not start here (${seen[0]}): this run and the next go without it`);
      await run.stop();
      run.output.length = 0;
      return shown();
    }
  };
  t.after(async () => {
    await run.stop();
    fs.rmSync(run.root, { recursive: true, force: true });
  });
  return run;
}

const readConfig = (run) => JSON.parse(fs.readFileSync(path.join(run.dirs.corvale, 'config.json'), 'utf8'));

// The switch saved the environment's last use: a time in milliseconds within the switch's own span.
function assertStampedWithin(run, from, to) {
  const [e] = readConfig(run).environments;
  assert.equal(typeof e.lastUsedAt, 'number', `lastUsedAt is a time: ${JSON.stringify(e)}`);
  assert.ok(from <= e.lastUsedAt && e.lastUsedAt <= to, `lastUsedAt ${e.lastUsedAt} within [${from}, ${to}]`);
}

// First, as its start tells whether WebKit's sandbox starts here.
test('the driver’s close of its window ends the program', async (t) => {
  assert.ok(program && standin, 'CORVALE_PROGRAM and CORVALE_STANDIN name the program and the stand-in');
  const run = setUpRun(t);
  await run.open();
  run.helpers.push(...descendantsOf(run.pid));
  await run.driver.closeWindow();
  await waitFor('the program to end', () => !alive(run.pid), 10000);
});

test('without --automation the program gives a driver nothing to drive', async (t) => {
  assert.ok(program && standin, 'CORVALE_PROGRAM and CORVALE_STANDIN name the program and the stand-in');
  const run = setUpRun(t);
  // With automation the session is there in well under a second.
  await assert.rejects(run.start([], AbortSignal.timeout(5000)), { name: 'TimeoutError' });
  assert.ok(alive(run.pid), 'the program runs as it always does');
});

test('a person registers an environment, adds the stand-in and switches to it', async (t) => {
  assert.ok(program && standin, 'CORVALE_PROGRAM and CORVALE_STANDIN name the program and the stand-in');
  assert.ok(process.env.CORVALE_WM_CLOSE, 'CORVALE_WM_CLOSE names the program that closes a window');
  const run = setUpRun(t);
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
        t.diagnostic(run.output.join('').slice(-4000));
        throw err;
      }
    });
  let driver = null;
  const toastSays = (text) =>
    waitFor(`a notice saying “${text}”`, async () => (await driver.text('#toasts')).includes(text));
  // The summary of a switch that started a stand-in other than those of earlier switches: its PID
  // and the port it names, each read whole.
  const summary = new RegExp(`Cliente E2E · WebAgent v${escaped(version)} \\(PID (\\d+)\\)(?: · porta (\\d+))?`, 'g');
  const seenPids = [];
  const switchNotice = async () => {
    const [notice, m] = await waitFor('the notice of the switch', async () => {
      const text = await driver.text('#toasts');
      const m = [...text.matchAll(summary)].find((s) => !seenPids.includes(Number(s[1])));
      return m && [text, m];
    });
    const pid = Number(m[1]);
    seenPids.push(pid);
    assert.equal(m[2] === undefined ? undefined : Number(m[2]), agentPort, `the agent’s port in “${m[0]}”`);
    assert.ok(notice.includes('encerramento automático desativado'), notice);
    assert.deepEqual(processesUnder(run.dirs.agent), [pid], 'the stand-in runs under that PID');
    return pid;
  };
  // The page's own reading of the state after a switch: the environment's version marked running,
  // and the pill naming it (or counting the processes when other agents run on the machine too).
  const shownRunning = async (pid) => {
    await waitFor('the environment’s version shown running', async () =>
      (await driver.text('#listWrap .badge.running')).includes(`v${version}`),
    );
    assert.match(await driver.property('#agentStatus', 'className'), /\blive\b/);
    const pill = await driver.text('#statusLabel');
    // The settings list every agent running now.
    await driver.click('#nav [data-view="settings"]');
    const settings = await driver.text('#settingsWrap');
    const listed = settings.match(/WebAgent em execução agora\s*\n\s*(.*)/);
    assert.ok(listed, settings);
    const pids = [...listed[1].matchAll(/PID (\d+)/g)].map((m) => Number(m[1]));
    assert.ok(pids.includes(pid), listed[1]);
    assert.equal(pill, pids.length === 1 ? version : `${pids.length} processos`);
    await driver.click('#nav [data-view="all"]');
  };
  const spans = [];
  // One "Acessar": its notice, the last use saved within the switch's own span, and the page's
  // own reading of the state after it.
  const switchAndCheck = async () => {
    const from = Date.now();
    await driver.click('#listWrap [data-go]');
    const pid = await switchNotice();
    spans.push([from, Date.now()]);
    assertStampedWithin(run, ...spans.at(-1));
    await shownRunning(pid);
  };

  await step('the driver starts the program in automation mode and finds its page', async () => {
    const dataPath = await run.open();
    driver = run.driver;
    assert.equal(dataPath, path.join(run.dirs.corvale, 'config.json'));
  });

  await step('settings: the stand-in’s name, no stopping of other agents, the stand-in browser', async () => {
    await driver.click('#nav [data-view="settings"]');
    await driver.type('#setNames', agentName);
    // Every process whose path says "web-agent" counts as an agent: stopping is left off so
    // that nothing outside this run's folder is ever stopped.
    if (await driver.property('#setKill', 'checked')) await driver.click('#setKill');
    if (!(await driver.property('#setOpen', 'checked'))) await driver.click('#setOpen');
    await driver.type('#setBrowser', run.opener);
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
    await driver.type('#vExe', run.agent);
    // Leaving the path field reads the version from the program.
    await driver.type('#vPort', String(agentPort));
    await waitFor('the version read from the stand-in', async () => (await driver.property('#vLabel', 'value')) === version);
    // A program not named like the WebAgent is not copied into the library: it stays where it is.
    if (await driver.property('#vKeep', 'checked')) await driver.click('#vKeep');
    await driver.click('#modalSave');
    await toastSays(`Versão ${version} salva.`);
    const list = await driver.text('#versionsWrap');
    assert.match(list, new RegExp(`v${escaped(version)}`));
    assert.ok(list.includes(run.agent), list);
  });

  await step('“Acessar” without a version chooses the stand-in, starts it and shows it running', async () => {
    await driver.click('#nav [data-view="all"]');
    await switchAndCheck();
  });

  await step('with the version chosen in the environment’s form, “Acessar” shows the new agent running', async () => {
    // The first stand-in is stopped here, so that the page last read a state with none running.
    for (const p of processesUnder(run.dirs.agent)) process.kill(p, 'SIGKILL');
    await waitFor('the first stand-in to end', () => processesUnder(run.dirs.agent).every((p) => !alive(p)));
    const [v] = readConfig(run).versions;
    await driver.click('#listWrap [data-edit]');
    await driver.click(`#fVersion option[value="${v.id}"]`);
    assert.equal(await driver.property('#fVersion', 'value'), v.id);
    // The notice of the switch may still lie over "Salvar": Enter in a field saves as well.
    await driver.keys('#fName', Key.ENTER);
    await waitFor('the form to close', () => driver.property('#modalRoot', 'hidden'));
    assert.equal(readConfig(run).environments[0].versionId, v.id);
    assert.equal(await driver.text('#statusLabel'), 'Nenhum em execução');
    // The page ignores "Acessar" for a moment after a switch (the second click of a double-click
    // must not start another); a person's next switch comes later than that.
    await sleep(spans[0][1] + 1000 - Date.now());
    await switchAndCheck();
  });

  await step('the stand-in browser was given the environment’s address with the agent’s port', async () => {
    const line = `${url}?agent-port=${agentPort}\n`;
    await waitFor('the opener’s lines', () => fs.existsSync(run.opened) && fs.readFileSync(run.opened, 'utf8') === line + line);
    assert.equal(fs.existsSync(run.fallback), false, 'the system opener was not used');
  });

  await step('closing the window as a person does (the window manager’s close) ends the program', async () => {
    run.helpers.push(...descendantsOf(run.pid));
    const closed = spawnSync(process.env.CORVALE_WM_CLOSE, [String(run.pid)], { encoding: 'utf8' });
    assert.equal(closed.status, 0, `${closed.stdout}${closed.stderr}`);
    await waitFor('the program to end', () => !alive(run.pid), 10000);
  });

  await step('the configuration file holds the environment, the version and the settings', async () => {
    const config = readConfig(run);
    assert.equal(config.versions.length, 1);
    const [v] = config.versions;
    assert.equal(v.label, version);
    assert.equal(v.executable, run.agent);
    assert.equal(v.port, agentPort);
    assert.equal(config.environments.length, 1);
    const [e] = config.environments;
    assert.equal(e.name, 'Cliente E2E');
    assert.equal(e.url, url);
    assert.equal(e.versionId, v.id);
    assertStampedWithin(run, ...spans[1]);
    assert.deepEqual(config.settings.agentProcessNames, [agentName]);
    assert.equal(config.settings.killOthers, false);
    assert.equal(config.settings.browserPath, run.opener);
  });
});
