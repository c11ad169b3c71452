// A real browser (headless Chromium driven by playwright-core) types each
// entry of the table below into the sample site's entry form, submits it,
// checks the confirmation page, presses "Update" and checks what the next
// step received.
//
// Usage: CHROMIUM=/path/to/chromium node browser_checks.mjs BASE_URL ARTIFACTS_DIR

import path from 'node:path';
import process from 'node:process';
import { chromium } from 'playwright-core';

const [base, artifacts] = process.argv.slice(2);
const executablePath = process.env.CHROMIUM;
if (!base || !artifacts || !executablePath) {
  console.error('usage: CHROMIUM=/path/to/chromium node browser_checks.mjs BASE_URL ARTIFACTS_DIR');
  process.exit(2);
}

// What the visitor types. The message is a textarea: its line ends reach the
// server as CR LF.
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
    email: '"><img src=x onerror=window.pwned=1>',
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
    name: 'Sneaky', email: 'javascript:alert(1)', homepage: 'javascript:alert(1)//http://x', town: 'Hacktown',
    message: 'click my homepage',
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

const isRoot = typeof process.getuid === 'function' && process.getuid() === 0;
const browser = await chromium.launch({
  executablePath,
  headless: true,
  // The sandbox cannot work as root; anyone else keeps it.
  chromiumSandbox: !isRoot,
  args: [
    '--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync',
  ],
});

let failures = 0;
const show = (value) => JSON.stringify(value);

async function checkEntry(entry) {
  const problems = [];
  const expect = (ok, message) => {
    if (!ok) {
      problems.push(message);
    }
  };
  const want = expectedValues(entry);
  const context = await browser.newContext({ viewport: { width: 900, height: 900 } });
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

    await Promise.all([page.waitForURL('**/cgi-bin/confirm'), page.click('input[type=submit][value=Update]')]);
    await page.waitForLoadState('load');
    const received = await page.evaluate(() => ({
      pwned: typeof window.pwned,
      rows: [...document.querySelectorAll('#received tbody tr')].map((tr) =>
        [tr.querySelector('.field').textContent, tr.querySelector('.value').textContent]),
    }));
    expect(received.pwned === 'undefined', 'an injected script ran on the next step\'s page');
    const wantRows = [...wantHidden, ['pushbutton', 'Update']];
    expect(show(received.rows) === show(wantRows), `the next step received ${show(received.rows)}, want ${show(wantRows)}`);
    if (entry.screenshot === 'confirmation.png') {
      await page.screenshot({ path: path.join(artifacts, 'next-step.png'), fullPage: true });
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

try {
  console.log(`Chromium ${browser.version()} (${executablePath})`);
  for (const entry of entries) {
    await checkEntry(entry);
  }
} finally {
  await browser.close();
}
console.log(failures === 0 ? 'PASS browser group: every check passed' : 'FAIL browser group: see the FAIL lines above');
process.exit(failures === 0 ? 0 : 1);
