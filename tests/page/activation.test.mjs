// The activation flow: busy overlay and its progress texts, the summary notice, the popup for a
// failure and the choose-version dialog that follows "needs_version".
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  apiError,
  bootPage,
  deferred,
  environment,
  report,
  setup,
  snapshot,
  text,
  textError,
  toastTexts,
  version,
} from './harness.mjs';

const env = setup();

const v1 = version('v1', '1.1.1');
const v0 = version('v0', '1.0.24', { managed: false, executable: '/Applications/web-agent.app' });
const win = version('vw', '1.2.0', { os: 'windows', executable: 'C:\\wa\\web-agent.exe' });
const alfa = environment('a', 'Cliente Alfa', { versionId: 'v1', favorite: true, notes: 'n1' });
const gama = environment('g', 'Gama', { versionId: null });

async function boot(opts = {}) {
  const fake = await bootPage(env, { state: snapshot({ versions: [v1, v0, win], environments: [alfa, gama] }), ...opts });
  await fake.page.locator('#listWrap [data-id="a"]').waitFor();
  return fake;
}

describe('busy overlay', () => {
  test('shows the version to start, takes the progress texts, and goes away at the end', async () => {
    const answer = deferred();
    const fake = await boot({ handlers: { activate: () => answer.promise } });
    const { page } = fake;
    const go = page.locator('#listWrap [data-id="a"] [data-go]');
    await go.click();
    const call = await fake.waitFor('activate');
    assert.deepEqual(call.args, { id: 'a' });
    assert.equal(await page.locator('#loading').isVisible(), true);
    assert.equal(await text(page, '#loadingLabel'), 'Encerrando WebAgent e subindo v1.1.1…');
    assert.equal(await go.isDisabled(), true);
    await fake.emit('activation-step', 'Procurando WebAgents instalados…');
    assert.equal(await text(page, '#loadingLabel'), 'Procurando WebAgents instalados…');
    await fake.emit('activation-step', { not: 'a text' });
    assert.equal(await text(page, '#loadingLabel'), 'Procurando WebAgents instalados…');
    answer.resolve(report());
    await page.locator('#loading').waitFor({ state: 'hidden' });
    await fake.waitFor('get_state', 2);
    assert.equal(await page.locator('#listWrap [data-id="a"] [data-go]').isDisabled(), false);
    await page.close();
  });

  test('an environment without a version says it is finding one out', async () => {
    const answer = deferred();
    const fake = await boot({ handlers: { activate: () => answer.promise } });
    const { page } = fake;
    await page.locator('#listWrap [data-id="g"]').dblclick();
    await fake.waitFor('activate');
    assert.equal(await text(page, '#loadingLabel'), 'Descobrindo qual WebAgent o ambiente usa…');
    answer.resolve(report({ environment: 'Gama' }));
    await page.locator('#loading').waitFor({ state: 'hidden' });
    await page.close();
  });

  test('a progress text while no overlay is shown changes nothing', async () => {
    const fake = await boot();
    await fake.emit('activation-step', 'Lendo o WebApp para descobrir o WebAgent…');
    assert.equal(await fake.page.locator('#loading').isVisible(), false);
    assert.equal(await text(fake.page, '#loadingLabel'), 'Trocando WebAgent…');
    await fake.page.close();
  });

  test('"state-changed" during the activation refreshes the list under the overlay', async () => {
    const answer = deferred();
    const fake = await boot({ handlers: { activate: () => answer.promise } });
    const { page } = fake;
    await page.click('#listWrap [data-id="g"] [data-go]');
    await fake.waitFor('activate');
    fake.state = snapshot({ versions: [v1, v0], environments: [alfa, { ...gama, versionId: 'v0' }] });
    await fake.emit('state-changed', null);
    await page.locator('#listWrap [data-id="g"] .col-ver', { hasText: 'v1.0.24' }).waitFor();
    assert.equal(await page.locator('#loading').isVisible(), true);
    answer.resolve(report());
    await page.locator('#loading').waitFor({ state: 'hidden' });
    await page.close();
  });
});

describe('summary notice', () => {
  const cases = [
    {
      name: 'a new agent with pid and port',
      out: report({ startedPid: 4242, port: 21021 }),
      kind: 'ok',
      summary: 'Cliente Alfa · WebAgent v1.1.1 (PID 4242) · porta 21021',
      notes: [],
    },
    {
      name: 'a start without pid and port 0',
      out: report({ startedPid: null, port: 0 }),
      kind: 'ok',
      summary: 'Cliente Alfa · WebAgent v1.1.1 iniciado',
      notes: [],
    },
    {
      name: 'an agent kept running',
      out: report({ alreadyRunning: true, startedPid: null }),
      kind: 'ok',
      summary: 'Cliente Alfa já estava na versão 1.1.1; ambiente aberto.',
      notes: [],
    },
    {
      name: 'an automatic choice without warnings',
      out: { ...report(), autoAssigned: 'v1.1.1 escolhido automaticamente: o WebApp pede <1.1.1>' },
      kind: 'ok',
      summary: 'Cliente Alfa · WebAgent v1.1.1 (PID 4242) · porta 21021',
      notes: ['v1.1.1 escolhido automaticamente: o WebApp pede <1.1.1>'],
    },
    {
      name: 'warnings, after the automatic choice',
      out: {
        ...report({ warnings: ['a porta 21021 já estava ocupada', 'o navegador não abriu: <img src=x onerror=alert(1)>'] }),
        autoAssigned: 'escolhido',
      },
      kind: 'warn',
      summary: 'Cliente Alfa · WebAgent v1.1.1 (PID 4242) · porta 21021',
      notes: ['escolhido', 'a porta 21021 já estava ocupada', 'o navegador não abriu: <img src=x onerror=alert(1)>'],
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const fake = await boot({ handlers: { activate: () => c.out } });
      const { page } = fake;
      await page.click('#listWrap [data-id="a"] [data-go]');
      const toast = page.locator('#toasts .toast').first();
      await toast.waitFor();
      assert.equal(await toast.getAttribute('class'), `toast ${c.kind}`);
      const got = await toast.evaluate((t) => ({
        items: [...t.querySelectorAll('li')].map((li) => li.textContent),
        summary: [...t.childNodes].filter((n) => n.nodeName !== 'UL').map((n) => n.textContent).join(''),
        imgs: t.querySelectorAll('img').length,
      }));
      assert.equal(got.summary, c.summary);
      assert.deepEqual(got.items, c.notes);
      assert.equal(got.imgs, 0);
      await fake.waitFor('get_state', 2);
      await page.close();
    });
  }
});

describe('failures', () => {
  const cases = [
    {
      name: 'an ApiError',
      rejection: apiError('já existe uma troca em andamento; aguarde ela terminar'),
      close: (page) => page.locator('#askRoot .modal-backdrop').click({ position: { x: 5, y: 5 } }),
    },
    {
      name: 'a plain text',
      rejection: textError('invalid args `id` for command `activate`: <x>'),
      close: (page) => page.keyboard.press('Enter'),
    },
  ];
  for (const c of cases) {
    test(`${c.name} opens the page popup with only OK`, async () => {
      const fake = await boot({ handlers: { activate: () => c.rejection } });
      const { page } = fake;
      await page.click('#listWrap [data-id="a"] [data-go]');
      await page.locator('#askRoot').waitFor();
      assert.equal(await page.locator('#loading').isVisible(), false);
      assert.equal(await text(page, '#askTitle'), 'Não foi possível abrir Cliente Alfa');
      assert.equal(await page.locator('#askBody').textContent(), c.rejection.value.message ?? c.rejection.value);
      assert.equal(await page.locator('#askCancel').isVisible(), false);
      assert.equal(await text(page, '#askOk'), 'OK');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'askOk');
      await c.close(page);
      await page.locator('#askRoot').waitFor({ state: 'hidden' });
      assert.equal(await page.locator('#listWrap [data-id="a"] [data-go]').isDisabled(), false);
      assert.deepEqual(fake.errors, []);
      await page.close();
    });
  }

  test('a failed state read after the activation is reported too', async () => {
    const fake = await boot({
      handlers: { activate: () => report(), get_state: (_, n) => (n === 1 ? snapshot({ versions: [v1], environments: [alfa] }) : apiError('estado interno travado')) },
    });
    const { page } = fake;
    await page.click('#listWrap [data-id="a"] [data-go]');
    await page.locator('#askRoot').waitFor();
    assert.equal(await page.locator('#askBody').textContent(), 'estado interno travado');
    await page.click('#askOk');
    await page.close();
  });
});

describe('choose-version dialog', () => {
  const reason = 'Não consegui escolher o WebAgent sozinho: o WebApp pede <1.3.0>.';

  test('lists this platform’s versions, preselects the suggestion, saves the choice and activates again', async () => {
    const chosen = snapshot({ versions: [v1, v0, win], environments: [alfa, { ...gama, versionId: 'v0' }] });
    const fake = await boot({
      handlers: {
        activate: (_, n) => (n === 1 ? apiError(reason, { code: 'needs_version', suggested: 'v0' }) : report({ version: '1.0.24' })),
        save_environment: () => chosen,
      },
    });
    const { page } = fake;
    await page.click('#listWrap [data-id="g"] [data-go]');
    await page.locator('#modalRoot').waitFor();
    assert.equal(await page.locator('#loading').isVisible(), false);
    assert.equal(await text(page, '#modalTitle'), 'Qual WebAgent usar?');
    assert.equal(await text(page, '#modalSave'), 'Salvar e acessar');
    assert.equal(await page.locator('#modalBody .lead').textContent(), reason);
    assert.equal(await page.locator('#modalBody .sub').first().textContent(), 'Escolha o WebAgent de Gama. A escolha fica salva no ambiente.');
    assert.equal(await page.locator('#modalBody .sub strong').first().textContent(), 'Gama');
    const choices = await page.evaluate(() =>
      [...document.querySelectorAll('#modalBody .choice')].map((c) => ({
        value: c.querySelector('input[name="chooseVer"]').value,
        checked: c.querySelector('input').checked,
        label: c.querySelector('.choice-body strong').textContent,
        badge: c.querySelector('.badge')?.textContent ?? null,
        path: c.querySelector('.mono.path').textContent,
      })),
    );
    assert.deepEqual(choices, [
      { value: 'v1', checked: false, label: 'v1.1.1', badge: 'biblioteca', path: v1.executable },
      { value: 'v0', checked: true, label: 'v1.0.24', badge: null, path: v0.executable },
    ]);
    assert.equal(await text(page, '#chooseImport'), '+ Importar outro WebAgent…');
    await page.click('#modalSave');
    const save = await fake.waitFor('save_environment');
    assert.deepEqual(save.args, {
      payload: { id: 'g', name: 'Gama', url: gama.url, versionId: 'v0', favorite: false, notes: '' },
    });
    const again = await fake.waitFor('activate', 2);
    assert.deepEqual(again.args, { id: 'g' });
    await page.locator('#toasts .toast.ok').waitFor();
    assert.deepEqual(await toastTexts(page), ['Gama · WebAgent v1.0.24 (PID 4242) · porta 21021']);
    assert.equal(await page.locator('#modalRoot').isVisible(), false);
    await page.close();
  });

  test('a suggestion of another platform preselects nothing, and saving only warns', async () => {
    const fake = await boot({
      handlers: { activate: () => apiError(reason, { code: 'needs_version', suggested: 'vw' }) },
    });
    const { page } = fake;
    await page.click('#listWrap [data-id="g"] [data-go]');
    await page.locator('#modalRoot').waitFor();
    assert.equal(await page.locator('input[name="chooseVer"]:checked').count(), 0);
    await page.click('#modalSave');
    await page.locator('#toasts .toast.warn').waitFor();
    assert.deepEqual(await toastTexts(page), ['Selecione uma versão ou importe uma.']);
    assert.equal(await page.locator('#modalRoot').isVisible(), true);
    assert.deepEqual(await fake.invocations('save_environment'), []);
    await page.close();
  });

  test('without a suggestion the first candidate is preselected', async () => {
    const fake = await boot({ handlers: { activate: () => apiError(reason, { code: 'needs_version' }) } });
    const { page } = fake;
    await page.click('#listWrap [data-id="g"] [data-go]');
    await page.locator('#modalRoot').waitFor();
    assert.equal(await page.locator('input[name="chooseVer"]:checked').getAttribute('value'), 'v1');
    await page.close();
  });

  test('with no version of this platform it shows the empty state', async () => {
    const fake = await bootPage(env, {
      state: snapshot({ versions: [win], environments: [gama] }),
      handlers: { activate: () => apiError(reason, { code: 'needs_version' }) },
    });
    const { page } = fake;
    await page.click('#listWrap [data-id="g"] [data-go]');
    await page.locator('#modalRoot').waitFor();
    assert.equal(await page.locator('#modalBody .choice').count(), 0);
    assert.equal(await page.locator('#modalBody .empty strong').textContent(), 'Nenhuma versão na biblioteca');
    assert.equal(await page.locator('#modalBody .empty p').textContent(), 'Importe o WebAgent que este cliente usa.');
    await page.click('#modalSave');
    await page.locator('#toasts .toast.warn').waitFor();
    await page.close();
  });

  test('"+ Importar outro WebAgent…" imports and reopens the dialog with the new version chosen', async () => {
    const imported = version('vn', '1.3.0');
    const fake = await boot({
      handlers: {
        activate: () => apiError(reason, { code: 'needs_version', suggested: 'v1' }),
        pick_executable: () => '/Downloads/web-agent-1.3.0.dmg',
        import_webagent: () => ({
          state: snapshot({ versions: [v1, v0, win, imported], environments: [alfa, gama] }),
          version: imported,
          reused: false,
        }),
      },
    });
    const { page } = fake;
    await page.click('#listWrap [data-id="g"] [data-go]');
    await page.locator('#chooseImport').click();
    const imp = await fake.waitFor('import_webagent');
    assert.deepEqual(imp.args, { payload: { path: '/Downloads/web-agent-1.3.0.dmg', label: null, port: null } });
    await page.locator('#modalBody input[name="chooseVer"][value="vn"]:checked').waitFor();
    assert.equal(await text(page, '#modalBody .lead'), reason);
    assert.equal(await page.locator('#modalBody input[name="chooseVer"]:checked').count(), 1);
    await page.close();
  });

  test('a refused save keeps the dialog and starts no activation', async () => {
    const fake = await boot({
      handlers: {
        activate: () => apiError(reason, { code: 'needs_version', suggested: 'v1' }),
        save_environment: () => apiError('versão não encontrada'),
      },
    });
    const { page } = fake;
    await page.click('#listWrap [data-id="a"] [data-go]');
    await page.locator('#modalRoot').waitFor();
    await page.click('#modalSave');
    await page.locator('#toasts .toast.err').waitFor();
    assert.deepEqual(await toastTexts(page), ['versão não encontrada']);
    assert.equal(await page.locator('#modalRoot').isVisible(), true);
    const save = await fake.waitFor('save_environment');
    assert.deepEqual(save.args.payload, { id: 'a', name: 'Cliente Alfa', url: alfa.url, versionId: 'v1', favorite: true, notes: 'n1' });
    assert.equal((await fake.invocations('activate')).length, 1);
    await page.close();
  });
});

describe('one double-click', () => {
  // Three environments sorted by last use; the one activated moves to the top, so the row (or card)
  // under the pointer is another one by the time the second click arrives.
  const first = environment('a', 'Alfa', { versionId: 'v1', lastUsedAt: 3000 });
  const second = environment('b', 'Beta', { versionId: 'v1', lastUsedAt: 2000 });
  const third = environment('c', 'Gama', { versionId: 'v1', lastUsedAt: 1000 });
  const before = snapshot({ versions: [v1], environments: [first, second, third] });
  const used = (id) =>
    snapshot({
      versions: [v1],
      environments: [first, second, third].map((e) => (e.id === id ? { ...e, lastUsedAt: 9000 } : e)),
    });

  // An activation that answers at once and leaves the list sorted anew.
  async function bootMoving(opts = {}) {
    const fake = await bootPage(env, {
      state: before,
      handlers: {
        activate: (args) => {
          fake.state = used(args.id);
          return report();
        },
      },
      ...opts,
    });
    await fake.page.locator('#listWrap [data-id="c"]').waitFor();
    return fake;
  }

  async function centre(page, selector) {
    const b = await page.locator(selector).boundingBox();
    return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
  }

  // Presses twice at one spot, `gap` ms apart, the second press counted as a double-click. When
  // the first press starts an activation, the second waits until the list has moved.
  async function doubleClick(page, { x, y }, gap, moved) {
    await page.mouse.move(x, y);
    const t0 = Date.now();
    await page.mouse.down();
    await page.mouse.up();
    if (moved) {
      await page.waitForFunction((sel) => document.querySelector(sel)?.dataset.id === 'c', moved, { polling: 'raf' });
    }
    const wait = gap - (Date.now() - t0);
    if (wait > 0) await page.waitForTimeout(wait);
    await page.mouse.down({ clickCount: 2 });
    await page.mouse.up({ clickCount: 2 });
  }

  const targets = [
    { name: '"Acessar" in the list', hash: '', at: '#listWrap [data-id="c"] [data-go]', first: '#listWrap tbody tr:first-child', go: true },
    { name: 'the row outside its buttons', hash: '', at: '#listWrap [data-id="c"] .col-url', first: '#listWrap tbody tr:first-child', go: false },
    { name: '"Acessar" on a card', hash: 'grid', at: '#listWrap .card[data-id="c"] [data-go]', first: '#listWrap .card:first-child', go: true },
  ];
  for (const t of targets) {
    for (const gap of [60, 120, 200]) {
      test(`on ${t.name}, ${gap} ms apart, activates only the environment clicked`, async () => {
        const fake = await bootMoving({ hash: t.hash });
        const { page } = fake;
        const spot = await centre(page, t.at);
        await doubleClick(page, spot, gap, t.go && t.first);
        await page.locator('#loading').waitFor({ state: 'hidden' });
        // The list has moved: another environment lies under the pointer now.
        assert.equal(await page.locator(t.first).getAttribute('data-id'), 'c');
        await page.waitForTimeout(50);
        const sent = (await fake.invocations('activate')).map((c) => c.args.id);
        assert.ok(sent.length >= 1, 'no activation sent');
        assert.deepEqual([...new Set(sent)], ['c']);
        assert.deepEqual(fake.errors, []);
        await page.close();
      });
    }
  }

  // An activation that fails at once opens its popup or dialog before the second click arrives.
  const failures = [
    { name: 'the failure popup', rejection: apiError('a porta 21021 já está em uso'), root: '#askRoot' },
    { name: 'the choose-version dialog', rejection: apiError('o WebApp não respondeu', { code: 'needs_version' }), root: '#modalRoot' },
  ];
  for (const f of failures) {
    test(`the second click does not close ${f.name} that the first one opened`, async () => {
      const fake = await bootPage(env, { state: before, handlers: { activate: () => f.rejection } });
      const { page } = fake;
      const spot = await centre(page, '#listWrap [data-id="c"] [data-go]');
      await page.mouse.move(spot.x, spot.y);
      await page.mouse.down();
      await page.mouse.up();
      await page.locator(f.root).waitFor();
      const under = await page.evaluate(({ x, y, root }) => !!document.elementFromPoint(x, y)?.closest(root), { ...spot, root: f.root });
      assert.equal(under, true, 'the second click would not land on the dialog');
      await page.mouse.down({ clickCount: 2 });
      await page.mouse.up({ clickCount: 2 });
      await page.waitForTimeout(100);
      assert.equal(await page.locator(f.root).isVisible(), true);
      assert.equal((await fake.invocations('activate')).length, 1);
      await page.mouse.click(spot.x, spot.y);
      await page.locator(f.root).waitFor({ state: 'hidden' });
      assert.deepEqual(fake.errors, []);
      await page.close();
    });
  }

  test('a click after the list has been still for half a second activates the row under the pointer', async () => {
    const fake = await bootMoving();
    const { page } = fake;
    const spot = await centre(page, '#listWrap [data-id="c"] [data-go]');
    await doubleClick(page, spot, 60, '#listWrap tbody tr:first-child');
    await page.locator('#loading').waitFor({ state: 'hidden' });
    await page.waitForTimeout(550);
    await page.mouse.click(spot.x, spot.y);
    await fake.waitFor('activate', 2);
    assert.deepEqual((await fake.invocations('activate')).map((c) => c.args.id), ['c', 'b']);
    await page.close();
  });

  test('while an activation runs, a keyboard press on another "Acessar" starts nothing', async () => {
    const answer = deferred();
    const fake = await bootPage(env, { state: before, handlers: { activate: () => answer.promise } });
    const { page } = fake;
    await page.click('#listWrap [data-id="c"] [data-go]');
    await fake.waitFor('activate');
    await page.locator('#listWrap [data-id="a"] [data-go]').focus();
    await page.keyboard.press('Enter');
    await page.keyboard.press('Space');
    answer.resolve(report());
    await page.locator('#loading').waitFor({ state: 'hidden' });
    assert.deepEqual((await fake.invocations('activate')).map((c) => c.args.id), ['c']);
    await page.close();
  });
});
