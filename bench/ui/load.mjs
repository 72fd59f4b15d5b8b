// Page load until the server list shows every one of 1,000 servers, measured in
// the page from the start of navigation (performance.now()).
import {report, setUp, stats} from './common.mjs';

const SERVERS = Number(process.env.SERVERS || 1000);
const RUNS = Number(process.env.RUNS || 15);

const env = await setUp(SERVERS);
try {
  const samples = [];
  for (let i = 0; i <= RUNS; i++) {
    const page = await env.browser.context.newPage();
    // Notes the moment the list first holds every server, from inside the page.
    await page.addInitScript((n) => {
      new MutationObserver((_, obs) => {
        const list = document.getElementById('hostList');
        if (list && list.querySelectorAll('.host-row').length === n) {
          window.listReadyAt = performance.now();
          obs.disconnect();
        }
      }).observe(document, {childList: true, subtree: true});
    }, SERVERS);
    await page.goto(env.program.url, {waitUntil: 'commit'});
    const handle = await page.waitForFunction(() => window.listReadyAt, null, {timeout: 30000});
    const ms = await handle.jsonValue();
    if (i > 0) samples.push(ms);  // the first load warms the browser's caches
    await page.close();
  }
  report(`page load to a list of ${SERVERS} servers`, 'ms', stats(samples));
} finally {
  await env.tearDown();
}
