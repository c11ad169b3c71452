// The checks of tests/web/pools: the guestbook's three programs kept by
// quillnote-pool behind one web server, each check under a burst of posts
// to the next step (/cgi-bin/confirm), 32 at a time from 200 networks. The
// checks, in the order given:
//   kill    every process of the next step's pool killed with SIGKILL in
//           turn, then all at once: each time the pool is whole again, with
//           new processes, and the log names each kill.
//   stuck   one process stopped (SIGSTOP) in the middle of a request: the
//           supervisor ends it once request_timeout has passed, says so in
//           its log, and the pool is whole again.
//   cause   the database's folder moved away for a moment: the posts then
//           get 503, and the cause the next step gives reaches both the web
//           server's error log and the supervisor's log, with the PID of the
//           process that wrote it.
//   reload  the supervisor reloaded (SIGHUP) during the burst, with the list
//           page read and entries previewed at the same time, onto a
//           configuration edited as an operator would, whose next step is
//           an upgraded program that takes a few seconds to start: no
//           request fails, the old processes answer posts until their
//           successors wait for connections, and afterwards every process
//           of every pool is a new one.
//   term    SIGTERM while posts wait for a lock that a long transaction
//           holds: the processes are told to stop with the requests still
//           under way, and each of those posts is answered 303 and stored
//           once the lock is gone. (tests/web/pools then sees the
//           supervisor exit 0 and leave no socket behind.)
// In the kill, stuck and cause checks, every post answered 303 must be
// stored at the entry its answer names; every other one must have got 502
// or 503 and is sent again once the fault is gone: then it gets its 303, and
// every post is stored exactly once.
//
// Usage: node pool_checks.mjs CHECK...    (term last: the supervisor ends)
// Environment, set by tests/web/pools: LABEL, the web server's name;
// BASE_URL; CONFIG, the guestbook's quillnote.conf; POOL, the supervisor's
// program; POOL_CONFIG, its configuration, and POOL_NEXT_CONFIG, the edited
// one the reload puts in its place; POOL_LOG, its log; SUPERVISOR_PID;
// SERVER_ERROR_LOG, the web server's error log; QUILLNOTE_ADMIN, the
// operator's tool; QUILLNOTE_RUN_AS, "UID:GID" of the servers' account, which
// the tool and sqlite3 run as (unset: the current user).

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { addressIn, entryForm, holdWriteLock, runAs, settingsOf, storedEntries } from './common.mjs';
import { keptAlive, requestOnce, sendRetryingKeptAliveRace } from './kept_alive.mjs';

const env = process.env;
const checks = process.argv.slice(2);
const known = ['kill', 'stuck', 'cause', 'reload', 'term'];
const needed = ['LABEL', 'BASE_URL', 'CONFIG', 'POOL', 'POOL_CONFIG', 'POOL_NEXT_CONFIG', 'POOL_LOG', 'SUPERVISOR_PID',
  'SERVER_ERROR_LOG', 'QUILLNOTE_ADMIN'];
if (checks.length === 0 || !checks.every((c) => known.includes(c)) || !needed.every((name) => env[name])) {
  console.error(`usage: (environment of tests/web/pools) node pool_checks.mjs ${known.join('|')}...`);
  process.exit(2);
}
const label = env.LABEL;
const base = env.BASE_URL;
const configPath = env.CONFIG;
const database = settingsOf(configPath).database;
const supervisor = Number(env.SUPERVISOR_PID);

// The pools of the supervisor's configuration, by their names.
const confirmPool = 'quillnote-confirm';
const pools = ['quillnote', confirmPool, 'quillnote-list'];

// Answers on the loopback take milliseconds; one that waits for a lock
// waits for the lock timeout first. Past this, a missing answer is a fault.
const requestTimeout = 60000;
// How long a pool may take to be whole again, or the supervisor to act, on
// a loaded machine: far more than it needs (how long it took is printed).
const patience = 20000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function sendOnce(method, pathname, { form, forwardedFor, agent = false } = {}) {
  const body = form ? Buffer.from(new URLSearchParams(form).toString()) : null;
  const headers = body ? { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': body.length } : {};
  if (forwardedFor) {
    headers['X-Forwarded-For'] = forwardedFor;
  }
  return requestOnce(new URL(pathname, base), { method, headers, body, agent, timeout: requestTimeout });
}

// The answer, or { error } when there was none. A request that met the
// kept-alive race was never read by the server, so it is sent again.
async function request(method, pathname, options) {
  try {
    return await sendRetryingKeptAliveRace(() => sendOnce(method, pathname, options));
  } catch (error) {
    return { error: error.code ?? error.message };
  }
}

// The id a 303 points at, or null when the answer is not one.
function storedId(answer) {
  const match = answer.status === 303 && /^\/cgi-bin\/guestbook#entry-([1-9][0-9]*)$/.exec(answer.headers.location ?? '');
  return match ? Number(match[1]) : null;
}

function tally(answers) {
  const counts = new Map();
  for (const a of answers) {
    const key = a.error ?? `${a.status}`;
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  return [...counts].sort((x, y) => y[1] - x[1]).map(([key, n]) => `${n}x ${key}`).join(', ');
}

let failures = [];
function expect(ok, message) {
  if (!ok) {
    failures.push(message);
  }
  return ok;
}

// ---- the supervisor ----------------------------------------------------------

// The status report, by pool: { serving, wanted, restarts, processes: [{ pid,
// up, requests, state ("idle", "starting" or "busy"), stopping }] }.
function poolStatus() {
  const result = spawnSync(env.POOL, ['status', '--config', env.POOL_CONFIG], { encoding: 'utf8' });
  if (result.status !== 0) {
    throw new Error(`quillnote-pool status: exit ${result.status}: ${result.stderr}`);
  }
  const report = {};
  let pool = null;
  for (const line of result.stdout.split('\n')) {
    let m;
    if ((m = /^pool ([\w-]+): /.exec(line))) {
      pool = { serving: -1, wanted: -1, restarts: -1, processes: [] };
      report[m[1]] = pool;
    } else if ((m = /^ {2}processes: (\d+) of (\d+)$/.exec(line))) {
      pool.serving = Number(m[1]);
      pool.wanted = Number(m[2]);
    } else if ((m = /^ {2}restarts: (\d+)$/.exec(line))) {
      pool.restarts = Number(m[1]);
    } else if ((m = /^ {2}process (\d+): up (\d+) s, (\d+) requests, (idle|starting|busy for [0-9.]+ s)(, stopping)?$/.exec(line))) {
      pool.processes.push({
        pid: Number(m[1]), up: Number(m[2]), requests: Number(m[3]), state: m[4].split(' ')[0], stopping: Boolean(m[5]),
      });
    }
  }
  return report;
}

// The PIDs of a pool's processes that serve (not those told to stop).
function servingPids(report, name) {
  return (report[name]?.processes ?? []).filter((p) => !p.stopping).map((p) => p.pid);
}

// The pool is whole: as many processes as it should have, each waiting for
// connections or serving, none of them one of `gone`, and none left that is
// being stopped.
function whole(report, name, gone = []) {
  const pool = report[name];
  return pool !== undefined && pool.serving === pool.wanted && pool.processes.length === pool.wanted &&
    pool.processes.every((p) => !p.stopping && p.state !== 'starting' && !gone.includes(p.pid));
}

// Polls `condition` until it holds; the milliseconds that took, or null
// when it did not within `limit`.
async function waitFor(condition, limit = patience) {
  const started = Date.now();
  for (;;) {
    if (await condition()) {
      return Date.now() - started;
    }
    if (Date.now() - started > limit) {
      return null;
    }
    await sleep(20);
  }
}

// The supervisor's log from byte `from` on, by lines.
function logLines(from = 0) {
  return fs.readFileSync(env.POOL_LOG).subarray(from).toString().split('\n').filter((line) => line !== '');
}
const logSize = () => fs.statSync(env.POOL_LOG).size;
// A supervisor's own line: `TIME quillnote-pool[PID]: TEXT`.
const ownLine = (text) => new RegExp(`^\\S+ quillnote-pool\\[${supervisor}\\]: ${text}$`);
const hasOwnLine = (lines, text) => lines.some((line) => ownLine(text).test(line));

// ---- the burst ---------------------------------------------------------------

// Posts to the next step, `concurrency` at a time, from 200 networks (even
// ones IPv4, odd ones IPv6), until stop() (and never more than `cap`): each
// post { i, form, from, answer }, its message unique to the check `tag`.
// `readers` more clients meanwhile read the list page and preview entries
// (POST /cgi-bin/quillnote), each request { what, answer } in `reads`.
function burst(tag, space, { concurrency = 32, readers = 0, cap = 8000 } = {}) {
  const posts = [];
  const reads = [];
  let stopping = false;
  const agent = new http.Agent({ keepAlive: true, maxSockets: concurrency + readers });
  const poster = async () => {
    while (!stopping && posts.length < cap) {
      const i = posts.length;
      const n = i % 200;
      const post = { i, form: entryForm(tag, i, n), from: addressIn(space, n, i) };
      posts.push(post);
      post.answer = await request('POST', '/cgi-bin/confirm', { form: post.form, forwardedFor: post.from, agent });
      // Paced, so that a burst that lasts through a slow fault stays a few
      // thousand posts.
      await sleep(50);
    }
  };
  const reader = async () => {
    while (!stopping && reads.length < cap) {
      const k = reads.length;
      const read = k % 2 === 0
        ? { what: 'GET /cgi-bin/guestbook', answer: request('GET', '/cgi-bin/guestbook', { agent }) }
        : {
          what: 'POST /cgi-bin/quillnote',
          answer: request('POST', '/cgi-bin/quillnote', { form: entryForm(`${tag} preview`, k, 1), agent }),
        };
      reads.push(read);
      read.answer = await read.answer;
      await sleep(50);
    }
  };
  const running = Promise.all([...Array.from({ length: concurrency }, poster), ...Array.from({ length: readers }, reader)]);
  const answered = (test) => posts.filter((p) => p.answer !== undefined && test(p.answer)).length;
  return {
    posts,
    reads,
    stored: () => answered((a) => storedId(a) !== null),
    answered,
    // Waits until `more` further posts have been answered 303 (the pool
    // serves); false when that did not happen within the patience, or
    // before the burst had sent all it may.
    async serves(more = 50) {
      const target = this.stored() + more;
      return (await waitFor(() => this.stored() >= target || posts.length >= cap)) !== null && this.stored() >= target;
    },
    // What a failed serves() should add: whether the burst had ended.
    ended: () => (posts.length >= cap ? ` (the burst had sent all its ${cap} posts)` : ''),
    async stop() {
      stopping = true;
      await running;
      agent.destroy();
    },
  };
}

// The entries of a check (their names begin with its tag), by name.
function byName(tag) {
  const found = new Map();
  for (const entry of storedEntries(configPath).filter((e) => e.name.startsWith(`${tag} `))) {
    found.set(entry.name, [...(found.get(entry.name) ?? []), entry]);
  }
  return found;
}

function integrity() {
  const result = spawnSync('sqlite3', [database, 'PRAGMA integrity_check;'], { encoding: 'utf8', ...runAs });
  return result.status === 0 ? result.stdout.trim() : `sqlite3 exit ${result.status}: ${result.stderr}`;
}

// After a fault: every 303 names the entry stored for its post; every other
// post got 502 or 503, and sent again now gets its 303; then every post is
// stored exactly once. Returns what was seen, for the summary.
async function expectEveryPostKept(tag, posts) {
  let found = byName(tag);
  for (const post of posts) {
    const id = storedId(post.answer);
    if (id !== null) {
      const copies = found.get(`${tag} ${post.i}`) ?? [];
      expect(copies.length === 1 && Number(copies[0].id) === id,
        `post ${post.i} was answered 303 at entry ${id} but is stored ${copies.length} times (${copies.map((e) => e.id).join(', ')})`);
    } else {
      expect(post.answer.status === 502 || post.answer.status === 503,
        `post ${post.i} got ${post.answer.error ?? post.answer.status}, neither 303 nor 502 or 503`);
    }
  }
  const again = posts.filter((post) => storedId(post.answer) === null);
  const retried = [];
  for (let k = 0; k < again.length; k += 8) {
    retried.push(...await Promise.all(again.slice(k, k + 8).map((post) => request('POST', '/cgi-bin/confirm', { form: post.form, forwardedFor: post.from }))));
  }
  again.forEach((post, k) => {
    expect(storedId(retried[k]) !== null, `post ${post.i}, sent again after the fault, got ${retried[k].error ?? retried[k].status}`);
  });
  found = byName(tag);
  for (const post of posts) {
    const copies = found.get(`${tag} ${post.i}`)?.length ?? 0;
    expect(copies === 1, `post ${post.i} is stored ${copies} times once the posts that failed were sent again`);
  }
  expect(integrity() === 'ok', `PRAGMA integrity_check: ${integrity()}`);
  return `${posts.length} posts (${tally(posts.map((p) => p.answer))}), ${again.length} sent again` +
    (again.length > 0 ? ` (${tally(retried)})` : '');
}

const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;

// One of the processes `pids` stopped (SIGSTOP) in the middle of a request;
// its PID, or null when none was caught in one. A process stopped while it
// waits for a connection holds no request: it is let go on and another
// moment tried.
async function stopInRequest(pids) {
  for (let tries = 0; tries < 500 && pids.length > 0; tries += 1) {
    const pid = pids[tries % pids.length];
    process.kill(pid, 'SIGSTOP');
    if (poolStatus()[confirmPool].processes.find((p) => p.pid === pid)?.state === 'busy') {
      return pid;
    }
    process.kill(pid, 'SIGCONT');
    await sleep(5);
  }
  return null;
}

// ---- the checks --------------------------------------------------------------

async function killCheck() {
  const tag = `${label} kill`;
  const from = logSize();
  const b = burst(tag, 40);
  const killed = [];
  const times = [];
  try {
    expect(await b.serves(), `the burst was not served before the kills${b.ended()}`);
    // One by one, each in the middle of a request, while its siblings serve
    // the burst.
    for (const one of servingPids(poolStatus(), confirmPool)) {
      const pid = (await stopInRequest([one])) ?? one;
      process.kill(pid, 'SIGKILL');
      killed.push(pid);
      const took = await waitFor(() => whole(poolStatus(), confirmPool, killed));
      times.push(took === null ? 'never' : seconds(took));
      if (!expect(took !== null, `the pool was not whole again within ${patience / 1000} s of killing process ${pid}: ${JSON.stringify(poolStatus()[confirmPool])}`)) {
        return `the pool stayed short after killing process ${pid}`;
      }
      expect(await b.serves(20), `no post was answered 303 after process ${pid} was killed and replaced${b.ended()}`);
    }
    // Then all at once, the young ones too: a process killed while it
    // serves is no crash loop, which the pool would back off from.
    const all = servingPids(poolStatus(), confirmPool);
    for (const pid of all) {
      process.kill(pid, 'SIGKILL');
    }
    killed.push(...all);
    const took = await waitFor(() => whole(poolStatus(), confirmPool, killed));
    times.push(`all ${all.length} at once: ${took === null ? 'never' : seconds(took)}`);
    expect(took !== null, `the pool was not whole again within ${patience / 1000} s of killing all its processes: ${JSON.stringify(poolStatus()[confirmPool])}`);
    expect(await b.serves(), `no post was answered 303 after all processes were killed and replaced${b.ended()}`);
  } finally {
    await b.stop();
  }
  const lines = logLines(from);
  for (const pid of killed) {
    expect(hasOwnLine(lines, `pool ${confirmPool}: process ${pid} killed by signal 9 \\(SIGKILL\\); starting another`),
      `the log has no "killed by signal 9 (SIGKILL); starting another" line for process ${pid}`);
  }
  const restarts = poolStatus()[confirmPool].restarts;
  expect(restarts >= killed.length, `the status report counts ${restarts} restarts after ${killed.length} kills`);
  const posts = await expectEveryPostKept(tag, b.posts);
  return `${killed.length} processes killed; whole again after ${times.join(', ')}; ${posts}`;
}

async function stuckCheck() {
  const tag = `${label} stuck`;
  const from = logSize();
  const b = burst(tag, 41);
  let stuck = null;
  let line;
  let took = null;
  try {
    expect(await b.serves(), `the burst was not served before a process was stopped${b.ended()}`);
    stuck = await stopInRequest(servingPids(poolStatus(), confirmPool));
    if (!expect(stuck !== null, 'no process of the pool could be stopped in the middle of a request')) {
      return 'nothing stopped';
    }
    const stopped = Date.now();
    const ended = new RegExp(`pool ${confirmPool}: process ${stuck} busy with one request for (\\d+) s: ending it`);
    took = await waitFor(() => {
      line = logLines(from).find((l) => ownLine(ended.source).test(l));
      return line !== undefined && whole(poolStatus(), confirmPool, [stuck]);
    }, patience + 2000);
    expect(took !== null, `within ${(patience + 2000) / 1000} s of process ${stuck} being stopped in a request, ` +
      `${line ? 'the pool was not whole again' : 'the log did not say it was ended'}: ${JSON.stringify(poolStatus()[confirmPool])}`);
    if (line) {
      expect(Number(ended.exec(line)[1]) >= 2, `the log ended process ${stuck} before request_timeout (2 s): ${line}`);
    }
    expect(await b.serves(), `no post was answered 303 after process ${stuck} was replaced${b.ended()}`);
    took = Date.now() - stopped;
  } finally {
    if (stuck !== null) {
      // Should it still be there, it must not be left stopped.
      try {
        process.kill(stuck, 'SIGCONT');
      } catch {
        // Ended, as it should be.
      }
    }
    await b.stop();
  }
  // A process stopped while it held the database's write lock held up its
  // siblings' posts as long: the supervisor may have ended those too.
  const ends = logLines(from).filter((l) => / busy with one request for \d+ s: ending it$/.test(l)).length;
  const posts = await expectEveryPostKept(tag, b.posts);
  return `process ${stuck} stopped in a request; ended and replaced, and the pool serving again, ${seconds(took)} later ` +
    `("${line?.replace(/^\S+ /, '')}"; ${ends} ended in all); ${posts}`;
}

async function causeCheck() {
  const tag = `${label} cause`;
  const from = logSize();
  const errorLogFrom = fs.statSync(env.SERVER_ERROR_LOG).size;
  const folder = path.dirname(database);
  const away = `${folder}.away`;
  const b = burst(tag, 42);
  let unavailable = 0;
  try {
    expect(await b.serves(), `the burst was not served before the database was moved${b.ended()}`);
    const before = b.answered((a) => a.status === 503);
    fs.renameSync(folder, away);
    try {
      await waitFor(() => b.answered((a) => a.status === 503) >= before + 5);
    } finally {
      fs.renameSync(away, folder);
    }
    unavailable = b.answered((a) => a.status === 503) - before;
    expect(unavailable > 0, 'no post got 503 while the database\'s folder was away');
    expect(await b.serves(), `no post was answered 303 once the database's folder was back${b.ended()}`);
  } finally {
    if (fs.existsSync(away)) {
      fs.renameSync(away, folder);
    }
    await b.stop();
  }
  // What the next step's processes wrote on their standard error, which the
  // supervisor logs under the program's name and the process's PID.
  const started = new Set(logLines().map((l) => /quillnote-pool\[\d+\]: pool quillnote-confirm: started process (\d+)$/.exec(l))
    .filter(Boolean).map((m) => Number(m[1])));
  const causes = logLines(from).map((l) => /^\S+ quillnote-confirm\[(\d+)\]: (.+)$/.exec(l)).filter(Boolean);
  expect(causes.length > 0, 'the supervisor\'s log has no "quillnote-confirm[PID]: ..." line for the 503s');
  for (const [, pid] of causes) {
    expect(started.has(Number(pid)), `the log names process ${pid} for a cause, which the pool never started`);
  }
  const errorLog = fs.readFileSync(env.SERVER_ERROR_LOG).subarray(errorLogFrom).toString();
  if (causes.length > 0) {
    expect(causes.some((m) => errorLog.includes(m[2])),
      `the web server's error log names none of the causes the processes gave (e.g. "${causes[0][2]}"): ${errorLog.slice(0, 400)}`);
  }
  const posts = await expectEveryPostKept(tag, b.posts);
  return `${unavailable} posts got 503 while the folder was away, cause "${causes[0]?.[2]}" in both logs; ${posts}`;
}

async function reloadCheck() {
  const tag = `${label} reload`;
  const from = logSize();
  const before = poolStatus();
  const old = pools.flatMap((name) => servingPids(before, name));
  const b = burst(tag, 43, { readers: 8 });
  let took = null;
  let served = 0;
  try {
    expect(await b.serves(100), `the burst was not served before the reload${b.ended()}`);
    fs.copyFileSync(env.POOL_NEXT_CONFIG, env.POOL_CONFIG);
    process.kill(supervisor, 'SIGHUP');
    // The next step's new program takes a few seconds before it waits for
    // connections; the posts answered meanwhile, from the first look at a
    // successor starting to the last, were the old processes' work.
    let whileStarting = null;
    took = await waitFor(() => {
      const report = poolStatus();
      if (report[confirmPool]?.processes.some((p) => !old.includes(p.pid) && p.state === 'starting')) {
        whileStarting = whileStarting ?? { first: b.stored() };
        whileStarting.last = b.stored();
      }
      return hasOwnLine(logLines(from), 'reloaded') && pools.every((name) => whole(report, name, old));
    });
    expect(took !== null, `within ${patience / 1000} s of SIGHUP, ${hasOwnLine(logLines(from), 'reloaded')
      ? 'the pools were not all whole with new processes' : 'the log did not say "reloaded"'}: ${JSON.stringify(poolStatus())}`);
    if (expect(whileStarting !== null, 'no new process of the next step was seen starting')) {
      served = whileStarting.last - whileStarting.first;
      expect(served >= 20, `only ${served} posts were answered 303 while the next step's new processes started: the old ones did not serve meanwhile`);
    }
    expect(await b.serves(100), `no post was answered 303 after the reload${b.ended()}`);
  } finally {
    await b.stop();
  }
  const lines = logLines(from);
  expect(!lines.some((l) => / quillnote-pool\[\d+\]: reload failed/.test(l)), `the reload failed: ${lines.find((l) => /reload failed/.test(l))}`);
  const after = poolStatus();
  const still = pools.flatMap((name) => servingPids(after, name)).filter((pid) => old.includes(pid));
  expect(still.length === 0, `processes ${still.join(', ')} from before the reload still serve`);
  expect(await waitFor(() => old.every((pid) => !fs.existsSync(`/proc/${pid}`))) !== null,
    `processes from before the reload still run: ${old.filter((pid) => fs.existsSync(`/proc/${pid}`)).join(', ')}`);
  for (const post of b.posts) {
    expect(storedId(post.answer) !== null, `post ${post.i} got ${post.answer.error ?? post.answer.status}, not 303, across the reload`);
  }
  for (const read of b.reads) {
    expect(read.answer.status === 200, `${read.what} got ${read.answer.error ?? read.answer.status}, not 200, across the reload`);
  }
  const found = byName(tag);
  for (const post of b.posts) {
    const copies = found.get(`${tag} ${post.i}`) ?? [];
    expect(copies.length === 1 && Number(copies[0].id) === storedId(post.answer), `post ${post.i} is stored ${copies.length} times`);
  }
  return `${b.posts.length} posts (${tally(b.posts.map((p) => p.answer))}) and ${b.reads.length} reads ` +
    `(${tally(b.reads.map((r) => r.answer))}); ${served} posts answered by the old processes while the new ones started; ` +
    `every process new ${took === null ? 'never' : seconds(took)} after SIGHUP`;
}

async function termCheck() {
  const tag = `${label} stop`;
  const from = logSize();
  const busy = () => poolStatus()[confirmPool].processes.filter((p) => p.state === 'busy').length;
  const wanted = poolStatus()[confirmPool].wanted;
  const release = await holdWriteLock(database);
  const slow = [];
  let released = false;
  try {
    // One post for each process: each waits for the lock in its own
    // process before the next is sent, so that none waits unaccepted in
    // the listen queue.
    for (let i = 0; i < wanted; i += 1) {
      slow.push(request('POST', '/cgi-bin/confirm', { form: entryForm(tag, i, i), forwardedFor: addressIn(44, i, i) }));
      if (!expect(await waitFor(() => busy() >= i + 1) !== null, `post ${i} did not begin: ${busy()} processes busy`)) {
        break;
      }
    }
    process.kill(supervisor, 'SIGTERM');
    expect(await waitFor(() => hasOwnLine(logLines(from), 'stopping')) !== null, 'the log did not say "stopping" after SIGTERM');
    let report;
    try {
      report = poolStatus()[confirmPool];
    } catch (error) {
      report = { ended: error.message };
    }
    expect(report.processes?.filter((p) => p.state === 'busy' && p.stopping).length === slow.length,
      `after SIGTERM the status report does not show the ${slow.length} requests under way in processes that stop: ${JSON.stringify(report)}`);
    await release();
    released = true;
  } finally {
    if (!released) {
      await release();
    }
  }
  const answers = await Promise.all(slow);
  const found = byName(tag);
  answers.forEach((answer, i) => {
    const copies = found.get(`${tag} ${i}`) ?? [];
    expect(storedId(answer) !== null && copies.length === 1 && Number(copies[0].id) === storedId(answer),
      `post ${i}, under way at SIGTERM, got ${answer.error ?? answer.status} and is stored ${copies.length} times`);
  });
  return `${slow.length} posts waiting for a lock at SIGTERM: ${tally(answers)}`;
}

const run = { kill: killCheck, stuck: stuckCheck, cause: causeCheck, reload: reloadCheck, term: termCheck };
let status = 0;
for (const check of checks) {
  failures = [];
  const started = Date.now();
  let summary = '';
  try {
    // A check that begins with a pool short of processes, after one that
    // failed, would only wait for what cannot come.
    const ready = await waitFor(() => pools.every((name) => whole(poolStatus(), name)));
    summary = expect(ready !== null, `the pools were not whole before the check: ${JSON.stringify(poolStatus())}`)
      ? await run[check]()
      : 'not run';
  } catch (error) {
    failures.push(`stopped: ${error.stack ?? error.message}`);
  }
  if (keptAlive.retries > 0) {
    summary += `; ${keptAlive.retries} request(s) sent again after the server closed a kept connection`;
    keptAlive.retries = 0;
  }
  const took = seconds(Date.now() - started);
  for (const failure of failures.slice(0, 20)) {
    console.log(`FAIL pool ${check}: ${label}: ${failure}`);
  }
  if (failures.length > 20) {
    console.log(`FAIL pool ${check}: ${label}: ... and ${failures.length - 20} more`);
  }
  console.log(failures.length === 0
    ? `PASS pool ${check}: ${label}: ${summary} (${took})`
    : `FAIL pool ${check}: ${label}: ${failures.length} problem(s) (${took})`);
  status = failures.length === 0 ? status : 1;
}
process.exit(status);
