// First connection to a server and its terminal tab, against the real program and
// a real SSH server with a real shell.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {addHost, openApp, peerHost, terminalText, usePeer, waitForTerminalText} from './harness.mjs';

const TERMINAL_ROUTES = ['/api/connect', '/api/trust', 'GET /ws/term'];

const tabState = (page) => page.evaluate(
    () =>
        tabs.map((t) => ({kind: t.kind, title: t.title, alive: t.alive, active: t === activeTab})));

async function typeInTerminal(page, text) {
  await page.click('.view.term:not(.hidden) .xterm');
  await page.keyboard.type(text);
}

test('first connection: password, host key, shell, resize, exit and reconnect', async (t) => {
  const ctx = await openApp(t, {need: TERMINAL_ROUTES});
  if (!ctx) return;
  t.after(() => ctx.close());
  const peer = await usePeer(ctx);
  const {page, program} = ctx;
  const id = await addHost(ctx, peerHost(peer, 'lab', {password: ''}));

  // A click on the backdrop drops the attempt: nothing opens.
  await page.click('.host-row:has-text("lab")');
  await page.waitForSelector('#modalBox h2:text-is("Password needed")');
  await page.mouse.click(1300, 20);
  await page.waitForSelector('#modal.hidden', {state: 'attached'});
  assert.equal(await page.evaluate(() => tabs.length), 0);

  await page.click('.host-row:has-text("lab")');
  await page.waitForSelector('#modalBox h2:text-is("Password needed")');
  assert.equal(
      await page.textContent('#modalBox p'),
      'Enter the password for tester on lab. It is saved encrypted for next time.',
  );
  await page.fill('#askField', peer.password);
  await page.press('#askField', 'Enter');

  await page.waitForSelector('#modalBox h2:text-is("New server")');
  assert.match(
      await page.textContent('#modalBox'),
      new RegExp(`First connection to 127\\.0\\.0\\.1:${peer.port}`));
  assert.equal(await page.textContent('#modalBox .code'), peer.fingerprint);
  await page.click('#modalBox button:text-is("Trust and connect")');

  await page.waitForSelector('.view.term .xterm');
  assert.deepEqual(await tabState(page), [{kind: 'term', title: 'lab', alive: true, active: true}]);
  assert.ok(await page.isHidden('#welcome'));
  assert.equal(await page.locator('.host-row:has-text("lab") .live-dot').count(), 1);
  const stored = (await program.call('/api/state')).data.hosts.find((h) => h.id === id);
  assert.equal(stored.has_password, true, 'the typed password is kept for next time');

  await waitForTerminalText(page, 0, /\$ $/m);
  await typeInTerminal(page, 'echo hi\r');
  await waitForTerminalText(page, 0, /^hi$/m);

  // The remote pseudo-terminal follows the page's terminal size.
  const size = () => page.evaluate(() => [tabs[0].term.rows, tabs[0].term.cols]);
  await typeInTerminal(page, 'stty size\r');
  let [rows, cols] = await size();
  await waitForTerminalText(page, 0, new RegExp(`^${rows} ${cols}$`, 'm'));
  await page.setViewportSize({width: 1000, height: 620});
  await page.waitForFunction((c) => tabs[0].term.cols !== c, cols);
  [rows, cols] = await size();
  await page.waitForTimeout(200);
  await typeInTerminal(page, 'clear; stty size\r');
  await waitForTerminalText(page, 0, new RegExp(`^${rows} ${cols}$`, 'm'));

  // Paste and copy go through the clipboard with Ctrl+Shift+V and Ctrl+Shift+C.
  await page.evaluate(() => navigator.clipboard.writeText('echo pasted-$((6*7))\r'));
  await page.keyboard.press('Control+Shift+V');
  await waitForTerminalText(page, 0, /^pasted-42$/m);
  await page.evaluate(() => tabs[0].term.selectAll());
  await page.keyboard.press('Control+Shift+C');
  assert.match(await page.evaluate(() => navigator.clipboard.readText()), /pasted-42/);

  await typeInTerminal(page, 'exit\r');
  await waitForTerminalText(page, 0, /● Session closed\. Press Enter to reconnect\./);
  await page.waitForSelector('.tab .tab-dot.dead');
  assert.equal((await tabState(page))[0].alive, false);
  await page.keyboard.type('x');
  assert.equal(
      (await tabState(page)).length, 1, 'keys other than Enter do nothing in a closed terminal');

  await page.keyboard.press('Enter');
  await page.waitForFunction(
      () => tabs.length === 1 && tabs[0].alive && tabs[0].term && tabs[0].term.element);
  assert.ok(
      await page.isHidden('#modalBox h2'), 'a saved password and a trusted key need no dialog');
  await waitForTerminalText(page, 0, /\$ $/m);
  assert.doesNotMatch(await terminalText(page, 0), /Session closed/);

  await page.keyboard.press('Control+w');
  await page.waitForFunction(() => tabs.length === 0);
  assert.ok(await page.isVisible('#welcome'));
  assert.deepEqual(page.pageErrors, []);
});

test('tabs: closing the middle tab activates the last one; page views open once', async (t) => {
  const ctx = await openApp(t, {need: TERMINAL_ROUTES});
  if (!ctx) return;
  t.after(() => ctx.close());
  const peer = await usePeer(ctx);
  const {page} = ctx;
  await addHost(ctx, peerHost(peer, 'lab'));

  await page.click('.host-row:has-text("lab")');
  await page.click('#modalBox button:text-is("Trust and connect")');
  await page.waitForFunction(() => tabs.length === 1);
  await page.click('.host-row:has-text("lab")');
  await page.waitForFunction(() => tabs.length === 2);
  await page.click('[data-view=snippets]');
  await page.click('[data-view=keys]');
  await page.click('[data-view=snippets]');
  let st = await tabState(page);
  assert.deepEqual(st.map((x) => x.title), ['lab', 'lab', '⌘ Snippets', '🔑 Keys']);
  assert.equal(st.find((x) => x.active).title, '⌘ Snippets');

  await page.click('.tab:nth-child(2) .tab-close');
  st = await tabState(page);
  assert.deepEqual(st.map((x) => x.title), ['lab', '⌘ Snippets', '🔑 Keys']);
  assert.equal(st.find((x) => x.active).title, '🔑 Keys');
  assert.deepEqual(page.pageErrors, []);
});
