// Requests sent through lighttpd to the laid-out sample site. Every answer is
// compared, byte for byte, with what the program writes when it is run
// directly with the same method, body and site files, so the server is shown
// to pass the page on untouched.
//
// Usage: node server_checks.mjs BASE_URL SITE_DIR

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const [base, siteDir] = process.argv.slice(2);
if (!base || !siteDir) {
  console.error('usage: node server_checks.mjs BASE_URL SITE_DIR');
  process.exit(2);
}
const cgiDir = path.join(siteDir, 'cgi-bin');
const program = path.join(cgiDir, 'quillnote');
const templatePath = path.join(siteDir, 'templates', 'confirm.html');
const configPath = path.join(cgiDir, 'guestbook.cfg');

let failures = 0;
function pass(what) {
  console.log(`PASS ${what}`);
}
function fail(what, why) {
  failures += 1;
  console.log(`FAIL ${what}: ${why}`);
}

// The program run as the server runs it: in its own folder, with the CGI
// variables it reads and the body on standard input. Returns the header block
// (without the empty line that ends it), the page body and the exit status.
function runDirect(method, body) {
  const env = { PATH: process.env.PATH ?? '/usr/bin:/bin', REQUEST_METHOD: method };
  if (method === 'POST') {
    env.CONTENT_LENGTH = String(Buffer.byteLength(body));
  }
  const result = spawnSync(program, [], { cwd: cgiDir, env, input: body, maxBuffer: 64 << 20 });
  // On its error paths the program never reads the body, so it may end
  // before the body is written: that EPIPE is no fault.
  if (result.error && !(result.error.code === 'EPIPE' && result.status !== null)) {
    throw result.error;
  }
  const out = result.stdout;
  const split = out.indexOf('\r\n\r\n');
  if (split < 0) {
    throw new Error(`no header block in the program's output: ${JSON.stringify(out.toString('latin1').slice(0, 80))}`);
  }
  return {
    header: out.subarray(0, split).toString('latin1'),
    body: out.subarray(split + 4),
    status: result.status,
  };
}

function request(method, pathname, body, agent) {
  return new Promise((resolve, reject) => {
    const payload = body === undefined ? undefined : Buffer.from(body);
    const headers = payload === undefined ? {} : {
      'Content-Type': 'application/x-www-form-urlencoded',
      'Content-Length': payload.length,
    };
    const req = http.request(new URL(pathname, base), { method, headers, agent, timeout: 15000 }, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('no answer within 15 s')));
    req.on('error', reject);
    req.end(payload);
  });
}

// Where two pages first differ, for a failure message.
function firstDifference(got, want) {
  const n = Math.min(got.length, want.length);
  let i = 0;
  while (i < n && got[i] === want[i]) {
    i += 1;
  }
  const show = (b) => JSON.stringify(b.subarray(Math.max(0, i - 20), i + 40).toString('latin1'));
  return `${got.length} bytes instead of ${want.length}; first difference at byte ${i}: got ${show(got)}, want ${show(want)}`;
}

function form(fields) {
  return fields.map(([name, value]) => `${name}=${encodeURIComponent(value).replace(/%20/g, '+')}`).join('&');
}

// Runs `fn` with one site file moved away, and puts it back whatever happens.
async function without(file, fn) {
  const away = `${file}.away`;
  fs.renameSync(file, away);
  try {
    return await fn();
  } finally {
    fs.renameSync(away, file);
  }
}

// One request through the server against the direct run.
// want: { status, contentType, header (the program's own header block), exit }
async function compare(what, method, body, want) {
  try {
    const direct = runDirect(method, body ?? '');
    if (direct.header !== want.header) {
      return fail(what, `the program itself wrote the header block ${JSON.stringify(direct.header)}`);
    }
    if (direct.status !== want.exit) {
      return fail(what, `the program itself exited with ${direct.status}, not ${want.exit}`);
    }
    const res = await request(method, '/cgi-bin/quillnote', body);
    if (res.status !== want.status) {
      return fail(what, `status ${res.status}, want ${want.status}`);
    }
    if (!String(res.headers['content-type']).startsWith('text/html')) {
      return fail(what, `Content-Type ${res.headers['content-type']}`);
    }
    for (const [name, value] of Object.entries(want.headers ?? {})) {
      if (res.headers[name] !== value) {
        return fail(what, `header ${name}: ${res.headers[name]}, want ${value}`);
      }
    }
    if (!res.body.equals(direct.body)) {
      return fail(what, firstDifference(res.body, direct.body));
    }
    pass(`${what}: ${res.status}, body identical to the program's own output (${res.body.length} bytes)`);
  } catch (error) {
    fail(what, error.message);
  }
}

const confirmationHeader = 'Content-type: text/html';
const sound = { status: 200, header: confirmationHeader, exit: 0 };
const serverError = { status: 500, header: 'Content-type: text/html\r\nStatus: 500 Internal Server Error', exit: 255 };

const plainBody = form([
  ['name', 'Ann Example'], ['email', 'ann@example.org'], ['homepage', 'www.example.org'],
  ['town', 'Oslo'], ['message', 'Hello <there> & "welcome"\r\nsecond line'],
]);
// Larger than the program's and the server's read buffers, so the body and
// the page each cross several of them.
const longBody = form([
  ['name', 'Long Letter'], ['email', 'long@example.org'], ['homepage', 'https://example.org/long'],
  ['town', 'Trondheim'], ['message', 'All work and no play. \u00e6\u00f8\u00e5 \r\n'.repeat(6000)],
]);
// The browser never sends this, but a client may: reading stops at the LF.
const bodyWithLineFeed = `${form([['name', 'First'], ['email', 'a@b.c']])}\nhomepage=ignored&town=ignored`;

for (const [what, body] of [
  ['sound POST, plain entry', plainBody],
  ['sound POST, long entry', longBody],
  ['sound POST, body with a line feed', bodyWithLineFeed],
]) {
  await compare(`server: ${what}`, 'POST', body, sound);
}

await compare('server: GET is refused', 'GET', undefined, {
  status: 405,
  header: 'Content-type: text/html\r\nStatus: 405 Method Not Allowed\r\nAllow: POST',
  headers: { allow: 'POST' },
  exit: 255,
});
await without(templatePath, () => compare('server: missing template', 'POST', plainBody, serverError));
await without(configPath, () => compare('server: missing guestbook.cfg', 'POST', plainBody, serverError));

// A bounded burst: every request carries its own entry, so a page that went
// to the wrong request, or came back cut short, does not match.
const burstCount = 1200;
const concurrency = 32;
{
  const what = `server: burst of ${burstCount} POSTs, ${concurrency} at once`;
  const bodies = [];
  const expected = [];
  for (let i = 0; i < burstCount; i += 1) {
    const body = form([
      ['name', `Visitor ${i}`],
      ['email', `visitor${i}@example.org`],
      ['homepage', i % 2 ? `example.org/${i}` : `https://example.org/${i}?a=1&b=2`],
      ['town', `Town \u6771\u4eac ${i}`],
      ['message', `Entry ${i}: 100% <b>sure</b>\r\n`.repeat(1 + (i % 40))],
    ]);
    bodies.push(body);
    expected.push(runDirect('POST', body).body);
  }
  const agent = new http.Agent({ keepAlive: true, maxSockets: concurrency });
  const problems = [];
  let next = 0;
  const started = process.hrtime.bigint();
  async function worker() {
    while (next < burstCount) {
      const i = next;
      next += 1;
      try {
        const res = await request('POST', '/cgi-bin/quillnote', bodies[i], agent);
        if (res.status !== 200) {
          problems.push(`request ${i}: status ${res.status}`);
        } else if (!res.body.equals(expected[i])) {
          problems.push(`request ${i}: ${firstDifference(res.body, expected[i])}`);
        }
      } catch (error) {
        problems.push(`request ${i}: ${error.message}`);
      }
    }
  }
  await Promise.all(Array.from({ length: concurrency }, worker));
  agent.destroy();
  const seconds = Number(process.hrtime.bigint() - started) / 1e9;
  if (problems.length === 0) {
    pass(`${what}: all answered with their complete, correct page in ${seconds.toFixed(1)} s`);
  } else {
    fail(what, `${problems.length} of ${burstCount} wrong, e.g. ${problems.slice(0, 3).join('; ')}`);
  }
}

console.log(failures === 0 ? 'PASS web-server group: every check passed' : 'FAIL web-server group: see the FAIL lines above');
process.exit(failures === 0 ? 0 : 1);
