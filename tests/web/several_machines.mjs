// The checks of tests/web/several_machines: two front ends, A and B, on one
// PostgreSQL database, behind an nginx load balancer. Each check prints a
// table (what was done, what the clients saw, what was stored) and a PASS or
// FAIL line. The checks, in the order given:
//   burst    2,000 posts through the load balancer, 32 at a time, from 200
//            networks (IPv4 and IPv6), 50 of them sent again at once
//            straight to a front end: every post answered 303 at its entry,
//            each entry stored once with its values and network, and both
//            front ends served a share.
//   rate     the default limits: one network's posts, alternating between
//            the front ends, one at a time and 16 at once, and through the
//            load balancer: 3 stored, the rest 429 with Retry-After on both.
//   approve  an entry held for a blocked word, approved with the operator's
//            tool on A's configuration: then listed by both front ends.
//   outage   the database server stopped (immediate mode) during a burst
//            and started again: 503 with Retry-After meanwhile, the same
//            FastCGI processes store again afterwards, every 303 stored.
//   lock     each table a post writes locked by a long transaction in turn:
//            posts and the list page get 503 within the lock timeout, and
//            store once it is gone.
//   kill     front end A's nginx and processes killed during a burst: B
//            serves the rest, no post is sent to both, every 303 stored.
// In the faults, every post that got no 303 is sent again afterwards: each
// is then stored exactly once, as the resubmission rule promises.
//
// Usage: node several_machines.mjs CHECK...   (kill last: A stays dead)
// Environment, set by tests/web/several_machines: BALANCER_URL, A_URL,
// B_URL; A_CONFIG and B_CONFIG, the front ends' quillnote.conf; A_NGINX and
// B_NGINX, their nginx's PID (and process group); A_SOCKETS and B_SOCKETS,
// the folders of their FastCGI sockets and PID files; POSTGRES_SERVER and
// POSTGRES_DIR, the private server's script and folder; PSQL and DATABASE,
// the client and the database's URI; BALANCER_LOG, the load balancer's
// access log; QUILLNOTE_ADMIN, the operator's tool; QUILLNOTE_RUN_AS,
// "UID:GID" of the servers' account, which the tool runs as (unset: the
// current user).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import { addressIn, entryForm, networkOf, runAdmin, settingsOf, storedEntries } from './common.mjs';

const env = process.env;
const checks = process.argv.slice(2);
const known = ['burst', 'rate', 'approve', 'outage', 'lock', 'kill'];
if (checks.length === 0 || !checks.every((c) => known.includes(c)) || !env.BALANCER_URL || !env.QUILLNOTE_ADMIN) {
  console.error(`usage: (environment of tests/web/several_machines) node several_machines.mjs ${known.join('|')}...`);
  process.exit(2);
}
const balancer = env.BALANCER_URL;
const machines = Object.fromEntries(['A', 'B'].map((name) => [name, {
  name, url: env[`${name}_URL`], config: env[`${name}_CONFIG`], nginx: Number(env[`${name}_NGINX`]),
  sockets: env[`${name}_SOCKETS`],
}]));
const settings = settingsOf(machines.A.config);
const retryAfter = settings.retry_after ?? '30';
const busyTimeout = Number(settings.busy_timeout_ms ?? 5000);

// Answers on the loopback take milliseconds, one that waits for a lock the
// lock timeout first. Past this, a missing answer is a fault (a hang).
const requestTimeout = 60000;
// How far past the lock timeout a 503 may come on a loaded machine.
const lockSlack = 30000;

// Requests sent again because a kept connection was closed before any
// answer byte came (the server closed it just as the request went out).
let keptRaceRetries = 0;

function request(base, method, pathname, { form, forwardedFor, agent = false } = {}) {
  const body = form ? Buffer.from(new URLSearchParams(form).toString()) : null;
  const headers = body ? { 'Content-Type': 'application/x-www-form-urlencoded', 'Content-Length': body.length } : {};
  if (forwardedFor) {
    headers['X-Forwarded-For'] = forwardedFor;
  }
  const attempt = (again) => new Promise((resolve) => {
    const started = Date.now();
    let answered = false;
    const req = http.request(new URL(pathname, base), { method, agent, timeout: requestTimeout, headers }, (res) => {
      answered = true;
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({
        status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks).toString(),
        frontEnd: res.headers['x-front-end'] ?? null, ms: Date.now() - started,
      }));
      res.on('error', (error) => resolve({ error: error.code ?? error.message, ms: Date.now() - started }));
    });
    req.on('timeout', () => req.destroy(Object.assign(new Error('no complete answer in time'), { code: 'timeout' })));
    req.on('error', (error) => {
      if (!answered && !again && req.reusedSocket && error.code === 'ECONNRESET') {
        keptRaceRetries += 1;
        resolve(attempt(true));
      } else if (!answered) {
        resolve({ error: error.code ?? error.message, ms: Date.now() - started });
      }
    });
    req.end(body);
  });
  return attempt(false);
}

const post = (base, form, forwardedFor, agent) => request(base, 'POST', '/cgi-bin/confirm', { form, forwardedFor, agent });

// The id a 303 points at (published or awaiting review), or null.
function storedId(answer) {
  const match = answer.status === 303 && /^\/cgi-bin\/guestbook#entry-([1-9][0-9]*)$/.exec(answer.headers.location ?? '');
  return match ? Number(match[1]) : null;
}

// The entries of a check (their names begin with its tag), by name, as the
// operator's export gives them.
function storedByName(tag) {
  const found = new Map();
  for (const entry of storedEntries(machines.A.config).filter((e) => e.name.startsWith(`${tag} `))) {
    found.set(entry.name, [...(found.get(entry.name) ?? []), entry]);
  }
  return found;
}

// A post of a check: entry i from network n of `space`, to `target`. Each
// check posts from networks of its own: a space of its own (see networkOf).
function makePost(tag, space, i, n, target = balancer) {
  return { tag, i, space, n, target, form: entryForm(tag, i, n), from: addressIn(space, n, i) };
}

// Sends posts `concurrency` at a time, each as next(k) gives it (null: no
// more), on kept connections, into `sent`: sent.posts[k] is post k (with
// when it was sent), sent.answers[k] its answer once it came. After an answer
// other than 303 a client waits `pause` ms, as one that honours Retry-After
// would, so that a fault does not turn into a flood.
async function drive(concurrency, next, pause = 0, sent = { posts: [], answers: [] }) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: concurrency });
  const worker = async () => {
    for (let p = next(sent.posts.length); p !== null; p = next(sent.posts.length)) {
      const k = sent.posts.length;
      sent.posts.push({ ...p, sentAt: Date.now() });
      sent.answers[k] = await post(p.target, p.form, p.from, agent);
      if (pause > 0 && storedId(sent.answers[k]) === null) {
        await new Promise((resolve) => setTimeout(resolve, pause));
      }
    }
  };
  await Promise.all(Array.from({ length: concurrency }, worker));
  agent.destroy();
  return sent;
}

function sendAll(list, concurrency, pause = 0) {
  return drive(concurrency, (k) => (k < list.length ? list[k] : null), pause);
}

// "12x 303, 3x 429 (A 2, B 1)": how many answers of each kind, and for
// each kind which front end gave them.
function tally(answers) {
  const kinds = new Map();
  for (const a of answers) {
    const key = a.error ?? String(a.status);
    const kind = kinds.get(key) ?? { n: 0, by: new Map() };
    kind.n += 1;
    const by = a.frontEnd ?? (a.error ? '-' : 'balancer');
    kind.by.set(by, (kind.by.get(by) ?? 0) + 1);
    kinds.set(key, kind);
  }
  return [...kinds].sort((x, y) => y[1].n - x[1].n).map(([key, kind]) =>
    `${kind.n}x ${key} (${[...kind.by].sort().map(([by, n]) => `${by} ${n}`).join(', ')})`).join(', ') || 'none';
}

let failures = 0;
let problems = [];
function expect(ok, message) {
  if (!ok) {
    problems.push(message);
  }
  return ok;
}

function printTable(title, rows) {
  const width = Math.max(...rows.map(([what]) => what.length));
  console.log(`\n${title}`);
  for (const [what, value] of rows) {
    console.log(`  ${what.padEnd(width)} | ${value}`);
  }
}

// What the export holds of a check's posts: each post that got 303 stored
// once, at the id its answer named, with the values and the network it was
// sent with; any other post stored at most once. Returns the table's row.
function checkStored(tag, posts, answers) {
  const found = storedByName(tag);
  let lost = 0;
  let doubled = 0;
  const seen = new Set();
  posts.forEach((p, k) => {
    const copies = found.get(`${tag} ${p.i}`) ?? [];
    const id = storedId(answers[k]);
    if (copies.length > 1 && !seen.has(p.i)) {
      doubled += 1;
      expect(false, `entry ${p.i} stored ${copies.length} times (ids ${copies.map((e) => e.id).join(', ')})`);
    }
    seen.add(p.i);
    if (id === null) {
      return;
    }
    if (!expect(copies.length > 0, `entry ${p.i} was answered 303 at entry ${id} but is not stored`)) {
      lost += 1;
      return;
    }
    const [entry] = copies;
    expect(Number(entry.id) === id, `entry ${p.i} was answered at entry ${id} but is stored as ${entry.id}`);
    const want = { ...p.form, network: networkOf(p.space, p.n) };
    for (const field of ['email', 'homepage', 'town', 'message', 'network']) {
      expect(entry[field] === want[field], `entry ${p.i} stored with ${field} ${JSON.stringify(entry[field])}, sent ${JSON.stringify(want[field])}`);
    }
  });
  const distinct = new Set(posts.map((p) => p.i)).size;
  const answered = new Set(posts.filter((_, k) => storedId(answers[k]) !== null).map((p) => p.i));
  const unanswered = new Set(posts.filter((p) => !answered.has(p.i) && found.has(`${tag} ${p.i}`)).map((p) => p.i)).size;
  return [found.size, `${found.size} of ${distinct} entries stored; ${lost} answered 303 but lost, ${doubled} doubled, `
    + `${unanswered} stored without a 303 (their clients had no answer that said so)`];
}

// Sends again, 4 at a time, each post that got no 303: each must now get
// one, and be stored exactly once (with what was stored before).
async function sendAgain(tag, posts, answers) {
  const again = posts.filter((_, k) => storedId(answers[k]) === null);
  const { answers: second } = await sendAll(again, 4);
  second.forEach((a, k) => expect(storedId(a) !== null, `entry ${again[k].i} sent again: ${a.error ?? a.status}, not 303`));
  const found = storedByName(tag);
  const counts = new Map();
  for (const p of posts) {
    counts.set(p.i, found.get(`${tag} ${p.i}`)?.length ?? 0);
  }
  const wrong = [...counts].filter(([, n]) => n !== 1);
  expect(wrong.length === 0, `after sending again, ${wrong.length} entries are not stored exactly once, e.g. entry ${wrong[0]?.[0]} ${wrong[0]?.[1]} times`);
  return `${again.length} sent again: ${tally(second)}; then ${counts.size - wrong.length} of ${counts.size} stored exactly once`;
}

// The FastCGI processes of a front end, from spawn-fcgi's PID files, each
// with its start time (so that a PID given to a new process is told apart).
function responders(machine) {
  const list = [];
  for (const file of fs.readdirSync(machine.sockets).filter((f) => f.endsWith('.pids'))) {
    for (const pid of fs.readFileSync(path.join(machine.sockets, file), 'utf8').split('\n').filter(Boolean)) {
      list.push({ pid: Number(pid), started: startTime(Number(pid)) });
    }
  }
  return list;
}
// The fields of /proc/PID/stat after the command name (the state first), or
// null when there is no such process or it has ended and awaits reaping.
function processFields(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return fields[0] === 'Z' ? null : fields;
  } catch {
    return null;
  }
}
function startTime(pid) {
  return processFields(pid)?.[19] ?? null;
}
// The running processes of the process group `group`.
function groupMembers(group) {
  return fs.readdirSync('/proc').filter((pid) => /^\d+$/.test(pid) && processFields(pid)?.[2] === String(group));
}

function runScript(command, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    child.on('error', reject);
    child.on('close', (code) => (code === 0 ? resolve() : reject(new Error(`${path.basename(command)} ${args.join(' ')}: exit ${code} ${stderr}`))));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits, in steps of 20 ms, until `ready()` or until `over()`: the bound is
// the work itself (a capped number of posts), never a clock.
async function until(ready, over) {
  while (!ready() && !over()) {
    await sleep(20);
  }
  return ready();
}

function shareOf(answers, name) {
  return answers.filter((a) => a.frontEnd === name).length;
}

function expectUnavailable(answers, what) {
  const wrong = answers.filter((a) => a.status === 503 && (a.headers['retry-after'] !== retryAfter || !/try again later/i.test(a.body)));
  expect(wrong.length === 0, `${what}: ${wrong.length} answers 503 without Retry-After ${retryAfter} or the page that asks to try again later`);
}

async function burstCheck() {
  const list = [];
  for (let i = 0; i < 2000; i += 1) {
    list.push(makePost('Burst', 20, i, i % 200));
    // A double click: the same post again at once, straight to one front end
    // or the other, from another address of the same network.
    if (i % 40 === 39) {
      list.push({ ...makePost('Burst', 20, i, i % 200, machines[i % 80 === 39 ? 'A' : 'B'].url), from: addressIn(20, i % 200, i + 1), again: true });
    }
  }
  const started = Date.now();
  const { posts, answers } = await sendAll(list, 32);
  const seconds = (Date.now() - started) / 1000;
  const ids = new Map();
  answers.forEach((a, k) => {
    const id = storedId(a);
    if (expect(id !== null, `post ${k} (entry ${posts[k].i}): ${a.error ?? `${a.status} ${a.headers.location ?? ''}`}`)) {
      expect(!ids.has(posts[k].i) || ids.get(posts[k].i) === id, `entry ${posts[k].i}, sent twice, answered at entries ${ids.get(posts[k].i)} and ${id}`);
      ids.set(posts[k].i, id);
    }
  });
  const [count, stored] = checkStored('Burst', posts, answers);
  expect(count === 2000, `${count} burst entries stored, not 2000`);
  const viaBalancer = answers.filter((_, k) => !posts[k].again);
  const shares = ['A', 'B'].map((name) => shareOf(viaBalancer, name));
  expect(shares.every((n) => n >= 200), `the front ends served ${shares.join(' and ')} of the 2,000 posts through the load balancer`);
  return [
    ['done', `2,000 posts through the load balancer, 32 at a time, from 200 networks (IPv4 and IPv6), in ${seconds.toFixed(1)} s; 50 of them sent again at once straight to A or B`],
    ['clients saw', tally(answers)],
    ['served by', `through the load balancer: A ${shares[0]}, B ${shares[1]}`],
    ['stored', stored],
  ];
}

// The configurations with and without the generous limits of the bursts.
function useDefaultLimits(on) {
  for (const machine of Object.values(machines)) {
    const text = fs.readFileSync(machine.config, 'utf8');
    if (on) {
      fs.writeFileSync(`${machine.config}.bursts`, text);
      fs.writeFileSync(machine.config, text.replace(/^entries_per_.*\n/gm, ''));
    } else {
      fs.renameSync(`${machine.config}.bursts`, machine.config);
    }
  }
}

async function rateCheck() {
  useDefaultLimits(true);
  const rows = [];
  try {
    // One at a time, alternating, each with another address of the network
    // and a made-up address in front of it, which a client may send but the
    // front end does not believe: only the rightmost untrusted one counts.
    const one = [];
    for (let i = 0; i < 6; i += 1) {
      const p = makePost('Rate', 40, i, 0, machines[i % 2 ? 'B' : 'A'].url);
      one.push({ ...p, from: `203.0.113.${i + 1}, ${p.from}` });
    }
    const first = [];
    for (const p of one) {
      first.push((await sendAll([p], 1)).answers[0]);
    }
    // 16 at once, 8 to each front end: they must take turns.
    const many = Array.from({ length: 16 }, (_, i) => makePost('Rate', 40, 100 + i, 2, machines[i % 2 ? 'B' : 'A'].url));
    const { answers: second } = await sendAll(many, 16);
    // Through the load balancer, one at a time.
    const viaBalancer = Array.from({ length: 6 }, (_, i) => makePost('Rate', 40, 200 + i, 4));
    const third = [];
    for (const p of viaBalancer) {
      third.push((await sendAll([p], 1)).answers[0]);
    }

    first.forEach((a, i) => expect(i < 3 ? storedId(a) !== null : a.status === 429,
      `post ${i + 1} of one at a time (to ${one[i].target === machines.A.url ? 'A' : 'B'}): ${a.error ?? a.status}`));
    third.forEach((a, i) => expect(i < 3 ? storedId(a) !== null : a.status === 429, `post ${i + 1} through the load balancer: ${a.error ?? a.status}`));
    expect(second.filter((a) => storedId(a) !== null).length === 3 && second.filter((a) => a.status === 429).length === 13,
      `16 posts at once: ${tally(second)}, not 3x 303 and 13x 429`);
    const refused = [...first, ...second, ...third].filter((a) => a.status === 429);
    expect(['A', 'B'].every((name) => refused.some((a) => a.frontEnd === name)), `429 came from ${tally(refused)} only`);
    const waits = refused.map((a) => Number(a.headers['retry-after']));
    expect(waits.every((w) => Number.isInteger(w) && w >= 1 && w <= 600), `Retry-After of the 429s: ${[...new Set(waits)].join(', ')}`);
    const found = storedByName('Rate');
    const perNetwork = [0, 2, 4].map((n) => [...found.values()].flat().filter((e) => e.network === networkOf(40, n)).length);
    expect(perNetwork.every((n) => n === 3), `stored from the three networks: ${perNetwork.join(', ')}, not 3 each`);
    rows.push(
      ['done', 'default limits (3 in 10 minutes); 6 posts from one network one at a time to A, B, A, B, A, B (a made-up address in front in X-Forwarded-For); 16 at once from another, 8 to each; 6 from a third through the load balancer'],
      ['clients saw', `one at a time: ${first.map((a) => `${a.status}${a.frontEnd}`).join(' ')}; at once: ${tally(second)}; through the load balancer: ${third.map((a) => `${a.status}${a.frontEnd}`).join(' ')}`],
      ['Retry-After', `${Math.min(...waits)} to ${Math.max(...waits)} s`],
      ['stored', `${perNetwork.join(', ')} entries from the three networks`],
    );
  } finally {
    useDefaultLimits(false);
  }
  return rows;
}

async function listed(machine, id) {
  const page = await request(machine.url, 'GET', '/cgi-bin/guestbook');
  return page.status === 200 && page.body.includes(`id="entry-${id}"`);
}

async function approveCheck() {
  const p = { ...makePost('Held', 41, 0, 0), form: entryForm('Held', 0, 0, { extra: ' Cheap casino chips.' }) };
  const { answers: [answer] } = await sendAll([p], 1);
  expect(answer.status === 303 && answer.headers.location === '/cgi-bin/guestbook?review',
    `the held post got ${answer.error ?? answer.status} ${answer.headers?.location ?? ''}, not 303 to the review page`);
  const [entry] = storedByName('Held').get('Held 0') ?? [];
  if (!expect(entry?.state === 'held', `the post is stored as ${JSON.stringify(entry)}, not held`)) {
    return [['stored', JSON.stringify(entry)]];
  }
  const before = await Promise.all(['A', 'B'].map((name) => listed(machines[name], entry.id)));
  expect(before.every((shown) => !shown), `the held entry is listed before approval (A ${before[0]}, B ${before[1]})`);
  runAdmin(['approve', String(entry.id)], machines.A.config);
  const after = await Promise.all(['A', 'B'].map((name) => listed(machines[name], entry.id)));
  expect(after.every(Boolean), `after approval on A, the entry is listed by A ${after[0]}, B ${after[1]}`);
  const [state] = storedByName('Held').get('Held 0').map((e) => e.state);
  return [
    ['done', `a post with a blocked word through the load balancer (front end ${answer.frontEnd}), then quillnote-admin approve ${entry.id} with A's configuration`],
    ['clients saw', `${answer.status} to ${answer.headers.location}; list pages before: A ${before[0] ? 'shows' : 'hides'} it, B ${before[1] ? 'shows' : 'hides'} it; after: A ${after[0] ? 'shows' : 'hides'} it, B ${after[1] ? 'shows' : 'hides'} it`],
    ['stored', `entry ${entry.id}, held, then ${state}`],
  ];
}


function storedSince(sent, from) {
  return sent.answers.slice(from).filter((a) => a && storedId(a) !== null).length;
}

// A burst through the load balancer, 16 at a time, during which `fault`
// (given the burst so far and a test that tells when it has ended) does its
// work; once it is done, the burst goes on until enough(sent), never past
// `cap` posts.
async function burstWithFault(tag, space, cap, enough, fault) {
  const sent = { posts: [], answers: [] };
  let finished = false;
  let faultDone = false;
  const next = (k) => (k >= cap || (faultDone && enough(sent)) ? null : makePost(tag, space, k, k % 100));
  const driving = drive(16, next, 250, sent).finally(() => {
    finished = true;
  });
  try {
    await fault(sent, () => finished);
  } finally {
    faultDone = true;
    await driving;
  }
  return sent;
}

// The outage check's bounds: the server stops once this many posts of the
// burst are stored and starts again once this many more got 503; the burst
// ends once this many more are stored after it is back, never past the cap.
const storedBeforeOutage = 200;
const refusedInOutage = 40;
const storedAfterOutage = 300;
const outagePostCap = 4000;

async function outageCheck() {
  const before = Object.values(machines).map((m) => responders(m));
  const marks = {};
  let listDuring = null;
  const sent = await burstWithFault('Outage', 50, outagePostCap,
    (s) => marks.restartedK === undefined || storedSince(s, marks.restartedK) >= storedAfterOutage,
    async (s, over) => {
      if (!expect(await until(() => storedSince(s, 0) >= storedBeforeOutage, over), 'the burst ended before the outage')) {
        return;
      }
      await runScript(env.POSTGRES_SERVER, ['kill', env.POSTGRES_DIR]);
      marks.stopped = Date.now();
      marks.stoppedK = s.posts.length;
      try {
        expect(await until(() => s.answers.slice(marks.stoppedK).filter((a) => a?.status === 503).length >= refusedInOutage, over),
          `fewer than ${refusedInOutage} posts got 503 during the outage`);
        listDuring = await request(balancer, 'GET', '/cgi-bin/guestbook');
      } finally {
        marks.restarting = Date.now();
        await runScript(env.POSTGRES_SERVER, ['restart', env.POSTGRES_DIR]);
        marks.restarted = Date.now();
        marks.restartedK = s.posts.length;
      }
    });
  const { posts, answers } = sent;
  const sentIn = (from, to) => answers.filter((_, k) => posts[k].sentAt >= from && posts[k].sentAt < to);
  const beforeStop = sentIn(0, marks.stopped ?? Infinity);
  const during = sentIn(marks.stopped, marks.restarting);
  const after = sentIn(marks.restarted, Infinity);
  expect(answers.every((a) => a.status === 303 || a.status === 503), `answers other than 303 and 503: ${tally(answers.filter((a) => a.status !== 303 && a.status !== 503))}`);
  expect(during.length > 0 && during.every((a) => a.status === 503), `posts sent while the server was down: ${tally(during)}, not all 503`);
  expect(after.length >= storedAfterOutage && after.every((a) => storedId(a) !== null), `posts sent after the server was back: ${tally(after)}, not all 303`);
  expect(['A', 'B'].every((name) => after.some((a) => a.frontEnd === name)), `after the outage, only ${tally(after)} stored`);
  expectUnavailable(answers, 'outage');
  expect(listDuring?.status === 503 && listDuring.headers['retry-after'] === retryAfter,
    `the list page during the outage: ${listDuring?.error ?? listDuring?.status} Retry-After ${listDuring?.headers?.['retry-after']}`);
  const now = Object.values(machines).map((m) => responders(m));
  const same = now.every((list, m) => JSON.stringify(list) === JSON.stringify(before[m]) && list.every((p) => p.started !== null));
  expect(same, 'the FastCGI processes after the outage are not the ones from before it');
  const [, stored] = checkStored('Outage', posts, answers);
  const again = await sendAgain('Outage', posts, answers);
  return [
    ['done', `a burst of ${posts.length} posts through the load balancer, 16 at a time; PostgreSQL stopped (pg_ctl stop -m immediate) once ${storedBeforeOutage} were stored, started again once ${refusedInOutage} more got 503 (down ${((marks.restarted - marks.stopped) / 1000).toFixed(1)} s)`],
    ['clients saw', `sent before the stop: ${tally(beforeStop)}; while down: ${tally(during)}; once back: ${tally(after)}`],
    ['list page', `while down: ${listDuring?.status} with Retry-After ${listDuring?.headers?.['retry-after']}`],
    ['processes', `${before.map((list, m) => `${['A', 'B'][m]} ${list.length}`).join(', ')} FastCGI processes; ${same ? 'the same PIDs' : 'other PIDs'} before and after, none restarted`],
    ['stored', stored],
    ['sent again', again],
  ];
}

// A long transaction of the database's owner that holds an exclusive lock
// on `table`, idle until release() rolls it back.
async function lockTable(table) {
  const holder = spawn(env.PSQL, ['--no-psqlrc', '--quiet', '--tuples-only', '--no-align', '--set=ON_ERROR_STOP=1',
    `--dbname=${env.DATABASE}`], { stdio: ['pipe', 'pipe', 'pipe'] });
  let output = '';
  holder.stdout.on('data', (chunk) => {
    output += chunk;
  });
  const closed = new Promise((resolve) => holder.on('close', resolve));
  holder.stdin.write(`SET lock_timeout = '60s';\nBEGIN;\nLOCK TABLE ${table} IN ACCESS EXCLUSIVE MODE;\nSELECT 'locked';\n`);
  if (!await until(() => output.includes('locked'), () => holder.exitCode !== null)) {
    throw new Error(`psql could not lock the table ${table} (exit ${holder.exitCode})`);
  }
  return () => {
    holder.stdin.end('ROLLBACK;\n');
    return closed;
  };
}

// Each table a post writes, locked in turn: the entries, which it reads
// first, and the change mark, which it updates last before its COMMIT.
async function lockCheck() {
  const rows = [];
  for (const [t, table] of ['entries', 'changes'].entries()) {
    const tag = `Locked ${table}`;
    const posts = [0, 1, 2, 3].map((i) => makePost(tag, 51 + t, i, i));
    posts.push(makePost(tag, 51 + t, 4, 4, machines.A.url), makePost(tag, 51 + t, 5, 5, machines.B.url));
    const release = await lockTable(table);
    let answers;
    let list;
    try {
      [{ answers }, list] = await Promise.all([sendAll(posts, posts.length), request(balancer, 'GET', '/cgi-bin/guestbook')]);
    } finally {
      await release();
    }
    const all = [...answers, list];
    expect(all.every((a) => a.status === 503), `${table} locked: posts ${tally(answers)}, the list page ${list.error ?? list.status}`);
    expectUnavailable(all, `${table} locked`);
    const times = all.map((a) => a.ms);
    expect(times.every((ms) => ms <= busyTimeout + lockSlack),
      `${table} locked: answers after ${Math.max(...times)} ms, past the lock timeout of ${busyTimeout} ms and ${lockSlack} ms to spare`);
    // They waited for the lock, rather than failing for another reason.
    expect(times.every((ms) => ms >= busyTimeout * 0.9), `${table} locked: answers after ${Math.min(...times)} ms, before the lock timeout of ${busyTimeout} ms`);
    expect(['A', 'B'].every((name) => answers.some((a) => a.frontEnd === name)), `${table} locked: 503s came from ${tally(answers)} only`);
    const [count, stored] = checkStored(tag, posts, answers);
    expect(count === 0, `${count} entries stored while ${table} was locked`);
    const again = await sendAgain(tag, posts, answers);
    const after = await request(balancer, 'GET', '/cgi-bin/guestbook');
    expect(after.status === 200, `the list page after the lock on ${table}: ${after.error ?? after.status}`);
    rows.push(
      [`${table}: done`, `psql as the owner: BEGIN; LOCK TABLE ${table} IN ACCESS EXCLUSIVE MODE; then 4 posts through the load balancer, one straight to A, one to B and the list page, at once; then ROLLBACK`],
      [`${table}: clients saw`, `posts ${tally(answers)} after ${answers.map((a) => a.ms).join(', ')} ms; the list page ${list.status} after ${list.ms} ms (lock timeout ${busyTimeout} ms)`],
      [`${table}: stored`, stored],
      [`${table}: sent again`, `${again}; the list page ${after.status}`],
    );
  }
  return rows;
}

// The kill check's bounds: A is killed once this many posts of the burst are
// stored; the burst ends once this many more are stored, never past the cap.
const storedBeforeKill = 150;
const storedAfterKill = 300;
const killPostCap = 4000;

// The load balancer's log lines of POSTs that reached one front end and were
// then sent to another (bytes sent to an upstream before the last), and of
// those passed on because a front end refused the connection.
function balancerRetries() {
  const lines = fs.readFileSync(env.BALANCER_LOG, 'utf8').split('\n');
  const posts = lines.map((line) => /^POST \S+ \d+ "([^"]*)" "([^"]*)" "([^"]*)" \S+$/.exec(line)).filter(Boolean);
  const passed = posts.filter((m) => m[1].includes(','));
  const resent = passed.filter((m) => m[3].split(/\s*[,:]\s*/).slice(0, -1).some((bytes) => Number(bytes) > 0));
  return { posts: posts.length, passed: passed.length, resent: resent.length, example: resent[0]?.[0] };
}

async function killCheck() {
  const victims = responders(machines.A);
  const marks = {};
  let gets = [];
  const sent = await burstWithFault('Killed', 60, killPostCap,
    (s) => marks.killedK === undefined || storedSince(s, marks.killedK) >= storedAfterKill,
    async (s, over) => {
      if (!expect(await until(() => storedSince(s, 0) >= storedBeforeKill, over), 'the burst ended before the kill')) {
        return;
      }
      process.kill(-machines.A.nginx, 'SIGKILL');
      for (const victim of victims) {
        if (startTime(victim.pid) === victim.started) {
          process.kill(victim.pid, 'SIGKILL');
        }
      }
      // Until they are gone, a connection may still reach them.
      let waits = 0;
      const gone = () => groupMembers(machines.A.nginx).length === 0
        && victims.every((victim) => startTime(victim.pid) !== victim.started);
      expect(await until(gone, () => (waits += 1) > 3000), 'front end A\'s processes still run a minute after SIGKILL');
      marks.killed = Date.now();
      marks.killedK = s.posts.length;
      gets = await Promise.all(Array.from({ length: 10 }, () => request(balancer, 'GET', '/cgi-bin/guestbook')));
    });
  const { posts, answers } = sent;
  const before = answers.filter((_, k) => posts[k].sentAt < marks.killed);
  // Sent once every process of A had ended.
  const after = answers.filter((_, k) => posts[k].sentAt >= marks.killed);
  const failed = answers.filter((a) => storedId(a) === null);
  expect(failed.every((a) => a.status === 502), `answers other than 303 and 502: ${tally(failed)}`);
  expect(failed.length <= 16, `${failed.length} posts got 502, more than were sent at once`);
  expect(before.some((a) => a.frontEnd === 'A'), 'front end A stored nothing before it was killed');
  expect(after.length >= storedAfterKill && after.every((a) => storedId(a) !== null && a.frontEnd === 'B'),
    `posts sent after the kill: ${tally(after)}, not all 303 from B`);
  expect(gets.length === 10 && gets.every((g) => g.status === 200 && g.frontEnd === 'B'), `the list page after the kill: ${tally(gets)}`);
  const retries = balancerRetries();
  expect(retries.posts >= posts.length, `the load balancer's log shows ${retries.posts} POSTs, fewer than this check sent`);
  expect(retries.resent === 0, `the load balancer sent ${retries.resent} POSTs to a second front end after the first had them: ${retries.example}`);
  const [, stored] = checkStored('Killed', posts, answers);
  const again = await sendAgain('Killed', posts, answers);
  return [
    ['done', `a burst of ${posts.length} posts through the load balancer, 16 at a time; front end A's nginx and its ${victims.length} FastCGI processes killed (SIGKILL) once ${storedBeforeKill} were stored`],
    ['clients saw', `sent before A's processes had all ended: ${tally(before)}; after: ${tally(after)}; the list page after: ${tally(gets)}`],
    ['balancer', `${retries.posts} POSTs logged; ${retries.passed} passed to the other front end after an error, ${retries.resent} of them after they had been sent to the first`],
    ['stored', stored],
    ['sent again', again],
  ];
}

const runners = {
  burst: ['a burst from 200 networks through the load balancer', burstCheck],
  rate: ['a network over its rate limit, on both front ends', rateCheck],
  approve: ['an entry approved on A, listed by both', approveCheck],
  outage: ['PostgreSQL stopped during a burst and started again', outageCheck],
  lock: ['the tables locked by a long transaction', lockCheck],
  kill: ['front end A killed during a burst', killCheck],
};

for (const check of checks) {
  const [title, run] = runners[check];
  problems = [];
  let rows = [];
  const retriesBefore = keptRaceRetries;
  const started = Date.now();
  try {
    rows = await run();
  } catch (error) {
    problems.push(`stopped: ${error.stack ?? error.message}`);
  }
  rows.push(['kept-alive', `${keptRaceRetries - retriesBefore} requests sent again after their kept connection closed before any answer`]);
  printTable(`${title} (${((Date.now() - started) / 1000).toFixed(1)} s)`, rows);
  for (const problem of problems.slice(0, 20)) {
    console.log(`FAIL several machines: ${check}: ${problem}`);
  }
  if (problems.length > 20) {
    console.log(`FAIL several machines: ${check}: ... and ${problems.length - 20} more`);
  }
  if (problems.length === 0) {
    console.log(`PASS several machines: ${check}: ${title}`);
  } else {
    failures += 1;
  }
}
process.exit(failures === 0 ? 0 : 1);
