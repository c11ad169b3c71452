// The guestbook's heavy checks through one web-server set-up: entries posted
// to the next step (/cgi-bin/confirm) as the confirmation page's form posts
// them, then looked for in the database with the operator's tool. One check
// a run:
//   burst   2,000 posts, 32 at a time, from 200 networks (IPv4 and IPv6),
//           50 of them sent twice at once as a double click would: every one
//           answered 303 at its own entry, exactly the 2,000 entries stored,
//           none lost, none doubled, each with its network and never an
//           address.
//   kill    the next step's processes killed with SIGKILL at random moments
//           during a burst: every entry that got its 303 is stored, the
//           database passes PRAGMA integrity_check, and once the killing
//           stops every post is answered 303 and stored exactly once.
//   faults  a folder that cannot be written (before the database is made),
//           a read-only database and a transaction holding the lock: each
//           post gets 503 with Retry-After, nothing stored is lost, and the
//           site stores again as soon as the fault is gone, with no server
//           restarted. Run before anything else uses the set-up.
//   lock    the held lock, and a full disk: the next step's processes
//           limited, while they run, to files no larger than the write-ahead
//           log is (for set-ups whose processes keep their database open,
//           where the other two faults cannot be made).
//
// Usage: node guestbook_checks.mjs CHECK LABEL BASE_URL CONFIG PROGRAM
// CONFIG is the set-up's quillnote.conf; PROGRAM the next step's file, whose
// processes the kill check looks for. Environment: QUILLNOTE_ADMIN, the
// operator's tool; QUILLNOTE_RUN_AS, "UID:GID" of the servers' account, which
// the tool and sqlite3 run as (unset: the current user).

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { addressIn, entryForm, holdWriteLock, networkOf, runAs, settingsOf, storedEntries } from './common.mjs';
import { keptAlive, requestOnce, sendRetryingKeptAliveRace } from './kept_alive.mjs';

const [check, label, base, configPath, program] = process.argv.slice(2);
const admin = process.env.QUILLNOTE_ADMIN;
if (!['burst', 'kill', 'faults', 'lock'].includes(check) || !program || !admin) {
  console.error('usage: QUILLNOTE_ADMIN=TOOL node guestbook_checks.mjs burst|kill|faults|lock LABEL BASE_URL CONFIG PROGRAM');
  process.exit(2);
}
const settings = settingsOf(configPath);
const database = settings.database;
const retryAfter = settings.retry_after ?? '30';

// Answers on the loopback take milliseconds; a post that waits for a lock
// waits for the busy timeout first. Past this, a missing answer is a fault.
const requestTimeout = 60000;

function postOnce(fields, forwardedFor, agent) {
  const body = Buffer.from(new URLSearchParams(fields).toString());
  return requestOnce(new URL('/cgi-bin/confirm', base), {
    method: 'POST',
    agent,
    timeout: requestTimeout,
    headers: {
      'Content-Type': 'application/x-www-form-urlencoded',
      'Content-Length': body.length,
      'X-Forwarded-For': forwardedFor,
    },
    body,
  });
}

// A post that met the kept-alive race was never read by the server, so
// sending it again cannot store it twice.
function post(fields, forwardedFor, agent) {
  return sendRetryingKeptAliveRace(() => postOnce(fields, forwardedFor, agent));
}

function get(pathname) {
  return new Promise((resolve, reject) => {
    http.get(new URL(pathname, base), { agent: false, timeout: requestTimeout }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString() }));
    }).on('error', reject);
  });
}

// The id a 303 points at, or null when the answer is not one.
function storedId(res) {
  const match = res.status === 303 && /^\/cgi-bin\/guestbook#entry-([1-9][0-9]*)$/.exec(res.headers.location ?? '');
  return match ? Number(match[1]) : null;
}

function run(command, args, input) {
  const result = spawnSync(command, args, {
    env: { ...process.env, QUILLNOTE_CONFIG: configPath }, input, maxBuffer: 1 << 30, ...runAs,
  });
  if (result.error) {
    throw result.error;
  }
  if (result.status !== 0) {
    throw new Error(`${path.basename(command)} ${args.join(' ')} exited with ${result.status}: ${result.stderr.toString().trim()}`);
  }
  return result.stdout.toString();
}

function integrity() {
  return run('sqlite3', [database, 'PRAGMA integrity_check;']).trim();
}

const failures = [];
function expect(ok, message) {
  if (!ok) {
    failures.push(message);
  }
  return ok;
}

// The form of post number i of a check from network n: its message names
// the network.
const formOf = (tag, i, n) => entryForm(tag, i, n, { namingNetwork: true });

// Network n of 200: even ones IPv4 (10.20.n.0/24), odd ones IPv6
// (2001:db8:n::/48).
const networks = { ipv4: 20, ipv6: 0 };

// Sends `posts` (each {form, from}) `concurrency` at a time; returns each
// answer or the error that took its place, in the posts' order.
async function sendAll(posts, concurrency, onEach = () => {}) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: concurrency });
  const answers = new Array(posts.length);
  let next = 0;
  async function worker() {
    while (next < posts.length) {
      const i = next;
      next += 1;
      try {
        answers[i] = await post(posts[i].form, posts[i].from, agent);
      } catch (error) {
        answers[i] = { error: error.code ?? error.message };
      }
      onEach(i, answers[i]);
    }
  }
  await Promise.all(Array.from({ length: concurrency }, worker));
  agent.destroy();
  return answers;
}

function tally(answers) {
  const counts = new Map();
  for (const a of answers) {
    const key = a.error ?? `status ${a.status}`;
    counts.set(key, (counts.get(key) ?? 0) + 1);
  }
  return [...counts].sort((x, y) => y[1] - x[1]).map(([key, n]) => `${n}x ${key}`).join(', ');
}

// The entries of a check (their names begin with its tag), by name.
function byName(entries, tag) {
  const found = new Map();
  for (const entry of entries.filter((e) => e.name.startsWith(`${tag} `))) {
    found.set(entry.name, [...(found.get(entry.name) ?? []), entry]);
  }
  return found;
}

async function burstCheck() {
  const posts = [];
  for (let i = 0; i < 2000; i += 1) {
    const n = i % 200;
    posts.push({ form: formOf('Burst', i, n), from: addressIn(networks, n, i), i, n });
    // A double click: the same post again at once, from another address of
    // the same network.
    if (i % 40 === 39) {
      posts.push({ form: formOf('Burst', i, n), from: addressIn(networks, n, i + 1), i, n });
    }
  }
  const started = Date.now();
  const answers = await sendAll(posts, 32);
  const seconds = (Date.now() - started) / 1000;
  const ids = new Map();
  answers.forEach((answer, k) => {
    const id = storedId(answer);
    if (expect(id !== null, `post ${k} (entry ${posts[k].i}): ${answer.error ?? `status ${answer.status}, Location ${answer.headers.location}`}`)) {
      if (ids.has(posts[k].i)) {
        expect(ids.get(posts[k].i) === id, `entry ${posts[k].i}, sent twice, answered with entries ${ids.get(posts[k].i)} and ${id}`);
      }
      ids.set(posts[k].i, id);
    }
  });
  const entries = storedEntries(configPath);
  const found = byName(entries, 'Burst');
  expect(found.size === 2000, `${found.size} distinct burst entries stored, not 2000`);
  for (let i = 0; i < 2000; i += 1) {
    const copies = found.get(`Burst ${i}`) ?? [];
    if (!expect(copies.length === 1, `entry ${i} stored ${copies.length} times`) || copies.length === 0) {
      continue;
    }
    const [entry] = copies;
    const want = formOf('Burst', i, i % 200);
    expect(entry.message === want.message && entry.email === want.email && entry.town === want.town,
      `entry ${i} stored with other values: ${JSON.stringify(entry)}`);
    expect(entry.network === networkOf(networks, i % 200), `entry ${i} stored with network ${entry.network}, not ${networkOf(networks, i % 200)}`);
    expect(!ids.has(i) || ids.get(i) === Number(entry.id), `entry ${i} answered as ${ids.get(i)} but stored as ${entry.id}`);
  }
  const addresses = entries.filter((e) => /^(10\.20\.\d+\.[1-9]|2001:db8:[0-9a-f]+:[0-9a-f])/.test(e.network));
  expect(addresses.length === 0, `${addresses.length} entries store an address, e.g. ${addresses[0]?.network}`);
  expect(integrity() === 'ok', `PRAGMA integrity_check: ${integrity()}`);
  return `${posts.length} posts (${posts.length - 2000} of them sent twice at once) in ${seconds.toFixed(1)} s: ${tally(answers)}; ${found.size} entries stored`;
}

// The PIDs of the running processes of `file` that serve this set-up: those
// with its configuration in their environment. (Other set-ups run the same
// file.)
function processesOf(file) {
  const pids = [];
  const mark = `\0QUILLNOTE_CONFIG=${configPath}\0`;
  for (const pid of fs.readdirSync('/proc')) {
    if (/^\d+$/.test(pid)) {
      try {
        if (fs.readlinkSync(`/proc/${pid}/exe`) === file && `\0${fs.readFileSync(`/proc/${pid}/environ`, 'latin1')}`.includes(mark)) {
          pids.push(Number(pid));
        }
      } catch {
        // Gone already, or not ours to look at.
      }
    }
  }
  return pids;
}

// The kill check's bounds: posts go on until this many processes have been
// killed (and at least `killPosts` were sent), but never past `killPostCap`.
const killTarget = 25;
const killPosts = 600;
const killPostCap = 10000;

async function killCheck() {
  const posts = [];
  const answers = [];
  let kills = 0;
  let storedSinceKill = 0;
  let done = false;
  // One of the next step's processes killed wherever it stands (reading, in
  // a transaction, committing, answering) at a random moment, each time 15
  // more posts have been stored: a FastCGI server takes a while to start its
  // responders again, and a kill while none runs tests nothing.
  const killer = (async () => {
    while (!done) {
      await new Promise((resolve) => setTimeout(resolve, 1 + Math.random() * 20));
      const pids = storedSinceKill >= 15 ? processesOf(program) : [];
      if (pids.length > 0) {
        try {
          process.kill(pids[Math.floor(Math.random() * pids.length)], 'SIGKILL');
          kills += 1;
          storedSinceKill = 0;
        } catch {
          // It ended by itself in the meantime.
        }
      }
    }
  })();
  const agent = new http.Agent({ keepAlive: true, maxSockets: 16 });
  const worker = async () => {
    while ((posts.length < killPosts || kills < killTarget) && posts.length < killPostCap) {
      const i = posts.length;
      posts.push({ form: formOf('Killed', i, i % 100), from: addressIn(networks, i % 100, i), i });
      try {
        answers[i] = await post(posts[i].form, posts[i].from, agent);
      } catch (error) {
        answers[i] = { error: error.code ?? error.message };
      }
      if (storedId(answers[i]) !== null) {
        storedSinceKill += 1;
      } else {
        // While the server has no responder, it refuses at once: no flood.
        await new Promise((resolve) => setTimeout(resolve, 250));
      }
    }
  };
  await Promise.all(Array.from({ length: 16 }, worker));
  agent.destroy();
  done = true;
  await killer;
  const during = tally(answers);
  expect(kills >= killTarget, `only ${kills} processes were killed (${during}): the check did not test much`);
  expect(integrity() === 'ok', `PRAGMA integrity_check after the kills: ${integrity()}`);
  let found = byName(storedEntries(configPath), 'Killed');
  answers.forEach((answer, i) => {
    const id = storedId(answer);
    if (id !== null) {
      const copies = found.get(`Killed ${i}`) ?? [];
      expect(copies.length === 1 && Number(copies[0].id) === id,
        `entry ${i} was answered 303 at entry ${id} but is stored ${copies.length} times (${copies.map((e) => e.id).join(', ')})`);
    }
  });
  const answered = answers.filter((a) => storedId(a) !== null).length;
  expect(answered > 0, 'no post was answered 303 during the kills');

  // Each post that got no 303, sent again once the killing has stopped (a
  // FastCGI server may need a moment to start its responders again): now
  // each gets its 303, and whatever a killed process had already committed
  // is not stored twice.
  const again = posts.filter((_, i) => storedId(answers[i]) === null);
  let retried = [];
  for (let round = 0; round < 30; round += 1) {
    retried = await sendAll(again, 4);
    if (retried.every((a) => storedId(a) !== null)) {
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 1000));
  }
  expect(retried.every((a) => storedId(a) !== null), `sent again after the kills: ${tally(retried)}`);
  found = byName(storedEntries(configPath), 'Killed');
  for (let i = 0; i < posts.length; i += 1) {
    const copies = found.get(`Killed ${i}`)?.length ?? 0;
    expect(copies === 1, `entry ${i} stored ${copies} times after the posts that failed were sent again`);
  }
  expect(integrity() === 'ok', `PRAGMA integrity_check at the end: ${integrity()}`);
  return `${kills} processes killed during ${posts.length} posts (${during}); ${again.length} sent again (${tally(retried)}); ${found.size} entries stored`;
}

// A post during a fault: 503 with the set-up's Retry-After. (Whether it
// stored nothing shows once the fault is gone.)
async function expectUnavailable(fault, k) {
  const answer = await post(formOf(`Fault ${fault}`, k, 1), addressIn(networks, 1, k));
  expect(answer.status === 503, `${fault}: a post got ${answer.error ?? answer.status}, not 503`);
  expect(answer.headers['retry-after'] === retryAfter, `${fault}: Retry-After ${answer.headers['retry-after']}, not ${retryAfter}`);
  expect(/try again later/i.test(answer.body), `${fault}: the 503 page does not ask to try again later`);
}

// Once the fault is gone: a post is stored and shown, and nothing stored
// before it is lost.
async function expectRecovered(fault, k, before) {
  const answer = await post(formOf(`Fault ${fault}`, k, 1), addressIn(networks, 1, k));
  const id = storedId(answer);
  expect(id !== null, `${fault}: once it is gone, a post got ${answer.error ?? answer.status}, not 303`);
  const entries = storedEntries(configPath);
  expect(entries.length === before + 1, `${fault}: ${entries.length} entries afterwards, not ${before} + 1`);
  const list = await get('/cgi-bin/guestbook');
  expect(list.status === 200 && list.body.includes(`id="entry-${id}"`), `${fault}: the list page (${list.status}) does not show entry ${id}`);
}

// Runs `during` with `file`'s mode set to `mode`, and puts its own back.
async function withModeOf(file, mode, during) {
  const own = fs.statSync(file).mode & 0o7777;
  fs.chmodSync(file, mode);
  try {
    await during();
  } finally {
    fs.chmodSync(file, own);
  }
}

async function withReadOnlyDatabase() {
  const before = storedEntries(configPath).length;
  await withModeOf(database, 0o444, () => expectUnavailable('read-only database', 1));
  await expectRecovered('read-only database', 2, before);
}

// Before the database exists, as an operator who has not yet given the
// folder to the servers' account meets it: nothing can be made in it.
async function withUnwritableFolder() {
  if (!expect(!fs.existsSync(database), 'the database exists already: the folder fault would not show')) {
    return;
  }
  await withModeOf(path.dirname(database), 0o555, () => expectUnavailable('unwritable folder', 3));
  await expectRecovered('unwritable folder', 4, 0);
}

async function withLockHeld() {
  const before = storedEntries(configPath).length;
  const release = await holdWriteLock(database);
  try {
    await expectUnavailable('lock held', 5);
    // Four at once: each waits for the lock, none past the busy timeout.
    const answers = await Promise.all([6, 7, 8, 9].map((k) => post(formOf('Fault lock held', k, 1), addressIn(networks, 1, k))));
    expect(answers.every((a) => a.status === 503), `lock held: four posts at once got ${answers.map((a) => a.status).join(', ')}`);
    // Readers do not wait for a writer.
    const list = await get('/cgi-bin/guestbook');
    expect(list.status === 200, `lock held: the list page got ${list.status}, not 200`);
  } finally {
    await release();
  }
  await expectRecovered('lock held', 10, before);
}

// The next step's running processes may write no file past the size the
// write-ahead log has now, as on a disk with no room left: the next entry
// cannot be appended. They must answer 503 and keep running (a process that
// let SIGXFSZ end it would be restarted by nobody), and store again once the
// limit is lifted.
function limitFileSize(pids, soft) {
  for (const pid of pids) {
    // As the processes' own account: root here may lack the capability to
    // change another account's limits.
    const result = spawnSync('prlimit', ['--pid', String(pid), `--fsize=${soft}:`], { encoding: 'utf8', ...runAs });
    if (result.status !== 0) {
      throw new Error(`prlimit could not set ${pid}'s file size limit: ${result.stderr ?? result.error}`);
    }
  }
}

async function withFullDisk() {
  const before = storedEntries(configPath).length;
  const pids = processesOf(program);
  if (!expect(pids.length > 0, `full disk: no running process of ${program} to limit`)) {
    return;
  }
  const wal = `${database}-wal`;
  if (!expect(fs.existsSync(wal), `full disk: ${wal} does not exist: the processes do not keep their log open`)) {
    return;
  }
  limitFileSize(pids, Math.max(fs.statSync(wal).size, 1));
  try {
    // One post for each process at least, so that every one meets the limit.
    for (let k = 0; k < 2 * pids.length; k += 1) {
      await expectUnavailable('full disk', 20 + k);
    }
  } finally {
    limitFileSize(pids, 'unlimited');
  }
  const still = processesOf(program);
  expect(pids.every((pid) => still.includes(pid)), `full disk: processes ${pids.filter((pid) => !still.includes(pid)).join(', ')} ended`);
  await expectRecovered('full disk', 40, before);
}

const started = Date.now();
let summary = '';
try {
  // The first post that is stored makes the database.
  if (check === 'faults') {
    await withUnwritableFolder();
  } else if (check === 'lock') {
    const first = await post(formOf('Fault first', 0, 1), addressIn(networks, 1, 0));
    expect(storedId(first) !== null, `the first post got ${first.status}, not 303`);
  }
  if (check === 'burst') {
    summary = await burstCheck();
  } else if (check === 'kill') {
    summary = await killCheck();
  } else {
    if (check === 'faults') {
      await withReadOnlyDatabase();
    }
    await withLockHeld();
    if (check === 'lock') {
      await withFullDisk();
    }
    expect(integrity() === 'ok', `PRAGMA integrity_check after the faults: ${integrity()}`);
    summary = check === 'faults' ? 'unwritable folder, read-only database, lock held' : 'lock held, full disk';
  }
} catch (error) {
  failures.push(`stopped: ${error.stack ?? error.message}`);
}
const seconds = ((Date.now() - started) / 1000).toFixed(1);
if (keptAlive.retries > 0) {
  summary += `; ${keptAlive.retries} post(s) sent again after the server closed a kept connection`;
}
for (const failure of failures.slice(0, 20)) {
  console.log(`FAIL guestbook ${check}: ${label}: ${failure}`);
}
if (failures.length > 20) {
  console.log(`FAIL guestbook ${check}: ${label}: ... and ${failures.length - 20} more`);
}
console.log(failures.length === 0
  ? `PASS guestbook ${check}: ${label}: ${summary} (${seconds} s)`
  : `FAIL guestbook ${check}: ${label}: ${failures.length} problem(s) (${seconds} s)`);
process.exit(failures.length === 0 ? 0 : 1);
