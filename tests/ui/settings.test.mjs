// The sync, backup and settings view against the real program and sync service.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {addHost, newPage, openApp, programPath, startProgram, startSyncd, syncdPath, tempDir, waitToast} from './harness.mjs';

const msg = (page) => page.textContent('[data-role=msg]');

test('settings: form checks send nothing; terminal settings are saved', async (t) => {
  const ctx = await openApp(t, {need: ['/api/settings']});
  if (!ctx) return;
  t.after(() => ctx.close());
  const {page, program} = ctx;
  const syncRequests = [];
  page.on('request', (r) => r.url().includes('/api/sync/') && syncRequests.push(r.url()));
  await page.click('[data-view=settings]');
  assert.equal(await page.textContent('.view:not(.hidden) h2'), 'Sync & settings');

  const cases = [
    ['create', 'not-an-email', '', '', 'Enter a valid email address.', false],
    ['create', 'me@host', '', '', 'Enter a valid email address.', false],
    ['create', 'me @x.org', '', '', 'Enter a valid email address.', false],
    ['create', 'me@x.org', '', '', '', true],
    [
      'create', 'me@x.org', '123456789', '123456789',
      'The sync password must be at least 10 characters.', true
    ],
    ['create', 'me@x.org', '1234567890', '1234567891', 'The two passwords do not match.', true],
    ['signin', 'me@x.org', '', '', 'Wrong email or password.', true],
  ];
  for (const [button, email, password, repeat, want, repeatShown] of cases) {
    await page.fill('[data-role=email]', email);
    await page.fill('[data-role=password]', password);
    if (await page.isVisible('[data-role=repeat]')) await page.fill('[data-role=repeat]', repeat);
    await page.click(`.view:not(.hidden) [data-act=${button}]`);
    assert.equal(await msg(page), want, `${button} ${email} ${password}`);
    assert.equal(
        await page.isVisible('[data-role=repeatBlock]'), repeatShown,
        `repeat block after ${button} ${email}`);
    if (button === 'create' && !want) {
      assert.equal(
          await page.evaluate(() => document.activeElement.dataset.role), 'repeat',
          'the revealed field has the focus');
    }
  }
  assert.deepEqual(syncRequests, [], 'form checks send nothing');

  const settings = async () => (await program.call('/api/state')).data;
  await page.fill('[data-role=font]', '18');
  await page.press('[data-role=font]', 'Tab');
  await page.waitForFunction(() => state.font_size === 18);
  const sent40 = page.waitForResponse(
      (r) => r.url().endsWith('/api/settings') && r.request().postDataJSON().font_size === 40);
  await page.fill('[data-role=font]', '40');
  await page.press('[data-role=font]', 'Tab');
  assert.deepEqual(
      (await sent40).request().postDataJSON(), {font_size: 40, theme: 'nimbrel', cloud_url: ''});
  assert.equal((await settings()).font_size, 18, 'the program keeps sizes between 8 and 32 only');
  await page.selectOption('[data-role=theme]', 'dracula');
  await page.waitForFunction(() => state.theme === 'dracula');
  assert.deepEqual(
      await page.$$eval('[data-role=theme] option', (os) => os.map((o) => o.value)),
      ['nimbrel', 'dracula', 'solarized']);
  await page.fill('[data-role=cloud]', '  http://127.0.0.1:9/// ');
  await page.press('[data-role=cloud]', 'Tab');
  await page.waitForFunction(() => state.sync.cloud_url === 'http://127.0.0.1:9');
  assert.match(await page.textContent('.view:not(.hidden)'), /Nimbrel desktop 1\.0\.0/);
  assert.deepEqual(page.pageErrors, []);
});

test('settings: backup export downloads a file that imports back', async (t) => {
  const ctx = await openApp(t, {need: ['/api/backup/export', '/api/hosts']});
  if (!ctx) return;
  t.after(() => ctx.close());
  const {page} = ctx;
  const id = await addHost(ctx, {name: 'kept', address: '10.1.1.1', username: 'root'});
  const exports = [];
  page.on('request', (r) => r.url().includes('/api/backup/export') && exports.push(r));
  await page.click('[data-view=settings]');

  await page.click('.view:not(.hidden) [data-act=export]');
  await page.fill('#askField', '1234567');
  await page.click('#modalBox [data-act=ok]');
  await page.waitForTimeout(500);
  assert.equal(exports.length, 0, 'a 7-character password exports nothing');

  await page.click('.view:not(.hidden) [data-act=export]');
  await page.fill('#askField', 'backup-pass');
  const [download] =
      await Promise.all([page.waitForEvent('download'), page.click('#modalBox [data-act=ok]')]);
  assert.equal(download.suggestedFilename(), 'nimbrel-backup.json');
  assert.equal(exports.length, 1);
  assert.ok(!exports[0].url().includes('backup-pass'), 'the password never travels in the address');
  assert.equal(exports[0].postData(), 'password=backup-pass');
  const file = JSON.parse(fs.readFileSync(await download.path(), 'utf8'));
  assert.equal(file.format, 'nimbrel-backup');
  const dir = tempDir('nimbrel-backup-');
  t.after(() => fs.rmSync(dir, {recursive: true, force: true}));
  const saved = path.join(dir, 'nimbrel-backup.json');
  await download.saveAs(saved);
  assert.match(await page.url(), /\/\?t=/, 'the page stays');

  // Restored on a second installation, which has never seen the server.
  const other = await startProgram(programPath());
  ctx.cleanups.push(() => other.stop());
  const page2 = await newPage(ctx.browser, other);
  await page2.click('[data-view=settings]');
  await page2.setInputFiles('.view:not(.hidden) [data-role=importFile]', saved);
  await page2.fill('#askField', 'wrong-password');
  await page2.click('#modalBox [data-act=ok]');
  await waitToast(page2, 'Wrong password');
  assert.equal(await page2.locator('.host-row').count(), 0);

  await page2.setInputFiles('.view:not(.hidden) [data-role=importFile]', saved);
  assert.equal(await page2.textContent('#modalBox p'), 'Backup password');
  await page2.fill('#askField', 'backup-pass');
  await page2.click('#modalBox [data-act=ok]');
  await page2.waitForFunction(
      () => /^Restored \d+ items$/.test(document.getElementById('toast').textContent));
  await page2.waitForSelector('.host-row:has-text("kept")');
  const restored = (await other.call('/api/state')).data.hosts.find((h) => h.name === 'kept');
  assert.equal(restored.id, id);
  assert.deepEqual(page.pageErrors, []);
  assert.deepEqual(page2.pageErrors, []);
});

test('settings: sign in against the sync service, sync now, sign out', async (t) => {
  if (!syncdPath()) {
    t.skip('nimbrel-syncd is not built yet (set NIMBREL_SYNCD)');
    return;
  }
  const ctx = await openApp(t, {need: ['/api/settings', '/api/sync/signin']});
  if (!ctx) return;
  t.after(() => ctx.close());
  const syncd = await startSyncd();
  ctx.cleanups.push(() => syncd.stop());
  const {page} = ctx;
  await addHost(ctx, {name: 'synced', address: '10.2.2.2', username: 'root'});
  await page.click('[data-view=settings]');
  await page.fill('[data-role=cloud]', syncd.url);
  await page.press('[data-role=cloud]', 'Tab');
  await page.waitForFunction((u) => state.sync.cloud_url === u, syncd.url);

  await page.fill('[data-role=email]', 'ui@example.org');
  await page.fill('[data-role=password]', 'correct horse battery');
  await page.click('.view:not(.hidden) [data-act=signin]');
  await page.waitForFunction(
      () => document.querySelector('[data-role=msg]').classList.contains('error-text'));
  assert.equal(
      await msg(page), 'Wrong email or password.',
      'an unknown account is refused with the table text');

  await page.click('.view:not(.hidden) [data-act=create]');
  await page.fill('[data-role=repeat]', 'correct horse battery');
  await page.click('.view:not(.hidden) [data-act=create]');
  await waitToast(page, 'Synced');
  await page.waitForSelector('.view:not(.hidden) [data-act=now]');
  const card = await page.textContent('.view:not(.hidden) .card');
  assert.match(card, /ui@example\.org/);
  assert.match(card, /Last synced /);

  await page.click('.view:not(.hidden) [data-act=now]');
  await waitToast(page, 'Synced');
  await page.click('.view:not(.hidden) [data-act=signout]');
  await page.waitForSelector('[data-role=email]');
  assert.equal(await page.evaluate(() => state.sync.signed_in), false);
  assert.deepEqual(page.pageErrors, []);
});
