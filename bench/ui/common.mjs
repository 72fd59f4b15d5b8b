// Shared set-up of the page benchmarks: the built program started headless with
// a fresh data file holding a realistic list of servers, and headless Chromium.
import {launchBrowser, programPath, startProgram} from '../../tests/ui/harness.mjs';

const GROUPS = [
  '', 'Production', 'Staging', 'Clients', 'Home', 'Databases', 'Edge', 'CI runners', 'Lab',
  'Backups'
];
const ROLES = ['web', 'api', 'db', 'cache', 'worker', 'proxy', 'build', 'mail'];

export function fleet(n) {
  return Array.from(
      {length: n},
      (_, i) => ({
        name: i % 17 === 0 ? '' : `${ROLES[i % ROLES.length]}-${String(i).padStart(4, '0')}`,
        address: `10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`,
        port: i % 5 === 0 ? 2222 : 22,
        username: i % 3 === 0 ? 'deploy' : 'root',
        groupName: GROUPS[i % GROUPS.length],
        color: i % 9,
        favorite: i % 50 === 0,
      }));
}

export async function setUp(servers) {
  const bin = programPath();
  if (!bin) throw new Error('build the program first (set NIMBREL_BIN or build build-dev/nimbrel)');
  const program = await startProgram(bin);
  const list = fleet(servers);
  for (let i = 0; i < list.length; i += 8) {
    const answers =
        await Promise.all(list.slice(i, i + 8).map((h) => program.post('/api/hosts', h)));
    const bad = answers.find((a) => a.status !== 200);
    if (bad) throw new Error(`saving a server failed: ${bad.status}`);
  }
  const browser = await launchBrowser();
  return {
    program,
    browser,
    async tearDown() {
      await browser.close();
      await program.stop();
    },
  };
}

export function stats(samples) {
  const s = [...samples].sort((a, b) => a - b);
  const at = (q) => s[Math.min(s.length - 1, Math.floor(q * s.length))];
  return {n: s.length, median: at(0.5), p95: at(0.95), min: s[0], max: s[s.length - 1]};
}

export function report(name, unit, st) {
  const f = (v) => v.toFixed(2);
  console.log(`${name}: median ${f(st.median)} ${unit}, p95 ${f(st.p95)} ${unit}, min ${
      f(st.min)}, max ${f(st.max)} (n=${st.n})`);
}
