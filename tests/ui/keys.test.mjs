// The keys view against the real program: generate, copy, install on a real SSH
// server, then connect with the key alone.
import assert from 'node:assert/strict';
import {execFileSync} from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {addHost, openApp, peerHost, tempDir, usePeer, waitForTerminalText, waitToast} from './harness.mjs';

async function generateInView(page) {
  await page.click('[data-view=keys]');
  assert.equal(await page.textContent('.view:not(.hidden) .grid'), 'No keys yet.');
  await page.click('.view:not(.hidden) [data-act=generate]');
  assert.equal(await page.textContent('#modalBox h2'), 'Generate key');
  await page.click('#modalBox [data-act=go]');
  await page.waitForSelector('.key');
  return page.textContent('.key .code');
}

test('keys: generate with the default name, copy, delete', async (t) => {
  const ctx = await openApp(t, {need: ['/api/keys']});
  if (!ctx) return;
  t.after(() => ctx.close());
  const {page} = ctx;
  const publicKey = await generateInView(page);
  assert.equal(await page.textContent('.key b'), '🔑 desktop');
  assert.equal(await page.textContent('.key .card-head .muted'), 'ssh-ed25519');
  assert.match(publicKey, /^ssh-ed25519 [A-Za-z0-9+/=]+ desktop@nimbrel$/);

  await page.click('.key [data-act=copy]');
  await waitToast(page, 'Copied');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), publicKey);

  page.once('dialog', (d) => {
    assert.equal(d.message(), 'Delete this key?');
    d.accept();
  });
  await page.click('.key [data-act=delete]');
  await page.waitForSelector('.key', {state: 'detached'});
  assert.equal(await page.textContent('.view:not(.hidden) .grid'), 'No keys yet.');
  assert.deepEqual(page.pageErrors, []);
});

test('keys: install on a server, then connect with the key only', async (t) => {
  const ctx = await openApp(
      t, {need: ['/api/keys', '/api/keys/install', '/api/connect', '/api/trust', 'GET /ws/term']});
  if (!ctx) return;
  t.after(() => ctx.close());
  const peer = await usePeer(ctx);
  const {page, program} = ctx;
  await addHost(ctx, peerHost(peer, 'with-password'));
  const publicKey = await generateInView(page);

  await page.click('.key [data-act=install]');
  assert.equal(await page.textContent('#modalBox h2'), 'Install key on a server');
  await page.click('#modalBox [data-act=go]');
  await page.click('#modalBox button:text-is("Trust and connect")');
  await waitToast(page, 'Key installed on with-password');
  const installed = fs.readFileSync(path.join(peer.home, '.ssh', 'authorized_keys'), 'utf8');
  assert.equal(installed, publicKey + '\n');
  const state = (await program.call('/api/state')).data;
  assert.equal(state.hosts.find((h) => h.name === 'with-password').keyId, state.keys[0].id);

  // A second record for the same server with no password: only the key can log in.
  await addHost(ctx, peerHost(peer, 'key-only', {password: '', keyId: state.keys[0].id}));
  await page.click('.host-row:has-text("key-only")');
  await page.waitForFunction(() => tabs.some((x) => x.kind === 'term' && x.alive));
  assert.ok(await page.isHidden('#modalBox h2'), 'no password dialog for a key login');
  await waitForTerminalText(page, 0, /\$ $/m);
  assert.deepEqual(page.pageErrors, []);
});

test(
    'keys: import refuses a damaged key with the program message, names default to imported',
    async (t) => {
      const ctx = await openApp(t, {need: ['/api/keys']});
      if (!ctx) return;
      t.after(() => ctx.close());
      const {page} = ctx;
      await page.click('[data-view=keys]');
      await page.click('.view:not(.hidden) [data-act=import]');
      await page.fill('#kPrivate', 'not a key');
      await page.click('#modalBox [data-act=go]');
      await waitToast(page, 'ssh: no key found');
      assert.ok(await page.isVisible('#modalBox h2:text-is("Import key")'));

      const dir = tempDir('nimbrel-key-');
      t.after(() => fs.rmSync(dir, {recursive: true, force: true}));
      execFileSync(
          'ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-C', 'x', '-f', path.join(dir, 'k')]);
      await page.fill('#kPrivate', '\n  ' + fs.readFileSync(path.join(dir, 'k'), 'utf8') + '\n\n');
      await page.click('#modalBox [data-act=go]');
      await page.waitForSelector('.key');
      assert.equal(await page.textContent('.key b'), '🔑 imported');
      const pub =
          fs.readFileSync(path.join(dir, 'k.pub'), 'utf8').trim().replace(/ x$/, ' imported');
      assert.equal(await page.textContent('.key .code'), pub);
      assert.deepEqual(page.pageErrors, []);
    });
