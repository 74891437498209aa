// The versions screen and its dialog, import and scan, and version deletion.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { apiError, bootPage, deferred, environment, setup, snapshot, text, toastTexts, version } from './harness.mjs';

const env = setup();

async function boot(state, opts = {}) {
  const fake = await bootPage(env, { state, hash: 'versions', ...opts });
  await fake.page.locator('#versionsWrap #scanBtn').waitFor();
  return fake;
}

const rowOf = (page, id) => page.locator(`#versionsWrap .version-row[data-id="${id}"]`);

describe('versions screen', () => {
  test('rows sorted by version number, with badges, uses and port', async () => {
    const versions = [
      version('a', '1.0.9', { managed: false, executable: '/opt/a/web-agent' }),
      version('b', '1.0.24', { port: 21030 }),
      version('c', '1.1.1', { executable: '/Apps/C/web-agent' }),
      version('d', 'custom', { detected: '1.1.2' }),
      version('e', '1.0.10', { port: 0 }),
    ];
    const environments = [
      environment('x', 'X', { versionId: 'b' }),
      environment('y', 'Y', { versionId: 'c' }),
      environment('z', 'Z', { versionId: 'c' }),
    ];
    const fake = await boot(snapshot({ versions, environments, running: [{ pid: 7, name: 'web-agent', exe: '/apps/c/WEB-AGENT' }] }));
    const rows = await fake.page.evaluate(() =>
      [...document.querySelectorAll('#versionsWrap .version-row')].map((r) => ({
        id: r.dataset.id,
        strong: r.querySelector('.meta strong').textContent,
        badges: [...r.querySelectorAll('.meta .badge')].map((b) => `${b.className}:${b.textContent}`),
        path: r.querySelector('.mono.path').textContent,
        sub: r.querySelector('.meta .sub').textContent,
        actions: [...r.querySelectorAll('.row-actions button')].map((b) => b.textContent),
      })),
    );
    assert.deepEqual(
      rows.map((r) => r.id),
      ['d', 'c', 'b', 'e', 'a'],
    );
    const by = Object.fromEntries(rows.map((r) => [r.id, r]));
    assert.deepEqual(by.a.badges, ['badge off:instalação']);
    assert.deepEqual(by.a.actions, ['Guardar cópia', '✎', 'Excluir']);
    assert.equal(by.a.sub, 'nenhum ambiente');
    assert.equal(by.a.path, '/opt/a/web-agent');
    assert.deepEqual(by.b.badges, ['badge:biblioteca']);
    assert.deepEqual(by.b.actions, ['✎', 'Excluir']);
    assert.equal(by.b.sub, '1 ambiente · porta 21030');
    assert.deepEqual(by.c.badges, ['badge:biblioteca', 'badge running:em execução']);
    assert.equal(by.c.sub, '2 ambientes');
    assert.deepEqual(by.d.badges, ['badge:biblioteca', 'badge warn:binário v1.1.2']);
    assert.equal(by.e.sub, 'nenhum ambiente');
    const warn = fake.page.locator('#versionsWrap .badge.warn');
    assert.equal(await warn.getAttribute('title'), 'Versão informada pelo próprio WebAgent');
    assert.equal(await text(fake.page, '#versionsWrap .section-title'), 'Biblioteca de WebAgents');
    await fake.page.close();
  });

  test('an empty library shows its empty state', async () => {
    const fake = await boot(snapshot());
    assert.equal(await text(fake.page, '#versionsWrap .empty strong'), 'Nenhuma versão na biblioteca');
    assert.equal(
      await fake.page.locator('#versionsWrap .empty p').textContent(),
      'Importe o WebAgent instalado (web-agent.app / web-agent.exe) ou o instalador da TOTVS (.dmg, .msi, .deb). Ex.: 1.0.24 para clientes antigos, 1.1.x para AppServer 24.3.',
    );
    assert.equal(await text(fake.page, '#counter'), '0 versão(ões) cadastrada(s)');
    await fake.page.close();
  });
});

describe('version dialog', () => {
  test('a manual entry without the keep box probes the label and sends save_version', async () => {
    const fake = await boot(snapshot(), {
      handlers: {
        probe_version: () => '1.0.24',
        save_version: () => snapshot({ versions: [version('n', '1.0.24')] }),
      },
    });
    const { page } = fake;
    await page.click('#newVersionBtn');
    assert.equal(await text(page, '#modalTitle'), 'Cadastrar WebAgent');
    assert.equal(await page.locator('#vExe').getAttribute('placeholder'), '/Applications/web-agent.app');
    assert.equal(await page.locator('#vKeep').isChecked(), true);
    await page.uncheck('#vKeep');
    await page.fill('#vExe', '/Applications/web-agent.app');
    await page.fill('#vPort', '0');
    await page.click('#modalSave');
    const save = await fake.waitFor('save_version');
    assert.deepEqual(save.args, { payload: { id: null, label: '1.0.24', executable: '/Applications/web-agent.app', port: 0 } });
    const [probe] = await fake.invocations('probe_version');
    assert.deepEqual(probe.args, { path: '/Applications/web-agent.app' });
    await page.locator('#modalRoot').waitFor({ state: 'hidden' });
    assert.deepEqual(await toastTexts(page), ['Versão 1.0.24 salva.']);
    await page.close();
  });

  test('no label and nothing probed: the page refuses and keeps the dialog', async () => {
    const fake = await boot(snapshot(), { handlers: { probe_version: () => null } });
    const { page } = fake;
    await page.click('#newVersionBtn');
    await page.uncheck('#vKeep');
    await page.fill('#vExe', '/x/web-agent');
    await page.click('#modalSave');
    await page.locator('#toasts .toast.err', { hasText: 'informe a versão' }).waitFor();
    assert.ok((await toastTexts(page)).includes('informe a versão: não foi possível lê-la do executável'));
    assert.equal(await page.locator('#modalRoot').isVisible(), true);
    assert.deepEqual(await fake.invocations('save_version'), []);
    await page.close();
  });

  test('the keep box imports instead; an empty path is refused first', async () => {
    const imported = version('n', '1.1.1');
    const fake = await boot(snapshot(), {
      handlers: {
        probe_version: () => null,
        import_webagent: () => ({ state: snapshot({ versions: [imported] }), version: imported, reused: false }),
      },
    });
    const { page } = fake;
    await page.click('#newVersionBtn');
    await page.click('#modalSave');
    await page.locator('#toasts .toast.err').waitFor();
    assert.deepEqual(await toastTexts(page), ['o caminho do executável está vazio']);
    await page.fill('#vExe', '/Downloads/web-agent.dmg');
    await page.fill('#vLabel', '  1.1.1  ');
    await page.fill('#vPort', '0');
    await page.click('#modalSave');
    const imp = await fake.waitFor('import_webagent');
    assert.deepEqual(imp.args, { payload: { path: '/Downloads/web-agent.dmg', label: '1.1.1', port: null } });
    await page.locator('#modalRoot').waitFor({ state: 'hidden' });
    assert.ok((await toastTexts(page)).includes('WebAgent v1.1.1 guardado na biblioteca.'));
    assert.deepEqual(await fake.invocations('save_version'), []);
    await page.close();
  });

  test('editing a library copy has no keep box and saves with its id', async () => {
    const v = version('m', '1.0.24', { port: 21030 });
    const fake = await boot(snapshot({ versions: [v] }), { handlers: { save_version: () => snapshot({ versions: [v] }) } });
    const { page } = fake;
    await rowOf(page, 'm').locator('[data-edit]').click();
    assert.equal(await text(page, '#modalTitle'), 'Editar versão 1.0.24');
    assert.equal(await page.locator('#vKeep').count(), 0);
    assert.equal(await page.locator('#vPort').inputValue(), '21030');
    await page.fill('#vPort', '');
    await page.click('#modalSave');
    const save = await fake.waitFor('save_version');
    assert.deepEqual(save.args.payload, { id: 'm', label: '1.0.24', executable: v.executable, port: null });
    await page.close();
  });

  test('a probe that answers after the user typed never replaces the label', async () => {
    const probe = deferred();
    const fake = await boot(snapshot(), { handlers: { probe_version: () => probe.promise } });
    const { page } = fake;
    await page.click('#newVersionBtn');
    await page.fill('#vExe', '/x/web-agent');
    await page.locator('#vExe').dispatchEvent('change');
    await fake.waitFor('probe_version');
    await page.fill('#vLabel', '9.9.9');
    probe.resolve('1.0.24');
    await page.waitForTimeout(150);
    assert.equal(await page.locator('#vLabel').inputValue(), '9.9.9');
    await page.close();
  });
});

describe('version dialog pickers', () => {
  test('"Escolher…" picks the program, fills the path and probes the label', async () => {
    const fake = await boot(snapshot(), {
      handlers: { pick_executable: () => '/Applications/web-agent.app', probe_version: () => '1.1.1' },
    });
    const { page } = fake;
    await page.click('#newVersionBtn');
    await page.click('#vPick');
    const pick = await fake.waitFor('pick_executable');
    assert.deepEqual(pick.args, { title: 'Selecione o executável do WebAgent' });
    await page.waitForFunction(() => document.getElementById('vLabel').value === '1.1.1');
    assert.equal(await page.locator('#vExe').inputValue(), '/Applications/web-agent.app');
    await page.close();
  });

  test('Enter on "Escolher…" runs the picker, not the save', async () => {
    const fake = await boot(snapshot(), { handlers: { pick_executable: () => null } });
    const { page } = fake;
    await page.click('#newVersionBtn');
    await page.fill('#vExe', '/x/web-agent');
    await page.fill('#vLabel', '1.0.0');
    await page.focus('#vPick');
    await page.keyboard.press('Enter');
    await fake.waitFor('pick_executable');
    await page.waitForTimeout(150);
    assert.deepEqual(await fake.invocations('import_webagent'), []);
    assert.deepEqual(await fake.invocations('save_version'), []);
    assert.equal(await page.locator('#modalRoot').isVisible(), true);
    await page.close();
  });
});

describe('import, scan and deletion', () => {
  test('"+ Importar WebAgent" picks a file and imports it under the busy overlay', async () => {
    const imported = version('n', '1.1.1');
    const answer = deferred();
    const fake = await boot(snapshot(), {
      handlers: { pick_executable: () => '/Downloads/web-agent.dmg', import_webagent: () => answer.promise },
    });
    const { page } = fake;
    await page.click('#importBtn');
    const pick = await fake.waitFor('pick_executable');
    assert.deepEqual(pick.args, { title: 'Selecione o WebAgent (web-agent.app/.exe) ou o instalador (.dmg, .msi, .deb, .zip)' });
    const imp = await fake.waitFor('import_webagent');
    assert.deepEqual(imp.args, { payload: { path: '/Downloads/web-agent.dmg', label: null, port: null } });
    assert.equal(await text(page, '#loadingLabel'), 'Guardando o WebAgent na biblioteca…');
    assert.equal(await page.locator('#loading').isVisible(), true);
    answer.resolve({ state: snapshot({ versions: [imported] }), version: imported, reused: true });
    await page.locator('#loading').waitFor({ state: 'hidden' });
    assert.deepEqual(await toastTexts(page), ['WebAgent v1.1.1 já estava na biblioteca.']);
    await rowOf(page, 'n').waitFor();
    await page.close();
  });

  test('"Guardar cópia" imports an installed version with its label and port', async () => {
    const installed = version('i', '1.0.24', { managed: false, executable: '/Applications/web-agent.app', port: 21030 });
    const copy = version('c', '1.0.24');
    const fake = await boot(snapshot({ versions: [installed] }), {
      handlers: { import_webagent: () => ({ state: snapshot({ versions: [installed, copy] }), version: copy, reused: false }) },
    });
    await rowOf(fake.page, 'i').locator('[data-keep]').click();
    const imp = await fake.waitFor('import_webagent');
    assert.deepEqual(imp.args, { payload: { path: '/Applications/web-agent.app', label: '1.0.24', port: 21030 } });
    await fake.page.locator('#toasts .toast.ok').waitFor();
    assert.deepEqual(await toastTexts(fake.page), ['WebAgent v1.0.24 guardado na biblioteca.']);
    await rowOf(fake.page, 'c').waitFor();
    await fake.page.close();
  });

  test('a failed import shows the message and hides the overlay', async () => {
    const fake = await boot(snapshot(), {
      handlers: { pick_executable: () => '/x.zip', import_webagent: () => apiError('formato não suportado: <x.zip>') },
    });
    await fake.page.click('#importBtn');
    await fake.page.locator('#toasts .toast.err').waitFor();
    assert.deepEqual(await toastTexts(fake.page), ['formato não suportado: <x.zip>']);
    assert.equal(await fake.page.locator('#loading').isVisible(), false);
    await fake.page.close();
  });

  test('a cancelled pick imports nothing', async () => {
    const fake = await boot(snapshot(), { handlers: { pick_executable: () => null } });
    await fake.page.click('#importBtn');
    await fake.waitFor('pick_executable');
    await fake.page.waitForTimeout(100);
    assert.deepEqual(await fake.invocations('import_webagent'), []);
    await fake.page.close();
  });

  const scans = [
    { name: 'two new versions', after: [version('a', '1.0.24'), version('b', '1.1.1'), version('c', '1.1.2')], message: '2 versão(ões) nova(s) na biblioteca.' },
    { name: 'only refreshed ones', after: [version('a', '1.0.25')], message: 'Nenhum WebAgent novo encontrado nos lugares padrão.' },
  ];
  for (const c of scans) {
    test(`a scan that found ${c.name}`, async () => {
      const fake = await boot(snapshot({ versions: [version('a', '1.0.24')] }), {
        handlers: { scan_installed: () => snapshot({ versions: c.after }) },
      });
      await fake.page.click('#scanBtn');
      await fake.page.locator('#toasts .toast.ok').waitFor();
      assert.deepEqual(await toastTexts(fake.page), [c.message]);
      assert.equal(await fake.page.locator('#loading').isVisible(), false);
      await fake.page.close();
    });
  }

  const deletions = [
    { name: 'a version in use', uses: 2, message: 'A versão 1.0.24 é usada por 2 ambiente(s). Eles ficarão sem versão. Continuar?' },
    { name: 'an unused version', uses: 0, message: 'Excluir a versão 1.0.24? A pasta do WebAgent não será apagada.' },
  ];
  for (const c of deletions) {
    test(`deleting ${c.name}`, async () => {
      const environments = Array.from({ length: c.uses }, (_, i) => environment(`e${i}`, `E${i}`, { versionId: 'm' }));
      const fake = await boot(snapshot({ versions: [version('m', '1.0.24')], environments }), {
        handlers: { delete_version: () => snapshot() },
      });
      const { page } = fake;
      await rowOf(page, 'm').locator('[data-del]').click();
      await page.locator('#askRoot').waitFor();
      assert.equal(await text(page, '#askTitle'), 'Excluir versão');
      assert.equal(await page.locator('#askBody').textContent(), c.message);
      assert.equal(await text(page, '#askOk'), 'Excluir');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'askCancel');
      await page.click('#askOk');
      const del = await fake.waitFor('delete_version');
      assert.deepEqual(del.args, { id: 'm' });
      await page.locator('#toasts .toast.ok').waitFor();
      assert.deepEqual(await toastTexts(page), ['Versão 1.0.24 removida do cadastro.']);
      assert.deepEqual(fake.errors, []);
      await page.close();
    });
  }
});
