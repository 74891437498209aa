// The settings screen, its save, the update preferences, checks and the update dialog.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  bootPage,
  deferred,
  setup,
  settings,
  snapshot,
  stillClock,
  text,
  textError,
  toastTexts,
  updateStatus,
} from './harness.mjs';

const env = setup();

// The switches hide their check box behind a drawn track: click the switch as the user does.
const flip = (page, id) => page.locator(id).locator('xpath=ancestor::label[1]').click();

async function boot(opts = {}) {
  const fake = await bootPage(env, { hash: 'settings', ...opts });
  await fake.waitFor('update_status');
  await fake.page.locator('#settingsWrap #checkUpdateBtn').waitFor();
  return fake;
}

describe('settings screen', () => {
  test('shows the stored settings and this installation', async () => {
    const s = settings({ killOthers: false, keepLibrary: false, downloadMissing: true, openBrowser: true, browserPath: '/Applications/Firefox.app', killTimeoutMs: 9500 });
    const fake = await boot({
      state: snapshot({ settings: s, running: [{ pid: 11, name: 'web-agent' }, { pid: 12, name: 'web-agent' }] }),
    });
    const { page } = fake;
    const got = await page.evaluate(() => ({
      kill: document.getElementById('setKill').checked,
      keep: document.getElementById('setKeepLib').checked,
      download: document.getElementById('setDownload').checked,
      open: document.getElementById('setOpen').checked,
      browser: document.getElementById('setBrowser').value,
      wait: document.getElementById('setKillTimeout').value,
      names: document.getElementById('setNames').value,
      rows: [...document.querySelectorAll('#settingsWrap .version-row .meta')].map((m) => m.textContent),
    }));
    assert.deepEqual(
      { ...got, rows: undefined },
      { kill: false, keep: false, download: true, open: true, browser: '/Applications/Firefox.app', wait: '9500', names: 'web-agent, web_agent, webagent', rows: undefined },
    );
    for (const row of [
      'PlataformamacOS',
      'Arquivo de configuração/Users/ana/Library/Application Support/Corvale/config.json',
      'Biblioteca de WebAgents/Users/ana/Library/Application Support/Corvale/webagent',
      'WebAgent em execução agoraPID 11, PID 12',
      'Versão instaladav0.4.6 · canal estável',
    ]) {
      assert.ok(got.rows.includes(row), `${row} in ${JSON.stringify(got.rows)}`);
    }
    await page.close();
  });

  test('saving sends the whole settings object with the edited keys', async () => {
    const s = settings({ startTimeoutMs: 20000, updates: { autoCheck: false, channel: 'beta', skipped: '0.5.0' } });
    const fake = await boot({ state: snapshot({ settings: s }), handlers: { save_settings: (args) => snapshot({ settings: args.settings }) } });
    const { page } = fake;
    await flip(page, '#setKill');
    await flip(page, '#setOpen');
    await page.fill('#setBrowser', '   ');
    await page.fill('#setKillTimeout', '');
    await page.fill('#setNames', ', web-agent, ,webagent,');
    await page.click('#saveSettings');
    const call = await fake.waitFor('save_settings');
    assert.deepEqual(call.args, {
      settings: {
        ...s,
        killOthers: false,
        openBrowser: false,
        keepLibrary: true,
        downloadMissing: true,
        browserPath: null,
        killTimeoutMs: 8000,
        agentProcessNames: ['web-agent', 'webagent'],
      },
    });
    await page.locator('#toasts .toast.ok').waitFor();
    assert.deepEqual(await toastTexts(page), ['Preferências salvas.']);
    await page.close();
  });

  const waits = [
    { typed: '0', sent: 8000 },
    { typed: '12000', sent: 12000 },
  ];
  for (const c of waits) {
    test(`a kill wait of ${c.typed} is sent as ${c.sent}`, async () => {
      const fake = await boot({ handlers: { save_settings: () => snapshot() } });
      await fake.page.fill('#setKillTimeout', c.typed);
      await fake.page.fill('#setBrowser', ' /usr/bin/firefox ');
      await fake.page.click('#saveSettings');
      const call = await fake.waitFor('save_settings');
      assert.equal(call.args.settings.killTimeoutMs, c.sent);
      assert.equal(call.args.settings.browserPath, '/usr/bin/firefox');
      await fake.page.close();
    });
  }

  test('"Escolher…" puts the chosen browser into the field', async () => {
    const fake = await boot({ handlers: { pick_executable: () => '/Applications/Firefox.app' } });
    await fake.page.click('#pickBrowser');
    const pick = await fake.waitFor('pick_executable');
    assert.deepEqual(pick.args, { title: 'Selecione o navegador' });
    await fake.page.waitForFunction(() => document.getElementById('setBrowser').value === '/Applications/Firefox.app');
    await fake.page.close();
  });

  test('a refused save shows the message', async () => {
    const fake = await boot({
      handlers: { save_settings: () => textError('invalid args `settings` for command `save_settings`: <x>') },
    });
    await fake.page.click('#saveSettings');
    await fake.page.locator('#toasts .toast.err').waitFor();
    assert.deepEqual(await toastTexts(fake.page), ['invalid args `settings` for command `save_settings`: <x>']);
    await fake.page.close();
  });
});

describe('update preferences', () => {
  test('an unconfigured build says so and disables the panel', async () => {
    const fake = await boot({ status: updateStatus({ configured: false }) });
    const { page } = fake;
    assert.ok((await page.locator('#settingsWrap').textContent()).includes('Esta build não tem atualização automática configurada (endereço ou chave pública ausente).'));
    for (const id of ['#setAutoCheck', '#setChannel', '#checkUpdateBtn']) assert.equal(await page.locator(id).isDisabled(), true, id);
    await page.close();
  });

  test('the installed row names the beta channel and a skipped version', async () => {
    const fake = await boot({ status: updateStatus({ channel: 'beta', skipped: '0.5.0<b>' }) });
    const row = fake.page.locator('#settingsWrap .version-row', { hasText: 'Versão instalada' });
    assert.equal(await row.locator('.meta').textContent(), 'Versão instaladav0.4.6 · canal beta · versão 0.5.0<b> pulada');
    assert.equal(await fake.page.locator('#setChannel').inputValue(), 'beta');
    await fake.page.close();
  });

  test('switching the channel sends update_set_prefs, and a later save keeps it', async () => {
    const fake = await boot({
      status: updateStatus({ autoCheck: true }),
      handlers: { update_set_prefs: () => null, save_settings: () => snapshot() },
    });
    const { page } = fake;
    assert.deepEqual(await page.locator('#setChannel option').allTextContents(), ['estável — latest.json', 'beta — latest-beta.json']);
    await page.selectOption('#setChannel', 'beta');
    const prefs = await fake.waitFor('update_set_prefs');
    assert.deepEqual(prefs.args, { autoCheck: true, channel: 'beta' });
    await page.locator('#toasts .toast.ok').waitFor();
    assert.deepEqual(await toastTexts(page), ['Preferências de atualização salvas.']);
    await page.click('#saveSettings');
    const save = await fake.waitFor('save_settings');
    assert.deepEqual(save.args.settings.updates, { autoCheck: true, channel: 'beta', skipped: null });
    await page.close();
  });

  test('a refused preference change shows the message', async () => {
    const fake = await boot({ handlers: { update_set_prefs: () => textError('estado interno travado') } });
    await flip(fake.page, '#setAutoCheck');
    await fake.page.locator('#toasts .toast.err').waitFor();
    assert.deepEqual(await toastTexts(fake.page), ['estado interno travado']);
    await fake.page.close();
  });
});

describe('checks', () => {
  const cases = [
    { name: 'no update', answer: () => null, toasts: ['Buscando atualização…', 'Você já está na versão mais recente do canal.'], kind: 'ok' },
    { name: 'a failure', answer: () => textError('error sending request for url (https://x/<y>)'), toasts: ['Buscando atualização…', 'error sending request for url (https://x/<y>)'], kind: 'err' },
  ];
  for (const c of cases) {
    test(`a manual check with ${c.name}`, async () => {
      const fake = await boot({ handlers: { update_check: c.answer } });
      const { page } = fake;
      await page.click('#checkUpdateBtn');
      const call = await fake.waitFor('update_check');
      assert.deepEqual(call.args, { manual: true });
      await page.locator(`#toasts .toast.${c.kind}`).nth(c.kind === 'ok' ? 1 : 0).waitFor();
      assert.deepEqual(await toastTexts(page), c.toasts);
      await page.close();
    });
  }

  test('an automatic check that fails stays silent', async () => {
    const fake = await bootPage(env, {
      status: updateStatus({ autoCheck: true }),
      handlers: { update_check: () => textError('sem rede') },
      before: stillClock,
    });
    await fake.waitFor('update_status');
    await fake.page.waitForFunction(() => window.__corvaleListening('update-progress') > 0);
    await fake.page.clock.runFor(8100);
    await fake.waitFor('update_check');
    await fake.page.clock.runFor(1000);
    assert.deepEqual(await toastTexts(fake.page), []);
    await fake.page.close();
  });
});

describe('update dialog', () => {
  const offer = {
    version: '0.5.0',
    current: '0.4.6',
    notes: '  Correções:\n<img src=x onerror="window.__pwned=1">\r\nmais uma & outra  ',
    date: 1767225600,
  };

  async function openDialog(handlers = {}) {
    const fake = await boot({ handlers: { update_check: () => offer, ...handlers } });
    await fake.page.click('#checkUpdateBtn');
    await fake.page.locator('#updateRoot').waitFor();
    return fake;
  }

  test('shows the offer with the notes escaped and line breaks kept', async () => {
    const fake = await openDialog();
    const { page } = fake;
    assert.equal(await text(page, '#updateTitle'), 'Atualização disponível — v0.5.0');
    const got = await page.evaluate(() => {
      const body = document.getElementById('updateBody');
      const notes = body.querySelector('.update-notes');
      return {
        lead: body.querySelector('p').textContent,
        strongs: [...body.querySelector('p').querySelectorAll('strong')].map((s) => s.textContent),
        notes: notes.textContent,
        breaks: notes.querySelectorAll('br').length,
        imgs: body.querySelectorAll('img').length,
        progressHidden: document.getElementById('updateProgress').hidden,
        buttons: [...document.querySelectorAll('#updateFoot button')].map((b) => b.textContent),
        pwned: window.__pwned === 1,
      };
    });
    assert.deepEqual(got, {
      lead: 'Você está na v0.4.6; a v0.5.0 já está publicada.',
      strongs: ['v0.4.6', 'v0.5.0'],
      notes: 'Correções:<img src=x onerror="window.__pwned=1">mais uma & outra',
      breaks: 2,
      imgs: 0,
      progressHidden: true,
      buttons: ['Pular esta versão', 'Depois', 'Atualizar e reiniciar'],
      pwned: false,
    });
    await page.keyboard.press('Escape');
    await page.locator('#updateRoot .modal-backdrop').click({ position: { x: 5, y: 5 }, force: true });
    assert.equal(await page.locator('#updateRoot').isVisible(), true);
    await page.close();
  });

  test('blank notes leave the notes block out', async () => {
    const fake = await boot({ handlers: { update_check: () => ({ ...offer, notes: '  \n ' }) } });
    await fake.page.click('#checkUpdateBtn');
    await fake.page.locator('#updateRoot').waitFor();
    assert.equal(await fake.page.locator('#updateBody .update-notes').count(), 0);
    await fake.page.close();
  });

  test('"Pular esta versão" skips it and shows it in the panel', async () => {
    const fake = await openDialog({ update_skip: () => null });
    const { page } = fake;
    await page.click('#updateFoot button:has-text("Pular esta versão")');
    const skip = await fake.waitFor('update_skip');
    assert.deepEqual(skip.args, { version: '0.5.0' });
    await page.locator('#updateRoot').waitFor({ state: 'hidden' });
    const row = page.locator('#settingsWrap .version-row', { hasText: 'Versão instalada' });
    await row.filter({ hasText: 'pulada' }).waitFor();
    assert.equal(await row.locator('.meta').textContent(), 'Versão instaladav0.4.6 · canal estável · versão 0.5.0 pulada');
    await page.close();
  });

  test('"Depois" hides it and says where to install', async () => {
    const fake = await openDialog();
    const { page } = fake;
    await page.click('#updateFoot button:has-text("Depois")');
    await page.locator('#updateRoot').waitFor({ state: 'hidden' });
    assert.ok((await toastTexts(page)).includes('Atualização v0.5.0 disponível — Configurações → Atualizações para instalar.'));
    await page.close();
  });

  test('installing shows the progress; a failure restores the dialog and the next try checks again', async () => {
    const first = deferred();
    const fake = await openDialog({
      update_install: (_, n) => (n === 1 ? first.promise : deferred().promise),
    });
    const { page } = fake;
    const install = page.locator('#updateFoot button').nth(2);
    await install.click();
    await fake.waitFor('update_install');
    assert.equal(await install.textContent(), 'Instalando…');
    assert.equal(await text(page, '#updateProgress'), 'Baixando a atualização…');
    assert.equal(await page.locator('#updateProgress').isVisible(), true);
    for (const i of [0, 1, 2]) assert.equal(await page.locator('#updateFoot button').nth(i).isDisabled(), true);
    const progress = [
      [{ downloaded: 512, total: 2048 }, 'Baixando a atualização… 25%'],
      [{ downloaded: 5242880, total: null }, 'Baixando a atualização… 5 MB'],
      [{ downloaded: 100, total: 0 }, 'Baixando a atualização… 0 MB'],
    ];
    for (const [payload, shown] of progress) {
      await fake.emit('update-progress', payload);
      assert.equal(await text(page, '#updateProgress'), shown);
    }
    first.resolve(textError('signature verification failed <sig>'));
    await page.locator('#toasts .toast.err').waitFor();
    assert.ok((await toastTexts(page)).includes('signature verification failed <sig>'));
    assert.equal(await install.textContent(), 'Atualizar e reiniciar');
    assert.equal(await install.isDisabled(), false);
    assert.equal(await page.locator('#updateProgress').isVisible(), false);
    const checksBefore = (await fake.invocations('update_check')).length;
    await install.click();
    await fake.waitFor('update_install', 2);
    const calls = (await fake.invocations()).map((c) => c.cmd).filter((c) => c.startsWith('update_'));
    assert.deepEqual(calls.slice(-2), ['update_check', 'update_install']);
    const checks = await fake.invocations('update_check');
    assert.equal(checks.length, checksBefore + 1);
    assert.deepEqual(checks.at(-1).args, { manual: true });
    await page.close();
  });
});
