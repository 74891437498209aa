// Runs one group of window checks through the bridge and reports them to the test host.
'use strict';

const bridge = window.__CORVALE__;
const invoke = (cmd, args) => bridge.core.invoke(cmd, args);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function same(a, b) {
  return JSON.stringify(a) === JSON.stringify(b);
}

function expectEqual(actual, expected, what) {
  if (!same(actual, expected)) {
    throw new Error(`${what || 'value'}: got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);
  }
}

async function rejection(promise) {
  try {
    const value = await promise;
    return { resolved: value };
  } catch (e) {
    return { rejected: e };
  }
}

async function expectRejection(promise, expected) {
  const outcome = await rejection(promise);
  if (!('rejected' in outcome)) throw new Error(`resolved with ${JSON.stringify(outcome.resolved)}`);
  expectEqual(outcome.rejected, expected, 'rejection');
  return outcome.rejected;
}

function waitFor(predicate, ms, what) {
  return new Promise((resolve, reject) => {
    const started = Date.now();
    const tick = () => {
      let value;
      try {
        value = predicate();
      } catch (e) {
        reject(e);
        return;
      }
      if (value) resolve(value);
      else if (Date.now() - started > ms) reject(new Error(`timed out waiting for ${what}`));
      else setTimeout(tick, 20);
    };
    tick();
  });
}

const groups = {
  bridge: {
    'a command resolves with its JSON object': async () => {
      const value = await invoke('echo', { a: 1, s: 'ação “x”', list: [true, null] });
      expectEqual(value, { echo: { a: 1, list: [true, null], s: 'ação “x”' }, ok: true });
    },
    'a call without arguments sends an empty object': async () => {
      expectEqual(await invoke('echo'), { echo: {}, ok: true });
    },
    'an object rejection arrives as the same object': async () => {
      const e = await expectRejection(invoke('reject_object'), {
        code: 'needs_version',
        message: 'escolha uma versão',
        suggested: 'v1',
      });
      if (typeof e !== 'object' || e instanceof Error) throw new Error('not a plain object');
    },
    'a text rejection arrives as a text': async () => {
      const e = await expectRejection(invoke('reject_text'), 'uma falha em texto');
      if (typeof e !== 'string') throw new Error(typeof e);
    },
    'an unknown name is not found, exactly compared': async () => {
      await expectRejection(invoke('x'), 'Command x not found');
      await expectRejection(invoke('Echo'), 'Command Echo not found');
      await expectRejection(invoke('echo '), 'Command echo  not found');
    },
    'a missing argument key is the bridge’s own text': async () => {
      await expectRejection(
        invoke('arg_required', {}),
        'invalid args `payload` for command `arg_required`: command arg_required missing required key payload'
      );
      expectEqual(await invoke('arg_required', { payload: { id: 'a' } }), { id: 'a' });
    },
    'a call nobody answers is rejected instead of hanging': async () => {
      await expectRejection(invoke('drop_unanswered'), 'Command drop_unanswered ended without an answer');
    },
    'the setup hook ran with the window and registered its state first': async () => {
      // The hook fails the start when the window is missing or the registry misbehaves.
      expectEqual((await invoke('test_config')).registered, 'registered');
    },
  },

  acl: {
    'the three bridge parts are present in order': async () => {
      expectEqual(Object.keys(bridge), ['core', 'event', 'app', 'window', 'webview', 'dialog', 'updater']);
      if (typeof bridge.core.invoke !== 'function' || typeof bridge.event.listen !== 'function') {
        throw new Error('invoke or listen missing');
      }
    },
    'granted framework commands answer': async () => {
      expectEqual(await bridge.app.getName(), 'Corvale');
      expectEqual(await bridge.app.getVersion(), '0.4.6');
      expectEqual(await bridge.window.title(), 'Corvale');
      const unlisten = await bridge.event.listen('nothing-happens', () => {});
      await unlisten();
    },
    'the self-update plugin is refused to the page': async () => {
      await expectRejection(bridge.updater.check(), 'Command plugin:updater|check not allowed by ACL');
      await expectRejection(
        bridge.updater.downloadAndInstall(),
        'Command plugin:updater|download_and_install not allowed by ACL'
      );
    },
    'changing the window or the application is refused': async () => {
      await expectRejection(bridge.window.close(), 'Command plugin:window|close not allowed by ACL');
      await expectRejection(bridge.window.setSize(10, 10), 'Command plugin:window|set_size not allowed by ACL');
      await expectRejection(bridge.app.exit(0), 'Command plugin:app|exit not allowed by ACL');
      await expectRejection(invoke('plugin:nothing|at_all'), 'Command plugin:nothing|at_all not allowed by ACL');
    },
    'a granted command this layer does not carry is not found': async () => {
      await expectRejection(invoke('plugin:menu|new'), 'Command plugin:menu|new not found');
    },
  },

  events: {
    'an event emitted from a background thread reaches the listener': async () => {
      const got = [];
      const unlisten = await bridge.event.listen('from-thread', (e) => got.push(e));
      await invoke('emit_from_thread', { event: 'from-thread', payload: { n: 1 }, count: 1 });
      await waitFor(() => got.length === 1, 5000, 'the event');
      expectEqual(got[0].event, 'from-thread');
      expectEqual(got[0].payload, { n: 1, seq: 0 });
      await unlisten();
    },
    'emitting does not wait for a busy page, and order holds': async () => {
      const got = [];
      const unlisten = await bridge.event.listen('burst', (e) => got.push(e.payload.seq));
      await invoke('emit_from_thread', { event: 'burst', payload: {}, count: 5, delayMs: 10 });
      const until = Date.now() + 600;
      while (Date.now() < until) {
        /* keep the page's only thread busy while the host emits */
      }
      await waitFor(() => got.length === 5, 5000, 'five events');
      expectEqual(got, [0, 1, 2, 3, 4]);
      const stats = await invoke('emit_stats');
      if (stats.maxEmitMs > 50) throw new Error(`emit took ${stats.maxEmitMs} ms`);
      await unlisten();
    },
    'after unlisten nothing more arrives': async () => {
      let count = 0;
      const unlisten = await bridge.event.listen('stopped', () => count++);
      await unlisten();
      await invoke('emit_from_thread', { event: 'stopped', payload: {}, count: 1 });
      await sleep(400);
      expectEqual(count, 0, 'events after unlisten');
    },
    'the page’s own emit reaches its listeners': async () => {
      let payload;
      const unlisten = await bridge.event.listen('page-event', (e) => (payload = e.payload));
      await bridge.event.emit('page-event', { x: 'ç' });
      await waitFor(() => payload, 3000, 'the page event');
      expectEqual(payload, { x: 'ç' });
      await unlisten();
    },
    'blocking work runs off the UI thread and answers on it': async () => {
      // Keys arrive in the order the backend wrote them.
      expectEqual(await invoke('blocking_work'), { workerWasOtherThread: true, doneOnUi: true });
      expectEqual(await invoke('task_awaits_blocking'), { sum: 42, fromUi: false });
    },
    'a fault in blocking work comes back as a failure text': async () => {
      await expectRejection(invoke('blocking_fault'), 'a tarefa falhou inesperadamente: boom');
    },
  },

  page: {
    'the policy blocks the inline script while app.js runs': async () => {
      expectEqual(window.inlineRan, undefined, 'inline script result');
      if (document.title === 'inline ran') throw new Error('inline script ran');
    },
    'the policy forbids eval': async () => {
      let blocked = false;
      try {
        // eslint-disable-next-line no-eval
        (0, eval)('1');
      } catch (e) {
        blocked = e instanceof EvalError;
      }
      if (!blocked) throw new Error('eval ran');
    },
    'the style sheet applies': async () => {
      expectEqual(getComputedStyle(document.body).backgroundColor, 'rgb(13, 13, 18)');
    },
    'HTML answers carry the policy header, others do not': async () => {
      const page = await fetch('/index.html');
      const csp = page.headers.get('content-security-policy') || '';
      if (!/^default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; script-src 'self' 'sha256-[A-Za-z0-9+/]{43}='$/.test(csp)) {
        throw new Error(`policy: ${csp}`);
      }
      const css = await fetch('/styles.css');
      expectEqual(css.headers.get('content-security-policy'), null, 'policy on the style sheet');
      expectEqual((css.headers.get('content-type') || '').split(';')[0], 'text/css');
      const missing = await fetch('/no/such/file');
      expectEqual(missing.headers.get('content-security-policy'), csp, 'policy on the fallback');
      if (!(await missing.text()).includes('<title>Corvale — testes da janela</title>')) {
        throw new Error('the fallback is not index.html');
      }
    },
  },

  window: {
    'the window opens at 1080 × 680, titled, dark, with its icon': async () => {
      expectEqual([window.innerWidth, window.innerHeight], [1080, 680], 'inner size');
      expectEqual(await bridge.window.innerSize(), { height: 680, width: 1080 });
      expectEqual(await bridge.window.title(), 'Corvale');
      expectEqual(await bridge.window.theme(), 'dark');
      expectEqual(matchMedia('(prefers-color-scheme: dark)').matches, true, 'dark appearance');
      const facts = await invoke('window_facts');
      expectEqual([facts.iconWidth, facts.iconHeight], [32, 32], 'icon');
    },
    'the window is centred': async () => {
      const facts = await invoke('window_facts');
      if (facts.screenWidth < 1080 || facts.screenHeight < 680) return;
      const dx = Math.abs(facts.x - (facts.screenWidth - 1080) / 2);
      const dy = Math.abs(facts.y - (facts.screenHeight - 680) / 2);
      if (dx > 1 || dy > 1) throw new Error(`at ${facts.x},${facts.y} on ${facts.screenWidth}×${facts.screenHeight}`);
    },
    'it cannot be made smaller than 400 × 480': async () => {
      await invoke('resize', { width: 100, height: 100 });
      await waitFor(() => window.innerWidth !== 1080, 3000, 'the resize');
      expectEqual([window.innerWidth, window.innerHeight], [400, 480], 'smallest size');
    },
    'it has no maximum size': async () => {
      await invoke('resize', { width: 1500, height: 950 });
      await waitFor(() => window.innerWidth === 1500, 3000, 'the resize');
      expectEqual(window.innerHeight, 950, 'height');
      await invoke('resize', { width: 1080, height: 680 });
      await waitFor(() => window.innerWidth === 1080, 3000, 'the resize back');
    },
  },

  restart: {
    'the application starts again': async () => {
      if (!(await invoke('test_config')).restarted) {
        await invoke('restart_app');
        await sleep(60000);  // the process is replaced before this ends
      }
    },
  },

  dialog: {
    'the file dialog answers with the chosen file': async () => {
      const config = await invoke('test_config');
      const answer = await invoke('pick_file', { title: 'Escolha o executável do WebAgent', plan: 'accept' });
      expectEqual(answer, { path: config.pickTarget, onUi: true });
    },
    'a cancelled dialog answers nothing': async () => {
      expectEqual(await invoke('pick_file', { title: 'Outro título', plan: 'cancel' }), { path: null, onUi: true });
    },
    'the page’s dialog part opens the same dialog': async () => {
      await invoke('expect_dialog', { title: 'Pela página', plan: 'cancel' });
      expectEqual(await bridge.dialog.open({ title: 'Pela página' }), null);
    },
  },
};

async function main() {
  const list = document.getElementById('results');
  let group = 'bridge';
  const results = [];
  try {
    group = (await invoke('test_config')).group;
  } catch (e) {
    results.push({ name: 'test_config', ok: false, detail: String(e && e.message || e) });
  }
  document.getElementById('group').textContent = `grupo: ${group}`;
  const checks = groups[group] || { 'a known group': async () => { throw new Error(group); } };
  for (const [name, check] of Object.entries(checks)) {
    let ok = true;
    let detail = '';
    try {
      await Promise.race([
        check(),
        sleep(10000).then(() => {
          throw new Error('timed out');
        }),
      ]);
    } catch (e) {
      ok = false;
      detail = typeof e === 'string' ? e : (e && e.message) || JSON.stringify(e);
    }
    results.push({ name, ok, detail });
    const item = document.createElement('li');
    item.className = ok ? 'ok' : 'fail';
    item.textContent = ok ? name : `${name} — ${detail}`;
    list.appendChild(item);
  }
  await invoke('report', { results });
}

main();
