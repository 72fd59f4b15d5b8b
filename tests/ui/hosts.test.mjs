// Server list and editor against the real program.
import assert from 'node:assert/strict';
import {test} from 'node:test';

import {addHost, hoverClick, openApp, waitToast} from './harness.mjs';

const rowTexts = (page) => page.$$eval(
    '#hostList .group-title, #hostList .host-row',
    (els) => els.filter((e) => e.offsetParent !== null)
                 .map(
                     (e) =>
                         (e.classList.contains('group-title') ?
                              '# ' + e.textContent :
                              e.querySelector('.host-name').textContent)));

test('server list: groups, badges, ports, search and escaping', async (t) => {
  const ctx = await openApp(t, {need: ['GET /api/state', '/api/hosts']});
  if (!ctx) return;
  t.after(() => ctx.close());
  const {page} = ctx;
  assert.equal(await page.innerText('#hostList'), 'No servers yet.');
  assert.ok(await page.isVisible('#welcome'));

  await addHost(
      ctx,
      {name: 'web', address: '10.0.0.1', username: 'root', groupName: 'Prod', port: 22, color: 2});
  await addHost(
      ctx, {name: '', address: 'db.example', username: 'pg', groupName: '', port: 2222, color: 9});
  await addHost(
      ctx, {name: 'api', address: '10.0.0.3', username: 'root', groupName: 'Clients', color: 4});
  await addHost(
      ctx,
      {name: 'cache', address: '10.0.0.4', username: 'root', groupName: 'Prod', favorite: true});
  await addHost(ctx, {
    name: '<img src=x onerror=alert(1)>',
    address: '10.0.0.5',
    username: 'u',
    groupName: '<b>G</b>'
  });

  assert.deepEqual(await rowTexts(page), [
    'db.example',
    '# <b>G</b>',
    '<img src=x onerror=alert(1)>',
    '# Clients',
    'api',
    '# Prod',
    '★ cache',
    'web',
  ]);
  assert.equal(
      await page.locator('#hostList img, #hostList b').count(), 0,
      'program values are never markup');

  const row = (name) => page.locator('.host-row', {hasText: name});
  assert.equal(await row('db.example').locator('.badge').textContent(), 'DB');
  assert.equal(
      await row('db.example').locator('.badge').evaluate((e) => getComputedStyle(e).color),
      'rgb(34, 211, 238)');
  assert.equal(
      await row('api').locator('.badge').evaluate((e) => getComputedStyle(e).color),
      'rgb(248, 113, 113)');
  assert.equal(
      await row('api').locator('.badge').evaluate((e) => getComputedStyle(e).backgroundColor),
      'rgba(248, 113, 113, 0.133)');
  assert.equal(await row('db.example').locator('.host-addr').textContent(), 'pg@db.example:2222');
  assert.equal(await row('web').locator('.host-addr').textContent(), 'root@10.0.0.1');
  assert.equal(await row('web').getAttribute('title'), 'Open terminal');

  await page.fill('#search', 'PROD');
  assert.deepEqual(await rowTexts(page), ['# Prod', '★ cache', 'web']);
  await page.fill('#search', 'pg');
  assert.deepEqual(await rowTexts(page), ['db.example']);
  await page.fill('#search', 'no such thing');
  assert.equal(await page.innerText('#hostList'), 'No servers yet.');
  await page.fill('#search', '');
  assert.deepEqual(page.pageErrors, []);
});

test('server editor: create, edit with kept password, delete', async (t) => {
  const ctx = await openApp(t, {need: ['GET /api/state', '/api/hosts']});
  if (!ctx) return;
  t.after(() => ctx.close());
  const {page, program} = ctx;
  const stored = async (name) =>
      (await program.call('/api/state')).data.hosts.find((h) => h.name === name);

  await page.click('#addHost');
  assert.equal(await page.textContent('#modalBox h2'), 'New server');
  assert.equal(await page.inputValue('#hPort'), '22');
  assert.equal(await page.inputValue('#hUser'), 'root');
  await page.fill('#hName', '  staging ');
  await page.click('[data-act=save]');
  await waitToast(page, 'address required');
  assert.ok(await page.isVisible('#modalBox'), 'a refused save keeps the dialog');

  await page.fill('#hAddress', ' 192.0.2.7 ');
  await page.fill('#hPort', 'abc');
  await page.fill('#hPassword', 'pw-1');
  await page.fill('#hGroup', 'Lab');
  await page.click('.swatch[data-color="6"]');
  await page.fill('#hStartup', 'cd /srv');
  await page.check('#hFav');
  await page.click('[data-act=save]');
  await page.waitForSelector('#modal.hidden', {state: 'attached'});
  await page.waitForSelector('.host-row:has-text("staging")');
  let h = await stored('staging');
  assert.equal(h.address, '192.0.2.7');
  assert.equal(h.port, 22);
  assert.equal(h.color, 6);
  assert.equal(h.groupName, 'Lab');
  assert.equal(h.startupCommand, 'cd /srv');
  assert.equal(h.favorite, true);
  assert.equal(h.has_password, true);
  assert.equal(await page.textContent('.host-row:has-text("staging") .host-name'), '★ staging');

  await hoverClick(page, '.host-row:has-text("staging")', 'edit');
  assert.equal(await page.textContent('#modalBox h2'), 'Edit server');
  assert.match(await page.textContent('#modalBox'), /Password \(saved — leave empty to keep\)/);
  assert.equal(await page.inputValue('#hPassword'), '');
  assert.equal(await page.inputValue('#hAddress'), '192.0.2.7');
  assert.equal(await page.locator('.swatch.on').getAttribute('data-color'), '6');
  await page.fill('#hName', 'staging-2');
  await page.fill('#hPort', '2200');
  await page.click('[data-act=save]');
  await page.waitForSelector('.host-row:has-text("staging-2")');
  h = await stored('staging-2');
  assert.equal(h.port, 2200);
  assert.equal(h.has_password, true, 'an empty password field keeps the stored password');
  assert.equal(
      await page.textContent('.host-row:has-text("staging-2") .host-addr'), 'root@192.0.2.7:2200');

  page.once('dialog', (d) => {
    assert.equal(d.message(), 'Delete staging-2?');
    d.accept();
  });
  await hoverClick(page, '.host-row:has-text("staging-2")', 'edit');
  await page.click('[data-act=delete]');
  await page.waitForSelector('.host-row', {state: 'detached'});
  assert.equal(await stored('staging-2'), undefined);
  assert.deepEqual(page.pageErrors, []);
});
