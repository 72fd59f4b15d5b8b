// Snippets sent to a live terminal, and run-on-many, against the real program.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {addHost, addKey, openApp, peerHost, startSshd, terminalText, usePeer, waitForTerminalText, waitToast} from './harness.mjs';

const GREET = 'echo "{{greeting:hello}}-{{ target }}-{{greeting:bye}}"';

test('snippets: editor save rules, card, edit and delete', async (t) => {
  const ctx = await openApp(t, {need: ['/api/snippets']});
  if (!ctx) return;
  t.after(() => ctx.close());
  const {page, program} = ctx;
  const stored = async () =>
      (await program.call('/api/state')).data.snippets.find((s) => s.name === 'greet');

  await page.click('[data-view=snippets]');
  await page.click('.view:not(.hidden) [data-act=new]');
  assert.equal(await page.textContent('#modalBox h2'), 'New snippet');
  await page.fill('#sName', 'greet');
  await page.click('#modalBox [data-act=save]');
  await waitToast(page, 'name and command required');
  assert.ok(await page.isVisible('#modalBox h2:text-is("New snippet")'));
  await page.fill('#sCommand', GREET);
  await page.fill('#sDesc', 'Says <hello>');
  await page.fill('#sFolder', 'Fun');
  await page.click('#modalBox [data-act=save]');
  const card = page.locator('.snippet', {has: page.locator('b:text-is("greet")')});
  await card.waitFor();
  assert.equal(await card.locator('.code').textContent(), GREET);
  assert.equal(await card.locator('.pill').textContent(), 'Fun');
  assert.equal(await card.locator('.muted').textContent(), 'Says <hello>');
  assert.equal((await stored()).description, 'Says <hello>');

  await card.locator('[data-act=send]').click();
  await waitToast(page, 'Open a terminal first, or use “Run on many”.');

  await card.locator('[data-act=edit]').click();
  assert.equal(await page.textContent('#modalBox h2'), 'Edit snippet');
  assert.equal(await page.inputValue('#sCommand'), GREET);
  await page.fill('#sCommand', 'uptime');
  await page.click('#modalBox [data-act=save]');
  await page.waitForFunction(
      () => state.snippets.some((s) => s.name === 'greet' && s.command === 'uptime'));
  assert.equal(await card.locator('.code').textContent(), 'uptime');

  await card.locator('[data-act=edit]').click();
  await page.click('#modalBox [data-act=delete]');
  await card.waitFor({state: 'detached'});
  assert.equal(await stored(), undefined);
  assert.deepEqual(page.pageErrors, []);
});

test('snippets: variable dialog, sent to the last opened live terminal', async (t) => {
  const ctx =
      await openApp(t, {need: ['/api/snippets', '/api/connect', '/api/trust', 'GET /ws/term']});
  if (!ctx) return;
  t.after(() => ctx.close());
  const peer = await usePeer(ctx);
  const {page, program} = ctx;
  await addHost(ctx, peerHost(peer, 'lab'));
  await program.post('/api/snippets', {name: 'greet', command: GREET});
  await page.evaluate(() => refresh());

  await page.click('.host-row:has-text("lab")');
  await page.click('#modalBox button:text-is("Trust and connect")');
  await page.waitForFunction(() => tabs.length === 1 && tabs[0].alive);
  await page.click('.host-row:has-text("lab")');
  await page.waitForFunction(() => tabs.length === 2);
  await waitForTerminalText(page, 0, /\$ $/m);
  await waitForTerminalText(page, 1, /\$ $/m);

  await page.click('.tab:nth-child(1)');  // the earlier terminal is shown
  await page.click('[data-view=snippets]');
  const card = page.locator('.snippet', {has: page.locator('b:text-is("greet")')});
  await card.locator('[data-act=send]').click();
  await page.waitForSelector('#modalBox h2:text-is("Fill in values")');
  assert.deepEqual(
      await page.$$eval('#modalBox .lbl', (ls) => ls.map((l) => l.textContent)),
      ['{{greeting}}', '{{target}}']);
  assert.deepEqual(
      await page.$$eval('#modalBox input', (is) => is.map((i) => i.value)), ['hello', '']);
  await page.fill('#modalBox input[data-var="1"]', 'world');
  await page.click('#modalBox [data-act=ok]');
  await waitForTerminalText(page, 1, /^hello-world-hello$/m);
  assert.equal(await page.evaluate(() => activeTab === tabs[1]), true);
  assert.doesNotMatch(await terminalText(page, 0), /hello-world/);

  // Cancel sends nothing.
  await page.click('.tab:nth-child(3)');
  await card.locator('[data-act=send]').click();
  await page.click('#modalBox [data-act=cancel]');
  assert.equal(await page.evaluate(() => activeTab.kind), 'snippets');
  assert.deepEqual(page.pageErrors, []);
});

test('run on many: two servers, green and red exit pills', async (t) => {
  const ctx = await openApp(t, {need: ['/api/exec', '/api/connect', '/api/trust', '/api/keys']});
  if (!ctx) return;
  t.after(() => ctx.close());
  const peer = await usePeer(ctx);
  const sshd = await startSshd();
  ctx.cleanups.push(() => sshd.stop());
  const {page} = ctx;
  const keyId = await addKey(ctx, 'ci', sshd.privateKey);
  await addHost(
      ctx, {name: 'alpha', address: '127.0.0.1', port: sshd.port, username: 'root', keyId});
  await addHost(ctx, peerHost(peer, 'beta'));

  await page.click('[data-view=multi]');
  await page.click('.view:not(.hidden) [data-act=run]');
  await waitToast(page, 'Choose a command and at least one server');
  await page.fill('[data-role=command]', '   ');
  await page.check('.host-checks label:has-text("alpha") input');
  await page.click('.view:not(.hidden) [data-act=run]');
  await waitToast(page, 'Choose a command and at least one server');

  await page.check('.host-checks label:has-text("beta") input');
  await page.fill('[data-role=command]', 'test "$HOME" = /root && echo "home {{where:root}}"');
  await page.click('.view:not(.hidden) [data-act=run]');
  await page.click('#modalBox [data-act=ok]');
  for (let i = 0; i < 2; i++) {
    await page.waitForSelector('#modalBox h2:text-is("New server")');
    await page.click('#modalBox button:text-is("Trust and connect")');
  }
  await page.waitForSelector('.results .pill');
  const cards = await page.$$eval(
      '.results .card', (cs) => cs.map((c) => ({
                                         name: c.querySelector('b').textContent,
                                         pill: c.querySelector('.pill').textContent,
                                         color: getComputedStyle(c.querySelector('.pill')).color,
                                         ms: c.querySelector('.muted').textContent,
                                         out: c.querySelector('.code').textContent,
                                       })));
  assert.equal(cards.length, 2);
  assert.deepEqual(cards.map((c) => [c.name, c.pill, c.color, c.out]), [
    ['alpha', 'exit 0', 'rgb(52, 211, 153)', 'home root'],
    ['beta', 'exit 1', 'rgb(248, 113, 113)', '(no output)'],
  ]);
  for (const c of cards) assert.match(c.ms, /^\d+ ms$/);
  assert.deepEqual(page.pageErrors, []);
});
