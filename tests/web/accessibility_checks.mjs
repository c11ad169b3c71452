// Every kind of page a visitor can reach, through one web-server set-up,
// checked in headless Chromium with axe-core's rules at a desktop width and
// at a phone's: the entry form, quillnote's confirmation page, the list page,
// the page a held entry leads to, and the next step's and the list page's
// own pages for a refused entry (422), a form that is not the guestbook's and
// an address that is no page (400), and a wrong method (405). Any violation
// fails, printed with its rule, the elements it found and the rule's help.
// Each page kind must also have a title of its own, so that a visitor's tabs
// and history tell them apart.
//
// Usage: CHROMIUM=/path/to/chromium node accessibility_checks.mjs BASE_URL ARTIFACTS_DIR
// Leaves a screenshot of each page at each width in ARTIFACTS_DIR.

import path from 'node:path';
import process from 'node:process';

import axe from 'axe-core';

import { entryForm, launchChromium } from './common.mjs';

const [base, artifacts] = process.argv.slice(2);
if (!artifacts || !process.env.CHROMIUM) {
  console.error('usage: CHROMIUM=/path/to/chromium node accessibility_checks.mjs BASE_URL ARTIFACTS_DIR');
  process.exit(2);
}

const widths = [{ width: 1280, height: 900 }, { width: 375, height: 812 }];

// Posts `fields` to `action` from the page the browser shows, as a form of
// that page would, and waits for the answer to load.
async function post(page, action, fields) {
  const [answer] = await Promise.all([
    page.waitForNavigation({ waitUntil: 'load' }),
    page.evaluate(([to, values]) => {
      const form = document.createElement('form');
      form.method = 'post';
      form.action = to;
      form.acceptCharset = 'utf-8';
      for (const [name, value] of Object.entries(values)) {
        const input = document.createElement('input');
        input.type = 'hidden';
        input.name = name;
        input.value = value;
        form.append(input);
      }
      document.body.append(form);
      form.submit();
    }, [action, fields]),
  ]);
  return answer;
}

// Each kind of page: how the browser gets there and the status it must have.
// A visitor's entry goes in first, so that the list shows one.
const entry = entryForm('Accessible', 1, 1);
const pageKinds = [
  { kind: 'entry form', status: 200, open: (page) => page.goto(`${base}/`) },
  {
    kind: 'confirmation page', status: 200,
    open: async (page) => {
      await page.goto(`${base}/`);
      for (const field of ['name', 'email', 'homepage', 'town', 'message']) {
        await page.fill(`#${field}`, entry[field]);
      }
      const [answer] = await Promise.all([page.waitForNavigation({ waitUntil: 'load' }),
        page.click('button[type=submit]')]);
      return answer;
    },
  },
  {
    kind: 'list page', status: 200,
    open: async (page) => {
      await page.goto(`${base}/`);
      const added = await post(page, '/cgi-bin/confirm', entry);
      if (!/^\/cgi-bin\/guestbook$/.test(new URL(page.url()).pathname)) {
        throw new Error(`posting an entry ended at ${page.url()} (${added?.status()})`);
      }
      return page.goto(`${base}/cgi-bin/guestbook`);
    },
  },
  { kind: 'held entry page', status: 200, open: (page) => page.goto(`${base}/cgi-bin/guestbook?review`) },
  {
    kind: 'refused entry page (422)', status: 422,
    open: async (page) => {
      await page.goto(`${base}/`);
      return post(page, '/cgi-bin/confirm', { ...entry, name: '   ', email: 'no at sign' });
    },
  },
  {
    kind: 'foreign form page (400)', status: 400,
    open: async (page) => {
      await page.goto(`${base}/`);
      return post(page, '/cgi-bin/confirm', { ...entry, admin: '1' });
    },
  },
  { kind: 'no such list page (400)', status: 400, open: (page) => page.goto(`${base}/cgi-bin/guestbook?x=1`) },
  { kind: 'wrong method page (405)', status: 405, open: (page) => page.goto(`${base}/cgi-bin/confirm`) },
];

const browser = await launchChromium();
let failures = 0;
const titles = new Map();
try {
  console.log(`Chromium ${browser.version()}, axe-core ${axe.version}`);
  for (const viewport of widths) {
    const context = await browser.newContext({ viewport, extraHTTPHeaders: { 'X-Forwarded-For': '10.80.0.9' } });
    for (const { kind, status, open } of pageKinds) {
      const what = `${kind} at ${viewport.width} px`;
      const problems = [];
      const page = await context.newPage();
      try {
        const answer = await open(page);
        if (answer?.status() !== status) {
          problems.push(`answered ${answer?.status()}, not ${status}`);
        }
        await page.addScriptTag({ content: axe.source });
        const { violations, title } = await page.evaluate(async () => ({
          violations: (await window.axe.run(document, { resultTypes: ['violations'] })).violations,
          title: document.title,
        }));
        for (const v of violations) {
          const targets = v.nodes.map((node) => node.target.join(' ')).join(', ');
          problems.push(`${v.id} (${v.impact}) at ${targets}: ${v.help} (${v.helpUrl})`);
        }
        const other = titles.get(title);
        if (other !== undefined && other !== kind) {
          problems.push(`its title ${JSON.stringify(title)} is the ${other}'s too`);
        }
        if (other === undefined) {
          titles.set(title, kind);
        }
        await page.screenshot({ path: path.join(artifacts, `${kind.replace(/ \(.*/, '').replaceAll(' ', '-')}-${viewport.width}.png`), fullPage: true });
      } catch (error) {
        problems.push(error.message.split('\n')[0]);
      } finally {
        await page.close();
      }
      if (problems.length === 0) {
        console.log(`PASS accessibility: ${what}`);
      } else {
        failures += 1;
        console.log(`FAIL accessibility: ${what}:\n  ${problems.join('\n  ')}`);
      }
    }
    await context.close();
  }
} finally {
  await browser.close();
}
console.log(failures === 0 ? 'PASS accessibility group: every check passed'
  : 'FAIL accessibility group: see the FAIL lines above');
process.exit(failures === 0 ? 0 : 1);
