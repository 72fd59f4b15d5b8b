'use strict';
// The Nimbrel page: one script, no build step. The pure helpers at the top are
// shared with the Node tests (see the export at the end); everything that touches
// the document runs only in a browser.

// ---------------------------------------------------------------------------
// Constants
// ---------------------------------------------------------------------------

const COLORS = [
  '#22d3ee', '#818cf8', '#34d399', '#fbbf24', '#f87171', '#f472b6', '#a78bfa', '#fb923c', '#94a3b8'
];

const THEMES = {
  nimbrel: {
    background: '#0a0e14',
    foreground: '#d8dee9',
    cursor: '#22d3ee',
    selectionBackground: '#22d3ee55',
    black: '#1b2230',
    red: '#f87171',
    green: '#34d399',
    yellow: '#fbbf24',
    blue: '#60a5fa',
    magenta: '#c084fc',
    cyan: '#22d3ee',
    white: '#cbd5e1',
    brightBlack: '#475569',
    brightRed: '#fca5a5',
    brightGreen: '#6ee7b7',
    brightYellow: '#fde68a',
    brightBlue: '#93c5fd',
    brightMagenta: '#d8b4fe',
    brightCyan: '#67e8f9',
    brightWhite: '#f8fafc',
  },
  dracula: {
    background: '#282a36',
    foreground: '#f8f8f2',
    cursor: '#f8f8f2',
    black: '#21222c',
    red: '#ff5555',
    green: '#50fa7b',
    yellow: '#f1fa8c',
    blue: '#bd93f9',
    magenta: '#ff79c6',
    cyan: '#8be9fd',
    white: '#f8f8f2',
    brightBlack: '#6272a4',
    brightWhite: '#ffffff',
  },
  solarized: {
    background: '#002b36',
    foreground: '#93a1a1',
    cursor: '#93a1a1',
    black: '#073642',
    red: '#dc322f',
    green: '#859900',
    yellow: '#b58900',
    blue: '#268bd2',
    magenta: '#d33682',
    cyan: '#2aa198',
    white: '#eee8d5',
  },
};

// Texts for the sync service's codes and messages; anything else is shown as it comes.
const errs = {
  ACCOUNT_EXISTS: 'An account with this email already exists. Sign in instead.',
  BAD_CREDENTIALS: 'Wrong email or password.',
  RATE_LIMITED: 'Too many attempts, try later.',
  DECRYPT_FAILED: 'Could not decrypt your data. Is this the right password?',
  NETWORK: 'Could not reach the sync server. Check your internet connection.',
  SESSION_EXPIRED: 'Session expired. Sign in again.',
  BAD_EMAIL: 'Enter a valid email address.',
  WEAK_PASSWORD: 'The sync password must be at least 10 characters.',
  MISMATCH: 'The two passwords do not match.',
  'invalid request': 'Enter a valid email address.',
  'too many attempts': 'Too many attempts, try again later.',
};

const PAGE_TITLES = {
  snippets: '⌘ Snippets',
  multi: '▶ Run on many',
  keys: '🔑 Keys',
  settings: '⚙ Sync & settings',
};

const POLL_MS = 3000;
const HISTORY = 60;
const REFRESH_MS = 60000;
const TOAST_MS = 3500;

// ---------------------------------------------------------------------------
// Pure helpers
// ---------------------------------------------------------------------------

function esc(v) {
  if (v === undefined || v === null) return '';
  return String(v).replace(
      /[&<>"']/g,
      (c) => ({'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', '\'': '&#39;'})[c]);
}

function label(h) { return (h && (h.name || h.address)) || ''; }

function fmtBytes(n) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Number(n) || 0;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u++;
  }
  if (u === 0) return Math.round(v) + ' B';
  return (v < 10 ? v.toFixed(1) : Math.round(v).toString()) + ' ' + units[u];
}

function fmtUp(seconds) {
  const s = Math.max(0, Math.floor(Number(seconds) || 0));
  const d = Math.floor(s / 86400);
  const h = Math.floor((s % 86400) / 3600);
  const m = Math.floor((s % 3600) / 60);
  if (d >= 1) return d + 'd ' + h + 'h';
  if (h >= 1) return h + 'h ' + m + 'm';
  return m + 'm';
}

function parentOf(p) {
  let s = String(p || '');
  if (s.endsWith('/')) s = s.slice(0, -1);
  const i = s.lastIndexOf('/');
  return i <= 0 ? '/' : s.slice(0, i);
}

// Joins a folder and a name without doubling the slash of the root.
function joinPath(dir, name) { return String(dir || '').replace(/\/$/, '') + '/' + name; }

// Links of the path line: the root, then one per element with the path up to it.
function pathCrumbs(path) {
  const parts = String(path || '').split('/').filter(Boolean);
  const out = [{name: '/', path: '/'}];
  let acc = '';
  for (const p of parts) {
    acc += '/' + p;
    out.push({name: p, path: acc});
  }
  return out;
}

function colorOf(h) {
  const i = h ? h.color : 0;
  return Number.isInteger(i) && i >= 0 && i < COLORS.length ? COLORS[i] : COLORS[0];
}

function initials(h) { return Array.from(label(h)).slice(0, 2).join('').toUpperCase(); }

function addressLine(h) {
  let s = (h.username || '') + '@' + (h.address || '');
  if (h.port && Number(h.port) !== 22) s += ':' + h.port;
  return s;
}

function hostMatches(h, q) {
  if (!q) return true;
  return [h.name, h.address, h.username, h.groupName].some(
      (v) => String(v || '').toLowerCase().includes(q));
}

// Matching servers grouped by group name: the nameless group first, the others in
// locale order; the state's order is kept inside each group.
function groupHosts(hosts, query) {
  const q = String(query || '').toLowerCase();
  const groups = new Map();
  for (const h of hosts || []) {
    if (!hostMatches(h, q)) continue;
    const g = h.groupName || '';
    if (!groups.has(g)) groups.set(g, []);
    groups.get(g).push(h);
  }
  const names = [...groups.keys()].sort((a, b) => {
    if (a === b) return 0;
    if (a === '') return -1;
    if (b === '') return 1;
    return a.localeCompare(b);
  });
  return names.map((name) => ({name, hosts: groups.get(name)}));
}

// The record the server editor posts: the stored record with the edited members.
function hostPayload(h, f) {
  const n = Number(String(f.port ?? '').trim());
  const port = Number.isFinite(n) && n !== 0 ? Math.trunc(n) : 22;
  const out = Object.assign({}, h, {
    name: String(f.name || '').trim(),
    address: String(f.address || '').trim(),
    port,
    username: String(f.username || '').trim(),
    password: f.password || '',
    keep_password: !f.password,
    keyId: f.keyId || null,
    jumpHostId: f.jumpHostId || null,
    groupName: String(f.groupName || '').trim(),
    color: f.color,
    startupCommand: f.startupCommand || '',
    favorite: !!f.favorite,
  });
  delete out.has_password;
  return out;
}

const VAR_RE = /\{\{\s*([A-Za-z0-9_-]+)\s*(?::([^}]*))?\}\}/g;

function snippetVars(cmd) {
  const seen = new Map();
  for (const m of String(cmd || '').matchAll(VAR_RE)) {
    if (!seen.has(m[1])) seen.set(m[1], m[2] === undefined ? '' : m[2]);
  }
  return [...seen].map(([name, def]) => ({name, def}));
}

function applyVars(cmd, values) {
  return String(cmd).replace(VAR_RE, (_, name) => (values[name] === undefined ? '' : values[name]));
}

function validEmail(s) { return /^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(s); }

function errText(msg) { return Object.prototype.hasOwnProperty.call(errs, msg) ? errs[msg] : msg; }

function levelColor(pct, base) {
  if (pct >= 90) return '#f87171';
  if (pct >= 75) return '#fbbf24';
  return base;
}

function pushSample(hist, s) {
  for (const k of ['cpu', 'mem_pct', 'rx_rate', 'tx_rate', 'read_rate', 'write_rate']) {
    const list = hist[k] || (hist[k] = []);
    list.push(Number(s[k]) || 0);
    while (list.length > HISTORY) list.shift();
  }
  return hist;
}

function rootDisk(disks) {
  const list = disks || [];
  return list.find((d) => d.mount === '/') || list[0] || {mount: '', used: 0, total: 0, pct: 0};
}

function chartTop(series, fixed) {
  if (fixed) return fixed;
  let max = 0;
  for (const s of series)
    for (const v of s.values)
      if (v > max) max = v;
  return Math.max(1.15, max * 1.15);
}

// Points of one series in a chart of w by h units with the given number of slots;
// the newest value stands at the right edge.
function chartPoints(values, slots, top, w, h) {
  const off = slots - values.length;
  return values.map((v, i) => ({
                      x: ((off + i) * w) / (slots - 1),
                      y: h - Math.min(Math.max(v, 0) / top, 1) * h,
                    }));
}

// Stroke lengths of a gauge arc: the 270° track and the value's share of it.
function gaugeArc(pct, r) {
  const circ = 2 * Math.PI * r;
  const track = circ * 0.75;
  const share = Math.min(Math.max(Number(pct) || 0, 0), 100) / 100;
  return {circ, track, value: track * share};
}

// ---------------------------------------------------------------------------
// Page core
// ---------------------------------------------------------------------------

const TOKEN =
    typeof location !== 'undefined' ? new URLSearchParams(location.search).get('t') || '' : '';

let state = {hosts: [], snippets: [], keys: [], sync: {}, font_size: 14, theme: 'nimbrel'};
let tabs = [];
let activeTab = null;
let toastTimer = null;

const $ = (id) => document.getElementById(id);

async function api(path, opts = {}) {
  const headers = {'X-Token': TOKEN};
  if (typeof opts.body === 'string') headers['Content-Type'] = 'application/json';
  Object.assign(headers, opts.headers || {});
  const res = await fetch(path, {method: opts.method || 'GET', headers, body: opts.body});
  const ct = res.headers.get('content-type') || '';
  let data;
  if (ct.includes('json') && !opts.raw) {
    const text = await res.text();
    try {
      data = JSON.parse(text);
    } catch {
      data = text;
    }
  } else {
    data = await res.text();
  }
  if (!res.ok) {
    const e = new Error((data && data.error) || res.statusText || 'HTTP ' + res.status);
    e.status = res.status;
    e.data = data;
    throw e;
  }
  return data;
}

function post(path, body) { return api(path, {method: 'POST', body: JSON.stringify(body || {})}); }

async function refresh() {
  try {
    state = await api('/api/state');
  } catch {
    return;
  }
  renderHosts();
}

function toast(text) {
  const t = $('toast');
  t.textContent = text;
  t.classList.remove('hidden');
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => t.classList.add('hidden'), TOAST_MS);
}

function closeModal() {
  $('modal').classList.add('hidden');
  $('modalBox').innerHTML = '';
}

function modal(html, mount) {
  const box = $('modalBox');
  box.className = 'modal-box';
  box.innerHTML = html;
  $('modal').classList.remove('hidden');
  box.querySelectorAll('[data-close]').forEach((b) => (b.onclick = closeModal));
  if (mount) mount(box, closeModal);
  const first = box.querySelector('input:not([type=checkbox]):not([type=hidden]), textarea');
  if (first) first.focus();
}

// A dialog with one field; resolves with the text on OK (Enter too) and with null
// on Cancel. A click on the backdrop leaves it unresolved, which ends the action.
function askText({title, text = '', type = 'text', value = '', okLabel = 'OK', mono = false}) {
  return new Promise((resolve) => {
    modal(
        `<h2>${esc(title)}</h2>${text ? `<p class="muted">${text}</p>` : ''}
       <input class="field${mono ? ' mono' : ''}" type="${type}" id="askField" value="${
            esc(value)}" autocomplete="off">
       <div class="dlg-btns"><span class="spacer"></span>
         <button class="btn ghost" data-act="cancel">Cancel</button>
         <button class="btn primary" data-act="ok">${esc(okLabel)}</button></div>`,
        (box, close) => {
          const f = box.querySelector('#askField');
          const ok = () => {
            close();
            resolve(f.value);
          };
          box.querySelector('[data-act=ok]').onclick = ok;
          box.querySelector('[data-act=cancel]').onclick = () => {
            close();
            resolve(null);
          };
          f.addEventListener('keydown', (e) => {
            if (e.key === 'Enter') ok();
          });
        },
    );
  });
}

async function askPassword(h) {
  const pw = await askText({
    title: 'Password needed',
    text: `Enter the password for <b>${esc(h.username)}</b> on <b>${
        esc(label(h))}</b>. It is saved encrypted for next time.`,
    type: 'password',
    okLabel: 'Connect',
  });
  return pw ? pw : null;
}

function askHostKey(rec) {
  const changed = !!rec.previous;
  return new Promise((resolve) => {
    modal(
        `<h2 class="${changed ? 'danger-text' : ''}">${
            changed ? '⚠ Server key changed!' : 'New server'}</h2>
       <p class="muted">${
            changed ?
                `The identity of <b>${
                    esc(rec.host_port)}</b> is different from last time. This happens after a reinstall, but can also mean the connection is being intercepted.` :
                `First connection to <b>${
                    esc(rec.host_port)}</b>. Check that the fingerprint matches your server.`}</p>
       <label class="lbl">${esc(rec.key_type)}</label><div class="code">${
            esc(rec.fingerprint)}</div>
       ${
            changed ?
                `<label class="lbl">Previous</label><div class="code">${esc(rec.previous)}</div>` :
                ''}
       <div class="dlg-btns"><span class="spacer"></span>
         <button class="btn ghost" data-act="cancel">Cancel</button>
         <button class="btn primary" data-act="trust">${
            changed ? 'Trust new key' : 'Trust and connect'}</button></div>`,
        (box, close) => {
          box.querySelector('[data-act=cancel]').onclick = () => {
            close();
            resolve(false);
          };
          box.querySelector('[data-act=trust]').onclick = async () => {
            try {
              await post('/api/trust', rec);
            } catch {
              return;
            }
            close();
            resolve(true);
          };
        },
    );
  });
}

async function ensureConnected(h) {
  let password = '';
  for (let attempt = 0; attempt < 4; attempt++) {
    try {
      await post('/api/connect', {host_id: h.id, password});
      return true;
    } catch (e) {
      const code = e.data && e.data.error;
      if (code === 'HOSTKEY') {
        if (!(await askHostKey(e.data.hostkey || {}))) return false;
      } else if (code === 'PASSWORD_REQUIRED') {
        const pw = await askPassword(h);
        if (!pw) return false;
        password = pw;
      } else {
        toast(e.message);
        return false;
      }
    }
  }
  return false;
}

function hostById(id) { return state.hosts.find((h) => h.id === id); }

// ---------------------------------------------------------------------------
// Server list and editor
// ---------------------------------------------------------------------------

// The list is built whole only when the servers or the open terminals change;
// typing in the search field then only shows and hides rows, which keeps each
// keystroke cheap with a long list.
let hostListKey = null;
let hostGroups = [];

function renderHosts() {
  const list = $('hostList');
  const open = tabs.filter((t) => t.kind === 'term').map((t) => t.hostId).join('\n');
  if (!hostListKey || hostListKey.hosts !== state.hosts || hostListKey.open !== open) {
    hostListKey = {hosts: state.hosts, open};
    buildHostList(list, new Set(open.split('\n')));
  }
  filterHostList(list, $('search').value.toLowerCase());
}

function hostRow(h, open) {
  const c = colorOf(h);
  return `<div class="host-row" data-id="${esc(h.id)}" title="Open terminal">
    <div class="badge" style="color:${c};background:${c}22">${esc(initials(h))}</div>
    <div class="host-text">
      <div class="host-name">${h.favorite ? '★ ' : ''}${esc(label(h))}${
      open.has(h.id) ? '<span class="live-dot"></span>' : ''}</div>
      <div class="host-addr">${esc(addressLine(h))}</div>
    </div>
    <div class="row-acts">
      <button class="icon-btn" data-act="sftp" title="Files (SFTP)">📁</button>
      <button class="icon-btn" data-act="monitor" title="Monitor">📈</button>
      <button class="icon-btn" data-act="edit" title="Edit">✎</button>
    </div></div>`;
}

function buildHostList(list, open) {
  const groups = groupHosts(state.hosts, '');
  list.innerHTML = groups
                       .map(
                           (g) => `<div class="host-group">${
                               g.name ? `<div class="group-title">${esc(g.name)}</div>` :
                                        ''}${g.hosts.map((h) => hostRow(h, open)).join('')}</div>`)
                       .join('') +
      '<div class="muted empty" hidden>No servers yet.</div>';
  const els = list.querySelectorAll('.host-group');
  hostGroups = groups.map((g, i) => {
    const rows = els[i].querySelectorAll('.host-row');
    return {
      el: els[i],
      rows: g.hosts.map((h, j) => ({
                          el: rows[j],
                          text: [h.name, h.address, h.username, h.groupName].map(
                              (v) => String(v || '').toLowerCase())
                        })),
    };
  });
}

function filterHostList(list, q) {
  let any = false;
  for (const g of hostGroups) {
    let shown = false;
    for (const r of g.rows) {
      const hide = q !== '' && !r.text.some((v) => v.includes(q));
      if (r.el.hidden !== hide) r.el.hidden = hide;
      shown = shown || !hide;
    }
    if (g.el.hidden === shown) g.el.hidden = !shown;
    any = any || shown;
  }
  list.querySelector('.empty').hidden = any;
}

function onHostListClick(e) {
  const row = e.target.closest('.host-row');
  if (!row) return;
  const h = hostById(row.dataset.id);
  if (!h) return;
  const act = e.target.closest('[data-act]');
  if (!act) return openTerminal(h);
  if (act.dataset.act === 'sftp')
    openSftp(h);
  else if (act.dataset.act === 'monitor')
    openMonitor(h);
  else if (act.dataset.act === 'edit')
    editHost(h);
}

function editHost(host) {
  const isNew = !host;
  const h = host || {port: 22, username: 'root', color: 0};
  let color = Number.isInteger(h.color) ? h.color : 0;
  const keyOpts =
      state.keys
          .map(
              (k) => `<option value="${esc(k.id)}"${k.id === h.keyId ? ' selected' : ''}>${
                  esc(k.name)} · ${esc(k.type)}</option>`)
          .join('');
  const jumpOpts = state.hosts.filter((o) => o.id !== h.id)
                       .map(
                           (o) => `<option value="${esc(o.id)}"${
                               o.id === h.jumpHostId ? ' selected' : ''}>${esc(label(o))}</option>`)
                       .join('');
  const swatches =
      COLORS
          .map(
              (c, i) =>
                  `<button type="button" class="swatch${i === color ? ' on' : ''}" data-color="${
                      i}" style="background:${c}" title="${c}"></button>`,
              )
          .join('');
  modal(
      `<h2>${isNew ? 'New server' : 'Edit server'}</h2>
     <label class="lbl">Display name</label><input class="field" id="hName" value="${
          esc(h.name)}" placeholder="Production web">
     <div class="row2">
       <div class="grow"><label class="lbl">Host or IP</label><input class="field" id="hAddress" value="${
          esc(h.address)}" placeholder="203.0.113.10"></div>
       <div class="port"><label class="lbl">Port</label><input class="field" id="hPort" value="${
          esc(h.port || 22)}"></div>
     </div>
     <label class="lbl">Username</label><input class="field" id="hUser" value="${esc(h.username)}">
     <label class="lbl">Password ${
          h.has_password ? '(saved — leave empty to keep)' : '(optional)'}</label>
     <input class="field" id="hPassword" type="password" autocomplete="new-password">
     <label class="lbl">SSH key</label><select class="field" id="hKey"><option value="">No key</option>${
          keyOpts}</select>
     <label class="lbl">Group</label><input class="field" id="hGroup" value="${
          esc(h.groupName)}" placeholder="Production, Clients…">
     <label class="lbl">Color</label><div class="swatches">${swatches}</div>
     <label class="lbl">Jump host</label><select class="field" id="hJump"><option value="">None</option>${
          jumpOpts}</select>
     <label class="lbl">Startup command</label><input class="field mono" id="hStartup" value="${
          esc(h.startupCommand)}" placeholder="tmux attach || tmux">
     <label class="check"><input type="checkbox" id="hFav"${
          h.favorite ? ' checked' : ''}> Pin to top</label>
     <div class="dlg-btns">
       ${isNew ? '' : '<button class="btn ghost danger" data-act="delete">Delete</button>'}
       <span class="spacer"></span>
       <button class="btn ghost" data-close>Cancel</button>
       <button class="btn primary" data-act="save">Save</button>
     </div>`,
      (box, close) => {
        box.querySelectorAll('.swatch').forEach((s) => {
          s.onclick = () => {
            color = Number(s.dataset.color);
            box.querySelectorAll('.swatch').forEach((o) => o.classList.toggle('on', o === s));
          };
        });
        const v = (id) => box.querySelector('#' + id).value;
        box.querySelector('[data-act=save]').onclick = async () => {
          const rec = hostPayload(h, {
            name: v('hName'),
            address: v('hAddress'),
            port: v('hPort'),
            username: v('hUser'),
            password: v('hPassword'),
            keyId: v('hKey'),
            jumpHostId: v('hJump'),
            groupName: v('hGroup'),
            color,
            startupCommand: v('hStartup'),
            favorite: box.querySelector('#hFav').checked,
          });
          try {
            await post('/api/hosts', rec);
          } catch (e) {
            toast(e.message);
            return;
          }
          close();
          refresh();
        };
        const del = box.querySelector('[data-act=delete]');
        if (del) {
          del.onclick = async () => {
            if (!confirm('Delete ' + label(h) + '?')) return;
            try {
              await api('/api/hosts?id=' + encodeURIComponent(h.id), {method: 'DELETE'});
            } catch {
              // The list is redrawn from the state either way.
            }
            close();
            refresh();
          };
        }
      },
  );
}

// ---------------------------------------------------------------------------
// Tabs
// ---------------------------------------------------------------------------

function renderTabs() {
  $('tabs').innerHTML =
      tabs.map((t, i) => {
            const dot = t.kind === 'term' ?
                `<span class="tab-dot ${t.alive ? 'alive' : 'dead'}"></span>` :
                '';
            return `<div class="tab${t === activeTab ? ' active' : ''}" data-i="${i}">${
                dot}<span class="tab-title">${
                esc(t.title)}</span><span class="tab-close" title="Close">✕</span></div>`;
          })
          .join('');
}

function onTabsClick(e) {
  const el = e.target.closest('.tab');
  if (!el) return;
  const t = tabs[Number(el.dataset.i)];
  if (!t) return;
  if (e.target.closest('.tab-close'))
    closeTab(t);
  else
    activate(t);
}

function activate(tab) {
  activeTab = tab || null;
  for (const t of tabs) t.el.classList.toggle('hidden', t !== activeTab);
  $('welcome').classList.toggle('hidden', tabs.length > 0);
  renderTabs();
  if (tab && tab.kind === 'term') {
    setTimeout(() => {
      if (activeTab !== tab || !tab.term) return;
      try {
        tab.fit.fit();
      } catch {
        // A view without a size yet; the size observer fits it later.
      }
      tab.term.focus();
    }, 30);
  }
}

function addTab(tab) {
  tabs.push(tab);
  $('views').appendChild(tab.el);
  activate(tab);
  renderHosts();
  return tab;
}

function closeTab(tab) {
  if (tab.ws) tab.ws.close();
  if (tab.timer) clearInterval(tab.timer);
  if (tab.resizeObs) tab.resizeObs.disconnect();
  if (tab.term) tab.term.dispose();
  tab.el.remove();
  tabs = tabs.filter((t) => t !== tab);
  activate(tabs.length ? tabs[tabs.length - 1] : null);
  renderHosts();
}

function newView(cls) {
  const el = document.createElement('div');
  el.className = cls;
  return el;
}

function pageTab(kind, title) {
  const open = tabs.find((t) => t.kind === kind);
  if (open) {
    activate(open);
    return null;
  }
  return addTab({kind, title, el: newView('view')});
}

// ---------------------------------------------------------------------------
// Terminal tab
// ---------------------------------------------------------------------------

async function openTerminal(h) {
  if (!(await ensureConnected(h))) return;
  const term = new Terminal({
    fontFamily: '"Cascadia Mono", Consolas, monospace',
    fontSize: state.font_size || 14,
    cursorBlink: true,
    theme: THEMES[state.theme] || THEMES.nimbrel,
    scrollback: 5000,
    allowProposedApi: true,
  });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  const tab = addTab({
    kind: 'term',
    title: label(h),
    hostId: h.id,
    el: newView('view term'),
    term,
    fit,
    alive: true
  });
  term.open(tab.el);
  try {
    fit.fit();
  } catch {
    // Fitted again by the size observer once the view has a size.
  }

  const asked = {cols: term.cols, rows: term.rows};
  const ws = new WebSocket(
      'ws://' + location.host + '/ws/term?t=' + encodeURIComponent(TOKEN) +
          '&host=' + encodeURIComponent(h.id) + '&cols=' + asked.cols + '&rows=' + asked.rows,
  );
  ws.binaryType = 'arraybuffer';
  tab.ws = ws;
  const open = () => ws.readyState === WebSocket.OPEN;
  const sendSize = ({cols, rows}) =>
      open() && ws.send(JSON.stringify({type: 'resize', cols, rows}));
  // A fit while the socket was still connecting sent nothing: catch up once open.
  ws.onopen = () => {
    if (term.cols !== asked.cols || term.rows !== asked.rows) sendSize(term);
  };
  const dead = () => {
    if (!tab.alive) return;
    tab.alive = false;
    renderTabs();
  };
  ws.onmessage = (ev) => {
    if (typeof ev.data !== 'string') {
      term.write(new Uint8Array(ev.data));
    } else if (ev.data.startsWith('{"type":"closed"')) {
      dead();
      term.write('\r\n\x1b[2m● Session closed. Press Enter to reconnect.\x1b[0m\r\n');
    } else {
      term.write(ev.data);
    }
  };
  ws.onclose = dead;

  term.onData((d) => {
    if (!tab.alive) {
      if (d === '\r' && tabs.includes(tab)) {
        closeTab(tab);
        openTerminal(hostById(h.id) || h);
      }
      return;
    }
    if (open()) ws.send(d);
  });
  term.onBinary((d) => {
    if (tab.alive && open()) ws.send(Uint8Array.from(d, (c) => c.charCodeAt(0)));
  });
  term.onResize(sendSize);
  term.attachCustomKeyEventHandler((e) => {
    if (!(e.ctrlKey && e.shiftKey && (e.code === 'KeyC' || e.code === 'KeyV'))) return true;
    e.preventDefault();
    if (e.type === 'keydown') {
      if (e.code === 'KeyC') {
        const sel = term.getSelection();
        if (sel) navigator.clipboard.writeText(sel).catch(() => {});
      } else {
        navigator.clipboard.readText()
            .then((text) => {
              if (text && tab.alive && open()) ws.send(text);
            })
            .catch(() => {});
      }
    }
    return false;
  });
  tab.resizeObs = new ResizeObserver(() => {
    if (activeTab !== tab) return;
    try {
      fit.fit();
    } catch {
      // Hidden views have no size to fit to.
    }
  });
  tab.resizeObs.observe(tab.el);
}

// The most recently opened terminal whose shell still runs.
function liveTerminal() {
  for (let i = tabs.length - 1; i >= 0; i--)
    if (tabs[i].kind === 'term' && tabs[i].alive) return tabs[i];
  return null;
}

// ---------------------------------------------------------------------------
// File tab
// ---------------------------------------------------------------------------

function sftpQuery(tab, path, extra = '') {
  return '?host=' + encodeURIComponent(tab.hostId) + '&path=' + encodeURIComponent(path) + extra;
}

async function openSftp(h) {
  if (!(await ensureConnected(h))) return;
  const tab = addTab({
    kind: 'sftp',
    title: '📁 ' + label(h),
    hostId: h.id,
    el: newView('view'),
    hostLabel: label(h),
    path: ''
  });
  loadDir(tab);
}

async function loadDir(tab, path) {
  if (path !== undefined) tab.path = path;
  let ans;
  try {
    ans = await api('/api/sftp/list' + sftpQuery(tab, tab.path));
  } catch (e) {
    tab.el.innerHTML = `<div class="error-text">${esc(e.message)}</div>`;
    return;
  }
  tab.path = ans.path;
  const files = ans.files || [];
  const crumbs = pathCrumbs(tab.path)
                     .map(
                         (c, i) => (i === 0 ? '' : ' › ') +
                             `<a href="#" data-path="${esc(c.path)}">${esc(c.name)}</a>`)
                     .join('');
  let rows = '';
  if (tab.path !== '/') {
    rows += `<tr class="dir-row" data-dir="${
        esc(parentOf(tab.path))}"><td class="fname" colspan="5">📁 ..</td></tr>`;
  }
  files.forEach((f, i) => {
    const acts =
        (f.dir ?
             '' :
             '<button class="icon-btn" data-act="download" title="Download">⬇</button><button class="icon-btn" data-act="edit" title="Edit">✎</button>') +
        '<button class="icon-btn" data-act="rename" title="Rename">✏</button><button class="icon-btn" data-act="delete" title="Delete">🗑</button>';
    rows += `<tr class="${f.dir ? 'dir-row' : 'file-row'}" data-i="${i}"${
        f.dir ? ` data-dir="${esc(f.path)}"` : ''}>
      <td class="fname">${f.dir ? '📁' : '📄'} ${esc(f.name)}</td>
      <td>${f.dir ? '' : esc(fmtBytes(f.size))}</td>
      <td class="muted">${f.mtime ? esc(new Date(f.mtime).toLocaleString()) : ''}</td>
      <td class="mono muted">${esc(f.mode)}</td>
      <td class="acts">${acts}</td></tr>`;
  });
  tab.el.innerHTML = `
    <div class="view-head"><h2>Files · ${esc(tab.hostLabel)}</h2><span class="spacer"></span>
      <button class="btn ghost" data-act="mkdir">New folder</button>
      <button class="btn primary" data-act="upload">Upload</button>
      <input type="file" multiple class="hidden" data-role="upload"></div>
    <div class="path-line mono muted">${crumbs}</div>
    <table class="files"><thead><tr><th>Name</th><th>Size</th><th>Modified</th><th>Permissions</th><th></th></tr></thead>
    <tbody>${rows}</tbody></table>`;
  wireFiles(tab, files);
}

function wireFiles(tab, files) {
  const el = tab.el;
  el.querySelectorAll('.path-line a').forEach((a) => {
    a.onclick = (e) => {
      e.preventDefault();
      loadDir(tab, a.dataset.path);
    };
  });
  const fileOf = (row) => files[Number(row.dataset.i)];
  el.querySelectorAll('tr.dir-row').forEach((row) => {
    row.onclick = (e) => {
      if (!e.target.closest('[data-act]')) loadDir(tab, row.dataset.dir);
    };
  });
  el.querySelectorAll('tr.file-row').forEach((row) => {
    row.ondblclick = (e) => {
      if (!e.target.closest('[data-act]')) openEditor(tab, fileOf(row).path);
    };
  });
  el.querySelectorAll('tbody [data-act]').forEach((b) => {
    b.onclick = (e) => {
      e.stopPropagation();
      const f = fileOf(b.closest('tr'));
      fileAction(tab, b.dataset.act, f);
    };
  });
  el.querySelector('.view-head [data-act=mkdir]').onclick = async () => {
    const name = prompt('Folder name');
    if (!name) return;
    try {
      await api('/api/sftp/mkdir' + sftpQuery(tab, joinPath(tab.path, name)), {method: 'POST'});
    } catch {
      // Left as it was; the reload shows the truth.
    }
    loadDir(tab);
  };
  const picker = el.querySelector('[data-role=upload]');
  el.querySelector('.view-head [data-act=upload]').onclick = () => picker.click();
  picker.onchange = async () => {
    if (!picker.files.length) return;
    const form = new FormData();
    for (const f of picker.files) form.append('file', f, f.name);
    toast('Uploading…');
    try {
      const ans =
          await api('/api/sftp/upload' + sftpQuery(tab, tab.path), {method: 'POST', body: form});
      toast('Uploaded ' + ans.uploaded + ' file(s)');
    } catch {
      return;
    }
    loadDir(tab);
  };
}

async function fileAction(tab, act, f) {
  if (act === 'download') {
    const a = document.createElement('a');
    a.href = '/api/sftp/download?t=' + encodeURIComponent(TOKEN) +
        '&host=' + encodeURIComponent(tab.hostId) + '&path=' + encodeURIComponent(f.path);
    a.download = '';
    document.body.appendChild(a);
    a.click();
    a.remove();
  } else if (act === 'edit') {
    openEditor(tab, f.path);
  } else if (act === 'delete') {
    if (!confirm('Delete ' + f.path + '?')) return;
    try {
      await api('/api/sftp/delete' + sftpQuery(tab, f.path), {method: 'POST'});
    } catch {
      return;
    }
    loadDir(tab);
  } else if (act === 'rename') {
    const name = prompt('New name', f.path.split('/').filter(Boolean).pop() || '');
    if (!name) return;
    const to = joinPath(parentOf(f.path), name);
    try {
      await api(
          '/api/sftp/rename' + sftpQuery(tab, f.path, '&to=' + encodeURIComponent(to)),
          {method: 'POST'});
    } catch {
      return;
    }
    loadDir(tab);
  }
}

async function openEditor(tab, path) {
  let text;
  try {
    // Always as text: a file's bytes are shown as they are, whatever their type.
    text = await api('/api/sftp/read' + sftpQuery(tab, path), {raw: true});
  } catch {
    return;
  }
  const name = path.split('/').filter(Boolean).pop() || path;
  modal(
      `<h2>${esc(name)}</h2><textarea class="field mono editor" rows="22" spellcheck="false">${
          esc(text)}</textarea>
     <div class="dlg-btns"><span class="spacer"></span><button class="btn ghost" data-close>Close</button>
     <button class="btn primary" data-act="save">Save</button></div>`,
      (box, close) => {
        box.classList.add('wide');
        box.querySelector('[data-act=save]').onclick = async () => {
          try {
            await api('/api/sftp/write' + sftpQuery(tab, path), {
              method: 'POST',
              body: box.querySelector('textarea').value,
              headers: {'Content-Type': 'text/plain'},
            });
          } catch {
            return;
          }
          toast('Saved');
          close();
        };
      },
  );
}

// ---------------------------------------------------------------------------
// Dashboard tab
// ---------------------------------------------------------------------------

async function openMonitor(h) {
  if (!(await ensureConnected(h))) return;
  const tab = addTab(
      {kind: 'monitor', title: '📈 ' + label(h), hostId: h.id, el: newView('view'), hist: {}});
  tab.el.innerHTML = `<h2>Monitor · ${esc(label(h))}</h2><div class="dash muted">Connecting…</div>`;
  pollMetrics(tab);
  tab.timer = setInterval(() => {
    if (activeTab === tab) pollMetrics(tab);
  }, POLL_MS);
}

async function pollMetrics(tab) {
  const box = tab.el.querySelector('.dash');
  let s;
  try {
    s = await api('/api/metrics?host=' + encodeURIComponent(tab.hostId));
  } catch (e) {
    box.className = 'dash';
    box.innerHTML = `<div class="error-text">${esc(e.message)}</div>`;
    return;
  }
  pushSample(tab.hist, s);
  box.className = 'dash grid';
  box.innerHTML = dashboardCards(s);
  const hist = tab.hist;
  const pct = (v) => Math.round(v) + '%';
  const rate = (v) => fmtBytes(v) + '/s';
  drawChart(
      box.querySelector('[data-chart=cpu]'),
      [{values: hist.cpu, color: '#22d3ee'}, {values: hist.mem_pct, color: '#818cf8'}], 100, pct);
  drawChart(
      box.querySelector('[data-chart=net]'),
      [{values: hist.rx_rate, color: '#34d399'}, {values: hist.tx_rate, color: '#f472b6'}], 0,
      rate);
  drawChart(
      box.querySelector('[data-chart=io]'),
      [{values: hist.read_rate, color: '#fbbf24'}, {values: hist.write_rate, color: '#a78bfa'}], 0,
      rate);
}

function pill(text, color) {
  return `<span class="pill" style="color:${color};background:${color}22">${esc(text)}</span>`;
}

function legend(items) {
  return `<div class="legend">${
      items.map(([t, c]) => `<span style="color:${c}">● ${esc(t)}</span>`).join('')}</div>`;
}

function dashboardCards(s) {
  const n = (v) => Number(v) || 0;
  const load = (s.load || [0, 0, 0]).map((v) => n(v).toFixed(2)).join(' · ');
  const root = rootDisk(s.disks);
  const disks = (s.disks || [])
                    .map(
                        (d) => `<div class="disk"><div class="disk-head"><span class="mono">${
                            esc(d.mount)}</span><span class="muted">${esc(fmtBytes(d.used))} / ${
                            esc(fmtBytes(d.total))}</span></div>
       <div class="bar"><div style="width:${Math.min(Math.max(n(d.pct), 0), 100)}%;background:${
                            levelColor(n(d.pct), '#34d399')}"></div></div></div>`)
                    .join('');
  const procs =
      (s.procs || [])
          .map(
              (p) => `<tr><td class="mono">${esc(p.name)}</td><td class="muted">${
                  esc(p.pid)}</td><td style="color:#22d3ee">${
                  n(p.cpu).toFixed(
                      1)}%</td><td style="color:#818cf8">${n(p.mem).toFixed(1)}%</td></tr>`)
          .join('');
  const containers = s.containers || [];
  const docker = containers.length ?
      `<div class="card"><h3>Docker</h3>${
          containers
              .map(
                  (c) => `<div class="ctr"><span><span class="dot" style="background:${
                      String(c.status || '').startsWith('Up') ? '#34d399' : '#f87171'}"></span>${
                      esc(c.name)}</span><span class="muted">${esc(c.status)}</span></div>`)
              .join('')}</div>` :
      '';
  const failed = s.failed || [];
  const svc = failed.length ?
      failed.map((u) => `<div class="mono" style="color:#f87171">✖ ${esc(u)}</div>`).join('') :
      '<div style="color:#34d399">All services are healthy</div>';
  return `
    <div class="card facts"><h3>${esc(s.hostname)}</h3>
      <div class="muted">${esc([s.os, s.kernel, s.arch].filter(Boolean).join(' · '))}</div>
      <div class="muted">${esc(n(s.cores) + ' × ' + (s.cpu_model || ''))}</div>
      <div class="pills">${pill('up ' + fmtUp(s.uptime), '#34d399')}${
      pill('load ' + load, '#818cf8')}</div></div>
    <div class="card gauges">
      ${gauge(n(s.cpu), 'CPU', n(s.cores) + ' cores', '#22d3ee')}
      ${gauge(n(s.mem_pct), 'RAM', fmtBytes(s.mem_total), '#818cf8')}
      ${gauge(n(root.pct), 'Disk', fmtBytes(root.total), '#34d399')}</div>
    <div class="card"><h3>CPU and memory</h3>${legend([
    ['CPU ' + Math.round(n(s.cpu)) + '%', '#22d3ee'],
    ['RAM ' + Math.round(n(s.mem_pct)) + '%', '#818cf8']
  ])}<canvas data-chart="cpu"></canvas></div>
    <div class="card"><h3>Network</h3>${
      legend([
        ['↓ ' + fmtBytes(s.rx_rate) + '/s', '#34d399'],
        ['↑ ' + fmtBytes(s.tx_rate) + '/s', '#f472b6']
      ])}<canvas data-chart="net"></canvas></div>
    <div class="card"><h3>Disk activity</h3>${
      legend([
        ['read ' + fmtBytes(s.read_rate) + '/s', '#fbbf24'],
        ['write ' + fmtBytes(s.write_rate) + '/s', '#a78bfa']
      ])}<canvas data-chart="io"></canvas></div>
    <div class="card"><h3>Filesystems</h3>${disks}</div>
    <div class="card"><h3>Top processes</h3><table class="procs">${procs}</table></div>
    ${docker}
    <div class="card"><h3>Failed services</h3>${svc}</div>`;
}

function gauge(pct, name, caption, base) {
  const color = levelColor(pct, base);
  const a = gaugeArc(pct, 46);
  const arc = (len, stroke) => `<circle cx="55" cy="55" r="46" fill="none" stroke="${
      stroke}" stroke-width="9" stroke-linecap="round" stroke-dasharray="${len.toFixed(2)} ${
      a.circ.toFixed(2)}" transform="rotate(135 55 55)"/>`;
  return `<div class="gauge"><svg width="110" height="110" viewBox="0 0 110 110">
    ${arc(a.track, '#1a2233')}${a.value > 0 ? arc(a.value, color) : ''}
    <text x="55" y="58" text-anchor="middle" font-size="20" font-weight="700" fill="#e2e8f0">${
      Math.round(pct)}%</text>
    <text x="55" y="76" text-anchor="middle" font-size="11" fill="#94a3b8">${esc(name)}</text></svg>
    <div class="gauge-cap">${esc(caption)}</div></div>`;
}

function drawChart(canvas, series, fixedTop, fmt) {
  const dpr = window.devicePixelRatio || 1;
  const w = canvas.clientWidth || 300;
  const h = 170;
  canvas.width = Math.round(w * dpr);
  canvas.height = Math.round(h * dpr);
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  ctx.clearRect(0, 0, w, h);
  const slots = Math.max(2, ...series.map((s) => s.values.length));
  const top = chartTop(series, fixedTop);

  ctx.save();
  ctx.setLineDash([4, 6]);
  ctx.strokeStyle = '#1f2a3c';
  ctx.lineWidth = 1;
  for (const y of [0.5, h / 3, (2 * h) / 3, h - 0.5]) {
    ctx.beginPath();
    ctx.moveTo(0, y);
    ctx.lineTo(w, y);
    ctx.stroke();
  }
  ctx.restore();

  for (const s of series) {
    if (s.values.length < 2) continue;
    const pts = chartPoints(s.values, slots, top, w, h);
    const curve = () => {
      ctx.moveTo(pts[0].x, pts[0].y);
      for (let i = 1; i < pts.length; i++) {
        const a = pts[i - 1];
        const b = pts[i];
        const mx = (a.x + b.x) / 2;
        ctx.bezierCurveTo(mx, a.y, mx, b.y, b.x, b.y);
      }
    };
    const grad = ctx.createLinearGradient(0, 0, 0, h);
    grad.addColorStop(0, s.color + '55');
    grad.addColorStop(1, s.color + '00');
    ctx.beginPath();
    curve();
    ctx.lineTo(pts[pts.length - 1].x, h);
    ctx.lineTo(pts[0].x, h);
    ctx.closePath();
    ctx.fillStyle = grad;
    ctx.fill();
    ctx.beginPath();
    curve();
    ctx.strokeStyle = s.color;
    ctx.lineWidth = 2.2;
    ctx.stroke();
  }

  ctx.font = '11px "Segoe UI"';
  ctx.fillStyle = '#94a3b8';
  ctx.textAlign = 'right';
  ctx.fillText(fmt(top), w - 4, 12);
}

// ---------------------------------------------------------------------------
// Page views: snippets, run on many, keys
// ---------------------------------------------------------------------------

function openPage(kind) {
  const tab = pageTab(kind, PAGE_TITLES[kind]);
  if (!tab) return;
  ({
    snippets: renderSnippets,
    multi: renderMulti,
    keys: renderKeys,
    settings: renderSettings
  })[kind](tab.el);
}

function fillVars(cmd) {
  const vars = snippetVars(cmd);
  if (!vars.length) return Promise.resolve(cmd);
  return new Promise((resolve) => {
    modal(
        `<h2>Fill in values</h2>${
            vars.map(
                    (v, i) => `<label class="lbl">${
                        esc('{{' + v.name + '}}')}</label><input class="field mono" data-var="${
                        i}" value="${esc(v.def)}">`)
                .join('')}
       <div class="dlg-btns"><span class="spacer"></span><button class="btn ghost" data-act="cancel">Cancel</button>
       <button class="btn primary" data-act="ok">OK</button></div>`,
        (box, close) => {
          box.querySelector('[data-act=cancel]').onclick = () => {
            close();
            resolve(null);
          };
          box.querySelector('[data-act=ok]').onclick = () => {
            const values = {};
            box.querySelectorAll('[data-var]')
                .forEach((f) => (values[vars[Number(f.dataset.var)].name] = f.value));
            close();
            resolve(applyVars(cmd, values));
          };
        },
    );
  });
}

function renderSnippets(el) {
  const cards = state.snippets
                    .map(
                        (s, i) => `<div class="card snippet" data-i="${i}">
        <div class="card-head"><b>${esc(s.name)}</b><span class="spacer"></span>
          <button class="icon-btn" data-act="send" title="Send to current terminal">▶</button>
          <button class="icon-btn" data-act="edit" title="Edit">✎</button></div>
        ${s.description ? `<div class="muted">${esc(s.description)}</div>` : ''}
        <div class="code">${esc(s.command)}</div>
        ${s.folder ? pill(s.folder, '#818cf8') : ''}</div>`,
                        )
                    .join('');
  el.innerHTML = `<div class="view-head"><h2>Snippets</h2><span class="spacer"></span>
    <button class="btn primary" data-act="new">+ New snippet</button></div><div class="grid">${
      cards}</div>`;
  const snippets = state.snippets;
  el.querySelector('[data-act=new]').onclick = () => editSnippet(null, el);
  el.querySelectorAll('.snippet [data-act]').forEach((b) => {
    const s = snippets[Number(b.closest('.snippet').dataset.i)];
    b.onclick = () => (b.dataset.act === 'edit' ? editSnippet(s, el) : sendSnippet(s));
  });
}

async function sendSnippet(s) {
  const t = liveTerminal();
  if (!t) {
    toast('Open a terminal first, or use “Run on many”.');
    return;
  }
  const cmd = await fillVars(s.command);
  if (cmd === null) return;
  if (t.ws && t.ws.readyState === WebSocket.OPEN) t.ws.send(cmd + '\r');
  if (tabs.includes(t)) activate(t);
}

function editSnippet(snippet, el) {
  const s = snippet || {};
  modal(
      `<h2>${snippet ? 'Edit snippet' : 'New snippet'}</h2>
     <label class="lbl">Name</label><input class="field" id="sName" value="${esc(s.name)}">
     <label class="lbl">Command — use {{name}} or {{name:default}} for values you fill in</label>
     <textarea class="field mono" id="sCommand" rows="5" spellcheck="false">${
          esc(s.command)}</textarea>
     <label class="lbl">Description</label><input class="field" id="sDesc" value="${
          esc(s.description)}">
     <label class="lbl">Folder</label><input class="field" id="sFolder" value="${esc(s.folder)}">
     <div class="dlg-btns">${
          snippet ? '<button class="btn ghost danger" data-act="delete">Delete</button>' : ''}
       <span class="spacer"></span><button class="btn ghost" data-close>Cancel</button>
       <button class="btn primary" data-act="save">Save</button></div>`,
      (box, close) => {
        const v = (id) => box.querySelector('#' + id).value;
        box.querySelector('[data-act=save]').onclick = async () => {
          const rec = Object.assign({}, s, {
            name: v('sName'),
            command: v('sCommand'),
            description: v('sDesc'),
            folder: v('sFolder')
          });
          try {
            await post('/api/snippets', rec);
          } catch (e) {
            toast(e.message);
            return;
          }
          close();
          await refresh();
          renderSnippets(el);
        };
        const del = box.querySelector('[data-act=delete]');
        if (del) {
          del.onclick = async () => {
            try {
              await api('/api/snippets?id=' + encodeURIComponent(s.id), {method: 'DELETE'});
            } catch {
              // The view is redrawn from the state either way.
            }
            close();
            await refresh();
            renderSnippets(el);
          };
        }
      },
  );
}

function renderMulti(el) {
  const snippets = state.snippets;
  const hosts = state.hosts;
  el.innerHTML = `<h2>Run on many servers</h2>
    <select class="field narrow" data-role="snippet"><option value="">Pick a snippet…</option>${
      snippets.map((s, i) => `<option value="${i}">${esc(s.name)}</option>`).join('')}</select>
    <label class="lbl">Command</label><textarea class="field mono" rows="3" data-role="command" spellcheck="false"></textarea>
    <label class="lbl">Servers</label>
    <div class="host-checks">${
      hosts
          .map(
              (h, i) => `<label class="check"><input type="checkbox" data-i="${i}"> ${
                  esc(label(h))}</label>`)
          .join('')}</div>
    <div class="row-btns"><button class="btn primary" data-act="run">▶ Run</button></div>
    <div class="grid results"></div>`;
  const cmdField = el.querySelector('[data-role=command]');
  el.querySelector('[data-role=snippet]').onchange = (e) => {
    if (e.target.value !== '') cmdField.value = snippets[Number(e.target.value)].command;
  };
  el.querySelector('[data-act=run]').onclick = async () => {
    const chosen = [...el.querySelectorAll('.host-checks input:checked')].map(
        (c) => hosts[Number(c.dataset.i)]);
    const command = cmdField.value.trim();
    if (!command || !chosen.length) {
      toast('Choose a command and at least one server');
      return;
    }
    const filled = await fillVars(command);
    if (filled === null) return;
    for (const h of chosen)
      if (!(await ensureConnected(h))) return;
    const results = el.querySelector('.results');
    results.innerHTML = chosen
                            .map(
                                (h) => `<div class="card"><b>${
                                    esc(label(h))}</b> <span class="muted">running…</span></div>`)
                            .join('');
    let ans;
    try {
      ans = await post('/api/exec', {host_ids: chosen.map((h) => h.id), command: filled});
    } catch {
      return;
    }
    results.innerHTML = chosen.map((h) => resultCard(h, ans[h.id] || {code: -1})).join('');
  };
}

function resultCard(h, r) {
  const code = r.code === undefined ? -1 : r.code;
  const text = r.error || r.output || '(no output)';
  return `<div class="card result"><div class="card-head"><b>${esc(label(h))}</b>
    ${pill('exit ' + code, code === 0 ? '#34d399' : '#f87171')}<span class="spacer"></span>
    <span class="muted">${esc((r.millis || 0) + ' ms')}</span></div>
    <div class="code scroll">${esc(text)}</div></div>`;
}

function renderKeys(el) {
  const keys = state.keys;
  const cards = keys.length ?
      keys.map(
              (k, i) => `<div class="card key" data-i="${i}"><div class="card-head"><b>🔑 ${
                  esc(k.name)}</b><span class="spacer"></span><span class="muted">${
                  esc(k.type)}</span></div>
          <div class="code clip">${esc(k.publicKey)}</div>
          <div class="row-btns"><button class="btn ghost" data-act="copy">Copy public key</button>
          <button class="btn ghost" data-act="install">Install on a server</button><span class="spacer"></span>
          <button class="icon-btn" data-act="delete" title="Delete">🗑</button></div></div>`,
              )
          .join('') :
      '<div class="muted">No keys yet.</div>';
  el.innerHTML = `<div class="view-head"><h2>SSH keys</h2><span class="spacer"></span>
    <button class="btn ghost" data-act="import">Import key</button>
    <button class="btn primary" data-act="generate">Generate Ed25519 key</button></div><div class="grid">${
      cards}</div>`;
  el.querySelector('[data-act=generate]').onclick = () => generateKey(el);
  el.querySelector('[data-act=import]').onclick = () => importKey(el);
  el.querySelectorAll('.key [data-act]').forEach((b) => {
    const k = keys[Number(b.closest('.key').dataset.i)];
    b.onclick = async () => {
      if (b.dataset.act === 'copy') {
        try {
          await navigator.clipboard.writeText(k.publicKey);
        } catch {
          return;
        }
        toast('Copied');
      } else if (b.dataset.act === 'install') {
        installKey(k);
      } else if (b.dataset.act === 'delete') {
        if (!confirm('Delete this key?')) return;
        try {
          await api('/api/keys?id=' + encodeURIComponent(k.id), {method: 'DELETE'});
        } catch {
          // The view is redrawn from the state either way.
        }
        await refresh();
        renderKeys(el);
      }
    };
  });
}

function generateKey(el) {
  modal(
      `<h2>Generate key</h2><label class="lbl">Name</label><input class="field" id="kName" placeholder="my-laptop">
     <div class="dlg-btns"><span class="spacer"></span><button class="btn ghost" data-close>Cancel</button>
     <button class="btn primary" data-act="go">Generate</button></div>`,
      (box, close) => {
        box.querySelector('[data-act=go]').onclick = async () => {
          try {
            await post('/api/keys', {name: box.querySelector('#kName').value || 'desktop'});
          } catch {
            return;
          }
          close();
          await refresh();
          renderKeys(el);
        };
      },
  );
}

function importKey(el) {
  modal(
      `<h2>Import key</h2><label class="lbl">Name</label><input class="field" id="kName">
     <label class="lbl">Private key</label><textarea class="field mono" id="kPrivate" rows="8" spellcheck="false" placeholder="-----BEGIN OPENSSH PRIVATE KEY-----"></textarea>
     <label class="lbl">Passphrase (if any)</label><input class="field" id="kPass" type="password" autocomplete="off">
     <div class="dlg-btns"><span class="spacer"></span><button class="btn ghost" data-close>Cancel</button>
     <button class="btn primary" data-act="go">Import</button></div>`,
      (box, close) => {
        const v = (id) => box.querySelector('#' + id).value;
        box.querySelector('[data-act=go]').onclick = async () => {
          try {
            await post(
                '/api/keys',
                {name: v('kName') || 'imported', private: v('kPrivate'), passphrase: v('kPass')});
          } catch (e) {
            toast(e.message);
            return;
          }
          close();
          await refresh();
          renderKeys(el);
        };
      },
  );
}

function installKey(k) {
  const hosts = state.hosts;
  modal(
      `<h2>Install key on a server</h2><p class="muted">Adds the public key to ~/.ssh/authorized_keys and uses it for that server.</p>
     <select class="field" id="kHost">${
          hosts.map((h, i) => `<option value="${i}">${esc(label(h))}</option>`).join('')}</select>
     <div class="dlg-btns"><span class="spacer"></span><button class="btn ghost" data-close>Cancel</button>
     <button class="btn primary" data-act="go">Install</button></div>`,
      (box, close) => {
        box.querySelector('[data-act=go]').onclick = async () => {
          const h = hosts[Number(box.querySelector('#kHost').value)];
          close();
          if (!h || !(await ensureConnected(h))) return;
          try {
            await post('/api/keys/install', {key_id: k.id, host_id: h.id});
          } catch (e) {
            toast(e.message);
            return;
          }
          toast('Key installed on ' + label(h));
          refresh();
        };
      },
  );
}

// ---------------------------------------------------------------------------
// Sync, backup and settings view
// ---------------------------------------------------------------------------

function renderSettings(el) {
  const sync = state.sync || {};
  const account = sync.signed_in ?
      `<div><b>${esc(sync.email)}</b></div>
       <div class="muted">${
          sync.last_sync ? 'Last synced ' + esc(new Date(sync.last_sync).toLocaleString()) :
                           'Not synced yet'}</div>
       ${sync.error ? `<div class="error-text">${esc(errText(sync.error))}</div>` : ''}
       <div class="row-btns"><button class="btn primary" data-act="now">Sync now</button>
       <button class="btn ghost danger" data-act="signout">Sign out</button></div>` :
                      `<label class="lbl">Email</label><input class="field" type="email" data-role="email" placeholder="you@example.com" autocomplete="off">
       <label class="lbl">Sync password</label><input class="field" type="password" data-role="password" placeholder="at least 10 characters" autocomplete="off">
       <div class="hidden" data-role="repeatBlock"><label class="lbl">Repeat password</label><input class="field" type="password" data-role="repeat" autocomplete="off"></div>
       <div class="row-btns"><button class="btn primary" data-act="signin">Sign in</button>
       <button class="btn ghost" data-act="create">Create account</button></div>
       <div class="msg muted" data-role="msg"></div>
       <div class="muted small">If you forget this password your synced data cannot be recovered.</div>`;
  const themes =
      Object.keys(THEMES)
          .map((t) => `<option value="${t}"${t === state.theme ? ' selected' : ''}>${t}</option>`)
          .join('');
  el.innerHTML = `<h2>Sync &amp; settings</h2><div class="grid">
    <div class="card"><h3>☁ Sync with your phone</h3>
      <p class="muted">Your servers, keys and snippets are encrypted on this PC with your sync password before upload. Use the same email and password as in the Nimbrel app.</p>
      ${account}</div>
    <div class="card"><h3>🖥 Terminal</h3>
      <label class="lbl">Font size</label><input class="field" type="number" min="8" max="32" data-role="font" value="${
      esc(state.font_size)}">
      <label class="lbl">Color theme</label><select class="field" data-role="theme">${
      themes}</select>
      <p class="muted">Copy: Ctrl+Shift+C · Paste: Ctrl+Shift+V or right-click</p></div>
    <div class="card"><h3>💾 Backup</h3>
      <p class="muted">One encrypted file with everything — works with the Android app too.</p>
      <div class="row-btns"><button class="btn ghost" data-act="export">Export backup</button>
      <button class="btn ghost" data-act="import">Import backup</button>
      <input type="file" class="hidden" data-role="importFile"></div></div>
    <div class="card"><h3>Advanced</h3>
      <label class="lbl">Sync server</label><input class="field" data-role="cloud" value="${
      esc(sync.cloud_url || '')}" placeholder="default">
      <p class="muted">Nimbrel desktop ${esc(state.version)}</p></div></div>`;
  wireSettings(el);
}

function wireSettings(el) {
  const q = (sel) => el.querySelector(sel);
  const act = (name, fn) => {
    const b = q(`[data-act=${name}]`);
    if (b) b.onclick = fn;
  };
  act('signin', () => signIn(el, false));
  act('create', () => signIn(el, true));
  act('now', async () => {
    try {
      await post('/api/sync/now');
      toast('Synced');
    } catch (e) {
      toast(errText(e.message));
    }
    await refresh();
    renderSettings(el);
  });
  act('signout', async () => {
    try {
      await post('/api/sync/signout');
    } catch {
      // The state shows whether the account is still signed in.
    }
    await refresh();
    renderSettings(el);
  });
  const saveSettings = async () => {
    try {
      await post('/api/settings', {
        font_size: Number(q('[data-role=font]').value),
        theme: q('[data-role=theme]').value,
        cloud_url: q('[data-role=cloud]').value,
      });
    } catch {
      // Not reported; the state shows what was kept.
    }
    refresh();
  };
  for (const role of ['font', 'theme', 'cloud']) q(`[data-role=${role}]`).onchange = saveSettings;
  act('export', exportBackup);
  const file = q('[data-role=importFile]');
  act('import', () => file.click());
  file.onchange = async () => {
    const f = file.files[0];
    file.value = '';
    if (f) importBackup(f);
  };
}

async function signIn(el, create) {
  const q = (role) => el.querySelector(`[data-role=${role}]`);
  const msg = q('msg');
  const email = q('email').value.trim();
  const password = q('password').value;
  msg.className = 'msg error-text';
  if (!validEmail(email)) {
    msg.textContent = errs.BAD_EMAIL;
    return;
  }
  if (create) {
    const block = q('repeatBlock');
    if (block.classList.contains('hidden')) {
      block.classList.remove('hidden');
      q('repeat').focus();
      msg.textContent = '';
      return;
    }
    if (password.length < 10) {
      msg.textContent = errs.WEAK_PASSWORD;
      return;
    }
    if (q('repeat').value !== password) {
      msg.textContent = errs.MISMATCH;
      return;
    }
  } else if (!password) {
    msg.textContent = errs.BAD_CREDENTIALS;
    return;
  }
  msg.className = 'msg muted';
  msg.textContent = 'Securing your keys…';
  try {
    await post('/api/sync/signin', {email, password, create});
  } catch (e) {
    msg.className = 'msg error-text';
    msg.textContent = errText(e.message);
    return;
  }
  toast('Synced');
  await refresh();
  renderSettings(el);
}

async function exportBackup() {
  const pw = await askText({
    title: 'Export backup',
    text: 'Choose a backup password (at least 8 characters)',
    type: 'password'
  });
  if (!pw || pw.length < 8) return;
  // A form submission, so the password travels in the body and the answer
  // arrives as a download while the page stays.
  const form = document.createElement('form');
  form.method = 'POST';
  form.action = '/api/backup/export?t=' + encodeURIComponent(TOKEN);
  form.className = 'hidden';
  const field = document.createElement('input');
  field.type = 'hidden';
  field.name = 'password';
  field.value = pw;
  form.appendChild(field);
  document.body.appendChild(form);
  form.submit();
  form.remove();
}

async function importBackup(file) {
  const pw = await askText({title: 'Import backup', text: 'Backup password', type: 'password'});
  if (!pw) return;
  const text = await file.text();
  try {
    const ans = await api('/api/backup/import?password=' + encodeURIComponent(pw), {
      method: 'POST',
      body: text,
      headers: {'Content-Type': 'application/json'},
    });
    toast('Restored ' + ans.items + ' items');
  } catch (e) {
    toast(e.message === 'DECRYPT_FAILED' ? 'Wrong password' : e.message);
    return;
  }
  refresh();
}

// ---------------------------------------------------------------------------
// Start-up
// ---------------------------------------------------------------------------

function start() {
  $('search').addEventListener('input', renderHosts);
  $('hostList').addEventListener('click', onHostListClick);
  $('addHost').onclick = () => editHost(null);
  document.querySelectorAll('.nav-btn')
      .forEach((b) => (b.onclick = () => openPage(b.dataset.view)));
  $('tabs').addEventListener('click', onTabsClick);
  $('modal').addEventListener('mousedown', (e) => {
    if (e.target === $('modal')) closeModal();
  });
  // Capture phase, so the terminal's own key handling never sees it first.
  window.addEventListener(
      'keydown',
      (e) => {
        if (e.ctrlKey && e.key === 'w' && activeTab) {
          e.preventDefault();
          e.stopPropagation();
          closeTab(activeTab);
        }
      },
      true,
  );
  refresh().then(() => {
    if (!tabs.length) activate(null);
  });
  setInterval(refresh, REFRESH_MS);
}

if (typeof window !== 'undefined' && typeof document !== 'undefined') {
  start();
}

if (typeof module !== 'undefined' && module.exports) {
  module.exports = {
    COLORS,
    THEMES,
    errs,
    esc,
    label,
    fmtBytes,
    fmtUp,
    parentOf,
    joinPath,
    pathCrumbs,
    colorOf,
    initials,
    addressLine,
    groupHosts,
    hostPayload,
    snippetVars,
    applyVars,
    validEmail,
    errText,
    levelColor,
    pushSample,
    rootDisk,
    chartTop,
    chartPoints,
    gaugeArc,
  };
}
