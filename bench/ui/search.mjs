// Typing in the search field with 1,000 servers: the time from one keystroke's
// input event until the redrawn list is laid out, per keystroke.
import {report, setUp, stats} from './common.mjs';

const SERVERS = Number(process.env.SERVERS || 1000);
const QUERIES = ['production', '10.0.1', 'deploy', 'web-00', 'zzz'];
const ROUNDS = Number(process.env.ROUNDS || 5);

const env = await setUp(SERVERS);
try {
  const page = await env.browser.context.newPage();
  await page.goto(env.program.url);
  await page.waitForFunction(
      (n) => document.querySelectorAll('#hostList .host-row').length === n, SERVERS);
  const samples = await page.evaluate(
      ({queries, rounds}) => {
        const field = document.getElementById('search');
        const list = document.getElementById('hostList');
        const times = [];
        const key = (value) => {
          const t0 = performance.now();
          field.value = value;
          field.dispatchEvent(new Event('input', {bubbles: true}));
          void list.offsetHeight;  // style and layout of the new list
          times.push(performance.now() - t0);
        };
        for (let r = 0; r < rounds; r++) {
          for (const q of queries) {
            for (let i = 1; i <= q.length; i++) key(q.slice(0, i));
            for (let i = q.length - 1; i >= 0; i--) key(q.slice(0, i));
          }
        }
        return times;
      },
      {queries: QUERIES, rounds: ROUNDS},
  );
  report(`search keystroke with ${SERVERS} servers`, 'ms', stats(samples));
} finally {
  await env.tearDown();
}
