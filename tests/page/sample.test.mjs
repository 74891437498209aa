// The page opened without the bridge: sample data, local edits, and the flows that need the
// application saying so. Also the page's files under the served policy.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { openPage, pagePolicy, setup, text, toastTexts } from './harness.mjs';

const env = setup();

async function boot(hash = '') {
  const fake = await openPage(env, { bridge: false, hash });
  await fake.page.locator('#listWrap [data-id="e1"]').waitFor({ state: 'attached' });
  return fake;
}

const names = (page) => page.locator('#listWrap .env-name strong').allTextContents();

describe('sample mode', () => {
  test('shows the sample environments, sorted, with the sample foot', async () => {
    const fake = await boot();
    const { page } = fake;
    assert.deepEqual(await names(page), ['Cliente A', 'Cliente B', 'Cliente C']);
    assert.equal(await text(page, '#counter'), '3 de 3 ambientes');
    assert.equal(await text(page, '#appVersion'), 'v0.1');
    assert.equal(await text(page, '#dataPath'), '…\\Corvale\\config.json');
    assert.equal(await page.locator('#dataPath').getAttribute('title'), 'C:\\Users\\voce\\AppData\\Roaming\\Corvale\\config.json');
    assert.equal(await text(page, '#statusLabel'), 'Nenhum em execução');
    const rows = await page.evaluate(() =>
      [...document.querySelectorAll('#listWrap [data-id]')].map((r) => ({
        id: r.dataset.id,
        when: r.querySelector('.env-text small').textContent,
        badge: r.querySelector('.col-ver .badge').textContent,
      })),
    );
    assert.deepEqual(rows, [
      { id: 'e1', when: 'há 2 min', badge: 'v1.0.24' },
      { id: 'e2', when: 'há 1 h', badge: 'v1.1.1' },
      { id: 'e3', when: 'nunca acessado', badge: 'automática' },
    ]);
    assert.deepEqual(fake.errors, []);
    await page.close();
  });

  test('"Acessar" on an environment with a version reports the sample activation', async () => {
    const fake = await boot();
    await fake.page.click('#listWrap [data-id="e1"] [data-go]');
    await fake.page.locator('#toasts .toast.ok').waitFor();
    assert.deepEqual(await toastTexts(fake.page), ['Cliente A · WebAgent v1.1.1 (PID 1234) · porta 21021']);
    assert.equal(await fake.page.locator('#loading').isVisible(), false);
    await fake.page.close();
  });

  test('"Acessar" on Cliente C asks for a version, then activates with it', async () => {
    const fake = await boot();
    const { page } = fake;
    await page.click('#listWrap [data-id="e3"] [data-go]');
    await page.locator('#modalRoot').waitFor();
    assert.equal(await text(page, '#modalTitle'), 'Qual WebAgent usar?');
    assert.equal(
      await text(page, '#modalBody .lead'),
      'Não consegui escolher o WebAgent sozinho: o WebApp não informou a versão de WebAgent.',
    );
    assert.deepEqual(await page.locator('#modalBody input[name="chooseVer"]').evaluateAll((l) => l.map((i) => [i.value, i.checked])), [
      ['v1024', false],
      ['v111', true],
    ]);
    await page.click('#modalSave');
    await page.locator('#toasts .toast.ok').waitFor();
    assert.deepEqual(await toastTexts(page), ['Cliente C · WebAgent v1.1.1 (PID 1234) · porta 21021']);
    assert.equal(await text(page, '#listWrap [data-id="e3"] .col-ver .badge'), 'v1.1.1');
    await page.close();
  });

  test('edits stay local: new, favourite and delete', async () => {
    const fake = await boot();
    const { page } = fake;
    await page.click('#newEnvBtn');
    await page.fill('#fName', 'Cliente D');
    await page.fill('#fUrl', 'http://d.test/webapp/');
    await page.click('#modalSave');
    await page.locator('#modalRoot').waitFor({ state: 'hidden' });
    assert.deepEqual(await names(page), ['Cliente A', 'Cliente B', 'Cliente C', 'Cliente D']);
    await page.click('#listWrap [data-id="e2"] .star');
    assert.deepEqual((await names(page)).slice(0, 2), ['Cliente A', 'Cliente B']);
    assert.equal(await page.locator('#listWrap [data-id="e2"] .star.on').count(), 1);
    await page.click('#listWrap [data-id="e1"] [data-del]');
    await page.click('#askOk');
    await page.locator('#listWrap [data-id="e1"]').waitFor({ state: 'detached' });
    assert.ok((await toastTexts(page)).includes('Ambiente “Cliente A” excluído.'));
    assert.deepEqual(fake.errors, []);
    await page.close();
  });

  test('the machine’s flows say they need the application', async () => {
    const fake = await boot('versions');
    const { page } = fake;
    await page.click('#importBtn');
    await page.click('#scanBtn');
    await page.locator('#toasts .toast.warn').nth(1).waitFor();
    assert.deepEqual(await toastTexts(page), ['Disponível no aplicativo.', 'Disponível no aplicativo.']);
    await page.close();
  });

  test('the updates panel shows the sample status and never checks', async () => {
    const fake = await boot('settings');
    const { page } = fake;
    const row = page.locator('#settingsWrap .version-row', { hasText: 'Versão instalada' });
    assert.equal(await row.locator('.meta').textContent(), 'Versão instaladav0.3.0 · canal estável');
    assert.ok((await page.locator('#settingsWrap').textContent()).includes('PlataformaWindows'));
    await page.click('#checkUpdateBtn');
    await page.waitForTimeout(100);
    assert.equal(await page.locator('#updateRoot').isVisible(), false);
    assert.deepEqual(fake.errors, []);
    await page.close();
  });
});

describe('served files', () => {
  test('the page runs under its policy and loads its style sheet and fonts', async () => {
    const res = await fetch(env.server.url);
    assert.equal(res.headers.get('content-security-policy'), pagePolicy());
    const fake = await openPage(env, { bridge: false });
    const { page } = fake;
    await page.locator('#listWrap [data-id="e1"]').waitFor();
    await page.evaluate(() => document.fonts.ready);
    const got = await page.evaluate(async () => ({
      sheets: document.styleSheets.length,
      fonts: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/"/g, '')),
      background: getComputedStyle(document.body).backgroundColor,
    }));
    assert.equal(got.sheets, 1);
    assert.equal(got.background, 'rgb(13, 13, 18)');
    assert.ok(got.fonts.includes('Instrument Sans'), JSON.stringify(got.fonts));
    assert.deepEqual(fake.errors, []);
    await page.close();
  });
});
