// A small WebDriver client over plain HTTP, enough to drive one window as a person would: find,
// click, type, read. It starts WebKitWebDriver on a free port and stops it.
import { spawn } from 'node:child_process';
import net from 'node:net';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
export const Key = { ENTER: '\uE007' };

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls until check answers something truthy; the last failure explains a timeout.
export async function waitFor(what, check, timeoutMs = 15000) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const value = await check();
      if (value) return value;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    }
    await sleep(100);
  }
}

export class Driver {
  static async start({ binary = 'WebKitWebDriver', env, log }) {
    const port = await freePort();
    const child = spawn(binary, [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    child.stdout.on('data', (d) => log(String(d)));
    child.stderr.on('data', (d) => log(String(d)));
    const driver = new Driver(child, `http://127.0.0.1:${port}`);
    await waitFor('the WebDriver service', async () => (await driver.request('GET', '/status')).ready);
    return driver;
  }

  constructor(child, base) {
    this.child = child;
    this.base = base;
    this.session = null;
  }

  async request(method, path, body, signal) {
    if (this.child.exitCode !== null) throw new Error(`WebKitWebDriver ended (${this.child.exitCode})`);
    const response = await fetch(this.base + path, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal,
    });
    const text = await response.text();
    const answer = text ? JSON.parse(text) : {};
    if (!response.ok) {
      const v = answer.value || {};
      throw new Error(`${method} ${path}: ${v.error || response.status}: ${v.message || text}`);
    }
    return answer.value;
  }

  cmd(method, path, body) {
    return this.request(method, `/session/${this.session}${path}`, body);
  }

  async newSession(capabilities, signal) {
    const body = { capabilities: { alwaysMatch: capabilities } };
    const value = await this.request('POST', '/session', body, signal);
    this.session = value.sessionId;
    return value.capabilities;
  }

  async find(css) {
    const value = await this.cmd('POST', '/element', { using: 'css selector', value: css });
    return value[ELEMENT];
  }

  // The element once the page shows it; clicks and typing go through the real window.
  async click(css) {
    const id = await waitFor(`“${css}”`, () => this.find(css));
    await waitFor(`a click on “${css}”`, async () => {
      await this.cmd('POST', `/element/${id}/click`, {});
      return true;
    }, 5000);
  }

  async type(css, text) {
    const id = await waitFor(`“${css}”`, () => this.find(css));
    await this.cmd('POST', `/element/${id}/clear`, {});
    await this.cmd('POST', `/element/${id}/value`, { text });
  }

  // Keys typed into the element as it is (Key.ENTER is one of them).
  async keys(css, text) {
    const id = await waitFor(`“${css}”`, () => this.find(css));
    await this.cmd('POST', `/element/${id}/value`, { text });
  }

  // The text as the page renders it (the driver's own reading leaves out some clipped text).
  async text(css) {
    return this.property(css, 'innerText');
  }

  async property(css, name) {
    return this.cmd('GET', `/element/${await this.find(css)}/property/${name}`);
  }

  async attribute(css, name) {
    return this.cmd('GET', `/element/${await this.find(css)}/attribute/${name}`);
  }

  async closeWindow() {
    return this.cmd('DELETE', '/window');
  }

  async stop() {
    if (this.session) await this.cmd('DELETE', '').catch(() => {});
    this.session = null;
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    const ended = new Promise((resolve) => this.child.once('exit', resolve));
    this.child.kill('SIGTERM');
    const timer = setTimeout(() => this.child.kill('SIGKILL'), 3000);
    await ended;
    clearTimeout(timer);
  }
}
