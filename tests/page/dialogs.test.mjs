// The environment dialog (new, edit, save payload, failures, keys) and deletion through the page's
// own ask popup.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { apiError, bootPage, deferred, environment, setup, snapshot, text, toastTexts, version } from './harness.mjs';

const env = setup();

const versions = [version('v1', '1.1.1'), version('v2', '1.0.24', { managed: false })];
const alfa = environment('a', 'Cliente Alfa', {
  url: 'http://alfa.test/webapp/',
  versionId: 'v2',
  favorite: true,
  notes: 'contrato 12',
});

async function boot(opts = {}) {
  const fake = await bootPage(env, { state: snapshot({ versions, environments: [alfa] }), ...opts });
  await fake.page.locator('#listWrap [data-id="a"]').waitFor();
  return fake;
}

describe('environment dialog', () => {
  test('a new environment: fields, options and the payload sent', async () => {
    const saved = snapshot({ versions, environments: [alfa, environment('n', 'Novo')] });
    const fake = await boot({ handlers: { save_environment: () => saved } });
    const { page } = fake;
    await page.click('#newEnvBtn');
    assert.equal(await text(page, '#modalTitle'), 'Novo ambiente');
    assert.equal(await text(page, '#modalSave'), 'Salvar');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'fName');
    const options = await page.locator('#fVersion option').allInnerTexts();
    assert.deepEqual(options, ['Automática — descobrir ao acessar', 'v1.1.1 · biblioteca', 'v1.0.24']);
    assert.equal(await page.locator('#fVersion').inputValue(), '');
    assert.equal(await page.locator('#fFav').isChecked(), false);
    await page.fill('#fName', '  Novo <cliente>  ');
    await page.fill('#fUrl', 'http://novo.test/webapp/');
    await page.selectOption('#fVersion', 'v1');
    await page.fill('#fNotes', 'linha 1\nlinha 2');
    await page.check('#fFav');
    await page.click('#modalSave');
    const call = await fake.waitFor('save_environment');
    assert.deepEqual(call.args, {
      payload: {
        id: null,
        name: '  Novo <cliente>  ',
        url: 'http://novo.test/webapp/',
        versionId: 'v1',
        favorite: true,
        notes: 'linha 1\nlinha 2',
      },
    });
    await page.locator('#modalRoot').waitFor({ state: 'hidden' });
    assert.deepEqual(await toastTexts(page), ['Ambiente “  Novo <cliente>  ” salvo.']);
    await page.locator('#listWrap [data-id="n"]').waitFor();
    await page.close();
  });

  test('editing keeps the id and sends the automatic choice as null', async () => {
    const fake = await boot();
    const { page } = fake;
    await page.click('#listWrap [data-id="a"] [data-edit]');
    assert.equal(await text(page, '#modalTitle'), 'Editar Cliente Alfa');
    assert.equal(await page.locator('#fName').inputValue(), 'Cliente Alfa');
    assert.equal(await page.locator('#fVersion').inputValue(), 'v2');
    assert.equal(await page.locator('#fNotes').inputValue(), 'contrato 12');
    assert.equal(await page.locator('#fFav').isChecked(), true);
    await page.selectOption('#fVersion', '');
    await page.click('#modalSave');
    const call = await fake.waitFor('save_environment');
    assert.deepEqual(call.args.payload, {
      id: 'a',
      name: 'Cliente Alfa',
      url: 'http://alfa.test/webapp/',
      versionId: null,
      favorite: true,
      notes: 'contrato 12',
    });
    await page.close();
  });

  test('a refused save keeps the dialog and the values typed, and re-enables Salvar', async () => {
    const answer = deferred();
    const fake = await boot({ handlers: { save_environment: () => answer.promise } });
    const { page } = fake;
    await page.click('#newEnvBtn');
    await page.fill('#fName', 'X');
    await page.fill('#fUrl', 'ftp://x');
    await page.click('#modalSave');
    await fake.waitFor('save_environment');
    assert.equal(await page.locator('#modalSave').isDisabled(), true);
    answer.resolve(apiError('a URL precisa começar com http:// ou https:// <b>'));
    await page.locator('#toasts .toast.err').waitFor();
    assert.deepEqual(await toastTexts(page), ['a URL precisa começar com http:// ou https:// <b>']);
    assert.equal(await page.locator('#modalRoot').isVisible(), true);
    assert.equal(await page.locator('#fUrl').inputValue(), 'ftp://x');
    assert.equal(await page.locator('#modalSave').isDisabled(), false);
    await page.close();
  });

  test('Escape, the backdrop, "✕" and "Cancelar" close it without saving', async () => {
    const fake = await boot();
    const { page } = fake;
    const closers = [
      () => page.keyboard.press('Escape'),
      () => page.locator('#modalRoot .modal-backdrop').click({ position: { x: 5, y: 5 } }),
      () => page.click('#modalRoot .icon-btn[data-close]'),
      () => page.click('#modalRoot .modal-foot [data-close]'),
    ];
    for (const close of closers) {
      await page.click('#newEnvBtn');
      assert.equal(await page.locator('#modalRoot').isVisible(), true);
      await close();
      assert.equal(await page.locator('#modalRoot').isVisible(), false);
    }
    assert.deepEqual(await fake.invocations('save_environment'), []);
    await page.close();
  });
});

describe('Enter in the form dialog', () => {
  const cases = [
    { where: 'a text input', focus: '#fName', saves: true },
    { where: 'the select', focus: '#fVersion', saves: true },
    { where: 'the check box', focus: '#fFav', saves: true },
    { where: 'the text area', focus: '#fNotes', saves: false },
    { where: 'the "Cancelar" button', focus: '#modalRoot .modal-foot [data-close]', saves: false, closes: true },
    { where: 'the "✕" button', focus: '#modalRoot .icon-btn[data-close]', saves: false, closes: true },
  ];
  for (const c of cases) {
    test(`on ${c.where} ${c.saves ? 'saves' : 'does not save'}`, async () => {
      const fake = await boot();
      const { page } = fake;
      await page.click('#listWrap [data-id="a"] [data-edit]');
      await page.focus(c.focus);
      await page.keyboard.press('Enter');
      await page.waitForTimeout(150);
      const saves = await fake.invocations('save_environment');
      assert.equal(saves.length, c.saves ? 1 : 0);
      if (c.focus === '#fNotes') {
        assert.equal((await page.locator('#fNotes').inputValue()).replace('\n', ''), 'contrato 12');
        assert.equal((await page.locator('#fNotes').inputValue()).length, 'contrato 12'.length + 1);
        assert.equal(await page.locator('#modalRoot').isVisible(), true);
      }
      if (c.closes) assert.equal(await page.locator('#modalRoot').isVisible(), false);
      await page.close();
    });
  }

  test('a disabled Salvar ignores Enter while a save is pending', async () => {
    const answer = deferred();
    const fake = await boot({ handlers: { save_environment: () => answer.promise } });
    const { page } = fake;
    await page.click('#listWrap [data-id="a"] [data-edit]');
    await page.focus('#fName');
    await page.keyboard.press('Enter');
    await fake.waitFor('save_environment');
    await page.keyboard.press('Enter');
    await page.waitForTimeout(150);
    assert.equal((await fake.invocations('save_environment')).length, 1);
    answer.resolve(snapshot({ versions, environments: [alfa] }));
    await page.locator('#modalRoot').waitFor({ state: 'hidden' });
    await page.close();
  });
});

describe('deleting an environment', () => {
  test('asks in the page popup with the focus on Cancelar; OK deletes', async () => {
    const fake = await boot({ handlers: { delete_environment: () => snapshot({ versions }) } });
    const { page } = fake;
    await page.click('#listWrap [data-id="a"] [data-del]');
    await page.locator('#askRoot').waitFor();
    assert.equal(await text(page, '#askTitle'), 'Excluir ambiente');
    assert.equal(await text(page, '#askBody'), 'Excluir o ambiente “Cliente Alfa”?');
    assert.equal(await text(page, '#askOk'), 'Excluir');
    assert.equal(await page.locator('#askOk').getAttribute('class'), 'btn btn-danger');
    assert.equal(await text(page, '#askCancel'), 'Cancelar');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'askCancel');
    await page.click('#askOk');
    const call = await fake.waitFor('delete_environment');
    assert.deepEqual(call.args, { id: 'a' });
    await page.locator('#listWrap [data-id="a"]').waitFor({ state: 'detached' });
    assert.deepEqual(await toastTexts(page), ['Ambiente “Cliente Alfa” excluído.']);
    assert.deepEqual(fake.errors, []);
    await page.close();
  });

  const cancels = [
    { how: 'Enter right away (focus on Cancelar)', act: (page) => page.keyboard.press('Enter') },
    { how: 'Escape', act: (page) => page.keyboard.press('Escape') },
    { how: 'a click beside it', act: (page) => page.locator('#askRoot .modal-backdrop').click({ position: { x: 5, y: 5 } }) },
    { how: 'Cancelar', act: (page) => page.click('#askCancel') },
  ];
  for (const c of cancels) {
    test(`${c.how} answers Cancel and deletes nothing`, async () => {
      const fake = await boot();
      const { page } = fake;
      await page.click('#listWrap [data-id="a"] [data-del]');
      await page.locator('#askRoot').waitFor();
      await c.act(page);
      await page.locator('#askRoot').waitFor({ state: 'hidden' });
      await page.waitForTimeout(100);
      assert.deepEqual(await fake.invocations('delete_environment'), []);
      assert.equal(await page.locator('#listWrap [data-id="a"]').count(), 1);
      await page.close();
    });
  }

  test('Escape with the popup over the form dialog closes only the popup', async () => {
    const fake = await boot();
    const { page } = fake;
    await page.click('#listWrap [data-id="a"] [data-edit]');
    await page.evaluate(() => document.querySelector('#listWrap [data-id="a"] [data-del]').click());
    await page.locator('#askRoot').waitFor();
    await page.keyboard.press('Escape');
    await page.locator('#askRoot').waitFor({ state: 'hidden' });
    assert.equal(await page.locator('#modalRoot').isVisible(), true);
    await page.close();
  });
});
