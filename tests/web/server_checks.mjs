// Requests sent through each web server to the laid-out copies of the sample
// site. An answer counts only when its status is right and its body is, byte
// for byte, what the program writes when it is run directly with the same
// method, body and site files, so the server is shown to pass the whole page
// on untouched. Each row of the table is sent 20 times, one request after the
// other; then a burst of sound POSTs, many at once. Prints one table per
// server and fails on any miss.
//
// Usage: node server_checks.mjs SITES_DIR LABEL BASE_URL [LABEL BASE_URL ...]
// SITES_DIR holds sound/, no-template/ and no-config/, served at /cgi-bin/,
// /no-template/cgi-bin/ and /no-config/cgi-bin/.

import { spawnSync } from 'node:child_process';
import http from 'node:http';
import path from 'node:path';

import { isKeptAliveRace, keptAlive, sendRetryingKeptAliveRace } from './kept_alive.mjs';

const [sitesDir, ...serverArgs] = process.argv.slice(2);
if (!sitesDir || serverArgs.length === 0 || serverArgs.length % 2 !== 0) {
  console.error('usage: node server_checks.mjs SITES_DIR LABEL BASE_URL [LABEL BASE_URL ...]');
  process.exit(2);
}
const servers = [];
for (let i = 0; i < serverArgs.length; i += 2) {
  servers.push({ label: serverArgs[i], base: serverArgs[i + 1] });
}

const repetitions = 20;
const burstCount = 2000;
const concurrency = 32;
// A CGI answer on the loopback takes milliseconds; a response the server
// never ends counts as a miss once this has passed.
const requestTimeout = 5000;

const urlPath = (site) => (site === 'sound' ? '/cgi-bin/quillnote' : `/${site}/cgi-bin/quillnote`);

// The program run as the servers run it: in its cgi-bin folder, with the CGI
// variables it reads and the body on standard input. Returns the header block
// (without the empty line that ends it, which the server strips with it), the
// page body and the exit status.
function runDirect(site, method, body) {
  const cgiDir = path.join(sitesDir, site, 'cgi-bin');
  const env = { PATH: process.env.PATH ?? '/usr/bin:/bin', REQUEST_METHOD: method };
  if (body !== undefined) {
    env.CONTENT_LENGTH = String(Buffer.byteLength(body));
  }
  const result = spawnSync(path.join(cgiDir, 'quillnote'), [], {
    cwd: cgiDir, env, input: body ?? '', maxBuffer: 64 << 20,
  });
  // A program that ends before it has read the whole body leaves the rest of
  // the write unsent: that EPIPE is not the reference's concern.
  if (result.error && !(result.error.code === 'EPIPE' && result.status !== null)) {
    throw result.error;
  }
  const out = result.stdout;
  const split = out.indexOf('\r\n\r\n');
  if (split < 0) {
    throw new Error(`no header block in the program's output: ${JSON.stringify(out.toString('latin1').slice(0, 80))}`);
  }
  return { header: out.subarray(0, split).toString('latin1'), body: out.subarray(split + 4), status: result.status };
}

function sendOnce(base, method, pathname, body, agent) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : Buffer.from(body);
    const headers = payload === undefined ? {} : {
      'Content-Type': 'application/x-www-form-urlencoded',
      'Content-Length': payload.length,
    };
    let answered = false;
    const req = http.request(new URL(pathname, base), { method, headers, agent, timeout: requestTimeout }, (res) => {
      answered = true;
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('no complete answer in time')));
    req.on('error', (error) => reject(Object.assign(error, { keptAliveRace: isKeptAliveRace(req, answered, error) })));
    req.end(payload);
  });
}

function request(base, method, pathname, body, agent) {
  return sendRetryingKeptAliveRace(() => sendOnce(base, method, pathname, body, agent));
}

// Where two pages first differ, for a failure message.
function firstDifference(got, want) {
  const n = Math.min(got.length, want.length);
  let i = 0;
  while (i < n && got[i] === want[i]) {
    i += 1;
  }
  const show = (b) => JSON.stringify(b.subarray(Math.max(0, i - 20), i + 40).toString('latin1'));
  return `${got.length} bytes instead of ${want.length}, first difference at byte ${i}: got ${show(got)}, want ${show(want)}`;
}

// Why an answer does not count, or null when it does.
function judge(res, want, expectedBody) {
  if (res.status !== want.status) {
    return `status ${res.status}`;
  }
  if (!String(res.headers['content-type']).startsWith('text/html')) {
    return `Content-Type ${res.headers['content-type']}`;
  }
  for (const [name, value] of Object.entries(want.headers ?? {})) {
    if (res.headers[name] !== value) {
      return `header ${name}: ${res.headers[name]}`;
    }
  }
  if (!res.body.equals(expectedBody)) {
    return `body differs: ${firstDifference(res.body, expectedBody)}`;
  }
  return null;
}

function form(fields) {
  return fields.map(([name, value]) => `${name}=${encodeURIComponent(value).replace(/%20/g, '+')}`).join('&');
}

const entry = [['name', 'Ann Example'], ['email', 'ann@example.org'], ['homepage', 'www.example.org'], ['town', 'Oslo']];

// A sound form body of exactly `size` bytes, its message filled up with text.
function bodyOfSize(size) {
  const head = `${form(entry)}&message=`;
  return head + 'Hello+from+the+north%21+'.repeat(Math.ceil(size / 24)).slice(0, size - head.length);
}

const confirmation = { status: 200, header: 'Content-type: text/html', exit: 0 };
const methodRefused = {
  status: 405,
  header: 'Content-type: text/html\r\nStatus: 405 Method Not Allowed\r\nAllow: POST',
  headers: { allow: 'POST' },
  exit: 255,
};
const serverError = { status: 500, header: 'Content-type: text/html\r\nStatus: 500 Internal Server Error', exit: 255 };

const KB = 1024;
const MB = 1024 * KB;
const rows = [
  {
    what: 'sound POST, small body',
    method: 'POST', site: 'sound', want: confirmation,
    body: form([...entry, ['message', 'Hello <there> & "welcome"\r\nsecond line']]),
  },
  {
    // Larger than every read and write buffer on the way, with every kind of
    // escape in it.
    what: 'sound POST, 1 MB message',
    method: 'POST', site: 'sound', want: confirmation,
    body: form([...entry, ['message', 'All work & no play <b>"\'\u00e6\u00f8\u00e5\'"</b>\r\n'.repeat(MB / 32).slice(0, MB)]]),
  },
  {
    // Reading stops at the LF; the server still sends the rest.
    what: 'sound POST, LF then 100 KB more',
    method: 'POST', site: 'sound', want: confirmation,
    body: `${form([['name', 'First'], ['email', 'a@b.c']])}\n${bodyOfSize(100 * KB)}`,
  },
  {
    // More than the socket buffers between server and program hold: nginx
    // sends no more of a body to a FastCGI program once it has passed on the
    // start of the answer, so the body must be taken in whole before that.
    what: 'sound POST, LF then 2 MB more',
    method: 'POST', site: 'sound', want: confirmation,
    body: `${form([['name', 'First'], ['email', 'a@b.c']])}\n${bodyOfSize(2 * MB)}`,
  },
  { what: 'GET', method: 'GET', site: 'sound', want: methodRefused },
  { what: 'PUT, 100 KB body', method: 'PUT', site: 'sound', want: methodRefused, body: bodyOfSize(100 * KB) },
  { what: 'template missing, 100 B body', method: 'POST', site: 'no-template', want: serverError, body: bodyOfSize(100) },
  {
    what: 'template missing, 100 KB body',
    method: 'POST', site: 'no-template', want: serverError, body: bodyOfSize(100 * KB),
  },
  {
    what: 'template missing, 2 MB body',
    method: 'POST', site: 'no-template', want: serverError, body: bodyOfSize(2 * MB),
  },
  {
    what: 'guestbook.cfg missing, 100 KB body',
    method: 'POST', site: 'no-config', want: serverError, body: bodyOfSize(100 * KB),
  },
];

// The references, made once for all servers. A reference that is not the
// response the row wants is a fault of the program itself.
for (const row of rows) {
  const direct = runDirect(row.site, row.method, row.body);
  if (direct.header !== row.want.header) {
    row.broken = `the program itself wrote the header block ${JSON.stringify(direct.header)}`;
  } else if (direct.status !== row.want.exit) {
    row.broken = `the program itself exited with ${direct.status}, not ${row.want.exit}`;
  }
  row.expected = direct.body;
}

// The burst: every request carries its own entry, so a page that went to the
// wrong request, or came back cut short, does not match.
const burstBodies = [];
const burstExpected = [];
for (let i = 0; i < burstCount; i += 1) {
  const body = form([
    ['name', `Visitor ${i}`],
    ['email', `visitor${i}@example.org`],
    ['homepage', i % 2 ? `example.org/${i}` : `https://example.org/${i}?a=1&b=2`],
    ['town', `Town \u6771\u4eac ${i}`],
    ['message', `Entry ${i}: 100% <b>sure</b>\r\n`.repeat(1 + (i % 40))],
  ]);
  burstBodies.push(body);
  burstExpected.push(runDirect('sound', 'POST', body).body);
}

// "20x status 502; 3x socket hang up": the reasons for the misses, most
// frequent first.
function tally(reasons) {
  const counts = new Map();
  for (const reason of reasons) {
    const short = reason.replace(/, first difference.*/, '');
    counts.set(short, (counts.get(short) ?? 0) + 1);
  }
  return [...counts].sort((a, b) => b[1] - a[1]).map(([reason, n]) => `${n}x ${reason}`).join('; ');
}

async function runRow(server, row) {
  const reasons = [];
  for (let i = 0; i < repetitions; i += 1) {
    try {
      // A connection of its own for each: a server that gives up on a request
      // must not spoil the next one.
      const res = await request(server.base, row.method, urlPath(row.site), row.body, false);
      const why = row.broken ?? judge(res, row.want, row.expected);
      if (why) {
        reasons.push(why);
      }
    } catch (error) {
      reasons.push(error.code ?? error.message);
    }
  }
  return reasons;
}

async function runBurst(server) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: concurrency });
  const reasons = [];
  let next = 0;
  async function worker() {
    while (next < burstCount) {
      const i = next;
      next += 1;
      try {
        const res = await request(server.base, 'POST', urlPath('sound'), burstBodies[i], agent);
        const why = judge(res, confirmation, burstExpected[i]);
        if (why) {
          reasons.push(`request ${i}: ${why}`);
        }
      } catch (error) {
        reasons.push(`request ${i}: ${error.code ?? error.message}`);
      }
    }
  }
  const started = process.hrtime.bigint();
  await Promise.all(Array.from({ length: concurrency }, worker));
  agent.destroy();
  return { reasons, seconds: Number(process.hrtime.bigint() - started) / 1e9 };
}

const failures = [];
const width = Math.max(...rows.map((row) => row.what.length), 36);
const line = (what, want, passes, note = '') =>
  console.log(`| ${what.padEnd(width)} | ${String(want).padEnd(4)} | ${passes.padStart(9)} |${note ? ` ${note}` : ''}`);
for (const server of servers) {
  console.log(`\n${server.label} (${server.base})`);
  line('request', 'want', 'passes');
  console.log(`|${'-'.repeat(width + 2)}|------|-----------|`);
  for (const row of rows) {
    const reasons = await runRow(server, row);
    const passes = `${repetitions - reasons.length}/${repetitions}`;
    line(row.what, row.want.status, passes, tally(reasons));
    if (reasons.length > 0) {
      failures.push(`${server.label}: ${row.what}: ${passes}; ${reasons[0]}`);
    }
  }
  keptAlive.retries = 0;
  const burst = await runBurst(server);
  const retried = keptAlive.retries ? `; ${keptAlive.retries} sent again after the server closed a kept connection` : '';
  const what = `burst: ${burstCount} sound POSTs, ${concurrency} at once`;
  const passes = `${burstCount - burst.reasons.length}/${burstCount}`;
  line(what, 200, passes, `in ${burst.seconds.toFixed(1)} s${retried}${burst.reasons.length ? `; ${tally(burst.reasons.map((r) => r.replace(/^request \d+: /, '')))}` : ''}`);
  if (burst.reasons.length > 0) {
    failures.push(`${server.label}: ${what}: ${passes}; e.g. ${burst.reasons.slice(0, 3).join('; ')}`);
  }
}

console.log();
for (const failure of failures) {
  console.log(`FAIL server: ${failure}`);
}
console.log(failures.length === 0
  ? `PASS web-server group: every request answered in full through ${servers.length} servers`
  : 'FAIL web-server group: see the FAIL lines above');
process.exit(failures.length === 0 ? 0 : 1);
