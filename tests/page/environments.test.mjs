// The environment screens: rows and cards, sorting, search, empty states, favourites, recent
// access times, the status pill and the version badge.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { bootPage, environment, setup, snapshot, text, version } from './harness.mjs';

const env = setup();
const NOW = Date.UTC(2026, 5, 1, 12, 0, 0);

async function boot(state, opts = {}) {
  const fake = await bootPage(env, {
    state,
    ...opts,
    before: (page) => page.clock.setFixedTime(NOW),
  });
  await fake.page.waitForFunction(() => document.getElementById('counter').textContent !== '0 ambientes cadastrados');
  return fake;
}

const names = (page) => page.locator('#listWrap .env-name strong').allInnerTexts();

describe('rows', () => {
  test('a row shows avatar, name, access time, short address, badge and actions', async () => {
    const v = version('v1', '1.1.1');
    const e = environment('a', 'Cliente Alfa', {
      url: 'https://alfa.example.test/webapp/',
      versionId: 'v1',
      favorite: true,
      lastUsedAt: NOW - 5 * 60000,
    });
    const fake = await boot(snapshot({ versions: [v], environments: [e] }));
    const row = fake.page.locator('#listWrap .table .env-name').first();
    assert.equal(await row.locator('.env-avatar').innerText(), 'CA');
    assert.equal(await row.locator('strong').getAttribute('title'), 'Cliente Alfa');
    assert.equal(await text(fake.page, '#listWrap .col-url .mono.url'), 'alfa.example.test');
    assert.equal(
      await fake.page.locator('#listWrap .col-url .mono.url').first().getAttribute('title'),
      'https://alfa.example.test/webapp/',
    );
    assert.equal(await text(fake.page, '#listWrap .col-ver .badge'), 'v1.1.1');
    assert.ok((await row.innerText()).includes('há 5 min'));
    assert.equal(await fake.page.locator('#listWrap .star.on').count(), 1);
    await fake.page.close();
  });

  test('the header names the four columns', async () => {
    const fake = await boot(snapshot({ environments: [environment('a', 'A')] }));
    const page = fake.page;
    const headerTexts = await page.evaluate(() => {
      const t = document.querySelector('#listWrap .table');
      const cells = [...t.querySelectorAll('.col-name, .col-url, .col-ver, .col-actions')].slice(0, 4);
      return cells.map((c) => c.textContent.trim());
    });
    assert.deepEqual(headerTexts, ['Ambiente', 'Endereço', 'Versão', 'Ações']);
    await page.close();
  });

  test('short addresses, initials and access times', async () => {
    const cases = [
      { name: 'Cliente A', url: 'http://h:1/webapp/', age: 29999, initials: 'CA', short: 'h:1', when: 'agora' },
      { name: '  ana  ', url: 'https://h/webapp', age: 30000, initials: 'A', short: 'h', when: 'há 1 min' },
      { name: '   ', url: 'HTTP://H/webapp/', age: (59 * 60 + 30) * 1000, initials: '?', short: 'HTTP://H', when: 'há 1 h' },
      { name: 'três nomes aqui', url: 'http://x/y/', age: (23 * 60 + 30) * 60000, initials: 'TN', short: 'x/y/', when: 'ontem' },
      { name: 'd', url: 'http://d', age: 36 * 3600000, initials: 'D', short: 'd', when: 'há 2 dias' },
      { name: 'futuro', url: 'http://f', age: -3600000, initials: 'F', short: 'f', when: 'agora' },
      { name: 'nunca', url: 'http://n', age: null, initials: 'N', short: 'n', when: 'nunca acessado' },
    ];
    const environments = cases.map((c, i) =>
      environment(`e${i}`, c.name, { url: c.url, lastUsedAt: c.age === null ? null : NOW - c.age }),
    );
    const fake = await boot(snapshot({ environments }));
    const rows = await fake.page.evaluate(() =>
      [...document.querySelectorAll('#listWrap [data-id]')].map((n) => ({
        name: n.querySelector('.env-name strong').getAttribute('title'),
        initials: n.querySelector('.env-avatar').textContent,
        small: [...n.querySelectorAll('.env-text small')].map((s) => s.textContent),
        url: n.querySelector('.col-url .mono.url').textContent,
      })),
    );
    for (const c of cases) {
      const row = rows.find((r) => r.name === c.name);
      assert.ok(row, `row for ${JSON.stringify(c.name)}`);
      assert.equal(row.initials, c.initials, `initials of ${JSON.stringify(c.name)}`);
      assert.ok(row.small.includes(c.when), `time of ${JSON.stringify(c.name)}: ${row.small}`);
      assert.ok(row.small.includes(c.short), `short address of ${c.url}: ${row.small}`);
      assert.equal(row.url, c.short);
    }
    await fake.page.close();
  });
});

describe('sorting and screens', () => {
  const environments = [
    environment('z', 'Zeta', { favorite: false, lastUsedAt: NOW - 60000 }),
    environment('b', 'Beta', { favorite: true }),
    environment('a', 'Alfa', { favorite: true }),
    environment('y', 'Ypsilon', { favorite: false, lastUsedAt: NOW - 3600000 }),
    environment('n', 'Nunca', { favorite: false }),
  ];
  const cases = [
    { view: 'all', names: ['Alfa', 'Beta', 'Zeta', 'Ypsilon', 'Nunca'], counter: '5 de 5 ambientes', title: 'Ambientes' },
    { view: 'favorites', names: ['Alfa', 'Beta'], counter: '2 de 5 ambientes', title: 'Favoritos' },
    { view: 'recent', names: ['Zeta', 'Ypsilon'], counter: '2 de 5 ambientes', title: 'Recentes' },
  ];
  for (const c of cases) {
    test(`screen ${c.view}`, async () => {
      const fake = await boot(snapshot({ environments }));
      const { page } = fake;
      await page.click(`.nav-item[data-view="${c.view}"]`);
      assert.equal(await text(page, '#viewTitle'), c.title);
      assert.deepEqual(await names(page), c.names);
      assert.equal(await text(page, '#counter'), c.counter);
      assert.equal(await page.locator(`.nav-item.active`).getAttribute('data-view'), c.view);
      await page.close();
    });
  }

  test('the versions and settings screens hide the toolbar and the list', async () => {
    const fake = await boot(snapshot({ versions: [version('v1', '1.1.1')], environments }));
    const { page } = fake;
    await page.click('.nav-item[data-view="versions"]');
    assert.equal(await text(page, '#viewTitle'), 'Versões do WebAgent');
    assert.equal(await text(page, '#counter'), '1 versão(ões) cadastrada(s)');
    for (const sel of ['#toolbar', '#listWrap', '#newEnvBtn', '#settingsWrap']) assert.equal(await page.locator(sel).isVisible(), false, sel);
    assert.equal(await page.locator('#versionsWrap').isVisible(), true);
    await page.click('.nav-item[data-view="settings"]');
    assert.equal(await text(page, '#viewTitle'), 'Configurações');
    assert.equal(await text(page, '#counter'), 'preferências do aplicativo');
    assert.equal(await page.locator('#settingsWrap').isVisible(), true);
    assert.equal(await page.locator('#versionsWrap').isVisible(), false);
    await page.close();
  });
});

describe('search', () => {
  const versions = [version('v1', '1.1.1'), version('v0', '1.0.24')];
  const environments = [
    environment('a', 'Cliente Alfa', { url: 'http://alfa.test/webapp/', versionId: 'v1' }),
    environment('b', 'Cliente Beta', { url: 'http://beta.test/webapp/', versionId: 'v0' }),
    environment('c', 'Gama', { url: 'https://erp.gama.test/webapp/', versionId: null }),
  ];
  const cases = [
    { q: 'alfa', names: ['Cliente Alfa'] },
    { q: '  CLIENTE ', names: ['Cliente Alfa', 'Cliente Beta'] },
    { q: 'erp.gama', names: ['Gama'] },
    { q: '1.1', names: ['Cliente Alfa'] },
    { q: '   ', names: ['Cliente Alfa', 'Cliente Beta', 'Gama'] },
  ];
  for (const c of cases) {
    test(`query ${JSON.stringify(c.q)}`, async () => {
      const fake = await boot(snapshot({ versions, environments }));
      await fake.page.fill('#search', c.q);
      assert.deepEqual(await names(fake.page), c.names);
      assert.equal(await text(fake.page, '#counter'), `${c.names.length} de 3 ambientes`);
      await fake.page.close();
    });
  }

  test('the clear button at the search field\'s end empties it and shows every environment again', async () => {
    const fake = await boot(snapshot({ versions, environments }));
    const { page } = fake;
    await page.fill('#search', 'alfa');
    const b = await page.locator('#search').boundingBox();
    await page.mouse.click(b.x + b.width - 8, b.y + b.height / 2);
    assert.equal(await page.locator('#search').inputValue(), '');
    assert.deepEqual(await names(page), ['Cliente Alfa', 'Cliente Beta', 'Gama']);
    await page.close();
  });

  test('Control+K focuses the search and selects its text', async () => {
    const fake = await boot(snapshot({ environments }));
    const { page } = fake;
    await page.fill('#search', 'abc');
    await page.locator('body').click({ position: { x: 5, y: 5 } });
    await page.keyboard.press('Control+k');
    const sel = await page.evaluate(() => {
      const s = document.getElementById('search');
      return { focused: document.activeElement === s, start: s.selectionStart, end: s.selectionEnd };
    });
    assert.deepEqual(sel, { focused: true, start: 0, end: 3 });
    await page.close();
  });
});

describe('empty states', () => {
  const cases = [
    { name: 'no environment', environments: [], view: 'all', q: '', strong: 'Cadastre seu primeiro ambiente', p: 'Um cliente por linha: o endereço do WebApp e, se você souber, a versão de WebAgent. Sem versão, o Corvale descobre na hora de abrir.', button: true },
    { name: 'no favourite', environments: [environment('a', 'A')], view: 'favorites', q: '', strong: 'Nenhum favorito ainda.', p: 'Clique na estrela de um ambiente para fixá-lo no topo.', button: false },
    { name: 'no access', environments: [environment('a', 'A')], view: 'recent', q: '', strong: 'Nenhum acesso registrado.', p: 'Assim que você abrir um cliente, ele aparece aqui.', button: false },
    { name: 'no match', environments: [environment('a', 'A')], view: 'all', q: 'xyz<b>', strong: 'Nada encontrado para “xyz<b>”.', p: 'Tente outro nome, URL ou versão.', button: false },
    { name: 'only spaces with no environment', environments: [], view: 'all', q: '  ', strong: 'Nada encontrado para “  ”.', p: 'Tente outro nome, URL ou versão.', button: false },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const fake = await bootPage(env, { state: snapshot({ environments: c.environments }) });
      const { page } = fake;
      await page.locator('#listWrap strong').first().waitFor();
      await page.click(`.nav-item[data-view="${c.view}"]`);
      if (c.q) await page.fill('#search', c.q);
      const got = await page.evaluate(() => ({
        strong: document.querySelector('#listWrap strong').textContent,
        p: document.querySelector('#listWrap p').textContent,
        buttons: [...document.querySelectorAll('#listWrap button')].map((b) => b.textContent.trim()),
      }));
      assert.equal(got.strong, c.strong);
      assert.equal(got.p, c.p);
      assert.deepEqual(got.buttons, c.button ? ['+ Cadastrar ambiente'] : []);
      if (c.button) {
        await page.locator('#listWrap button').click();
        assert.equal(await page.locator('#modalRoot').isVisible(), true);
        assert.equal(await text(page, '#modalTitle'), 'Novo ambiente');
      }
      await page.close();
    });
  }
});

describe('grid', () => {
  test('cards carry the full address and the same actions', async () => {
    const fake = await boot(snapshot({ environments: [environment('a', 'Cliente A', { url: 'http://a.test/webapp/' })] }));
    const { page } = fake;
    await page.click('.seg[data-layout="grid"]');
    assert.equal(await page.locator('.seg.active').getAttribute('data-layout'), 'grid');
    assert.equal(await text(page, '#listWrap .card .card-url'), 'http://a.test/webapp/');
    assert.equal(await text(page, '#listWrap .card .badge.off'), 'automática');
    assert.equal(await page.locator('#listWrap .card .card-foot button', { hasText: 'Acessar' }).count(), 1);
    await page.close();
  });
});

describe('favourites', () => {
  test('the star sends toggle_favorite and adopts the answer', async () => {
    const before = snapshot({ environments: [environment('a', 'Alfa'), environment('b', 'Beta')] });
    const after = snapshot({ environments: [environment('a', 'Alfa'), environment('b', 'Beta', { favorite: true })] });
    const fake = await boot(before, { handlers: { toggle_favorite: () => after } });
    const { page } = fake;
    await page.locator('#listWrap [data-id="b"] .star').click();
    const call = await fake.waitFor('toggle_favorite');
    assert.deepEqual(call.args, { id: 'b' });
    await page.waitForFunction(() => document.querySelectorAll('#listWrap .star.on').length === 1);
    assert.deepEqual(await names(page), ['Beta', 'Alfa']);
    await page.close();
  });
});

describe('status pill and running badge', () => {
  const v = version('v1', '1.1.1', { executable: '/Apps/WA/web-agent' });
  const bundle = version('v2', '1.0.24', { executable: '/Apps/web-agent.app' });
  const cases = [
    { name: 'nothing running', running: [], label: 'Nenhum em execução', live: false },
    {
      name: 'two processes of one registered program',
      running: [
        { pid: 1, name: 'web-agent', exe: '/apps/wa/WEB-AGENT' },
        { pid: 2, name: 'web-agent', exe: '/apps/wa/WEB-AGENT' },
      ],
      label: '1.1.1',
      live: true,
    },
    { name: 'an unknown program', running: [{ pid: 1, name: 'web-agent', exe: '/other/web-agent' }], label: 'em execução', live: true },
    {
      name: 'three processes of two programs',
      running: [
        { pid: 1, name: 'web-agent', exe: '/Apps/WA/web-agent' },
        { pid: 2, name: 'web-agent', exe: '/x/web-agent' },
        { pid: 3, name: 'web-agent', exe: '/x/web-agent' },
      ],
      label: '3 processos',
      live: true,
    },
  ];
  for (const c of cases) {
    test(c.name, async () => {
      const fake = await boot(
        snapshot({
          versions: [v, bundle],
          environments: [environment('a', 'A', { versionId: 'v1' }), environment('b', 'B', { versionId: 'v2' })],
          running: c.running,
        }),
      );
      const { page } = fake;
      assert.equal(await text(page, '#statusLabel'), c.label);
      assert.equal(await page.locator('#agentStatus.live').count(), c.live ? 1 : 0);
      await page.close();
    });
  }

  test('the badge of a running version is marked; a bundle path never matches', async () => {
    const fake = await boot(
      snapshot({
        versions: [v, bundle],
        environments: [
          environment('a', 'A', { versionId: 'v1' }),
          environment('b', 'B', { versionId: 'v2' }),
          environment('c', 'C', { versionId: 'gone' }),
        ],
        running: [
          { pid: 1, name: 'web-agent', exe: '\\Apps\\WA\\web-agent' },
          { pid: 2, name: 'web-agent', exe: '/Apps/web-agent.app/Contents/MacOS/web-agent' },
        ],
      }),
    );
    const badges = await fake.page.evaluate(() =>
      [...document.querySelectorAll('#listWrap .col-ver .badge')].map((b) => ({ text: b.textContent, cls: b.className })),
    );
    const byText = Object.fromEntries(badges.map((b) => [b.text, b.cls]));
    assert.ok(byText['● v1.1.1']?.includes('running'), JSON.stringify(badges));
    assert.ok(byText['v1.0.24'] !== undefined && !byText['v1.0.24'].includes('running'), JSON.stringify(badges));
    assert.ok(byText['automática']?.includes('off'), JSON.stringify(badges));
    const off = fake.page.locator('#listWrap .badge.off').first();
    assert.equal(await off.getAttribute('title'), 'Definida ao acessar, conforme o WebApp');
    await fake.page.close();
  });
});
