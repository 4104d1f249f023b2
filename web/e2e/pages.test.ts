// Starts the real program on a free loopback port with a fresh working
// directory and uses the page as a new user would, failing on any script
// error or Content-Security-Policy violation.
import { expect, test } from '@playwright/test';
import { PASSWORD, shoot, signIn, startBrivel, watch, type Brivel } from './support';

const VIEWS = [
  'dashboard',
  'sources',
  'nodes',
  'providers',
  'zones',
  'ddns',
  'publications',
  'preview',
  'audit',
  'settings',
];
const LANGUAGES = ['en', 'zh-Hans', 'zh-Hant'];

let server: Brivel | undefined;
let base = '';

test.beforeAll(async () => {
  // Settings come only from the fresh working directory's defaults.
  server = await startBrivel();
  base = server.base;
});

test.afterAll(async () => {
  await server?.stop();
});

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
    await page
      .getByLabel(/Language|语言|語言/)
      .first()
      .selectOption(lang);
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
