// Real peers for the page's browser tests: the program itself started headless,
// a private OpenSSH sshd, the scriptable SSH server of peer_ssh.py, the sync
// service, and headless Chromium driven by playwright-core. Everything listens on
// 127.0.0.1 and lives in a fresh temporary folder that is removed at the end.

import {execFileSync, spawn} from 'node:child_process';
import fs from 'node:fs';
import {createRequire} from 'node:module';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

const require = createRequire(import.meta.url);
const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceDir = path.resolve(here, '../..');

const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function tempDir(prefix) { return fs.mkdtempSync(path.join(os.tmpdir(), prefix)); }

export function programPath() {
  const bin = process.env.NIMBREL_BIN || path.join(sourceDir, 'build-dev', 'nimbrel');
  return fs.existsSync(bin) ? bin : null;
}

export function syncdPath() {
  const bin =
      process.env.NIMBREL_SYNCD || path.join(sourceDir, 'build-dev', 'syncd', 'nimbrel-syncd');
  return fs.existsSync(bin) ? bin : null;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const {port} = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, ms = 10000) {
  const until = Date.now() + ms;
  while (Date.now() < until) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => {
        s.destroy();
        resolve(true);
      });
      s.on('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`nothing listens on 127.0.0.1:${port}`);
}

// Resolves with the first match of re in the child's stream, or rejects when the
// child ends or the time runs out first.
function waitForLine(child, stream, re, ms, what) {
  return new Promise((resolve, reject) => {
    let buf = '';
    const timer = setTimeout(
        () => reject(new Error(`${what}: no start-up line within ${ms} ms:\n${buf}`)), ms);
    const onData = (d) => {
      buf += d.toString();
      const m = buf.match(re);
      if (m) {
        clearTimeout(timer);
        stream.off('data', onData);
        resolve(m);
      }
    };
    stream.on('data', onData);
    child.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`${what} ended with status ${code}:\n${buf}`));
    });
  });
}

function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
    setTimeout(
        () => child.exitCode === null && child.signalCode === null && child.kill('SIGKILL'), 3000);
  });
}

// The program, headless: no display, so it serves the page and logs its address.
export async function startProgram(bin) {
  const config = tempDir('nimbrel-cfg-');
  const env = {...process.env, XDG_CONFIG_HOME: config, BROWSER: 'true'};
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const child = spawn(bin, [], {env, stdio: ['ignore', 'ignore', 'pipe']});
  const m = await waitForLine(
      child, child.stderr,
      /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d Nimbrel is running at (http:\/\/127\.0\.0\.1:(\d+)\/\?t=([0-9a-f]{48}))\s*$/m,
      20000, 'nimbrel');
  child.stderr.resume();
  const [, url, port, token] = m;
  const base = `http://127.0.0.1:${port}`;
  return {
    url,
    base,
    token,
    child,
    config,
    // One API call from the test itself, as the page would make it.
    async call(route, {method = 'GET', body, headers = {}} = {}) {
      const res = await fetch(base + route, {
        method,
        headers: {
          'X-Token': token,
          ...(typeof body === 'string' ? {'Content-Type': 'application/json'} : {}),
          ...headers
        },
        body,
      });
      const text = await res.text();
      let data = text;
      if ((res.headers.get('content-type') || '').includes('json')) {
        try {
          data = JSON.parse(text);
        } catch {
          // Left as text.
        }
      }
      return {status: res.status, data};
    },
    post(
        route, obj) { return this.call(route, {method: 'POST', body: JSON.stringify(obj || {})}); },
    async stop() {
      await stopChild(child);
      fs.rmSync(config, {recursive: true, force: true});
    },
  };
}

// A private OpenSSH sshd that lets root in with the returned client key only.
export async function startSshd() {
  const dir = tempDir('nimbrel-sshd-');
  const hostKey = path.join(dir, 'host_ed25519');
  const clientKey = path.join(dir, 'client_ed25519');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', hostKey]);
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'ui-test', '-f', clientKey]);
  fs.copyFileSync(clientKey + '.pub', path.join(dir, 'authorized_keys'));
  fs.mkdirSync('/run/sshd', {recursive: true});
  const port = await freePort();
  const conf = path.join(dir, 'sshd_config');
  fs.writeFileSync(conf, [
    'ListenAddress 127.0.0.1',
    `Port ${port}`,
    `HostKey ${hostKey}`,
    `PidFile ${path.join(dir, 'sshd.pid')}`,
    'PermitRootLogin prohibit-password',
    `AuthorizedKeysFile ${path.join(dir, 'authorized_keys')}`,
    'StrictModes no',
    'UsePAM no',
    'UseDNS no',
    'PasswordAuthentication no',
    'KbdInteractiveAuthentication no',
    'AllowTcpForwarding yes',
    'Subsystem sftp internal-sftp',
    'SetEnv SHLVL=1',
    '',
  ].join('\n'));
  const child =
      spawn('/usr/sbin/sshd', ['-D', '-e', '-f', conf], {stdio: ['ignore', 'ignore', 'pipe']});
  child.stderr.resume();
  await waitForPort(port);
  const fingerprint = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', hostKey + '.pub'])
                          .toString()
                          .split(' ')[1];
  return {
    port,
    dir,
    fingerprint,
    privateKey: fs.readFileSync(clientKey, 'utf8'),
    async stop() {
      await stopChild(child);
      fs.rmSync(dir, {recursive: true, force: true});
    },
  };
}

// The scriptable SSH server: password or installed keys, real shell, SFTP in its home.
export async function startPeer(password = 'peer-secret') {
  const dir = tempDir('nimbrel-peer-');
  const home = path.join(dir, 'home');
  const child =
      spawn('/usr/bin/python3', ['-W', 'ignore', path.join(here, 'peer_ssh.py'), home, password], {
        stdio: ['ignore', 'pipe', 'pipe'],
      });
  child.stderr.resume();
  const m = await waitForLine(child, child.stdout, /^(\{.*\})$/m, 15000, 'peer_ssh.py');
  const info = JSON.parse(m[1]);
  return {
    port: info.port,
    fingerprint: info.fingerprint,
    home,
    password,
    async stop() {
      await stopChild(child);
      fs.rmSync(dir, {recursive: true, force: true});
    },
  };
}

// The sync service, or null when it has not been built.
export async function startSyncd() {
  const bin = syncdPath();
  if (!bin) return null;
  const dir = tempDir('nimbrel-syncd-');
  const port = await freePort();
  const child = spawn(bin, ['--listen', `127.0.0.1:${port}`, '--db', path.join(dir, 'sync.db')], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  child.stderr.resume();
  await waitForPort(port);
  return {
    url: `http://127.0.0.1:${port}`,
    async stop() {
      await stopChild(child);
      fs.rmSync(dir, {recursive: true, force: true});
    },
  };
}

export async function launchBrowser(viewport = {
  width: 1320,
  height: 860
}) {
  const {chromium} = require('playwright-core');
  const profile = tempDir('nimbrel-chromium-');
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    viewport,
    acceptDownloads: true,
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, {recursive: true, force: true});
    },
  };
}

// Whether the program serves a route yet: unknown paths answer 404 in plain
// text and operations not written yet answer 501. A JSON 404 ("not found") is
// the operation's own answer to the empty request.
export async function hasRoute(program, route, method = 'POST') {
  const res = await program.call(route, {method, body: method === 'GET' ? undefined : '{}'});
  const own404 = res.status === 404 && typeof res.data === 'object' && res.data !== null;
  return (res.status === 404 && !own404) || res.status === 501 ?
      `${route} is not served by this build yet (${res.status})` :
      null;
}

// The first of the routes that the build does not serve, as a skip reason, or null.
export async function missingRoutes(program, routes) {
  for (const r of routes) {
    const [method, route] = r.includes(' ') ? r.split(' ') : ['POST', r];
    const why = await hasRoute(program, route, method);
    if (why) return why;
  }
  return null;
}

// Program, browser and page for one test file; `need` lists routes that must be
// served, else the scenario is skipped with the reason.
export async function openApp(t, {need = [], extra} = {}) {
  const bin = programPath();
  if (!bin) {
    t.skip('the nimbrel binary is not built (set NIMBREL_BIN)');
    return null;
  }
  const program = await startProgram(bin);
  const cleanups = [() => program.stop()];
  const ctx = {
    program,
    cleanups,
    async close() {
      for (const c of cleanups.reverse()) await c().catch(() => {});
    },
  };
  const why = await missingRoutes(program, need);
  if (why) {
    await ctx.close();
    t.skip(why);
    return null;
  }
  const browser = await launchBrowser();
  cleanups.push(() => browser.close());
  ctx.browser = browser;
  ctx.page = await newPage(browser, program);
  return ctx;
}

export async function newPage(browser, program) {
  const page = await browser.context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  page.pageErrors = errors;
  await browser.context.grantPermissions(
      ['clipboard-read', 'clipboard-write'], {origin: program.base});
  await page.goto(program.url);
  await page.waitForFunction(() => typeof state !== 'undefined' && Array.isArray(state.hosts));
  return page;
}

// Adds a server through the API and reloads the page's state; gives its id.
export async function addHost(ctx, host) {
  const res = await ctx.program.post('/api/hosts', host);
  if (res.status !== 200)
    throw new Error(`saving a server failed: ${res.status} ${JSON.stringify(res.data)}`);
  await ctx.page.evaluate(() => refresh());
  return res.data.id;
}

// Imports a private key through the API; gives its id.
export async function addKey(ctx, name, privateKey) {
  const res = await ctx.program.post('/api/keys', {name, private: privateKey});
  if (res.status !== 200)
    throw new Error(`importing a key failed: ${res.status} ${JSON.stringify(res.data)}`);
  return res.data.id;
}

// The visible text of a terminal tab's screen and scroll-back.
export function terminalText(page, index) {
  return page.evaluate((i) => {
    const t = tabs.filter((x) => x.kind === 'term')[i];
    if (!t) return '';  // not opened yet
    const b = t.term.buffer.active;
    const lines = [];
    for (let y = 0; y < b.length; y++) lines.push(b.getLine(y).translateToString(true));
    return lines.join('\n');
  }, index);
}

export async function waitForTerminalText(page, index, re, ms = 15000) {
  const until = Date.now() + ms;
  let text = '';
  while (Date.now() < until) {
    text = await terminalText(page, index);
    if (re.test(text)) return text;
    await page.waitForTimeout(100);
  }
  throw new Error(`terminal never showed ${re}; it shows:\n${text}`);
}

export async function hoverClick(page, rowSelector, act) {
  await page.hover(rowSelector);
  await page.click(`${rowSelector} [data-act=${act}]`);
}

export async function waitToast(page, text) {
  await page.waitForFunction(
      (want) => {
        const t = document.getElementById('toast');
        return !t.classList.contains('hidden') && t.textContent === want;
      },
      text,
  );
}

// Starts the scriptable SSH server for this test's context.
export async function usePeer(ctx) {
  const peer = await startPeer();
  ctx.cleanups.push(() => peer.stop());
  return peer;
}

// A server record for the scriptable SSH server, with its password unless told otherwise.
export function peerHost(peer, name, extra = {}) {
  return {
    name,
    address: '127.0.0.1',
    port: peer.port,
    username: 'tester',
    password: peer.password,
    ...extra
  };
}
