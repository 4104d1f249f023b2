// Starts the real program on a free loopback port with a fresh working
// directory and uses the page as a new user would, failing on any script
// error or Content-Security-Policy violation.
import { expect, test, type Page } from '@playwright/test';
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const binary = process.env.BRIVEL_BINARY;
const shots = process.env.BRIVEL_SCREENSHOTS ?? join(process.cwd(), 'test-results', 'screenshots');
const PASSWORD = 'correct horse battery staple!';
const VIEWS = ['dashboard', 'sources', 'nodes', 'providers', 'zones', 'ddns', 'publications', 'preview', 'audit', 'settings'];
const LANGUAGES = ['en', 'zh-Hans', 'zh-Hant'];

function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const address = s.address();
      const port = typeof address === 'object' && address ? address.port : 0;
      s.close(() => resolve(port));
    });
  });
}

let server: ChildProcess | undefined;
let workdir = '';
let base = '';
let output = '';

test.beforeAll(async () => {
  if (!binary) throw new Error('BRIVEL_BINARY must name the program to test');
  workdir = mkdtempSync(join(tmpdir(), 'brivel-web-'));
  const port = await freePort();
  base = `http://127.0.0.1:${port}`;
  server = spawn(binary, ['--workdir', workdir, '--listen', `127.0.0.1:${port}`, '--open-browser=false'], {
    stdio: ['ignore', 'pipe', 'pipe'],
    // Settings come only from the fresh working directory's defaults.
    env: Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('BRIVEL_'))),
  });
  server.stdout?.on('data', (d: Buffer) => { output += d.toString(); });
  server.stderr?.on('data', (d: Buffer) => { output += d.toString(); });
  for (let i = 0; i < 300; i++) {
    if (server.exitCode !== null) throw new Error(`brivel exited with ${server.exitCode}:\n${output}`);
    try {
      const r = await fetch(`${base}/health/live`);
      if (r.ok) break;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  mkdirSync(shots, { recursive: true });
});

test.afterAll(async () => {
  let code: number | null = server?.exitCode ?? null;
  if (server && code === null) {
    const done = new Promise<number | null>((r) => server!.once('exit', (c) => r(c)));
    server.kill('SIGTERM');
    code = await done;
  }
  if (workdir) rmSync(workdir, { recursive: true, force: true });
  // An orderly stop ends with 0; anything else (a crash, a sanitizer report) fails the run.
  if (server && code !== 0) throw new Error(`brivel ended with ${code}:\n${output}`);
});

/** Collects every script error, console error and CSP violation of a page. */
function watch(page: Page): string[] {
  const problems: string[] = [];
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    // Error statuses of API answers (401 before sign-in, 501 of unfinished
    // endpoints) are logged by the browser itself; the page handles them.
    if (m.text().startsWith('Failed to load resource')) return;
    problems.push(`console: ${m.text()}`);
  });
  void page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  return problems;
}

async function shoot(page: Page, name: string) {
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.screenshot({ path: join(shots, `${name}-desktop.png`), fullPage: true });
  await page.setViewportSize({ width: 360, height: 740 });
  await page.screenshot({ path: join(shots, `${name}-360.png`), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });
}

async function signIn(page: Page) {
  await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
  await page.getByRole('button', { name: 'Sign in' }).click();
}

test.describe.configure({ mode: 'serial' });

test('first run: the wizard creates the administrator and offers both flows', async ({ page }) => {
  const problems = watch(page);
  await page.goto(`${base}/`);
  await expect(page.getByRole('heading', { name: 'Administrator password' })).toBeVisible();
  await shoot(page, 'setup-password');
  await page.getByLabel('New password', { exact: true }).fill('letters and digits 123');
  await page.getByLabel('Repeat the new password').fill('letters and digits 123');
  await page.getByRole('button', { name: 'Create administrator' }).click();
  await expect(page.getByText('The password needs a punctuation mark or symbol')).toBeVisible();
  await page.getByLabel('New password', { exact: true }).fill(PASSWORD);
  await page.getByLabel('Repeat the new password').fill(PASSWORD + 'x');
  await expect(page.getByText('The two passwords differ.')).toBeVisible();
  await page.getByLabel('Repeat the new password').fill(PASSWORD);
  await page.getByRole('button', { name: 'Create administrator' }).click();
  await expect(page.getByRole('heading', { name: 'What would you like to set up?' })).toBeVisible();
  await shoot(page, 'setup-flow');
  await page.getByRole('button', { name: /Dynamic DNS/ }).click();
  await expect(page.getByRole('heading', { name: 'Add provider' })).toBeVisible();
  await expect(page.getByRole('listitem').filter({ hasText: 'Public address source' })).toBeVisible();
  await shoot(page, 'setup-provider');
  expect(problems).toEqual([]);
});

test('every view opens in every language without errors', async ({ page }) => {
  const problems = watch(page);
  await page.goto(`${base}/#/dashboard`);
  await signIn(page);
  await expect(page.getByRole('heading', { level: 1, name: 'Dashboard' })).toBeVisible();
  for (const lang of LANGUAGES) {
    await page.getByLabel(/Language|语言|語言/).first().selectOption(lang);
    await expect(page.locator('html')).toHaveAttribute('lang', lang);
    for (const view of VIEWS) {
      await page.goto(`${base}/#/${view}`);
      await expect(page.locator('main h1').first()).toBeVisible();
      await expect(page.locator('.loading')).toHaveCount(0, { timeout: 10_000 });
      await shoot(page, `${view}-${lang}`);
    }
  }
  // The choice is remembered across a reload.
  await page.reload();
  await expect(page.locator('html')).toHaveAttribute('lang', 'zh-Hant');
  await page.getByLabel('語言').first().selectOption('en');
  expect(problems).toEqual([]);
});

test('signing out, and an expired session returns to sign-in and back', async ({ page, context }) => {
  const problems = watch(page);
  // A deep link opened without a session leads through sign-in to that view.
  await page.goto(`${base}/#/nodes?online=true`);
  await signIn(page);
  await expect(page.getByRole('heading', { level: 1, name: 'Nodes' })).toBeVisible();
  await expect(page).toHaveURL(/#\/nodes\?online=true$/);

  await context.clearCookies();
  await page.goto(`${base}/#/settings`);
  await page.reload();
  await expect(page.getByRole('heading', { name: 'Sign in to Brivel' })).toBeVisible();
  await shoot(page, 'signin');
  await signIn(page);
  await expect(page.getByRole('heading', { level: 1, name: 'Account security' })).toBeVisible();

  // A session that ends while the page is open: the next request returns to sign-in.
  await context.clearCookies();
  await page.getByRole('link', { name: 'Zones' }).click();
  await expect(page.getByRole('heading', { name: 'Sign in to Brivel' })).toBeVisible();
  await signIn(page);
  await expect(page).toHaveURL(/#\/zones$/);

  await page.getByRole('button', { name: 'Sign out' }).click();
  await expect(page.getByRole('heading', { name: 'Sign in to Brivel' })).toBeVisible();
  expect(problems).toEqual([]);
});

test('switching the language keeps what was typed into an open form', async ({ page }) => {
  const problems = watch(page);
  await page.goto(`${base}/#/providers`);
  await signIn(page);
  await page.getByRole('button', { name: 'Add provider' }).click();
  await page.getByLabel('Name', { exact: true }).fill('half-typed provider');
  await page.getByLabel('Language').first().selectOption('zh-Hans');
  await expect(page.getByRole('heading', { name: '添加服务商' })).toBeVisible();
  await expect(page.getByLabel('名称', { exact: true })).toHaveValue('half-typed provider');

  // The set-up wizard keeps its step and its fields too.
  await page.goto(`${base}/#/setup`);
  await page.getByRole('button', { name: /动态 DNS/ }).click();
  await page.getByLabel('名称', { exact: true }).fill('wizard provider');
  await page.getByLabel('语言').first().selectOption('en');
  await expect(page.getByRole('heading', { name: 'Add provider' })).toBeVisible();
  await expect(page.getByLabel('Name', { exact: true })).toHaveValue('wizard provider');
  expect(problems).toEqual([]);
});
