// The file tab against the real program and a real SFTP server.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';

import {addHost, hoverClick, openApp, peerHost, tempDir, usePeer, waitToast} from './harness.mjs';

const names = (page) => page.$$eval(
    '.view:not(.hidden) table.files tbody tr td.fname',
    (tds) => tds.map((td) => td.textContent.trim()));

function row(page, name) {
  return page.locator(
      '.view:not(.hidden) table.files tbody tr',
      {has: page.locator(`td.fname:text-is("${name}")`)});
}

test('files: list home, folders, upload, edit, rename, download, delete', async (t) => {
  const ctx = await openApp(t, {need: ['/api/connect', '/api/trust', 'GET /api/sftp/list']});
  if (!ctx) return;
  t.after(() => ctx.close());
  const peer = await usePeer(ctx);
  const {page} = ctx;
  fs.mkdirSync(path.join(peer.home, 'Zeta'));
  fs.writeFileSync(path.join(peer.home, 'notes.txt'), 'hello <world>\n');
  await addHost(ctx, peerHost(peer, 'lab'));

  await hoverClick(page, '.host-row:has-text("lab")', 'sftp');
  await page.click('#modalBox button:text-is("Trust and connect")');
  await page.waitForSelector('table.files');
  assert.equal(await page.textContent('.tab.active .tab-title'), '📁 lab');
  assert.equal(await page.textContent('.view:not(.hidden) h2'), 'Files · lab');
  const crumbs = ['/', ...peer.home.split('/').filter(Boolean)];
  assert.equal(
      await page.textContent('.path-line'),
      crumbs[0] + crumbs.slice(1).map((c) => ' › ' + c).join(''));
  assert.deepEqual(await names(page), ['📁 ..', '📁 Zeta', '📄 notes.txt']);
  assert.equal(await row(page, '📄 notes.txt').locator('td:nth-child(2)').textContent(), '14 B');
  assert.equal(
      await row(page, '📄 notes.txt').locator('td:nth-child(4)').textContent(), '-rw-r--r--');

  page.once('dialog', (d) => d.accept('made'));
  await page.click('.view-head [data-act=mkdir]');
  await page.waitForSelector('td.fname:text-is("📁 made")');
  assert.ok(fs.statSync(path.join(peer.home, 'made')).isDirectory());

  const local = tempDir('nimbrel-upload-');
  t.after(() => fs.rmSync(local, {recursive: true, force: true}));
  fs.writeFileSync(path.join(local, 'a.txt'), 'first');
  fs.writeFileSync(path.join(local, 'b.bin'), Buffer.from([0, 1, 2, 255]));
  await page.setInputFiles(
      '.view:not(.hidden) [data-role=upload]',
      [path.join(local, 'a.txt'), path.join(local, 'b.bin')]);
  await waitToast(page, 'Uploaded 2 file(s)');
  await page.waitForSelector('td.fname:text-is("📄 b.bin")');
  assert.equal(fs.readFileSync(path.join(peer.home, 'a.txt'), 'utf8'), 'first');
  assert.deepEqual([...fs.readFileSync(path.join(peer.home, 'b.bin'))], [0, 1, 2, 255]);

  await row(page, '📄 notes.txt').dblclick();
  await page.waitForSelector('#modalBox.wide textarea');
  assert.equal(await page.textContent('#modalBox h2'), 'notes.txt');
  assert.equal(await page.inputValue('#modalBox textarea'), 'hello <world>\n');
  await page.fill('#modalBox textarea', 'changed & saved\n');
  await page.click('#modalBox [data-act=save]');
  await waitToast(page, 'Saved');
  assert.equal(fs.readFileSync(path.join(peer.home, 'notes.txt'), 'utf8'), 'changed & saved\n');
  await page.click('#addHost');
  assert.equal(
      await page.getAttribute('#modalBox', 'class'), 'modal-box',
      'the next dialog has the normal width');
  await page.click('#modalBox [data-close]');

  page.once('dialog', (d) => {
    assert.equal(d.defaultValue(), 'a.txt');
    d.accept('renamed.txt');
  });
  await row(page, '📄 a.txt').hover();
  await row(page, '📄 a.txt').locator('[data-act=rename]').click();
  await page.waitForSelector('td.fname:text-is("📄 renamed.txt")');
  assert.ok(!fs.existsSync(path.join(peer.home, 'a.txt')));
  assert.equal(fs.readFileSync(path.join(peer.home, 'renamed.txt'), 'utf8'), 'first');

  const [download] = await Promise.all([
    page.waitForEvent('download'),
    row(page, '📄 notes.txt').locator('[data-act=download]').click(),
  ]);
  assert.equal(download.suggestedFilename(), 'notes.txt');
  assert.equal(fs.readFileSync(await download.path(), 'utf8'), 'changed & saved\n');

  page.once('dialog', (d) => {
    assert.equal(d.message(), `Delete ${peer.home}/made?`);
    d.accept();
  });
  await row(page, '📁 made').locator('[data-act=delete]').click();
  await page.waitForSelector('td.fname:text-is("📁 made")', {state: 'detached'});
  assert.ok(!fs.existsSync(path.join(peer.home, 'made')));

  await row(page, '📁 Zeta').click();
  await page.waitForFunction(
      () => document.querySelector('.path-line').textContent.endsWith(' › Zeta'));
  assert.deepEqual(await names(page), ['📁 ..']);
  await row(page, '📁 ..').click();
  await page.waitForSelector('td.fname:text-is("📁 Zeta")');
  await page.click('.path-line a:text-is("/")');
  await page.waitForFunction(() => document.querySelector('.path-line').textContent === '/');
  assert.notEqual((await names(page))[0], '📁 ..', 'the root folder has no parent row');
  assert.deepEqual(page.pageErrors, []);
});
