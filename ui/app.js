'use strict';

// Corvale's page: one state object, every panel re-rendered whole from markup strings, the
// backend reached only through the bridge. Without the bridge the page runs on sample data.

// ---------------------------------------------------------------------------------------------
// Client core
// ---------------------------------------------------------------------------------------------

const bridgeCore = (() => {
  const b = window.__CORVALE__;
  return b && b.core && typeof b.core.invoke === 'function' ? b.core : null;
})();
const sampleMode = !bridgeCore;

const loadedAt = Date.now();

const demo = {
  config: {
    schema: 1,
    settings: {
      keepLibrary: true,
      downloadMissing: true,
      browserPath: null,
      openBrowser: true,
      killOthers: true,
      killTimeoutMs: 8000,
      startTimeoutMs: 15000,
      agentProcessNames: ['web-agent', 'web_agent', 'webagent'],
    },
    versions: [
      {
        id: 'v1024',
        label: '1.0.24',
        executable: 'C:\\Users\\voce\\AppData\\Roaming\\Corvale\\webagent\\1.0.24\\web-agent.exe',
        os: 'windows',
        port: null,
        createdAt: 0,
        managed: true,
        detected: '1.0.24',
      },
      {
        id: 'v111',
        label: '1.1.1',
        executable: 'C:\\Users\\voce\\AppData\\Local\\Programs\\web-agent\\web-agent.exe',
        os: 'windows',
        port: 21021,
        createdAt: 0,
        managed: false,
        detected: '1.1.1',
      },
    ],
    environments: [
      {
        id: 'e1',
        name: 'Cliente A',
        url: 'http://localhost:15152/webapp/',
        versionId: 'v1024',
        favorite: true,
        lastUsedAt: loadedAt - 90000,
        notes: '',
        createdAt: 0,
      },
      {
        id: 'e2',
        name: 'Cliente B',
        url: 'http://localhost:15153/webapp/',
        versionId: 'v111',
        favorite: false,
        lastUsedAt: loadedAt - 3600000,
        notes: '',
        createdAt: 0,
      },
      {
        id: 'e3',
        name: 'Cliente C',
        url: 'https://erp.clientec.com.br/webapp/',
        versionId: null,
        favorite: false,
        lastUsedAt: null,
        notes: '',
        createdAt: 0,
      },
    ],
  },
  running: [],
  dataPath: 'C:\\Users\\voce\\AppData\\Roaming\\Corvale\\config.json',
  warning: null,
  platform: 'windows',
};

function clone(v) {
  return v === undefined ? undefined : structuredClone(v);
}

function emptySnapshot() {
  return {
    config: {
      schema: demo.config.schema,
      settings: clone(demo.config.settings),
      versions: [],
      environments: [],
    },
    running: [],
    dataPath: null,
    warning: null,
    platform: null,
  };
}

let state = sampleMode ? clone(demo) : emptySnapshot();
let view = 'all';
let layout = 'list';
let query = '';
let modalKind = null;
let editingId = null;
let updateStatus = null;
let askResolve = null;
let warningShown = false;

function $(sel) {
  return document.querySelector(sel);
}

function el(tag, cls, html) {
  const node = document.createElement(tag);
  if (cls) node.className = cls;
  if (html !== undefined && html !== null) node.innerHTML = html;
  return node;
}

function esc(s) {
  if (s === null || s === undefined) return '';
  return String(s)
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

function toError(e) {
  let message;
  if (typeof e === 'string') message = e;
  else if (e && typeof e.message === 'string' && e.message !== '') message = e.message;
  // An empty text is no message: the flows always have something to show.
  if (!message) message = 'erro inesperado';
  const obj = e && typeof e === 'object' ? e : {};
  const err = new Error(message);
  err.code = typeof obj.code === 'string' && obj.code !== '' ? obj.code : null;
  err.suggested = typeof obj.suggested === 'string' && obj.suggested !== '' ? obj.suggested : null;
  return err;
}

function sampleError(message, code, suggested) {
  const err = new Error(message);
  err.code = code || null;
  err.suggested = suggested || null;
  return err;
}

async function sampleCall(cmd, args) {
  if (cmd === 'activate') {
    const env = state.config.environments.find((e) => e.id === args.id);
    if (env && !env.versionId) {
      throw sampleError(
        'Não consegui escolher o WebAgent sozinho: o WebApp não informou a versão de WebAgent.',
        'needs_version',
        'v111',
      );
    }
    const first = demo.config.environments[0];
    return {
      environment: env ? env.name : 'demo',
      version: '1.1.1',
      port: 21021,
      killed: [],
      alreadyRunning: false,
      startedPid: 1234,
      browserOpened: true,
      browserRoute: 'default',
      openedUrl: first.url,
      warnings: [],
      elapsedMs: 420,
    };
  }
  if (cmd === 'probe_version') return null;
  return clone(state);
}

async function call(cmd, args = {}) {
  if (sampleMode) return sampleCall(cmd, args || {});
  try {
    return await bridgeCore.invoke(cmd, args);
  } catch (e) {
    throw toError(e);
  }
}

function applyState(next) {
  if (next && next.config) state = next;
  renderAll();
}

function shortPath(path) {
  if (!path) return '';
  const parts = String(path)
    .split(/[\\/]/)
    .filter((p) => p !== '');
  if (parts.length <= 2) return String(path);
  return '…\\' + parts.slice(-2).join('\\');
}

function renderAll() {
  renderStatus();
  renderNav();
  renderList();
  renderVersions();
  renderSettings();
  const foot = $('#dataPath');
  const short = shortPath(state.dataPath);
  foot.textContent = short || '—';
  foot.title = state.dataPath || '';
  if (state.warning && !warningShown) {
    warningShown = true;
    toast(esc(state.warning), 'warn', 9000);
  }
  state.warning = null;
}

const viewTitles = {
  all: 'Ambientes',
  favorites: 'Favoritos',
  recent: 'Recentes',
  versions: 'Versões do WebAgent',
  settings: 'Configurações',
};

function isEnvView(v) {
  return v === 'all' || v === 'favorites' || v === 'recent';
}

function renderNav() {
  document.querySelectorAll('.nav-item').forEach((b) => {
    b.classList.toggle('active', b.dataset.view === view);
  });
  $('#viewTitle').textContent = viewTitles[view] || 'Ambientes';
  const envScreen = isEnvView(view);
  $('#toolbar').hidden = !envScreen;
  $('#listWrap').hidden = !envScreen;
  $('#newEnvBtn').hidden = !envScreen;
  $('#versionsWrap').hidden = view !== 'versions';
  $('#settingsWrap').hidden = view !== 'settings';
  const counter = $('#counter');
  if (envScreen) {
    const total = state.config.environments.length;
    const shown = visibleEnvironments().length;
    counter.textContent = `${shown} de ${total} ${total === 1 ? 'ambiente' : 'ambientes'}`;
  } else if (view === 'versions') {
    counter.textContent = `${state.config.versions.length} versão(ões) cadastrada(s)`;
  } else if (view === 'settings') {
    counter.textContent = 'preferências do aplicativo';
  }
  document.querySelectorAll('.seg').forEach((b) => {
    b.classList.toggle('active', b.dataset.layout === layout);
  });
}

function toast(html, kind = 'ok', ttl = 5200) {
  const node = el('div', `toast ${kind}`, html);
  $('#toasts').appendChild(node);
  setTimeout(() => {
    node.style.transition = 'opacity .25s, transform .25s';
    node.style.opacity = '0';
    node.style.transform = 'translateY(4px)';
    setTimeout(() => node.remove(), 300);
  }, ttl);
  return node;
}

function isRunning(exe) {
  if (!exe) return false;
  const norm = (p) => String(p).replace(/\\/g, '/').toLowerCase();
  const want = norm(exe);
  return (state.running || []).some((r) => r && r.exe && norm(r.exe) === want);
}

// ---------------------------------------------------------------------------------------------
// Ask popup
// ---------------------------------------------------------------------------------------------

function showAsk({
  title,
  message,
  okLabel = 'OK',
  cancelLabel = 'Cancelar',
  danger = false,
  withCancel = true,
} = {}) {
  if (askResolve) closeAsk(false);
  $('#askTitle').textContent = title || 'Corvale';
  $('#askBody').textContent = message || '';
  const ok = $('#askOk');
  ok.textContent = okLabel;
  ok.className = danger ? 'btn btn-danger' : 'btn btn-primary';
  const cancel = $('#askCancel');
  cancel.textContent = cancelLabel;
  cancel.hidden = !withCancel;
  $('#askRoot').hidden = false;
  if (withCancel && danger) cancel.focus();
  else ok.focus();
  return new Promise((resolve) => {
    askResolve = resolve;
  });
}

function closeAsk(answer) {
  const root = $('#askRoot');
  if (root.hidden) return;
  root.hidden = true;
  const resolve = askResolve;
  askResolve = null;
  if (resolve) resolve(answer);
}

function askDialog(opts = {}) {
  return showAsk({ ...opts, withCancel: true });
}

async function alertDialog(opts = {}) {
  await showAsk({ ...opts, okLabel: opts.okLabel || 'OK', withCancel: false });
}

// ---------------------------------------------------------------------------------------------
// Form dialog and busy overlay
// ---------------------------------------------------------------------------------------------

let modalSaveHandler = null;

function openModal(kind, title, bodyHtml, onSave, saveLabel = 'Salvar') {
  modalKind = kind;
  $('#modalTitle').textContent = title;
  const save = $('#modalSave');
  save.textContent = saveLabel;
  save.disabled = false;
  $('#modalBody').innerHTML = bodyHtml;
  $('#modalRoot').hidden = false;
  modalSaveHandler = onSave;
  const first = $('#modalBody').querySelector('input, select');
  if (first) first.focus();
}

function closeModal() {
  $('#modalRoot').hidden = true;
  modalKind = null;
  editingId = null;
}

function showBusy(label) {
  $('#loadingLabel').textContent = label;
  $('#loading').hidden = false;
}

function hideBusy() {
  $('#loading').hidden = true;
}

// ---------------------------------------------------------------------------------------------
// Environments
// ---------------------------------------------------------------------------------------------

function versionOf(env) {
  if (!env || env.versionId === null || env.versionId === undefined) return null;
  return state.config.versions.find((v) => v.id === env.versionId) || null;
}

function visibleEnvironments() {
  let list = state.config.environments.slice();
  if (view === 'favorites') list = list.filter((e) => e.favorite);
  if (view === 'recent') {
    list = list.filter((e) => e.lastUsedAt);
    list.sort((a, b) => b.lastUsedAt - a.lastUsedAt);
  }
  const q = query.trim().toLowerCase();
  if (q) {
    list = list.filter((e) => {
      const v = versionOf(e);
      return (
        String(e.name || '').toLowerCase().includes(q) ||
        String(e.url || '').toLowerCase().includes(q) ||
        (v ? String(v.label || '') : '').toLowerCase().includes(q)
      );
    });
  }
  if (view !== 'recent') {
    list.sort((a, b) => {
      if (!!a.favorite !== !!b.favorite) return a.favorite ? -1 : 1;
      const la = a.lastUsedAt || 0;
      const lb = b.lastUsedAt || 0;
      if (la !== lb) return lb - la;
      return String(a.name || '').localeCompare(String(b.name || ''));
    });
  }
  return list;
}

function relativeTime(ms) {
  if (!ms) return 'nunca acessado';
  const age = Date.now() - ms;
  const m = Math.round(age / 60000);
  if (m < 1) return 'agora';
  if (m < 60) return `há ${m} min`;
  const h = Math.round(m / 60);
  if (h < 24) return `há ${h} h`;
  const d = Math.round(h / 24);
  if (d === 1) return 'ontem';
  return `há ${d} dias`;
}

function initials(name) {
  const pieces = String(name || '')
    .trim()
    .split(/\s+/)
    .filter((p) => p !== '');
  const text = pieces
    .slice(0, 2)
    .map((p) => (Array.from(p)[0] || '').toUpperCase())
    .join('');
  return text || '?';
}

function shortUrl(url) {
  let s = String(url || '');
  if (s.startsWith('http://')) s = s.slice(7);
  else if (s.startsWith('https://')) s = s.slice(8);
  if (s.endsWith('/webapp/')) s = s.slice(0, -8);
  else if (s.endsWith('/webapp')) s = s.slice(0, -7);
  return s;
}

function versionBadge(env) {
  const v = versionOf(env);
  if (!v) return '<span class="badge off" title="Definida ao acessar, conforme o WebApp">automática</span>';
  const running = isRunning(v.executable);
  return `<span class="badge${running ? ' running' : ''}">${running ? '● ' : ''}v${esc(v.label)}</span>`;
}

function starButton(env) {
  return `<button class="star${env.favorite ? ' on' : ''}" title="Favoritar" aria-label="Favoritar">★</button>`;
}

function actionButtons() {
  return (
    '<button class="btn btn-ghost btn-sm" data-edit title="Editar" aria-label="Editar">✎</button>' +
    '<button class="btn btn-ghost btn-sm" data-del title="Excluir" aria-label="Excluir">✕</button>' +
    '<button class="btn btn-primary btn-sm" data-go>Acessar</button>'
  );
}

// When an activation ends the list is sorted again by last use, so the second click of a
// double-click lands on whatever row has moved under the pointer. Clicks and double-clicks that
// would start an activation are therefore ignored while one runs and for a moment after its list
// is drawn again.
const activationQuietMs = 500;
let activationsRunning = 0;
let activationQuietUntil = 0;

function activateFromList(id, button) {
  if (activationsRunning > 0 || performance.now() < activationQuietUntil) return;
  runActivation(id, button);
}

function wireEnvironment(node, env) {
  const go = node.querySelector('[data-go]');
  go.addEventListener('click', () => activateFromList(env.id, go));
  node.querySelector('.star').addEventListener('click', () => toggleFavorite(env.id));
  node.querySelector('[data-edit]').addEventListener('click', () => openEnvironmentModal(env));
  node.querySelector('[data-del]').addEventListener('click', () => removeEnvironment(env));
}

function environmentRow(env) {
  const row = el('tr');
  row.dataset.id = env.id;
  row.innerHTML =
    `<td class="col-name"><div class="env-name"><div class="env-avatar">${esc(initials(env.name))}</div>` +
    `<div class="env-text"><strong title="${esc(env.name)}">${esc(env.name)}</strong>` +
    `<small>${esc(relativeTime(env.lastUsedAt))}</small>` +
    `<small class="mono url url-inline" title="${esc(env.url)}">${esc(shortUrl(env.url))}</small></div></div></td>` +
    `<td class="col-url"><span class="mono url" title="${esc(env.url)}">${esc(shortUrl(env.url))}</span></td>` +
    `<td class="col-ver">${versionBadge(env)}</td>` +
    `<td class="col-actions"><div class="row-actions">${starButton(env)}${actionButtons()}</div></td>`;
  wireEnvironment(row, env);
  row.addEventListener('dblclick', () => activateFromList(env.id, row.querySelector('[data-go]')));
  return row;
}

function environmentCard(env) {
  const card = el('div', 'card');
  card.dataset.id = env.id;
  card.innerHTML =
    `<div class="card-head"><div class="env-name"><div class="env-avatar">${esc(initials(env.name))}</div>` +
    `<div class="env-text"><strong title="${esc(env.name)}">${esc(env.name)}</strong>` +
    `<small>${esc(relativeTime(env.lastUsedAt))}</small></div></div>${starButton(env)}</div>` +
    `<div class="card-url">${esc(env.url)}</div>` +
    `<div class="card-foot">${versionBadge(env)}<div class="row-actions">${actionButtons()}</div></div>`;
  wireEnvironment(card, env);
  return card;
}

function renderList() {
  const wrap = $('#listWrap');
  const list = visibleEnvironments();
  wrap.innerHTML = '';
  if (list.length === 0) {
    let strong;
    let para;
    if (query !== '') {
      strong = `Nada encontrado para “${esc(query)}”.`;
      para = 'Tente outro nome, URL ou versão.';
    } else if (view === 'favorites') {
      strong = 'Nenhum favorito ainda.';
      para = 'Clique na estrela de um ambiente para fixá-lo no topo.';
    } else if (view === 'recent') {
      strong = 'Nenhum acesso registrado.';
      para = 'Assim que você abrir um cliente, ele aparece aqui.';
    } else {
      strong = 'Cadastre seu primeiro ambiente';
      para =
        'Um cliente por linha: o endereço do WebApp e, se você souber, a versão de WebAgent. ' +
        'Sem versão, o Corvale descobre na hora de abrir.';
    }
    const empty = el('div', 'empty', `<div class="big">◫</div><strong>${strong}</strong><p>${para}</p>`);
    if (query === '' && view === 'all') {
      const btn = el('button', 'btn btn-primary', '+ Cadastrar ambiente');
      btn.addEventListener('click', () => openEnvironmentModal());
      empty.appendChild(btn);
    }
    wrap.appendChild(empty);
    return;
  }
  if (layout === 'grid') {
    const grid = el('div', 'grid');
    list.forEach((env) => grid.appendChild(environmentCard(env)));
    wrap.appendChild(grid);
    return;
  }
  const table = el(
    'table',
    'table',
    '<thead><tr><th class="col-name">Ambiente</th><th class="col-url">Endereço</th>' +
      '<th class="col-ver">Versão</th><th class="col-actions">Ações</th></tr></thead><tbody></tbody>',
  );
  const body = table.querySelector('tbody');
  list.forEach((env) => body.appendChild(environmentRow(env)));
  wrap.appendChild(table);
}

function renderStatus() {
  const running = state.running || [];
  $('#agentStatus').classList.toggle('live', running.length > 0);
  const label = $('#statusLabel');
  if (running.length === 0) {
    label.textContent = 'Nenhum em execução';
    return;
  }
  const keys = [];
  for (const r of running) {
    const key = (r && (r.exe || r.name)) || '';
    if (!keys.includes(key)) keys.push(key);
  }
  if (keys.length === 1) {
    const key = String(keys[0]).toLowerCase();
    const v = state.config.versions.find((x) => x.executable && x.executable.toLowerCase() === key);
    label.textContent = v ? v.label : 'em execução';
  } else {
    label.textContent = `${running.length} processos`;
  }
}

function openEnvironmentModal(env) {
  editingId = env ? env.id : null;
  const e = env || { name: '', url: '', versionId: null, notes: '', favorite: false };
  const options = state.config.versions
    .map(
      (v) =>
        `<option value="${esc(v.id)}"${v.id === e.versionId ? ' selected' : ''}>v${esc(v.label)}${
          v.managed ? ' · biblioteca' : ''
        }</option>`,
    )
    .join('');
  const body =
    `<div class="field"><label for="fName">Nome do cliente</label>` +
    `<input id="fName" type="text" value="${esc(e.name)}" placeholder="Cliente A" autocomplete="off"></div>` +
    `<div class="field"><label for="fUrl">URL do WebApp</label>` +
    `<input id="fUrl" type="text" value="${esc(e.url)}" placeholder="http://servidor:porta/webapp/" autocomplete="off">` +
    `<p class="hint">Precisa começar com http:// ou https://.</p></div>` +
    `<div class="field"><label for="fVersion">Versão do WebAgent <span class="opt">opcional</span></label>` +
    `<select id="fVersion"><option value="">Automática — descobrir ao acessar</option>${options}</select>` +
    `<p class="hint">Sem versão, o Corvale lê o WebApp na primeira vez que o ambiente for aberto, escolhe o WebAgent compatível da biblioteca e guarda a escolha.</p></div>` +
    `<div class="field"><label for="fNotes">Observações <span class="opt">opcional</span></label>` +
    `<textarea id="fNotes" rows="3" placeholder="Contrato, contato, particularidades do ambiente…">${esc(e.notes)}</textarea></div>` +
    `<label class="check"><input id="fFav" type="checkbox"${e.favorite ? ' checked' : ''}> Fixar nos favoritos</label>`;
  openModal('env', env ? `Editar ${env.name}` : 'Novo ambiente', body, submitEnvironment, 'Salvar');
}

async function submitEnvironment() {
  const save = $('#modalSave');
  const payload = {
    id: editingId,
    name: $('#fName').value,
    url: $('#fUrl').value,
    versionId: $('#fVersion').value || null,
    favorite: $('#fFav').checked,
    notes: $('#fNotes').value,
  };
  save.disabled = true;
  try {
    if (sampleMode) {
      const envs = state.config.environments;
      const existing = payload.id !== null ? envs.find((x) => x.id === payload.id) : null;
      if (existing) Object.assign(existing, payload);
      else {
        const now = Date.now();
        envs.push({ ...payload, id: `demo-${now}`, createdAt: now, lastUsedAt: null });
      }
      renderAll();
    } else {
      applyState(await call('save_environment', { payload }));
    }
    toast(`Ambiente “${esc(payload.name)}” salvo.`, 'ok');
    closeModal();
  } catch (err) {
    toast(esc(err.message), 'err', 8000);
  } finally {
    save.disabled = false;
  }
}

async function toggleFavorite(id) {
  if (sampleMode) {
    const env = state.config.environments.find((e) => e.id === id);
    if (env) env.favorite = !env.favorite;
    renderAll();
    return;
  }
  try {
    applyState(await call('toggle_favorite', { id }));
  } catch (err) {
    toast(esc(err.message), 'err');
  }
}

async function removeEnvironment(env) {
  const ok = await askDialog({
    title: 'Excluir ambiente',
    message: `Excluir o ambiente “${env.name}”?`,
    okLabel: 'Excluir',
    danger: true,
  });
  if (!ok) return;
  if (sampleMode) {
    state.config.environments = state.config.environments.filter((e) => e.id !== env.id);
    renderAll();
    toast(`Ambiente “${esc(env.name)}” excluído.`, 'ok');
    return;
  }
  try {
    applyState(await call('delete_environment', { id: env.id }));
    toast(`Ambiente “${esc(env.name)}” excluído.`, 'ok');
  } catch (err) {
    toast(esc(err.message), 'err');
  }
}

function notesList(notes) {
  return `<ul>${notes.map((n) => `<li>${esc(n)}</li>`).join('')}</ul>`;
}

async function runActivation(id, button) {
  const env = state.config.environments.find((e) => e.id === id);
  if (!env) return;
  const known = clone(env);
  const v = versionOf(env);
  activationsRunning += 1;
  if (button) button.disabled = true;
  showBusy(v && v.label ? `Encerrando WebAgent e subindo v${v.label}…` : 'Descobrindo qual WebAgent o ambiente usa…');
  try {
    const out = await call('activate', { id });
    let summary;
    if (out.alreadyRunning) {
      summary = `${esc(known.name)} já estava na versão ${esc(out.version)}; ambiente aberto.`;
    } else {
      summary =
        `${esc(known.name)} · WebAgent v${esc(out.version)} ` +
        (out.startedPid !== null && out.startedPid !== undefined ? `(PID ${esc(out.startedPid)})` : 'iniciado') +
        (out.port ? ` · porta ${esc(out.port)}` : '');
    }
    const warnings = Array.isArray(out.warnings) ? out.warnings : [];
    const notes = [];
    if (out.autoAssigned) notes.push(out.autoAssigned);
    notes.push(...warnings);
    if (warnings.length > 0) toast(`${summary}${notesList(notes)}`, 'warn', 9000);
    else if (out.autoAssigned) toast(`${summary}${notesList(notes)}`, 'ok', 8000);
    else toast(summary, 'ok');
    const next = await call('get_state');
    if (next && next.config) state = next;
  } catch (err) {
    hideBusy();
    if (err.code === 'needs_version') {
      openChooseVersionModal(known, err.message, err.suggested);
    } else {
      await alertDialog({ title: `Não foi possível abrir ${known.name}`, message: err.message });
    }
  } finally {
    hideBusy();
    if (button) button.disabled = false;
    renderAll();
    activationsRunning -= 1;
    activationQuietUntil = performance.now() + activationQuietMs;
  }
}

function openChooseVersionModal(env, reason, suggested) {
  editingId = env.id;
  const candidates = state.config.versions.filter((v) => !state.platform || v.os === state.platform);
  const pre = suggested || (candidates[0] ? candidates[0].id : null);
  let choices;
  if (candidates.length === 0) {
    choices =
      '<div class="empty empty-flat"><strong>Nenhuma versão na biblioteca</strong>' +
      '<p>Importe o WebAgent que este cliente usa.</p></div>';
  } else {
    choices =
      '<div class="choices">' +
      candidates
        .map(
          (v) =>
            `<label class="choice"><input type="radio" name="chooseVer" value="${esc(v.id)}"${
              v.id === pre ? ' checked' : ''
            }><div class="choice-body"><div><strong>v${esc(v.label)}</strong>${
              v.managed ? ' <span class="badge">biblioteca</span>' : ''
            }</div><div class="mono path">${esc(v.executable)}</div></div></label>`,
        )
        .join('') +
      '</div>';
  }
  const body =
    `<p class="lead">${esc(reason)}</p>` +
    `<p class="sub">Escolha o WebAgent de <strong>${esc(env.name)}</strong>. A escolha fica salva no ambiente.</p>` +
    choices +
    '<button id="chooseImport" class="btn btn-ghost btn-sm">+ Importar outro WebAgent…</button>';
  const onSave = async () => {
    const picked = document.querySelector('input[name="chooseVer"]:checked');
    if (!picked) {
      toast('Selecione uma versão ou importe uma.', 'warn');
      return;
    }
    const save = $('#modalSave');
    save.disabled = true;
    try {
      if (sampleMode) {
        const target = state.config.environments.find((e) => e.id === env.id);
        if (target) target.versionId = picked.value;
        renderAll();
      } else {
        const payload = {
          id: env.id,
          name: env.name,
          url: env.url,
          versionId: picked.value,
          favorite: !!env.favorite,
          notes: env.notes || '',
        };
        applyState(await call('save_environment', { payload }));
      }
      closeModal();
      runActivation(env.id);
    } catch (err) {
      toast(esc(err.message), 'err', 8000);
    } finally {
      save.disabled = false;
    }
  };
  openModal('choose', 'Qual WebAgent usar?', body, onSave, 'Salvar e acessar');
  $('#chooseImport').addEventListener('click', async () => {
    const v = await pickAndImport();
    if (v) openChooseVersionModal(env, reason, v.id);
  });
}

// ---------------------------------------------------------------------------------------------
// Versions
// ---------------------------------------------------------------------------------------------

function usesOf(v) {
  return state.config.environments.filter((e) => e.versionId === v.id).length;
}

function detectedNote(v) {
  if (v.detected && v.detected !== v.label) {
    return ` <span class="badge warn" title="Versão informada pelo próprio WebAgent">binário v${esc(v.detected)}</span>`;
  }
  return '';
}

function renderVersions() {
  const wrap = $('#versionsWrap');
  wrap.innerHTML = '';
  const head = el(
    'div',
    'panel panel-head',
    '<div><div class="section-title">Biblioteca de WebAgents</div>' +
      '<p class="sub">Cada versão fica guardada numa pasta do Corvale: instalar outra versão não apaga esta, e trocar de cliente não exige baixar nada de novo.</p></div>' +
      '<div class="head-actions">' +
      '<button id="scanBtn" class="btn btn-ghost btn-sm" title="Procura o WebAgent instalado pelo instalador da TOTVS e guarda uma cópia">Procurar instalados</button>' +
      '<button id="newVersionBtn" class="btn btn-ghost btn-sm">Cadastrar manualmente</button>' +
      '<button id="importBtn" class="btn btn-primary btn-sm">+ Importar WebAgent</button></div>',
  );
  wrap.appendChild(head);
  head.querySelector('#scanBtn').addEventListener('click', () => scanInstalled());
  head.querySelector('#newVersionBtn').addEventListener('click', () => openVersionModal());
  head.querySelector('#importBtn').addEventListener('click', () => pickAndImport());

  const versions = state.config.versions.slice();
  if (versions.length === 0) {
    wrap.appendChild(
      el(
        'div',
        'empty empty-flat',
        '<strong>Nenhuma versão na biblioteca</strong><p>Importe o WebAgent instalado (<code>web-agent.app</code> / <code>web-agent.exe</code>) ou o instalador da TOTVS (<code>.dmg</code>, <code>.msi</code>, <code>.deb</code>). Ex.: 1.0.24 para clientes antigos, 1.1.x para AppServer 24.3.</p>',
      ),
    );
    return;
  }
  const key = (v) => String(v.detected || v.label || '');
  versions.sort((a, b) => key(b).localeCompare(key(a), undefined, { numeric: true }));
  const panel = el('div', 'panel');
  for (const v of versions) {
    const n = usesOf(v);
    const uses = n === 0 ? 'nenhum ambiente' : `${n} ${n === 1 ? 'ambiente' : 'ambientes'}`;
    const row = el(
      'div',
      'version-row',
      `<div class="meta"><strong>v${esc(v.label)}` +
        (v.managed
          ? ' <span class="badge" title="Cópia guardada pelo Corvale">biblioteca</span>'
          : ' <span class="badge off" title="Aponta para a pasta do instalador: será sobrescrita se outra versão for instalada">instalação</span>') +
        detectedNote(v) +
        (isRunning(v.executable) ? ' <span class="badge running">em execução</span>' : '') +
        `</strong><div class="mono path" title="${esc(v.executable)}">${esc(v.executable)}</div>` +
        `<div class="sub">${uses}${v.port ? ` · porta ${esc(v.port)}` : ''}</div></div>` +
        '<div class="row-actions">' +
        (v.managed
          ? ''
          : '<button class="btn btn-ghost btn-sm" data-keep title="Copia esta versão para a biblioteca">Guardar cópia</button>') +
        '<button class="btn btn-ghost btn-sm" data-edit title="Editar" aria-label="Editar">✎</button>' +
        '<button class="btn btn-danger btn-sm" data-del>Excluir</button></div>',
    );
    row.dataset.id = v.id;
    const keep = row.querySelector('[data-keep]');
    if (keep) {
      keep.addEventListener('click', () => {
        if (sampleMode) {
          toast('Disponível no aplicativo.', 'warn');
          return;
        }
        importWebAgent(v.executable, { label: v.label, port: v.port });
      });
    }
    row.querySelector('[data-edit]').addEventListener('click', () => openVersionModal(v));
    row.querySelector('[data-del]').addEventListener('click', () => removeVersion(v));
    panel.appendChild(row);
  }
  wrap.appendChild(panel);
}

function exePlaceholder() {
  if (state.platform === 'windows') return 'C:\\…\\web-agent.exe';
  if (state.platform === 'macos') return '/Applications/web-agent.app';
  return '/opt/web-agent/web-agent';
}

function openVersionModal(v) {
  editingId = v ? v.id : null;
  const x = v || { label: '', executable: '', port: null, managed: false };
  const withKeep = !v || !v.managed;
  const body =
    '<div class="field"><label for="vExe">Executável do WebAgent</label><div class="field-row">' +
    `<input id="vExe" type="text" value="${esc(x.executable)}" placeholder="${esc(exePlaceholder())}" autocomplete="off">` +
    '<button id="vPick" class="btn btn-ghost">Escolher…</button></div>' +
    '<p class="hint">Windows: <code>web-agent.exe</code> · macOS: o <code>web-agent.app</code> · Linux: binário do pacote. A versão é lida do próprio WebAgent.</p></div>' +
    '<div class="field-grid">' +
    `<div class="field"><label for="vLabel">Versão</label><input id="vLabel" type="text" value="${esc(
      x.label,
    )}" placeholder="lida do executável" autocomplete="off"></div>` +
    `<div class="field"><label for="vPort">Porta <span class="opt">opcional</span></label><input id="vPort" type="number" min="1" max="65535" value="${
      x.port === null || x.port === undefined ? '' : esc(x.port)
    }" placeholder="21021"></div></div>` +
    '<p class="hint hint-block">A porta só vale no modo bandeja (vazio = 21021); o modo <code>launch</code> usa porta efêmera.</p>' +
    (withKeep
      ? '<label class="check"><input id="vKeep" type="checkbox" checked> Guardar uma cópia na biblioteca do Corvale</label>'
      : '');
  openModal('version', v ? `Editar versão ${v.label}` : 'Cadastrar WebAgent', body, submitVersion, 'Salvar');
  $('#vExe').addEventListener('change', () => fillLabel());
  $('#vPick').addEventListener('click', async () => {
    if (sampleMode) return;
    let path = null;
    try {
      path = await call('pick_executable', { title: 'Selecione o executável do WebAgent' });
    } catch (err) {
      toast(esc(err.message), 'err');
      return;
    }
    const exe = $('#vExe');
    if (path && exe) {
      exe.value = path;
      await fillLabel();
    }
  });
}

async function probe(path) {
  try {
    const r = await call('probe_version', { path });
    return typeof r === 'string' && r !== '' ? r : null;
  } catch {
    return null;
  }
}

async function fillLabel() {
  const exe = $('#vExe');
  const label = $('#vLabel');
  if (!exe || !label) return;
  const path = exe.value.trim();
  if (!path || label.value.trim() !== '') return;
  const found = await probe(path);
  // The user may have typed a label while the probe ran: what was typed wins.
  if (found && label.isConnected && label.value.trim() === '') label.value = found;
}

async function submitVersion() {
  const save = $('#modalSave');
  const portText = $('#vPort').value.trim();
  const payload = {
    id: editingId,
    label: $('#vLabel').value,
    executable: $('#vExe').value,
    port: portText === '' ? null : Number(portText),
  };
  const keepBox = $('#vKeep');
  const keep = !!(keepBox && keepBox.checked);
  save.disabled = true;
  try {
    if (keep && !sampleMode) {
      if (payload.executable.trim() === '') throw new Error('o caminho do executável está vazio');
      const v = await importWebAgent(payload.executable, {
        label: payload.label.trim() || null,
        port: payload.port,
      });
      if (!v) return;
    } else if (sampleMode) {
      const versions = state.config.versions;
      const existing = payload.id !== null ? versions.find((x) => x.id === payload.id) : null;
      if (existing) Object.assign(existing, payload);
      else {
        const now = Date.now();
        versions.push({ ...payload, id: `demo-${now}`, os: state.platform, createdAt: now, managed: false });
      }
      renderAll();
      toast(`Versão ${esc(payload.label)} salva.`, 'ok');
    } else {
      if (payload.label.trim() === '') {
        const found = await probe(payload.executable);
        if (!found) throw new Error('informe a versão: não foi possível lê-la do executável');
        payload.label = found;
      }
      applyState(await call('save_version', { payload }));
      toast(`Versão ${esc(payload.label)} salva.`, 'ok');
    }
    closeModal();
  } catch (err) {
    toast(esc(err.message), 'err', 8000);
  } finally {
    save.disabled = false;
  }
}

async function pickAndImport() {
  if (sampleMode) {
    toast('Disponível no aplicativo.', 'warn');
    return null;
  }
  let path;
  try {
    path = await call('pick_executable', {
      title: 'Selecione o WebAgent (web-agent.app/.exe) ou o instalador (.dmg, .msi, .deb, .zip)',
    });
  } catch (err) {
    toast(esc(err.message), 'err');
    return null;
  }
  if (!path) return null;
  return importWebAgent(path);
}

async function importWebAgent(path, extra = {}) {
  showBusy('Guardando o WebAgent na biblioteca…');
  try {
    const out = await call('import_webagent', {
      payload: { path, label: extra.label || null, port: extra.port || null },
    });
    applyState(out.state);
    const label = out.version ? out.version.label : '';
    toast(
      out.reused
        ? `WebAgent v${esc(label)} já estava na biblioteca.`
        : `WebAgent v${esc(label)} guardado na biblioteca.`,
      'ok',
    );
    return out.version || null;
  } catch (err) {
    toast(esc(err.message), 'err', 9000);
    return null;
  } finally {
    hideBusy();
  }
}

async function scanInstalled() {
  if (sampleMode) {
    toast('Disponível no aplicativo.', 'warn');
    return;
  }
  showBusy('Procurando WebAgents instalados…');
  const before = state.config.versions.length;
  try {
    applyState(await call('scan_installed'));
    const added = state.config.versions.length - before;
    toast(
      added > 0
        ? `${added} versão(ões) nova(s) na biblioteca.`
        : 'Nenhum WebAgent novo encontrado nos lugares padrão.',
      'ok',
    );
  } catch (err) {
    toast(esc(err.message), 'err', 9000);
  } finally {
    hideBusy();
  }
}

async function removeVersion(v) {
  const n = usesOf(v);
  const message =
    n > 0
      ? `A versão ${v.label} é usada por ${n} ambiente(s). Eles ficarão sem versão. Continuar?`
      : `Excluir a versão ${v.label}? A pasta do WebAgent não será apagada.`;
  const ok = await askDialog({ title: 'Excluir versão', message, okLabel: 'Excluir', danger: true });
  if (!ok) return;
  if (sampleMode) {
    state.config.versions = state.config.versions.filter((x) => x.id !== v.id);
    for (const e of state.config.environments) if (e.versionId === v.id) e.versionId = null;
    renderAll();
    toast(`Versão ${esc(v.label)} removida do cadastro.`, 'ok');
    return;
  }
  try {
    applyState(await call('delete_version', { id: v.id }));
    toast(`Versão ${esc(v.label)} removida do cadastro.`, 'ok');
  } catch (err) {
    toast(esc(err.message), 'err');
  }
}

// ---------------------------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------------------------

function libraryPath() {
  const p = state.dataPath || '';
  const sep = p.includes('\\') ? '\\' : '/';
  const at = p.lastIndexOf(sep);
  return at > 0 ? `${p.slice(0, at)}${sep}webagent` : 'webagent';
}

function switchRow(id, title, line, on) {
  return (
    `<div class="version-row"><div class="meta"><strong>${title}</strong><div class="sub">${line}</div></div>` +
    `<label class="switch"><input id="${id}" type="checkbox"${on ? ' checked' : ''}><span class="track"></span></label></div>`
  );
}

function infoRow(title, valueHtml) {
  return `<div class="version-row"><div class="meta"><strong>${title}</strong>${valueHtml}</div></div>`;
}

const platformNames = { windows: 'Windows', macos: 'macOS', linux: 'Linux' };

function renderSettings() {
  const wrap = $('#settingsWrap');
  const s = state.config.settings || {};
  const names = Array.isArray(s.agentProcessNames) ? s.agentProcessNames : [];
  let html =
    '<div class="panel"><div class="section-title">Comportamento da troca</div>' +
    '<div class="field"><label>Abertura da página</label><p class="hint">O Corvale sempre sobe o WebAgent da versão em porta fixa, aguarda a porta responder e só então abre a página. Ordem: <strong>aba no navegador configurado se ele já estiver aberto → abrir o navegador configurado → navegador padrão do sistema</strong>.</p></div>' +
    switchRow(
      'setKill',
      'Encerrar o WebAgent em execução',
      'Necessário: duas versões não podem ocupar a mesma porta.',
      !!s.killOthers,
    ) +
    switchRow(
      'setKeepLib',
      'Guardar cada WebAgent instalado na biblioteca',
      'Ao abrir o app, copia o WebAgent do instalador para a biblioteca. Assim a próxima instalação não apaga a versão anterior.',
      s.keepLibrary !== false,
    ) +
    switchRow(
      'setDownload',
      'Baixar do WebApp o WebAgent que faltar',
      'Ambiente sem versão: se o WebApp pede uma versão que não está na biblioteca, baixa o instalador que ele mesmo oferece, confere o MD5 e guarda. Uma vez por versão.',
      s.downloadMissing !== false,
    ) +
    switchRow(
      'setOpen',
      'Abrir a URL no navegador',
      'Somente depois de o WebAgent da versão responder na porta do agente. Desligado, só sobe o agente.',
      !!s.openBrowser,
    ) +
    '<div class="field"><label for="setBrowser">Navegador <span class="opt">opcional</span></label><div class="field-row">' +
    `<input id="setBrowser" type="text" value="${esc(s.browserPath || '')}" placeholder="vazio = navegador padrão do sistema" autocomplete="off">` +
    '<button id="pickBrowser" class="btn btn-ghost">Escolher…</button></div>' +
    '<p class="hint">Navegador usado primeiro (aba nova se ele já estiver aberto, senão abrir o navegador). Vazio = navegador padrão do sistema. No macOS pode ser o <code>.app</code>.</p></div>' +
    '<div class="field"><label for="setKillTimeout">Espera pelo encerramento (ms)</label>' +
    `<input id="setKillTimeout" type="number" min="1000" step="500" value="${esc(s.killTimeoutMs)}"></div>` +
    '<div class="field"><label for="setNames">Nomes de processo tratados como WebAgent</label>' +
    `<input id="setNames" type="text" value="${esc(names.join(', '))}" autocomplete="off">` +
    '<p class="hint">Separados por vírgula. O padrão cobre web-agent, web_agent e webagent.</p></div>' +
    '<div class="panel-actions"><button id="saveSettings" class="btn btn-primary btn-sm">Salvar preferências</button></div></div>';

  const running = state.running || [];
  const platform = state.platform === null || state.platform === undefined ? '' : String(state.platform);
  html +=
    '<div class="panel"><div class="section-title">Esta instalação</div>' +
    infoRow('Plataforma', `<div class="sub">${esc(platformNames[platform] || platform)}</div>`) +
    infoRow('Arquivo de configuração', `<div class="mono path" title="${esc(state.dataPath)}">${esc(state.dataPath)}</div>`) +
    infoRow('Biblioteca de WebAgents', `<div class="mono path" title="${esc(libraryPath())}">${esc(libraryPath())}</div>`) +
    infoRow(
      'WebAgent em execução agora',
      `<div class="sub">${running.length ? running.map((r) => `PID ${esc(r.pid)}`).join(', ') : 'nenhum'}</div>`,
    ) +
    '</div>';

  if (updateStatus) {
    const u = updateStatus;
    const off = u.configured ? '' : ' disabled';
    const canal = u.channel === 'beta' ? 'beta' : 'estável';
    html +=
      '<div class="panel"><div class="section-title">Atualizações</div>' +
      (u.configured
        ? ''
        : '<p class="sub">Esta build não tem atualização automática configurada (endereço ou chave pública ausente).</p>') +
      infoRow(
        'Versão instalada',
        `<div class="sub">v${esc(u.current)} · canal ${canal}${u.skipped ? ` · versão ${esc(u.skipped)} pulada` : ''}</div>`,
      ) +
      '<div class="version-row"><div class="meta"><strong>Buscar atualizações ao abrir</strong>' +
      '<div class="sub">Confere o manifesto do canal 8 s depois de abrir e a cada 6 h.</div></div>' +
      `<label class="switch"><input id="setAutoCheck" type="checkbox"${u.autoCheck ? ' checked' : ''}${off}><span class="track"></span></label></div>` +
      '<div class="field"><label for="setChannel">Canal</label>' +
      `<select id="setChannel"${off}><option value="stable"${u.channel === 'beta' ? '' : ' selected'}>estável — latest.json</option>` +
      `<option value="beta"${u.channel === 'beta' ? ' selected' : ''}>beta — latest-beta.json</option></select></div>` +
      `<div class="panel-actions"><button id="checkUpdateBtn" class="btn btn-ghost btn-sm"${off}>Buscar atualização agora</button></div>` +
      '</div>';
  }
  wrap.innerHTML = html;

  $('#pickBrowser').addEventListener('click', async () => {
    if (sampleMode) return;
    try {
      const path = await call('pick_executable', { title: 'Selecione o navegador' });
      const input = $('#setBrowser');
      if (path && input) input.value = path;
    } catch (err) {
      toast(esc(err.message), 'err');
    }
  });
  $('#saveSettings').addEventListener('click', () => saveSettings());
  if (updateStatus) {
    $('#setAutoCheck').addEventListener('change', () => saveUpdatePrefs());
    $('#setChannel').addEventListener('change', () => saveUpdatePrefs());
    $('#checkUpdateBtn').addEventListener('click', () => checkUpdates(true));
  }
}

async function saveSettings() {
  const settings = clone(state.config.settings || {});
  settings.keepLibrary = $('#setKeepLib').checked;
  settings.downloadMissing = $('#setDownload').checked;
  settings.killOthers = $('#setKill').checked;
  settings.openBrowser = $('#setOpen').checked;
  settings.browserPath = $('#setBrowser').value.trim() || null;
  const wait = Number($('#setKillTimeout').value);
  settings.killTimeoutMs = Number.isFinite(wait) && wait !== 0 ? wait : 8000;
  settings.agentProcessNames = $('#setNames')
    .value.split(',')
    .map((n) => n.trim())
    .filter((n) => n !== '');
  if (sampleMode) {
    state.config.settings = settings;
    renderAll();
    toast('Preferências salvas.', 'ok');
    return;
  }
  try {
    applyState(await call('save_settings', { settings }));
    toast('Preferências salvas.', 'ok');
  } catch (err) {
    toast(esc(err.message), 'err');
  }
}

async function saveUpdatePrefs() {
  const autoCheck = $('#setAutoCheck').checked;
  const channel = $('#setChannel').value;
  try {
    await call('update_set_prefs', { autoCheck, channel });
    if (updateStatus) {
      updateStatus.autoCheck = autoCheck;
      updateStatus.channel = channel;
    }
    const ups = state.config.settings && state.config.settings.updates;
    if (ups) {
      ups.autoCheck = autoCheck;
      ups.channel = channel;
    }
    toast('Preferências de atualização salvas.', 'ok');
  } catch (err) {
    toast(esc(err.message), 'err');
  }
}

// ---------------------------------------------------------------------------------------------
// Updates
// ---------------------------------------------------------------------------------------------

async function initUpdates() {
  if (sampleMode) {
    updateStatus = { current: '0.3.0', configured: true, autoCheck: true, channel: 'stable', skipped: null };
    renderSettings();
    return;
  }
  let status;
  try {
    status = await call('update_status');
  } catch {
    return;
  }
  if (!status || typeof status !== 'object') return;
  updateStatus = status;
  if (status.current) $('#appVersion').textContent = `v${status.current}`;
  const ev = window.__CORVALE__ && window.__CORVALE__.event;
  if (ev && typeof ev.listen === 'function') {
    Promise.resolve(
      ev.listen('update-progress', (msg) => {
        const line = $('#updateProgress');
        if (!line) return;
        const p = (msg && msg.payload) || {};
        const downloaded = Number(p.downloaded) || 0;
        line.textContent = p.total
          ? `Baixando a atualização… ${Math.round((100 * downloaded) / p.total)}%`
          : `Baixando a atualização… ${Math.round(downloaded / 1048576)} MB`;
      }),
    ).catch(() => {});
  }
  if (status.configured && status.autoCheck) {
    setTimeout(() => checkUpdates(false), 8000);
    setInterval(() => checkUpdates(false), 21600000);
  }
  renderSettings();
}

async function checkUpdates(manual) {
  if (sampleMode) return;
  if (manual) toast('Buscando atualização…', 'ok', 2500);
  try {
    const u = await call('update_check', { manual });
    if (!u) {
      if (manual) toast('Você já está na versão mais recente do canal.', 'ok');
      return;
    }
    showUpdateDialog(u);
  } catch (err) {
    if (manual) toast(esc(err.message), 'err', 9000);
  }
}

function showUpdateDialog(u) {
  let failedOnce = false;
  $('#updateTitle').textContent = `Atualização disponível — v${u.version}`;
  const notes = typeof u.notes === 'string' ? u.notes.trim() : '';
  $('#updateBody').innerHTML =
    `<p style="margin:0 0 10px">Você está na <strong>v${esc(u.current)}</strong>; a <strong>v${esc(
      u.version,
    )}</strong> já está publicada.</p>` +
    (notes ? `<div class="update-notes">${esc(notes).replace(/\r\n|\r|\n/g, '<br>')}</div>` : '') +
    '<p id="updateProgress" class="hint" hidden></p>';
  const foot = $('#updateFoot');
  foot.innerHTML = '';
  const skip = el('button', 'btn btn-ghost', 'Pular esta versão');
  const later = el('button', 'btn btn-ghost', 'Depois');
  const install = el('button', 'btn btn-primary', 'Atualizar e reiniciar');
  foot.append(skip, later, install);
  const root = $('#updateRoot');
  root.hidden = false;

  skip.addEventListener('click', async () => {
    try {
      await call('update_skip', { version: u.version });
      if (updateStatus) updateStatus.skipped = u.version;
      const ups = state.config.settings && state.config.settings.updates;
      if (ups) ups.skipped = u.version;
    } catch (err) {
      toast(esc(err.message), 'err');
    }
    root.hidden = true;
    renderSettings();
  });
  later.addEventListener('click', () => {
    root.hidden = true;
    toast(`Atualização v${esc(u.version)} disponível — Configurações → Atualizações para instalar.`, 'ok', 8000);
  });
  install.addEventListener('click', async () => {
    const line = $('#updateProgress');
    line.textContent = 'Baixando a atualização…';
    line.hidden = false;
    for (const b of [skip, later, install]) b.disabled = true;
    install.textContent = 'Instalando…';
    try {
      // A failed install emptied the backend's pending update: fetch it again first.
      if (failedOnce) await call('update_check', { manual: true });
      await call('update_install');
    } catch (err) {
      failedOnce = true;
      line.hidden = true;
      for (const b of [skip, later, install]) b.disabled = false;
      install.textContent = 'Atualizar e reiniciar';
      toast(esc(err.message), 'err', 10000);
    }
  });
}

// ---------------------------------------------------------------------------------------------
// Handlers, events and boot
// ---------------------------------------------------------------------------------------------

document.querySelectorAll('.nav-item').forEach((b) => {
  b.addEventListener('click', () => {
    view = b.dataset.view;
    renderNav();
    renderList();
    renderVersions();
    renderSettings();
  });
});

document.querySelectorAll('.seg').forEach((b) => {
  b.addEventListener('click', () => {
    layout = b.dataset.layout;
    renderNav();
    renderList();
  });
});

$('#search').addEventListener('input', (e) => {
  query = e.target.value;
  renderNav();
  renderList();
});

$('#newEnvBtn').addEventListener('click', () => openEnvironmentModal());

$('#refreshBtn').addEventListener('click', async () => {
  try {
    applyState(await call('get_state'));
  } catch (err) {
    toast(esc(err.message), 'err');
  }
});

// An activation that fails at once opens its popup or dialog between the two clicks of a
// double-click on "Acessar"; the second click must not answer or close what just appeared. A
// deliberate click is a first click (a key press on a button has no click count at all).
function laterClickOfMany(e) {
  return e.detail > 1;
}

$('#modalRoot').addEventListener('click', (e) => {
  if (laterClickOfMany(e)) return;
  if (e.target.closest('[data-close]')) closeModal();
});

$('#modalSave').addEventListener('click', (e) => {
  if (laterClickOfMany(e)) return;
  if (modalSaveHandler) modalSaveHandler();
});

$('#askOk').addEventListener('click', (e) => {
  if (laterClickOfMany(e)) return;
  closeAsk(true);
});

$('#askRoot').addEventListener('click', (e) => {
  if (laterClickOfMany(e)) return;
  if (e.target.closest('[data-ask-cancel]')) closeAsk($('#askCancel').hidden);
});

document.addEventListener('keydown', (e) => {
  if (!$('#askRoot').hidden) {
    if (e.key === 'Escape') {
      e.preventDefault();
      closeAsk($('#askCancel').hidden);
    } else if (e.key === 'Enter') {
      e.preventDefault();
      closeAsk(document.activeElement !== $('#askCancel'));
    }
    return;
  }
  const modalOpen = !$('#modalRoot').hidden;
  if (e.key === 'Escape' && modalOpen) closeModal();
  if (e.key === 'Enter' && modalOpen) {
    // Enter keeps its own meaning on a button (it clicks that one) and in a text area.
    const tag = e.target && e.target.tagName;
    if (tag !== 'TEXTAREA' && tag !== 'BUTTON') {
      e.preventDefault();
      $('#modalSave').click();
    }
  }
  if ((e.ctrlKey || e.metaKey) && (e.key === 'k' || e.key === 'K')) {
    e.preventDefault();
    const s = $('#search');
    s.focus();
    s.select();
  }
});

(() => {
  const ev = window.__CORVALE__ && window.__CORVALE__.event;
  if (!ev || typeof ev.listen !== 'function') return;
  Promise.resolve(
    ev.listen('state-changed', () => {
      call('get_state').then(applyState, () => {});
    }),
  ).catch(() => {});
  Promise.resolve(
    ev.listen('activation-step', (msg) => {
      if (!$('#loading').hidden && msg && typeof msg.payload === 'string') {
        $('#loadingLabel').textContent = msg.payload;
      }
    }),
  ).catch(() => {});
})();

async function boot() {
  // The shell stays out of layout until it shows the first state, so that the web view lays out
  // and paints the page once, with its fonts and the list, instead of the empty shell first. A
  // state that is slow to come still shows the shell after a moment.
  document.body.hidden = true;
  const revealTimer = setTimeout(() => {
    document.body.hidden = false;
  }, 250);
  const hash = location.hash.replace(/^#/, '');
  let openNew = false;
  if (['all', 'favorites', 'recent', 'versions', 'settings'].includes(hash)) view = hash;
  else if (hash === 'grid') {
    view = 'all';
    layout = 'grid';
  } else if (hash === 'new') openNew = true;
  try {
    const next = await call('get_state');
    if (next && next.config) state = next;
  } catch (err) {
    toast(`Não foi possível ler a configuração: ${esc(err.message)}`, 'err', 12000);
  }
  // Start-up milestones on the page's own timeline, read by the start-up benchmark.
  performance.mark('state');
  renderAll();
  clearTimeout(revealTimer);
  document.body.hidden = false;
  performance.mark('rendered');
  initUpdates();
  if (openNew) openEnvironmentModal();
}

boot();
