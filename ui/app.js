// Placeholder page: shows that the bridge is there until the real page arrives.
(() => {
  const status = document.getElementById('status');
  status.textContent = window.__CORVALE__ ? 'Pronto.' : 'Sem ponte com o aplicativo.';
})();
