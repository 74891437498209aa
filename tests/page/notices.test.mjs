// How long each kind of notice stays: it fades out when its lifetime ends and is gone 300 ms
// later.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { apiError, bootPage, environment, report, setup, snapshot, stillClock, version } from './harness.mjs';

const env = setup();

const state = snapshot({ versions: [version('v1', '1.1.1')], environments: [environment('a', 'A', { versionId: 'v1' })] });

const cases = [
  { name: 'a failed first read', ttl: 12000, handlers: { get_state: () => apiError('x') } },
  { name: 'the start-up warning', ttl: 9000, state: { ...state, warning: 'redefinido' } },
  {
    name: 'a failed refresh',
    ttl: 5200,
    handlers: { get_state: (_, n) => (n === 1 ? state : apiError('x')) },
    act: (page) => page.click('#refreshBtn'),
  },
  {
    name: 'a refused environment save',
    ttl: 8000,
    handlers: { save_environment: () => apiError('x') },
    act: async (page) => {
      await page.click('#newEnvBtn');
      await page.click('#modalSave');
    },
  },
  { name: 'an activation summary', ttl: 5200, handlers: { activate: () => report() }, act: (page) => page.click('[data-go]') },
  {
    name: 'an activation with an automatic choice',
    ttl: 8000,
    handlers: { activate: () => ({ ...report(), autoAssigned: 'escolhido' }) },
    act: (page) => page.click('[data-go]'),
  },
  {
    name: 'an activation with warnings',
    ttl: 9000,
    handlers: { activate: () => report({ warnings: ['w'] }) },
    act: (page) => page.click('[data-go]'),
  },
];

describe('notice lifetimes', () => {
  for (const c of cases) {
    test(`${c.name}: ${c.ttl} ms`, async () => {
      const fake = await bootPage(env, {
        state: c.state || state,
        handlers: c.handlers,
        before: stillClock,
      });
      const { page } = fake;
      if (c.act) {
        await page.locator('#listWrap [data-id="a"]').waitFor();
        await c.act(page);
      }
      const notice = page.locator('#toasts .toast');
      await notice.first().waitFor();
      assert.equal(await notice.count(), 1);
      await page.clock.runFor(c.ttl - 50);
      assert.equal(await notice.count(), 1, 'still shown before its lifetime ends');
      assert.notEqual(await notice.evaluate((t) => t.style.opacity), '0');
      await page.clock.runFor(100);
      assert.equal(await notice.evaluate((t) => t.style.opacity), '0', 'fading out');
      await page.clock.runFor(300);
      assert.equal(await notice.count(), 0, 'removed');
      await page.close();
    });
  }
});
