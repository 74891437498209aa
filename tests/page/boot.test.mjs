// Start of the page: the order of its first calls, how it renders the first state and the update
// status, start hashes, the start-up warning, refresh and the "state-changed" event.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  apiError,
  bootPage,
  deferred,
  environment,
  openPage,
  setup,
  snapshot,
  stillClock,
  text,
  textError,
  toastTexts,
  updateStatus,
  version,
} from './harness.mjs';

const env = setup();

describe('boot', () => {
  test('subscribes, reads the state, then the update status, then listens to update progress', async () => {
    const fake = await openPage(env, { status: updateStatus({ autoCheck: false }) });
    await fake.page.waitForFunction(() => window.__corvaleListening('update-progress') > 0);
    const calls = (await fake.calls()).map((c) => (c.kind === 'listen' ? `listen ${c.event}` : c.cmd));
    assert.deepEqual(calls, [
      'listen state-changed',
      'listen activation-step',
      'get_state',
      'update_status',
      'listen update-progress',
    ]);
    const [getState] = await fake.invocations('get_state');
    assert.deepEqual(getState.args ?? {}, {});
    assert.deepEqual(fake.errors, []);
    await fake.page.close();
  });

  test('renders the first state: foot path, counter, title and version', async () => {
    const fake = await bootPage(env, {
      state: snapshot({ environments: [environment('a', 'Cliente A'), environment('b', 'Cliente B')] }),
      status: updateStatus({ current: '0.4.6' }),
    });
    const { page } = fake;
    await page.locator('#appVersion', { hasText: 'v0.4.6' }).waitFor();
    assert.equal(await text(page, '#viewTitle'), 'Ambientes');
    assert.equal(await text(page, '#counter'), '2 de 2 ambientes');
    assert.equal(await text(page, '#dataPath'), '…\\Corvale\\config.json');
    assert.equal(
      await page.locator('#dataPath').getAttribute('title'),
      '/Users/ana/Library/Application Support/Corvale/config.json',
    );
    assert.deepEqual(fake.errors, []);
    await page.close();
  });

  test('a state with one environment counts it in the singular', async () => {
    const fake = await bootPage(env, { state: snapshot({ environments: [environment('a', 'Cliente A')] }) });
    await fake.page.locator('#counter', { hasText: '1 de 1 ambiente' }).waitFor();
    assert.equal(await text(fake.page, '#counter'), '1 de 1 ambiente');
    await fake.page.close();
  });

  test('a failed first read shows its message and leaves the empty snapshot', async () => {
    const fake = await bootPage(env, { handlers: { get_state: () => apiError('falha de I/O em <config>') } });
    const { page } = fake;
    await page.locator('#toasts .toast.err').waitFor();
    assert.deepEqual(await toastTexts(page), ['Não foi possível ler a configuração: falha de I/O em <config>']);
    assert.equal(await text(page, '#counter'), '0 de 0 ambientes');
    assert.equal(await text(page, '#dataPath'), '—');
    await page.close();
  });

  test('a plain-text rejection becomes the message unchanged', async () => {
    const fake = await bootPage(env, { handlers: { get_state: () => textError('Command get_state not found') } });
    await fake.page.locator('#toasts .toast.err').waitFor();
    assert.deepEqual(await toastTexts(fake.page), ['Não foi possível ler a configuração: Command get_state not found']);
    await fake.page.close();
  });

  test('a rejection with an empty message becomes "erro inesperado"', async () => {
    const fake = await bootPage(env, { handlers: { get_state: () => apiError('') } });
    await fake.page.locator('#toasts .toast.err').waitFor();
    assert.deepEqual(await toastTexts(fake.page), ['Não foi possível ler a configuração: erro inesperado']);
    await fake.page.close();
  });

  test('a failed update status leaves the foot version and the updates panel out', async () => {
    const fake = await bootPage(env, { hash: 'settings', handlers: { update_status: () => textError('sem status') } });
    const { page } = fake;
    await fake.waitFor('update_status');
    await page.locator('#settingsWrap').getByText('Esta instalação').waitFor();
    assert.equal(await text(page, '#appVersion'), 'v0.1');
    assert.equal(await page.locator('#settingsWrap').getByText('Atualizações', { exact: true }).count(), 0);
    await page.close();
  });
});

describe('start hashes', () => {
  const cases = [
    { hash: 'grid', title: 'Ambientes', layout: 'grid', dialog: false },
    { hash: 'new', title: 'Ambientes', layout: 'list', dialog: true },
    { hash: 'versions', title: 'Versões do WebAgent', layout: 'list', dialog: false },
    { hash: 'favorites', title: 'Favoritos', layout: 'list', dialog: false },
    { hash: 'recent', title: 'Recentes', layout: 'list', dialog: false },
    { hash: 'settings', title: 'Configurações', layout: 'list', dialog: false },
    { hash: 'bogus', title: 'Ambientes', layout: 'list', dialog: false },
  ];
  for (const c of cases) {
    test(`#${c.hash}`, async () => {
      const fake = await bootPage(env, {
        hash: c.hash,
        state: snapshot({ environments: [environment('a', 'Cliente A')] }),
      });
      const { page } = fake;
      await page.waitForFunction(() => document.getElementById('counter').textContent !== '0 ambientes cadastrados');
      assert.equal(await text(page, '#viewTitle'), c.title);
      assert.equal(await page.locator('.seg.active').getAttribute('data-layout'), c.layout);
      assert.equal(await page.locator('#modalRoot').isVisible(), c.dialog);
      if (c.dialog) assert.equal(await text(page, '#modalTitle'), 'Novo ambiente');
      if (c.title === 'Ambientes') {
        const selector = c.layout === 'grid' ? '#listWrap .card' : '#listWrap .table';
        assert.equal(await page.locator(selector).count(), 1);
      }
      await page.close();
    });
  }
});

describe('start-up warning', () => {
  test('is shown once, as text, although every snapshot repeats it', async () => {
    const warning = 'config.json inválido <b>x</b>; copiado para config.json.bad';
    const fake = await bootPage(env, { state: snapshot({ warning }) });
    const { page } = fake;
    await page.locator('#toasts .toast.warn').waitFor();
    assert.deepEqual(await toastTexts(page), [warning]);
    assert.equal(await page.locator('#toasts .toast.warn b').count(), 0);
    await page.click('#refreshBtn');
    await fake.waitFor('get_state', 2);
    await fake.emit('state-changed', null);
    await fake.waitFor('get_state', 3);
    await page.waitForTimeout(200);
    assert.equal(await page.locator('#toasts .toast.warn').count(), 1);
    await page.close();
  });
});

describe('refresh and events', () => {
  test('the refresh button reads the state again and renders it', async () => {
    const fake = await bootPage(env, { state: snapshot() });
    const { page } = fake;
    fake.state = snapshot({ environments: [environment('n', 'Novo Cliente')] });
    await page.click('#refreshBtn');
    await page.locator('#listWrap', { hasText: 'Novo Cliente' }).waitFor();
    assert.equal(await text(page, '#counter'), '1 de 1 ambiente');
    await page.close();
  });

  test('a failed refresh shows the message and keeps the state', async () => {
    const fake = await bootPage(env, { state: snapshot({ environments: [environment('a', 'Cliente A')] }) });
    const { page } = fake;
    await page.locator('#listWrap', { hasText: 'Cliente A' }).waitFor();
    fake.on('get_state', () => apiError('estado interno travado'));
    await page.click('#refreshBtn');
    await page.locator('#toasts .toast.err').waitFor();
    assert.deepEqual(await toastTexts(page), ['estado interno travado']);
    assert.equal(await page.locator('#listWrap', { hasText: 'Cliente A' }).count(), 1);
    await page.close();
  });

  test('"state-changed" reads the state again; a failed read is ignored', async () => {
    const fake = await bootPage(env, { state: snapshot() });
    const { page } = fake;
    fake.state = snapshot({ versions: [version('v1', '1.1.1')], environments: [environment('a', 'Cliente A')] });
    await fake.emit('state-changed', null);
    await page.locator('#listWrap', { hasText: 'Cliente A' }).waitFor();
    fake.on('get_state', () => apiError('estado interno travado'));
    await fake.emit('state-changed', null);
    await fake.waitFor('get_state', 3);
    await page.waitForTimeout(200);
    assert.deepEqual(await toastTexts(page), []);
    assert.equal(await page.locator('#listWrap', { hasText: 'Cliente A' }).count(), 1);
    await page.close();
  });

  test('an answer that arrives late still wins over the empty snapshot', async () => {
    const late = deferred();
    const fake = await openPage(env, { handlers: { get_state: () => late.promise } });
    await fake.waitFor('get_state');
    // Meanwhile the shell shows.
    await fake.page.locator('#viewTitle', { hasText: 'Ambientes' }).waitFor();
    late.resolve(snapshot({ environments: [environment('a', 'Cliente Tardio')] }));
    await fake.page.locator('#listWrap', { hasText: 'Cliente Tardio' }).waitFor();
    await fake.page.close();
  });
});

describe('automatic update checks', () => {
  const cases = [
    { name: 'configured with autoCheck on: one check 8 s after start, then every 6 h', status: { configured: true, autoCheck: true }, checks: true },
    { name: 'autoCheck off: no check', status: { configured: true, autoCheck: false }, checks: false },
    { name: 'not configured: no check', status: { configured: false, autoCheck: true }, checks: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const fake = await openPage(env, {
        status: updateStatus(c.status),
        before: stillClock,
      });
      const { page } = fake;
      await fake.waitFor('update_status');
      await page.waitForFunction(() => window.__corvaleListening('update-progress') > 0);
      await page.clock.runFor(7900);
      assert.equal((await fake.invocations('update_check')).length, 0);
      await page.clock.runFor(200);
      if (!c.checks) {
        await page.clock.runFor(6 * 3600 * 1000);
        assert.equal((await fake.invocations('update_check')).length, 0);
      } else {
        const first = await fake.waitFor('update_check', 1);
        assert.deepEqual(first.args, { manual: false });
        await page.clock.runFor(6 * 3600 * 1000);
        await fake.waitFor('update_check', 2);
      }
      await page.close();
    });
  }
});
