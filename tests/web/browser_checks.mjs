// A real browser (headless Chromium driven by playwright-core) through one
// web-server set-up of the guestbook. Two modes:
//
//   round-trip  types each entry of the table below into the sample site's
//               entry form, submits it, checks quillnote's confirmation page,
//               presses "Update" and follows the next step's 303 to the list
//               page, which must show the entry as it was typed (an entry the
//               next step must refuse gets its 422 page instead, and nothing
//               is stored).
//   list-page   the list page over a table of hostile entries (posted to the
//               next step, and imported with the operator's tool past its
//               checks): no script runs, no attribute breaks, no link is a
//               script URL; then over 100,000 more entries, imported, walked
//               by the older and newer links, and page 5,000 by its address;
//               and a 4,000-letter word wrapped by the sample template and by
//               the built-in page.
//
// Usage: CHROMIUM=/path/to/chromium node browser_checks.mjs MODE BASE_URL CONFIG ARTIFACTS_DIR
// CONFIG is the set-up's quillnote.conf. Environment: QUILLNOTE_ADMIN, the
// operator's tool; QUILLNOTE_RUN_AS, "UID:GID" of the servers' account, which
// the tool runs as (unset: the current user); QUILLNOTE_BROWSER_NETWORK, the
// second byte of the networks the round trip posts from (default 77), so that
// round trips into one database store their entries anew each time.

import fs from 'node:fs';
import path from 'node:path';
import process from 'node:process';

import { launchChromium, runAdmin, settingsOf, storedEntries } from './common.mjs';

const [mode, base, configPath, artifacts] = process.argv.slice(2);
const executablePath = process.env.CHROMIUM;
const admin = process.env.QUILLNOTE_ADMIN;
if (!['round-trip', 'list-page'].includes(mode) || !artifacts || !executablePath || !admin) {
  console.error('usage: CHROMIUM=/path/to/chromium QUILLNOTE_ADMIN=TOOL node browser_checks.mjs round-trip|list-page BASE_URL CONFIG ARTIFACTS_DIR');
  process.exit(2);
}
const { database } = settingsOf(configPath);

// What the visitor types. The message is a textarea: its line ends reach the
// server as CR LF. An entry with `refused` is one the next step must answer
// with 422, naming the field.
const entries = [
  {
    what: 'plain text',
    name: 'Ann Example', email: 'ann@example.org', homepage: 'www.example.org', town: 'Oslo',
    message: 'Hello from the north. Lovely site!',
    screenshot: 'confirmation.png',
  },
  {
    what: 'form-encoding characters',
    name: 'A & B = C + D', email: 'x+y@example.org', homepage: 'example.org/100%', town: '%41 stays %41',
    message: '100% sure; a=b&c=d; 1+1=2; %zz %4',
  },
  {
    what: 'both kinds of quotes',
    name: 'Seán O\'Brien "Bob"', email: '"quoted"@example.org', homepage: 'example.org/?q="x"&r=\'y\'',
    town: '\'s-Hertogenbosch', message: 'He said "hi" and \'bye\'.',
  },
  {
    what: 'HTML and script payloads',
    name: '<script>window.pwned=1</script>',
    email: '"><img src=x onerror=window.pwned=1>@example.org',
    homepage: '"><script>window.pwned=1</script>',
    town: '\' onmouseover=\'window.pwned=1',
    message: '</FORM><script>window.pwned=1;alert(1)</script><b>bold?</b>',
  },
  {
    what: 'non-ASCII text',
    name: 'Zoë Renée', email: 'zoë@例え.jp', homepage: 'https://東京.example/パス', town: '東京',
    message: 'Grüße aus Köln 😀 — ça va? 👍🏽',
  },
  {
    what: 'multi-line message',
    name: 'Line Breaker', email: 'lines@example.org', homepage: 'http://example.org/', town: 'Bergen',
    message: 'first line\nsecond line\n\nfourth line after an empty one\n',
  },
  {
    what: 'empty homepage and e-mail',
    name: 'No Links', email: '', homepage: '', town: 'Nowhere', message: 'No homepage.',
  },
  {
    what: 'https address with a query',
    name: 'Query Person', email: 'q@example.org', homepage: 'https://example.org/a?b=1&c=2', town: 'Turku',
    message: 'See my page.',
  },
  {
    what: 'capital-letter scheme',
    name: 'Loud Person', email: 'LOUD@EXAMPLE.ORG', homepage: 'HTTP://EXAMPLE.ORG/', town: 'Oulu',
    message: 'HELLO',
  },
  {
    what: 'script address as homepage',
    name: 'Sneaky', email: 'sneaky@example.org', homepage: 'javascript:alert(1)//http://x', town: 'Hacktown',
    message: 'click my homepage',
  },
  {
    what: 'no name (refused)',
    name: '   ', email: 'nobody@example.org', homepage: 'example.org', town: '<b>Nowhere</b>',
    message: 'Who wrote this? <script>window.pwned=1</script>', refused: 'name',
  },
  {
    what: 'e-mail without "@" (refused)',
    name: 'No At', email: 'javascript:alert(1)', homepage: '', town: '', message: 'mail me', refused: 'email',
  },
];

const fieldNames = ['name', 'email', 'homepage', 'town', 'message'];

// The homepage is used whole when it begins with a web scheme (letter case
// aside); otherwise "http://" is put in front of it.
function homepageShown(value) {
  return /^https?:\/\//i.test(value) ? value : `http://${value}`;
}

function expectedValues(entry) {
  return {
    name: entry.name,
    email: entry.email,
    homepage: homepageShown(entry.homepage),
    town: entry.town,
    message: entry.message.replace(/\r?\n/g, '\r\n'),
  };
}

// What the list page shows of an entry: its values trimmed, line ends as LF.
function listed(entry) {
  const homepage = entry.homepage.trim();
  return {
    name: entry.name.trim(),
    town: entry.town.trim(),
    homepage: homepage === '' ? '' : homepageShown(homepage),
    message: entry.message.trim().replace(/\r\n?/g, '\n'),
  };
}

const browser = await launchChromium();

let failures = 0;
const show = (value) => JSON.stringify(value);

// The next step's 303 leads to the list page at the new entry, which shows
// what was typed, escaped, and never the e-mail address.
async function checkListed(page, entry, answer, expect) {
  const location = answer.headers().location ?? '';
  const match = /^\/cgi-bin\/guestbook#entry-([1-9][0-9]*)$/.exec(location);
  expect(answer.status() === 303 && match, `the next step answered ${answer.status()} with Location ${show(location)}`);
  if (!match) {
    return;
  }
  const url = new URL(page.url());
  expect(url.pathname === '/cgi-bin/guestbook' && url.hash === `#entry-${match[1]}`, `the browser ended at ${page.url()}`);
  const want = listed(entry);
  const seen = await page.evaluate((id) => {
    const article = document.getElementById(`entry-${id}`);
    const link = article?.querySelector('a');
    return {
      pwned: typeof window.pwned,
      found: article !== null,
      name: article?.querySelector('.guestbook-name')?.textContent,
      town: article?.querySelector('.guestbook-town')?.textContent ?? '',
      message: article?.querySelector('.guestbook-message')?.innerText,
      links: article ? article.querySelectorAll('a').length : 0,
      href: link?.getAttribute('href') ?? '',
      rel: link?.getAttribute('rel'),
      text: document.body.textContent,
      mailto: document.querySelectorAll('a[href^="mailto:" i]').length,
    };
  }, match[1]);
  expect(seen.pwned === 'undefined', 'an injected script ran on the list page');
  expect(seen.found, `the list page has no entry-${match[1]}`);
  expect(seen.name === want.name, `the list shows the name ${show(seen.name)}, want ${show(want.name)}`);
  expect(seen.town === want.town, `the list shows the town ${show(seen.town)}, want ${show(want.town)}`);
  expect(seen.message === want.message, `the list shows the message ${show(seen.message)}, want ${show(want.message)}`);
  if (want.homepage === '') {
    expect(seen.links === 0, `${seen.links} link(s) in an entry without a homepage`);
  } else {
    expect(seen.links === 1 && seen.href === want.homepage && seen.rel === 'nofollow ugc noopener',
      `homepage link ${show(seen.href)} (rel ${show(seen.rel)}), want ${show(want.homepage)}`);
  }
  expect(entry.email === '' || !seen.text.includes(entry.email), 'the list page shows the e-mail address');
  expect(seen.mailto === 0, 'the list page links an e-mail address');
}

// The next step's 422 page names the field, shows the values back escaped
// and offers a way back; nothing is stored.
async function checkRefusal(page, entry, answer, before, expect) {
  expect(answer.status() === 422, `the next step answered ${answer.status()}, not 422`);
  const seen = await page.evaluate(() => ({
    pwned: typeof window.pwned,
    text: document.body.innerText,
    scripts: document.scripts.length,
    back: document.querySelectorAll('a[href], form').length,
    fields: [...document.querySelectorAll('input, textarea')].map((i) => [i.name, i.value]),
  }));
  expect(seen.pwned === 'undefined', 'an injected script ran on the 422 page');
  expect(seen.scripts === 0, `${seen.scripts} script element(s) on the 422 page`);
  const named = { name: /name/i, email: /e-mail/i }[entry.refused];
  expect(named.test(seen.text), `the 422 page does not name the ${entry.refused}: ${show(seen.text.slice(0, 200))}`);
  expect(seen.back > 0, 'the 422 page offers no way back');
  const message = seen.fields.find(([name]) => name === 'message')?.[1] ?? '';
  expect(seen.text.includes(entry.message) || message.replace(/\r\n/g, '\n') === entry.message,
    'the 422 page does not show the message back');
  const after = storedEntries(configPath).length;
  expect(after === before, `the refused entry changed the entries from ${before} to ${after}`);
}

async function checkEntry(entry, k) {
  const problems = [];
  const expect = (ok, message) => {
    if (!ok) {
      problems.push(message);
    }
  };
  const want = expectedValues(entry);
  // Each entry from a network of its own: the set-up believes the header
  // from 127.0.0.1, and one network may post only 3 entries in 10 minutes.
  const context = await browser.newContext({
    viewport: { width: 900, height: 900 },
    extraHTTPHeaders: { 'X-Forwarded-For': `10.${process.env.QUILLNOTE_BROWSER_NETWORK ?? 77}.${k}.9` },
  });
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  try {
    await page.goto(`${base}/`);
    for (const field of fieldNames) {
      await page.fill(`#${field}`, entry[field]);
    }
    await Promise.all([page.waitForURL('**/cgi-bin/quillnote'), page.click('button[type=submit]')]);
    await page.waitForLoadState('load');

    const seen = await page.evaluate(() => {
      const formElement = document.querySelector('form');
      return {
        pwned: typeof window.pwned,
        scripts: document.scripts.length,
        images: document.images.length,
        eventAttributes: [...document.querySelectorAll('*')].flatMap((el) =>
          [...el.attributes].filter((a) => a.name.startsWith('on')).map((a) => `${el.tagName}@${a.name}`)),
        forms: document.forms.length,
        action: formElement?.getAttribute('action'),
        method: formElement?.getAttribute('method'),
        hidden: [...document.querySelectorAll('input[type=hidden]')].map((i) => [i.name, i.value]),
        links: [...document.querySelectorAll('a')].map((a) => a.getAttribute('href')),
        text: formElement?.textContent ?? '',
        submit: [...document.querySelectorAll('input[type=submit]')].map((i) => i.value),
      };
    });
    expect(seen.pwned === 'undefined', 'an injected script ran (window.pwned is set)');
    expect(dialogs.length === 0, `a dialog opened: ${show(dialogs)}`);
    expect(seen.scripts === 0, `${seen.scripts} script element(s) on the confirmation page`);
    expect(seen.images === 0, `${seen.images} image element(s) on the confirmation page`);
    expect(seen.eventAttributes.length === 0, `event-handler attributes: ${seen.eventAttributes.join(', ')}`);
    expect(seen.forms === 1 && seen.action === '/cgi-bin/confirm' && /^post$/i.test(seen.method ?? ''),
      `form: ${seen.forms} form(s), action ${show(seen.action)}, method ${show(seen.method)}`);
    const wantHidden = fieldNames.map((field) => [field, want[field]]);
    expect(show(seen.hidden) === show(wantHidden), `hidden fields ${show(seen.hidden)}, want ${show(wantHidden)}`);
    const wantLinks = [`mailto:${want.email}`, want.homepage];
    expect(show(seen.links) === show(wantLinks), `links ${show(seen.links)}, want ${show(wantLinks)}`);
    for (const href of seen.links) {
      expect(/^(mailto:|https?:\/\/)/i.test(href ?? ''), `link to ${show(href)}`);
    }
    for (const shown of [`Name: ${want.name}\n`, `E-mail Address: ${want.email}\n`,
      `Homepage URL: ${want.homepage}\n`, `Hometown: ${want.town}\n`, `\n${want.message}\n`]) {
      expect(seen.text.includes(shown), `the page does not show ${show(shown)}`);
    }
    expect(show(seen.submit) === show(['Update']), `submit buttons ${show(seen.submit)}`);
    if (entry.screenshot) {
      await page.screenshot({ path: path.join(artifacts, entry.screenshot), fullPage: true });
    }

    const before = entry.refused ? storedEntries(configPath).length : 0;
    const [answer] = await Promise.all([
      page.waitForResponse((r) => new URL(r.url()).pathname === '/cgi-bin/confirm' && r.request().method() === 'POST'),
      page.click('input[type=submit][value=Update]'),
    ]);
    await page.waitForLoadState('load');
    if (entry.refused) {
      await checkRefusal(page, entry, answer, before, expect);
    } else {
      await checkListed(page, entry, answer, expect);
      if (entry.screenshot === 'confirmation.png') {
        await page.screenshot({ path: path.join(artifacts, 'list-page.png'), fullPage: true });
      }
    }
    expect(dialogs.length === 0, `a dialog opened: ${show(dialogs)}`);
  } catch (error) {
    problems.push(error.message.split('\n')[0]);
  } finally {
    await context.close();
  }
  if (problems.length === 0) {
    console.log(`PASS browser: ${entry.what}`);
  } else {
    failures += 1;
    console.log(`FAIL browser: ${entry.what}: ${problems.join('; ')}`);
  }
}

// Hostile entries, posted to the next step as a client that skips the
// entry step would post them. Those with `refused` must get 422 and are never
// shown; the others are stored as they were sent and shown escaped.
const hostile = [
  { name: '<script>window.pwned=1</script>', message: '<img src=x onerror=window.pwned=1>' },
  { name: '"><svg onload=window.pwned=1>', town: '\' onmouseover=\'window.pwned=1', message: '"><iframe src=javascript:window.pwned=1>' },
  { name: '</h2></article><script>window.pwned=1</script>', message: '</p></div><script>window.pwned=1</script>\r\nline two\rline three' },
  { name: '<!-- open comment', town: '<![CDATA[', message: ']]> --> <plaintext>' },
  { name: '&lt;not a tag&gt; &amp; &#60;', message: '&lt;script&gt;window.pwned=1&lt;/script&gt; &#x3C;b&#x3E;' },
  { name: '\u202Eright-to-left override', town: '\u2067isolate', message: 'after \u202E the override' },
  { name: 'Quote homepage', homepage: 'http://x.example/"onmouseover="window.pwned=1"', message: 'hover me' },
  { name: 'Tag homepage', homepage: "https://x.example/'><script>window.pwned=1</script>", message: 'my site' },
  { name: 'Attribute homepage', homepage: 'example.org/"autofocus/onfocus="window.pwned=1"', message: 'focus' },
  { name: 'Entity homepage', homepage: 'javascript&colon;window.pwned=1', message: 'an http address after all' },
  { name: 'Script homepage', homepage: 'javascript:window.pwned=1', message: 'refused', refused: true },
  { name: 'Mixed-case script homepage', homepage: 'JaVaScRiPt:window.pwned=1', message: 'refused', refused: true },
  { name: 'Spaced script homepage', homepage: '  javascript:window.pwned=1', message: 'refused', refused: true },
  { name: 'Data homepage', homepage: 'data:text/html,<script>window.pwned=1</script>', message: 'refused', refused: true },
  { name: 'Vbscript homepage', homepage: 'vbscript:msgbox(1)', message: 'refused', refused: true },
  { name: 'Tab script homepage', homepage: 'java\tscript:window.pwned=1', message: 'refused', refused: true },
  { name: 'SQL\'); DROP TABLE entries; --', town: '1\' OR \'1\'=\'1', message: '"; DELETE FROM entries WHERE 1=1; --' },
];

// Entries stored past the next step's checks, as an import may bring them:
// the list page itself must link no homepage that is not http or https.
const imported = [
  'javascript:window.pwned=1', 'JAVASCRIPT:window.pwned=1', ' javascript:window.pwned=1', 'data:text/html,x',
  'vbscript:msgbox(1)', '//evil.example/', '/relative', 'http:', 'mailto:a@b.example',
];

// The ids of the entries a list page shows, in its order, and its links to
// newer and older entries.
async function pageEntries(page) {
  return page.evaluate(() => ({
    ids: [...document.querySelectorAll('article[id^="entry-"]')].map((a) => Number(a.id.slice(6))),
    newer: document.querySelector('a[rel=prev]')?.getAttribute('href') ?? null,
    older: document.querySelector('a[rel=next]')?.getAttribute('href') ?? null,
  }));
}

async function hostileChecks(context, expect) {
  const sent = [];
  for (const [k, entry] of hostile.entries()) {
    const form = { name: entry.name, email: '', homepage: entry.homepage ?? '', town: entry.town ?? '', message: entry.message, pushbutton: 'Update' };
    const answer = await context.request.post(`${base}/cgi-bin/confirm`, {
      form, maxRedirects: 0, headers: { 'X-Forwarded-For': `10.78.${k}.1` },
    });
    const match = /#entry-([1-9][0-9]*)$/.exec(answer.headers().location ?? '');
    if (entry.refused) {
      expect(answer.status() === 422, `hostile ${show(entry.homepage)}: ${answer.status()}, not 422`);
    } else if (expect(answer.status() === 303 && match, `hostile ${show(entry.name)}: ${answer.status()}, not 303`)) {
      sent.push({ ...entry, id: Number(match[1]) });
    }
  }
  // Imported with the operator's tool, in the format of its own export.
  const stored = storedEntries(configPath);
  const model = stored.at(-1);
  const top = Math.max(...stored.map((e) => Number(e.id)));
  const lines = imported.map((homepage, k) => JSON.stringify({
    ...model, id: top + 1 + k, name: `Imported ${k}`, homepage, message: `imported with ${homepage}`, state: 'published',
  }));
  const file = path.join(path.dirname(database), 'hostile.jsonl');
  fs.writeFileSync(file, `${lines.join('\n')}\n`, { mode: 0o644 });
  try {
    runAdmin(['import', '--keep-as-is', file], configPath);
  } finally {
    fs.rmSync(file);
  }

  const dialogs = [];
  const page = await context.newPage();
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    dialog.dismiss().catch(() => {});
  });
  await page.goto(`${base}/cgi-bin/guestbook`);
  await page.waitForLoadState('load');
  // Focus and hover everything, as a visitor might.
  for (const link of await page.locator('.guestbook-entries a').all()) {
    await link.hover();
    await link.focus();
  }
  const seen = await page.evaluate(() => ({
    pwned: typeof window.pwned,
    inEntries: document.querySelectorAll('.guestbook-entries :is(script, iframe, img, svg, object, embed, plaintext, b, form, input)').length,
    eventAttributes: [...document.querySelectorAll('*')].flatMap((el) =>
      [...el.attributes].filter((a) => a.name.startsWith('on')).map((a) => `${el.tagName}@${a.name}`)),
    protocols: [...document.querySelectorAll('a[href]')].map((a) => new URL(a.href).protocol),
    hrefs: [...document.querySelectorAll('.guestbook-entries a')].map((a) => a.getAttribute('href')),
    entries: Object.fromEntries([...document.querySelectorAll('article[id^="entry-"]')].map((a) => [a.id.slice(6), {
      name: a.querySelector('.guestbook-name')?.textContent,
      town: a.querySelector('.guestbook-town')?.textContent ?? '',
      message: a.querySelector('.guestbook-message')?.innerText,
      links: [...a.querySelectorAll('a')].map((l) => [l.getAttribute('href'), l.getAttribute('rel')]),
      children: [...a.children].map((c) => c.tagName).join(' '),
      attributes: [...a.querySelectorAll('*')].map((el) => [...el.attributes].map((x) => x.name).join(',')).filter(Boolean),
    }])),
  }));
  expect(seen.pwned === 'undefined', 'an injected script ran on the list page');
  expect(dialogs.length === 0, `a dialog opened on the list page: ${show(dialogs)}`);
  expect(seen.inEntries === 0, `${seen.inEntries} element(s) made of visitors' text inside the entries`);
  expect(seen.eventAttributes.length === 0, `event-handler attributes: ${seen.eventAttributes.join(', ')}`);
  expect(seen.protocols.every((p) => p === 'http:' || p === 'https:'), `links with protocols ${show([...new Set(seen.protocols)])}`);
  for (const entry of sent) {
    const shown = seen.entries[entry.id];
    if (!expect(shown, `hostile entry ${entry.id} (${show(entry.name)}) is not on the list page`)) {
      continue;
    }
    const want = listed({ town: '', homepage: '', ...entry });
    expect(shown.name === want.name, `name shown as ${show(shown.name)}, want ${show(want.name)}`);
    expect(shown.town === want.town, `town shown as ${show(shown.town)}, want ${show(want.town)}`);
    expect(shown.message === want.message, `message shown as ${show(shown.message)}, want ${show(want.message)}`);
    expect(shown.children === 'H2 P P', `entry ${entry.id} is made of ${shown.children}`);
    // Only the page's own attributes: a value that broke out of its
    // attribute would add one.
    const own = new Set(['class', 'href', 'rel', 'datetime']);
    const added = shown.attributes.flatMap((list) => list.split(',')).filter((name) => !own.has(name));
    expect(added.length === 0, `entry ${entry.id} has attributes ${show(added)}`);
    const wantLinks = want.homepage === '' ? [] : [[want.homepage, 'nofollow ugc noopener']];
    expect(show(shown.links) === show(wantLinks), `entry ${entry.id} links ${show(shown.links)}, want ${show(wantLinks)}`);
  }
  for (const [k, homepage] of imported.entries()) {
    const shown = seen.entries[top + 1 + k];
    if (expect(shown, `imported entry ${top + 1 + k} is not on the list page`)) {
      expect(shown.links.length === 0, `imported homepage ${show(homepage)} is linked as ${show(shown.links)}`);
    }
  }
  await page.screenshot({ path: path.join(artifacts, 'hostile-entries.png'), fullPage: true });
  await page.close();
  return `${sent.length} hostile entries shown, ${hostile.length - sent.length} refused, ${imported.length} imported`;
}

const pageSize = 20;
const pageCount = 100000 / pageSize;

async function paginationChecks(context, expect) {
  const existing = storedEntries(configPath);
  const [model] = existing.slice(-1);
  const top = Math.max(...existing.map((e) => Number(e.id)));
  // 100,000 entries above every id stored, some held and hidden, which the
  // pages must leave out; the times run on with the ids.
  const lines = [];
  const first = top + 1;
  const states = ['published', 'published', 'published', 'held', 'published', 'hidden', 'published'];
  let published = 0;
  for (let k = 0; published < 100000; k += 1) {
    const state = states[k % states.length];
    published += state === 'published' ? 1 : 0;
    lines.push(JSON.stringify({
      ...model, id: first + k, name: `Page walker ${k}`, town: `Town ${k % 97}`, email: `walker${k}@example.org`,
      homepage: k % 2 ? `https://example.org/${k}` : '', message: `Entry ${k} of many.\nIts second line.`, state,
    }));
  }
  const file = path.join(path.dirname(database), 'pages.jsonl');
  fs.writeFileSync(file, `${lines.join('\n')}\n`, { mode: 0o644 });
  const imported = Date.now();
  try {
    runAdmin(['import', file], configPath);
  } finally {
    fs.rmSync(file);
  }
  const importSeconds = (Date.now() - imported) / 1000;
  // Newest first: what each page must show.
  const all = storedEntries(configPath).filter((e) => e.state === 'published').sort((x, y) => Number(y.id) - Number(x.id));
  const byId = new Map(all.map((e) => [Number(e.id), e]));
  const pages = [];
  for (let i = 0; i < all.length; i += pageSize) {
    pages.push(all.slice(i, i + pageSize).map((e) => Number(e.id)));
  }
  const page = await context.newPage();
  const checkPage = async (number, how) => {
    const seen = await pageEntries(page);
    const want = pages[number - 1];
    expect(show(seen.ids) === show(want), `page ${number} (${how}) shows ${show(seen.ids.slice(0, 3))}..., want ${show(want.slice(0, 3))}...`);
    expect((seen.newer === null) === (number === 1), `page ${number} ${seen.newer === null ? 'has no' : 'has a'} link to newer entries`);
    expect((seen.older === null) === (number === pages.length), `page ${number} ${seen.older === null ? 'has no' : 'has a'} link to older entries`);
    return seen;
  };
  await page.goto(`${base}/cgi-bin/guestbook`);
  await checkPage(1, 'the list page');
  for (const number of [2, 3, 4]) {
    await Promise.all([page.waitForURL(/before=/), page.click('a[rel=next]')]);
    await checkPage(number, 'by the older link');
  }
  await Promise.all([page.waitForURL(/before=/), page.click('a[rel=prev]')]);
  await checkPage(3, 'by the newer link');
  // Page 5,000 by its address: the entries before the last one of page
  // 4,999.
  await page.goto(`${base}/cgi-bin/guestbook?before=${pages[pageCount - 2].at(-1)}`);
  const far = await checkPage(pageCount, 'by its address');
  const shown = await page.evaluate(() => [...document.querySelectorAll('article[id^="entry-"]')].map((a) => ({
    id: Number(a.id.slice(6)),
    name: a.querySelector('.guestbook-name')?.textContent,
    message: a.querySelector('.guestbook-message')?.innerText,
    date: a.querySelector('time')?.getAttribute('datetime'),
  })));
  for (const entry of shown) {
    const stored = byId.get(entry.id);
    expect(stored && entry.name === stored.name && entry.message === stored.message,
      `page ${pageCount} shows entry ${entry.id} as ${show(entry)}, stored ${show(stored)}`);
    expect(entry.date && !Number.isNaN(Date.parse(entry.date)), `entry ${entry.id} has the date ${show(entry.date)}`);
  }
  await Promise.all([page.waitForURL(/before=|guestbook$/), page.click('a[rel=prev]')]);
  await checkPage(pageCount - 1, 'by the newer link from page 5,000');
  await page.goto(`${base}/cgi-bin/guestbook?before=${pages.at(-2).at(-1)}`);
  await checkPage(pages.length, 'the last page');
  await page.close();
  return `${lines.length} entries imported in ${importSeconds.toFixed(1)} s; pages 1-4, ${pageCount - 1}, ${pageCount} (${far.ids.length} entries) and ${pages.length} checked`;
}

// A message of one word as long as the next step takes, on the list page as
// the sample template lays it out and as the built-in page does (no
// site_template set): the page must wrap it, not grow wider than the window.
async function longWordChecks(context, expect) {
  const word = 'w'.repeat(4000);
  const answer = await context.request.post(`${base}/cgi-bin/confirm`, {
    form: { name: 'Long Word', email: '', homepage: '', town: '', message: word, pushbutton: 'Update' },
    maxRedirects: 0, headers: { 'X-Forwarded-For': '10.79.0.1' },
  });
  if (!expect(answer.status() === 303, `a message of one 4,000-letter word: ${answer.status()}, not 303`)) {
    return 'nothing posted';
  }
  const configured = fs.readFileSync(configPath, 'utf8');
  const builtIn = configured.replace(/^site_template[ \t]*=.*$/m, 'site_template =');
  const widths = [];
  const page = await context.newPage();
  try {
    for (const [what, config] of [['the sample template', configured], ['the built-in page', builtIn]]) {
      // The programs read their configuration with every request.
      fs.writeFileSync(configPath, config);
      await page.goto(`${base}/cgi-bin/guestbook`);
      const seen = await page.evaluate(() => ({
        width: document.documentElement.scrollWidth,
        window: window.innerWidth,
      }));
      expect(seen.width <= seen.window, `${what} is ${seen.width} px wide in a window of ${seen.window} px`);
      widths.push(`${what} ${seen.width} px`);
    }
    await page.screenshot({ path: path.join(artifacts, 'long-word.png'), fullPage: true });
  } finally {
    fs.writeFileSync(configPath, configured);
    await page.close();
  }
  return widths.join(', ');
}

async function listPageChecks() {
  const problems = [];
  const expect = (ok, message) => {
    if (!ok) {
      problems.push(message);
    }
    return ok;
  };
  const context = await browser.newContext({ viewport: { width: 900, height: 900 } });
  for (const [what, checks] of [['hostile entries', hostileChecks], ['a 4,000-letter word', longWordChecks],
    ['100,000 entries', paginationChecks]]) {
    problems.length = 0;
    let summary = '';
    try {
      summary = await checks(context, expect);
    } catch (error) {
      problems.push(error.message.split('\n')[0]);
    }
    if (problems.length === 0) {
      console.log(`PASS browser: list page over ${what}: ${summary}`);
    } else {
      failures += 1;
      console.log(`FAIL browser: list page over ${what}: ${problems.slice(0, 10).join('; ')}`);
    }
  }
  await context.close();
}

try {
  console.log(`Chromium ${browser.version()} (${executablePath})`);
  if (mode === 'round-trip') {
    for (const [k, entry] of entries.entries()) {
      await checkEntry(entry, k);
    }
  } else {
    await listPageChecks();
  }
} finally {
  await browser.close();
}
console.log(failures === 0 ? 'PASS browser group: every check passed' : 'FAIL browser group: see the FAIL lines above');
process.exit(failures === 0 ? 0 : 1);
