// Table tests of the page's pure helpers, loaded straight from web/app.js.
import assert from 'node:assert/strict';
import {createRequire} from 'node:module';
import {test} from 'node:test';

const require = createRequire(import.meta.url);
const app = require('../../web/app.js');

test('fmtBytes', () => {
  const cases = [
    [0, '0 B'],
    [512, '512 B'],
    [1023.6, '1024 B'],
    [1.15, '1 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [10 * 1024, '10 KB'],
    [1024 * 1024, '1.0 MB'],
    [1023 * 1024, '1023 KB'],
    [5 * 1024 ** 3, '5.0 GB'],
    [2048 * 1024 ** 4, '2048 TB'],
    [undefined, '0 B'],
  ];
  for (const [n, want] of cases) assert.equal(app.fmtBytes(n), want, `fmtBytes(${n})`);
});

test('fmtUp', () => {
  for (const [s, want] of [
           [90061, '1d 1h'], [3720, '1h 2m'], [59, '0m'], [86399, '23h 59m'], [0, '0m']]) {
    assert.equal(app.fmtUp(s), want, `fmtUp(${s})`);
  }
});

test('parentOf and path links', () => {
  for (const [p, want] of [
           ['/home/user', '/home'], ['/home', '/'], ['/', '/'], ['/home/user/', '/home'],
           ['/etc', '/']]) {
    assert.equal(app.parentOf(p), want, `parentOf(${p})`);
  }
  assert.deepEqual(
      app.pathCrumbs('/root'), [{name: '/', path: '/'}, {name: 'root', path: '/root'}]);
  assert.equal(app.joinPath('/', 'new'), '/new');
  assert.equal(app.joinPath('/srv/', 'a b'), '/srv/a b');
});

test('esc replaces the five markup characters', () => {
  assert.equal(
      app.esc(`<a href="x">Tom & 'J'</a>`),
      '&lt;a href=&quot;x&quot;&gt;Tom &amp; &#39;J&#39;&lt;/a&gt;');
  assert.equal(app.esc(undefined), '');
  assert.equal(app.esc(null), '');
  assert.equal(app.esc(0), '0');
});

test('snippetVars and applyVars', () => {
  const cmd = 'echo {{greeting:hello}} {{ target }} {{greeting:bye}}';
  assert.deepEqual(
      app.snippetVars(cmd), [{name: 'greeting', def: 'hello'}, {name: 'target', def: ''}]);
  assert.equal(app.applyVars(cmd, {greeting: 'hi', target: 'world'}), 'echo hi world hi');
  assert.deepEqual(app.snippetVars('nc -z h {{port : 22}}'), [{name: 'port', def: ' 22'}]);
  assert.deepEqual(
      app.snippetVars('{{a-b_9:}} {{x y}} {{}} {{ok:a}b}}'), [{name: 'a-b_9', def: ''}]);
  assert.deepEqual(app.snippetVars('uptime'), []);
  assert.equal(app.applyVars('{{a}} and {{ a :z}}', {a: ''}), ' and ');
});

test('server list grouping and badges', () => {
  const hosts = [
    {id: '1', name: 'web', address: '10.0.0.1', username: 'root', groupName: 'Prod', port: 22},
    {id: '2', name: '', address: 'db.example', username: 'pg', groupName: '', port: 2222, color: 9},
    {id: '3', name: 'api', address: '10.0.0.3', username: 'root', groupName: 'Clients', color: 4},
    {id: '4', name: 'cache', address: '10.0.0.4', username: 'root', groupName: 'Prod', color: -1},
  ];
  assert.deepEqual(
      app.groupHosts(hosts, '').map((g) => [g.name, g.hosts.map((h) => h.id)]),
      [['', ['2']], ['Clients', ['3']], ['Prod', ['1', '4']]]);
  assert.deepEqual(
      app.groupHosts(hosts, 'PROD').map((g) => [g.name, g.hosts.map((h) => h.id)]),
      [['Prod', ['1', '4']]]);
  assert.deepEqual(app.groupHosts(hosts, 'pg').map((g) => g.hosts.map((h) => h.id)), [['2']]);
  assert.deepEqual(app.groupHosts(hosts, 'nothing'), []);
  assert.equal(app.initials(hosts[1]), 'DB');
  assert.deepEqual(hosts.map(app.colorOf), ['#22d3ee', '#22d3ee', '#f87171', '#22d3ee']);
  assert.deepEqual(
      hosts.map(app.addressLine),
      ['root@10.0.0.1', 'pg@db.example:2222', 'root@10.0.0.3', 'root@10.0.0.4']);
});

test('server editor payload', () => {
  const stored =
      {id: 'x', name: 'a', port: 2200, agentToken: 'tok', notes: 'n', has_password: true, color: 9};
  const form = {
    name: '  web ',
    address: ' 10.0.0.9 ',
    port: '',
    username: ' me ',
    password: '',
    keyId: '',
    jumpHostId: 'j',
    groupName: ' G ',
    color: 9,
    startupCommand: 'cd /srv ',
    favorite: true
  };
  const rec = app.hostPayload(stored, form);
  assert.deepEqual(rec, {
    id: 'x',
    name: 'web',
    address: '10.0.0.9',
    port: 22,
    agentToken: 'tok',
    notes: 'n',
    color: 9,
    username: 'me',
    password: '',
    keep_password: true,
    keyId: null,
    jumpHostId: 'j',
    groupName: 'G',
    startupCommand: 'cd /srv ',
    favorite: true
  });
  for (const [port, want] of [['abc', 22], ['0', 22], [' 2222 ', 2222], ['', 22]]) {
    assert.equal(app.hostPayload({}, {...form, port}).port, want, `port ${port}`);
  }
  const typed = app.hostPayload(stored, {...form, password: 'pw'});
  assert.equal(typed.password, 'pw');
  assert.equal(typed.keep_password, false);
});

test('sync form checks and error texts', () => {
  for (const [s, ok] of [
           ['a@b.c', true], ['a@b', false], ['a b@c.d', false], ['@b.c', false], ['x@y.z.w', true],
           ['a@@b.c', false]]) {
    assert.equal(app.validEmail(s), ok, s);
  }
  assert.equal(app.errText('BAD_CREDENTIALS'), 'Wrong email or password.');
  assert.equal(app.errText('NOT_SIGNED_IN'), 'NOT_SIGNED_IN');
  assert.equal(app.errText('toString'), 'toString');
});

test('dashboard series, scale and gauge', () => {
  const hist = {};
  for (let i = 1; i <= 61; i++) app.pushSample(hist, {cpu: i, mem_pct: i, rx_rate: 0});
  assert.equal(hist.cpu.length, 60);
  assert.equal(hist.cpu[0], 2);
  assert.equal(hist.cpu[59], 61);
  assert.equal(hist.tx_rate.length, 60);
  const zeros = [{values: [0, 0, 0]}, {values: [0, 0]}];
  assert.equal(app.chartTop(zeros, 0), 1.15);
  assert.equal(app.fmtBytes(app.chartTop(zeros, 0)) + '/s', '1 B/s');
  assert.ok(Math.abs(app.chartTop([{values: [10, 200]}], 0) - 230) < 1e-9);
  assert.equal(app.chartTop([{values: [10, 200]}], 100), 100);
  const pts = app.chartPoints([50, 200], 4, 100, 300, 170);
  assert.deepEqual(pts, [{x: 200, y: 85}, {x: 300, y: 0}]);
  const full = app.gaugeArc(120, 46);
  assert.equal(full.value, full.track);
  assert.equal(app.gaugeArc(0, 46).value, 0);
  assert.equal(app.levelColor(120, '#22d3ee'), '#f87171');
  assert.equal(app.levelColor(75, '#22d3ee'), '#fbbf24');
  assert.equal(app.levelColor(74.9, '#22d3ee'), '#22d3ee');
  assert.deepEqual(app.rootDisk([{mount: '/boot', pct: 5}, {mount: '/', pct: 40}]).pct, 40);
  assert.equal(app.rootDisk([{mount: '/data', pct: 7}]).mount, '/data');
  assert.equal(app.rootDisk(null).total, 0);
});
