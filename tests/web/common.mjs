// What the checks of tests/web share: a guestbook's settings, the operator's
// tool run on it, the form the confirmation page posts, the networks posts
// come from, and the browser.
//
// Environment: QUILLNOTE_ADMIN, the operator's tool; QUILLNOTE_RUN_AS,
// "UID:GID" of the servers' account, which the tool runs as (unset: the
// current user); CHROMIUM, the browser to drive.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import process from 'node:process';

// The options of spawnSync and spawn that run a program as the servers'
// account.
export const runAs = process.env.QUILLNOTE_RUN_AS
  ? Object.fromEntries(['uid', 'gid'].map((key, i) => [key, Number(process.env.QUILLNOTE_RUN_AS.split(':')[i])]))
  : {};

// The settings of the configuration file `config`, by their keys.
export function settingsOf(config) {
  return Object.fromEntries(fs.readFileSync(config, 'utf8').split('\n')
    .map((line) => line.match(/^\s*([a-z_0-9]+)\s*=\s*(.*?)\s*$/)).filter(Boolean).map((m) => [m[1], m[2]]));
}

// What the operator's tool writes, run with `args` on the guestbook of the
// configuration `config`; throws when it fails.
export function runAdmin(args, config) {
  const result = spawnSync(process.env.QUILLNOTE_ADMIN, args, {
    env: { ...process.env, QUILLNOTE_CONFIG: config }, maxBuffer: 1 << 30, ...runAs,
  });
  if (result.error || result.status !== 0) {
    throw new Error(`quillnote-admin ${args.join(' ')}: ${result.error?.message ?? `exit ${result.status}`} ${result.stderr}`);
  }
  return result.stdout.toString();
}

// Every stored entry of that guestbook, oldest first, by the tool's export.
export function storedEntries(config) {
  return runAdmin(['export'], config).split('\n').filter((line) => line !== '').map((line) => JSON.parse(line));
}

// The form as the confirmation page posts it, for post number i of the
// check `tag` from network number `network`. With `namingNetwork` its first
// sentence names the network; `extra` follows that sentence.
export function entryForm(tag, i, network, { namingNetwork = false, extra = '' } = {}) {
  const from = namingNetwork ? `, from network ${network}` : '';
  return {
    name: `${tag} ${i}`,
    email: `visitor${i}@example.org`,
    homepage: i % 3 ? `http://example.org/${i}` : '',
    town: `Town ${network}`,
    message: `Entry ${i} of the ${tag.toLowerCase()} check${from}.${extra}\nSecond line; 'quotes' & "more".`,
    pushbutton: 'Update',
  };
}

// Networks numbered in a `space` of their own: network n is 10.A.n.0/24 when
// n is even, 2001:db8:X::/48 when odd, X being B * 256 + n in hex. The space
// is a number, both A and B, or { ipv4: A, ipv6: B }. The host part differs
// from post to post (i), so that only the truncated network can tie posts
// together.
function spaceOf(space) {
  return typeof space === 'number' ? { ipv4: space, ipv6: space } : space;
}
export function networkOf(space, n) {
  const { ipv4, ipv6 } = spaceOf(space);
  return n % 2 === 0 ? `10.${ipv4}.${n}.0/24` : `2001:db8:${(ipv6 * 256 + n).toString(16)}::/48`;
}
export function addressIn(space, n, i) {
  const { ipv4, ipv6 } = spaceOf(space);
  return n % 2 === 0
    ? `10.${ipv4}.${n}.${1 + (i % 250)}`
    : `2001:db8:${(ipv6 * 256 + n).toString(16)}:${(i % 65535).toString(16)}::${(i % 9) + 1}`;
}

// Headless Chromium, the browser that CHROMIUM names (Debian's), driven by
// playwright-core. Loaded here, so that the checks without a browser do
// without the package.
export async function launchChromium() {
  const { chromium } = await import('playwright-core');
  const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
  return chromium.launch({
    executablePath: process.env.CHROMIUM,
    headless: true,
    // The sandbox cannot work as root; anyone else keeps it.
    chromiumSandbox: !isRoot,
    args: [
      '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
    ],
  });
}

// sqlite3 holding the write lock of `database` in an open transaction; the
// function it gives back ends the transaction and the process.
export async function holdWriteLock(database) {
  const holder = spawn('sqlite3', [database], { stdio: ['pipe', 'pipe', 'pipe'], ...runAs });
  let output = '';
  holder.stdout.on('data', (chunk) => {
    output += chunk;
  });
  holder.stdin.write("PRAGMA busy_timeout = 60000;\nBEGIN IMMEDIATE;\nSELECT 'locked';\n");
  while (!output.includes('locked')) {
    if (holder.exitCode !== null) {
      throw new Error(`sqlite3 could not take the lock (${holder.exitCode})`);
    }
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  return () => new Promise((resolve) => {
    holder.on('close', resolve);
    holder.stdin.end('ROLLBACK;\n');
  });
}
