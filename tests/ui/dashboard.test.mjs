// The dashboard against the real program and a private OpenSSH sshd on this machine.
import assert from 'node:assert/strict';
import os from 'node:os';
import {test} from 'node:test';

import {addHost, addKey, hoverClick, openApp, startSshd} from './harness.mjs';

test('dashboard: real figures, charts, and no polling while hidden', async (t) => {
  const ctx =
      await openApp(t, {need: ['/api/connect', '/api/trust', '/api/keys', 'GET /api/metrics']});
  if (!ctx) return;
  t.after(() => ctx.close());
  const sshd = await startSshd();
  ctx.cleanups.push(() => sshd.stop());
  const {page} = ctx;
  const keyId = await addKey(ctx, 'ci', sshd.privateKey);
  await addHost(ctx, {name: 'box', address: '127.0.0.1', port: sshd.port, username: 'root', keyId});
  const polls = [];
  let answered = 0;
  page.on('request', (r) => r.url().includes('/api/metrics?') && polls.push(Date.now()));
  const settled = async () => {
    const until = Date.now() + 30000;
    while (answered < polls.length && Date.now() < until) await page.waitForTimeout(100);
  };
  page.on('requestfinished', (r) => r.url().includes('/api/metrics?') && answered++);
  page.on('requestfailed', (r) => r.url().includes('/api/metrics?') && answered++);

  await hoverClick(page, '.host-row:has-text("box")', 'monitor');
  await page.waitForSelector('#modalBox h2:text-is("New server")');
  assert.equal(await page.textContent('#modalBox .code'), sshd.fingerprint);
  await page.click('#modalBox button:text-is("Trust and connect")');
  await page.waitForSelector('.view:not(.hidden) .gauges svg');
  assert.equal(await page.textContent('.tab.active .tab-title'), '📈 box');
  assert.equal(await page.textContent('.view:not(.hidden) > h2'), 'Monitor · box');

  const facts = await page.textContent('.card.facts');
  assert.ok(facts.startsWith(os.hostname()), `facts start with the host name: ${facts}`);
  assert.match(facts, new RegExp(`${os.cpus().length} × `));
  assert.match(facts, /up (\d+d \d+h|\d+h \d+m|\d+m)/);
  assert.match(facts, /load \d+\.\d\d · \d+\.\d\d · \d+\.\d\d/);
  const gauges =
      await page.$$eval('.gauge', (gs) => gs.map((g) => g.textContent.replace(/\s+/g, ' ').trim()));
  assert.equal(gauges.length, 3);
  assert.match(gauges[0], /^\d+% CPU \d+ cores$/);
  assert.match(gauges[1], /^\d+% RAM \d+(\.\d)? (MB|GB)$/);
  assert.match(gauges[2], /^\d+% Disk \d+(\.\d)? (KB|MB|GB|TB)$/);
  const titles =
      await page.$$eval('.view:not(.hidden) .card h3', (hs) => hs.map((h) => h.textContent));
  for (const want
           of ['CPU and memory', 'Network', 'Disk activity', 'Filesystems', 'Top processes',
               'Failed services']) {
    assert.ok(titles.includes(want), `card ${want} in ${titles}`);
  }
  assert.ok(
      (await page.locator('.view:not(.hidden) .disk').count()) >= 1, 'the real mounts are listed');
  assert.ok(
      (await page.locator('.view:not(.hidden) table.procs tr').count()) >= 1,
      'the real processes are listed');

  const canvases = await page.$$eval(
      '.view:not(.hidden) canvas',
      (cs) => cs.map(
          (c) => ({w: c.width, h: c.height, cw: c.clientWidth, dpr: window.devicePixelRatio})));
  assert.equal(canvases.length, 3);
  for (const c of canvases) {
    assert.equal(c.h, Math.round(170 * c.dpr));
    assert.equal(c.w, Math.round(c.cw * c.dpr));
  }

  // Two more samples arrive 3 s apart while the dashboard is shown.
  await page.waitForFunction(() => tabs[0].hist.cpu.length >= 3, null, {timeout: 30000});
  await page.click('[data-view=snippets]');
  await settled();  // a poll started just before the switch may still be answered
  const hidden = polls.length;
  const histHidden = await page.evaluate(() => tabs[0].hist.cpu.length);
  await page.waitForTimeout(7000);
  assert.equal(polls.length, hidden, 'a hidden dashboard makes no requests');
  assert.equal(await page.evaluate(() => tabs[0].hist.cpu.length), histHidden);

  await page.click('.tab:nth-child(1)');
  await page.waitForFunction((n) => tabs[0].hist.cpu.length > n, histHidden, {timeout: 20000});
  assert.ok(polls.length > hidden);

  await page.click('.tab:nth-child(1) .tab-close');
  const afterClose = polls.length;
  await page.waitForTimeout(3500);
  assert.equal(polls.length, afterClose, 'closing the tab stops its timer');
  assert.deepEqual(page.pageErrors, []);
});
