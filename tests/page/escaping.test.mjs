// Every variable text the page shows is escaped: names, addresses, notes, labels, paths, process
// data and backend messages that carry markup show as text and never run.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { apiError, bootPage, environment, listQuiet, report, setup, snapshot, text, toastTexts, version } from './harness.mjs';

const env = setup();

const evil = (tag) => `<img src=x onerror="window.__pwned='${tag}'">`;
const name = `${evil('name')} & "quotes" 'single'`;
const label = `1.1.1${evil('label')}`;
const url = `http://h.test/"><script>window.__pwned='url'</script>`;
const notes = `</textarea>${evil('notes')}`;
const exe = `/Apps/${evil('exe')}/web-agent`;

const state = snapshot({
  versions: [version('v1', label, { executable: exe, detected: `9.9.9${evil('detected')}`, managed: false, port: 21030 })],
  environments: [environment('a', name, { url, notes, versionId: 'v1', favorite: true, lastUsedAt: Date.now() - 120000 })],
  running: [{ pid: 9, name: evil('proc'), exe }],
});
state.dataPath = `/Users/${evil('path')}/Corvale/config.json`;

async function injected(page) {
  return page.evaluate(() => ({
    pwned: window.__pwned ?? null,
    imgs: document.querySelectorAll('img').length,
    scripts: document.querySelectorAll('script').length,
  }));
}
const clean = { pwned: null, imgs: 0, scripts: 1 };

describe('escaping', () => {
  test('list, cards, versions, settings, foot and status show markup as text', async () => {
    const fake = await bootPage(env, { state });
    const { page } = fake;
    await page.locator('#listWrap [data-id="a"]').waitFor();
    assert.equal(await text(page, '#listWrap [data-id="a"] .env-name strong'), name);
    assert.equal(await page.locator('#listWrap [data-id="a"] .env-name strong').getAttribute('title'), name);
    assert.equal(await page.locator('#listWrap [data-id="a"] .col-url .mono.url').getAttribute('title'), url);
    assert.equal(await text(page, '#listWrap [data-id="a"] .col-ver .badge'), `● v${label}`);
    assert.equal(await text(page, '#listWrap [data-id="a"] .env-avatar'), '<S');
    assert.equal(await text(page, '#statusLabel'), label);
    assert.equal(await text(page, '#dataPath'), `…\\Corvale\\config.json`);
    assert.equal(await page.locator('#dataPath').getAttribute('title'), state.dataPath);
    await page.click('.seg[data-layout="grid"]');
    assert.equal(await text(page, '#listWrap .card .card-url'), url);
    assert.equal(await text(page, '#listWrap .card strong'), name);
    await page.fill('#search', evil('query'));
    assert.equal(await text(page, '#listWrap .empty strong'), `Nada encontrado para “${evil('query')}”.`);
    await page.click('.nav-item[data-view="versions"]');
    const row = page.locator('#versionsWrap .version-row');
    assert.equal(await row.locator('.mono.path').textContent(), exe);
    assert.equal(await row.locator('.badge.warn').textContent(), `binário v9.9.9${evil('detected')}`);
    assert.ok((await row.locator('.meta strong').first().textContent()).startsWith(`v${label}`));
    await page.click('.nav-item[data-view="settings"]');
    assert.ok((await page.locator('#settingsWrap').textContent()).includes(state.dataPath));
    assert.deepEqual(await injected(page), clean);
    assert.deepEqual(fake.errors, []);
    await page.close();
  });

  test('dialogs, the ask popup and notices show markup as text', async () => {
    const fake = await bootPage(env, {
      state,
      handlers: {
        save_environment: () => state,
        activate: (_, n) =>
          n === 1
            ? { ...report({ version: label, warnings: [evil('warning')] }), autoAssigned: evil('auto') }
            : n === 2
              ? apiError(evil('message'))
              : apiError(evil('reason'), { code: 'needs_version', suggested: 'v1' }),
      },
    });
    const { page } = fake;
    await page.locator('#listWrap [data-id="a"]').waitFor();

    await page.click('#listWrap [data-id="a"] [data-edit]');
    assert.equal(await text(page, '#modalTitle'), `Editar ${name}`);
    assert.equal(await page.locator('#fName').inputValue(), name);
    assert.equal(await page.locator('#fUrl').inputValue(), url);
    assert.equal(await page.locator('#fNotes').inputValue(), notes);
    assert.equal(await page.locator('#fVersion option').nth(1).textContent(), `v${label}`);
    await page.click('#modalSave');
    await page.locator('#toasts .toast.ok').waitFor();
    assert.deepEqual(await toastTexts(page), [`Ambiente “${name}” salvo.`]);

    await page.click('#listWrap [data-id="a"] [data-go]');
    await page.locator('#toasts .toast.warn').waitFor();
    const warn = await page.locator('#toasts .toast.warn li').allTextContents();
    assert.deepEqual(warn, [evil('auto'), evil('warning')]);

    await listQuiet(page);
    await page.click('#listWrap [data-id="a"] [data-go]');
    await page.locator('#askRoot').waitFor();
    assert.equal(await text(page, '#askTitle'), `Não foi possível abrir ${name}`);
    assert.equal(await text(page, '#askBody'), evil('message'));
    await page.click('#askOk');
    await listQuiet(page);

    await page.click('#listWrap [data-id="a"] [data-go]');
    await page.locator('#modalRoot .lead').waitFor();
    assert.equal(await text(page, '#modalBody .lead'), evil('reason'));
    assert.equal(await text(page, '#modalBody .sub strong'), name);
    assert.equal(await text(page, '#modalBody .choice .mono.path'), exe);
    await page.click('#modalRoot .icon-btn[data-close]');

    await page.click('#listWrap [data-id="a"] [data-del]');
    assert.equal(await text(page, '#askBody'), `Excluir o ambiente “${name}”?`);
    await page.click('#askCancel');

    await page.click('.nav-item[data-view="versions"]');
    await page.click('#versionsWrap [data-edit]');
    assert.equal(await text(page, '#modalTitle'), `Editar versão ${label}`);
    assert.equal(await page.locator('#vLabel').inputValue(), label);
    assert.equal(await page.locator('#vExe').inputValue(), exe);
    await page.click('#modalRoot .icon-btn[data-close]');
    await page.click('#versionsWrap [data-del]');
    assert.equal(await text(page, '#askBody'), `A versão ${label} é usada por 1 ambiente(s). Eles ficarão sem versão. Continuar?`);
    await page.click('#askCancel');

    assert.deepEqual(await injected(page), clean);
    assert.deepEqual(fake.errors, []);
    await page.close();
  });

  test('an update offer’s versions and notes show as text', async () => {
    const offer = { version: `0.5.0${evil('version')}`, current: `0.4.6${evil('current')}`, notes: evil('notes'), date: null };
    const fake = await bootPage(env, {
      hash: 'settings',
      handlers: { update_check: () => offer, update_skip: () => null },
    });
    const { page } = fake;
    await page.locator('#checkUpdateBtn').click();
    await page.locator('#updateRoot').waitFor();
    assert.equal(await text(page, '#updateTitle'), `Atualização disponível — v${offer.version}`);
    assert.equal(await text(page, '#updateBody p'), `Você está na v${offer.current}; a v${offer.version} já está publicada.`);
    assert.equal(await text(page, '#updateBody .update-notes'), offer.notes);
    await page.click('#updateFoot button:has-text("Depois")');
    assert.ok((await toastTexts(page)).includes(`Atualização v${offer.version} disponível — Configurações → Atualizações para instalar.`));
    await page.locator('#checkUpdateBtn').click();
    await page.locator('#updateRoot').waitFor();
    await page.click('#updateFoot button:has-text("Pular esta versão")');
    await page.locator('#settingsWrap .version-row', { hasText: 'pulada' }).waitFor();
    assert.deepEqual(await injected(page), clean);
    await page.close();
  });
});
