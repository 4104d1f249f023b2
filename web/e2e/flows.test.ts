// The real flows end to end: the program talks to loopback fakes of
// Cloudflare, the public-address echoes and Tailscale (the fake-services
// program, over TLS from its own certificate authority), and a new user sets
// up Dynamic DNS through the wizard, publishes Tailscale nodes, and deletes a
// record only after confirming it. Each flow checks the records at the fake
// provider and saves a screenshot of every step; with BRIVEL_README_SHOTS=1
// it also writes the README's screenshots to docs/.
import { expect, test, type Page } from '@playwright/test';
import { join } from 'node:path';
import {
  PASSWORD,
  shoot,
  signIn,
  startBrivel,
  startFakeServices,
  watch,
  type Brivel,
  type FakeServices,
} from './support';

let fakes: FakeServices | undefined;
let server: Brivel | undefined;
let base = '';

test.describe.configure({ mode: 'serial' });

test.beforeAll(async () => {
  fakes = await startFakeServices();
  // A short grace period lets a retired record become deletable within the
  // test; the scheduler stays out of the way so that only the page changes
  // records.
  server = await startBrivel({
    config: [
      'providers:',
      '  endpoints:',
      `    cloudflare: ${fakes.cloudflare_url}`,
      'sources:',
      '  endpoints:',
      `    tailscale: ${fakes.tailscale_url}`,
      'safe_delete:',
      '  grace_period: 2s',
      'scheduler:',
      '  interval: 1h',
      '',
    ].join('\n'),
    env: { SSL_CERT_FILE: fakes.ca_file },
  });
  base = server.base;
});

test.afterAll(async () => {
  try {
    await server?.stop();
  } finally {
    await fakes?.stop();
  }
});

/** The README's screenshots, 1100 px wide, only when asked for. */
async function readmeShot(page: Page, name: string, fullPage: boolean) {
  if (process.env.BRIVEL_README_SHOTS !== '1') return;
  await page.setViewportSize({ width: 1100, height: 800 });
  await page.screenshot({ path: join(process.cwd(), '..', 'docs', `screenshot-${name}.png`), fullPage });
  await page.setViewportSize({ width: 1280, height: 900 });
}

const records = () => fakes!.records();
const nav = (page: Page, name: string) => page.locator('#nav').getByRole('link', { name, exact: true }).click();

test('Dynamic DNS: the wizard from the administrator password to the record at the provider', async ({ page }) => {
  const problems = watch(page);
  const f = fakes!;
  await page.goto(`${base}/`);
  await expect(page.getByRole('heading', { name: 'Administrator password' })).toBeVisible();
  await page.getByLabel('New password', { exact: true }).fill(PASSWORD);
  await page.getByLabel('Repeat the new password').fill(PASSWORD);
  await shoot(page, 'flow-ddns-1-password');
  await page.getByRole('button', { name: 'Create administrator' }).click();

  await expect(page.getByRole('heading', { name: 'What would you like to set up?' })).toBeVisible();
  await shoot(page, 'flow-ddns-2-choose');
  await page.getByRole('button', { name: /Dynamic DNS/ }).click();

  await expect(page.getByRole('heading', { name: 'Add provider' })).toBeVisible();
  await page.getByLabel('Name', { exact: true }).fill('Cloudflare');
  await page.getByLabel('API token').fill(f.cloudflare_token);
  await shoot(page, 'flow-ddns-3-provider');
  await readmeShot(page, 'wizard', false);
  await page.getByRole('button', { name: 'Save' }).click();

  // Saving the zone checks it with the provider.
  await expect(page.getByRole('heading', { name: 'Add zone' })).toBeVisible();
  await page.getByLabel('Zone', { exact: true }).fill('example.com');
  await shoot(page, 'flow-ddns-4-zone');
  await page.getByRole('button', { name: 'Save' }).click();

  await expect(page.getByRole('heading', { name: 'Add source' })).toBeVisible();
  await page.getByLabel('Name', { exact: true }).fill('Home');
  await page.getByLabel('IPv4 echo addresses').fill(f.ipv4_echo_url);
  await page.getByLabel('Find the public IPv6 address').check();
  await page.getByLabel('IPv6 echo addresses').fill(f.ipv6_echo_url);
  await shoot(page, 'flow-ddns-5-source');
  await page.getByRole('button', { name: 'Save' }).click();

  await expect(page.getByRole('heading', { name: 'Add DDNS record' })).toBeVisible();
  await expect(page.getByLabel('Name', { exact: true })).toHaveValue('home.example.com');
  await shoot(page, 'flow-ddns-6-record');
  await page.getByRole('button', { name: 'Save' }).click();

  await expect(page.getByRole('heading', { name: 'Preview and apply' })).toBeVisible();
  await page.getByRole('button', { name: 'Preview changes' }).click();
  await expect(page.getByText('1 to create, 0 to update, 0 to delete, 0 conflicts')).toBeVisible();
  const create = page.locator('tr.row-create');
  await expect(create).toHaveCount(1);
  await expect(create).toContainText('home.example.com');
  await expect(create).toContainText('203.0.113.10');
  // The owner by name, linked; every column fits the wizard's card.
  await expect(create.getByRole('link', { name: 'home.example.com' })).toHaveAttribute('href', '#/ddns');
  await expect(create).not.toContainText('ddns_record:');
  expect(await page.locator('.zone-plan .table-wrap').evaluate((e) => e.scrollWidth <= e.clientWidth)).toBe(true);
  // A preview changes nothing at the provider.
  expect(await records()).not.toContain('home.example.com A 203.0.113.10 marked');
  await shoot(page, 'flow-ddns-7-preview');
  await page.getByRole('button', { name: 'Apply' }).click();
  await expect(page.getByText('Succeeded: 1 created, 0 updated, 0 deleted, 0 conflicts, 0 errors.')).toBeVisible();
  expect(await records()).toContain('home.example.com A 203.0.113.10 marked');
  await shoot(page, 'flow-ddns-8-applied');

  await page.getByRole('button', { name: 'Go to the dashboard' }).click();
  await expect(page.getByRole('heading', { level: 1, name: 'Dashboard' })).toBeVisible();
  await expect(page.locator('.loading')).toHaveCount(0);
  await shoot(page, 'flow-ddns-9-dashboard');
  expect(problems).toEqual([]);
});

test('Tailscale nodes: connection test, a Tailscale source, publications, preview and apply', async ({ page }) => {
  const problems = watch(page);
  const f = fakes!;
  await page.goto(`${base}/#/providers`);
  await signIn(page);
  await expect(page.getByRole('heading', { level: 1, name: 'DNS providers' })).toBeVisible();
  await page
    .getByRole('row', { name: /Cloudflare/ })
    .getByRole('button', { name: 'Test' })
    .click();
  await expect(page.getByText('Connection to “Cloudflare” works.')).toBeVisible();
  await shoot(page, 'flow-tailscale-1-provider-test');

  await nav(page, 'Sources');
  await expect(page.getByRole('heading', { level: 1, name: 'Sources' })).toBeVisible();
  await page.getByRole('button', { name: 'Add source' }).click();
  await page.getByLabel('Type').selectOption('tailscale');
  await page.getByLabel('Name', { exact: true }).fill('Tailnet');
  await page.getByLabel('Tailnet').fill(f.tailnet);
  await page.getByLabel('API key').fill(f.tailscale_api_key);
  await shoot(page, 'flow-tailscale-2-source');
  await page.getByRole('button', { name: 'Save' }).click();
  await expect(page.getByRole('row', { name: /Tailnet/ })).toBeVisible();

  // The source's first sync runs in the background; its devices appear as nodes.
  await nav(page, 'Nodes');
  await expect(async () => {
    await page.reload();
    await expect(page.locator('main tbody tr')).toHaveCount(2, { timeout: 1000 });
  }).toPass({ timeout: 20_000 });
  await expect(page.locator('main tbody')).toContainText('100.64.0.1');
  await expect(page.locator('main tbody')).toContainText('100.64.0.2');
  await shoot(page, 'flow-tailscale-3-nodes');

  await nav(page, 'Node publications');
  await expect(page.getByRole('heading', { level: 1, name: 'Node publications' })).toBeVisible();
  for (const index of [0, 1]) {
    await page.getByRole('button', { name: 'Publish a node' }).click();
    await page.getByLabel('Node', { exact: true }).selectOption({ index });
    if (index === 1) await shoot(page, 'flow-tailscale-4-publication');
    await page.getByRole('button', { name: 'Save' }).click();
    await expect(page.locator('main tbody tr')).toHaveCount(index + 1);
  }
  await shoot(page, 'flow-tailscale-5-publications');

  await nav(page, 'Preview & apply');
  await page.getByRole('button', { name: 'Preview changes' }).click();
  const creates = page.locator('tr.row-create');
  await expect(creates.filter({ hasText: 'laptop.example.com' }).first()).toContainText('100.64.0.1');
  await expect(creates.filter({ hasText: 'phone.example.com' })).toContainText('100.64.0.2');
  await expect(
    creates.filter({ hasText: 'phone.example.com' }).getByRole('link', { name: 'phone.tail1234.ts.net (phone)' }),
  ).toBeVisible();
  await expect(page.locator('tr.row-update, tr.row-delete, tr.row-conflict')).toHaveCount(0);
  const planned = await creates.count();
  await shoot(page, 'flow-tailscale-6-preview');
  await readmeShot(page, 'preview', true);
  await page.getByRole('button', { name: 'Apply' }).click();
  await expect(
    page.getByText(`Succeeded: ${planned} created, 0 updated, 0 deleted, 0 conflicts, 0 errors.`),
  ).toBeVisible();
  const held = await records();
  expect(held).toContain('laptop.example.com A 100.64.0.1 marked');
  expect(held).toContain('phone.example.com A 100.64.0.2 marked');
  expect(held).toContain('home.example.com A 203.0.113.10 marked');
  await shoot(page, 'flow-tailscale-7-applied');

  await nav(page, 'Dashboard');
  await expect(page.getByRole('heading', { level: 1, name: 'Dashboard' })).toBeVisible();
  await expect(page.locator('.loading')).toHaveCount(0);
  await expect(page.getByText('Nothing needs attention.')).toBeVisible();
  await shoot(page, 'flow-tailscale-8-dashboard');
  await readmeShot(page, 'dashboard', true);
  expect(problems).toEqual([]);
});

test('Tailscale nodes through the wizard: a second account, its zone, the source, publications, apply', async ({
  page,
}) => {
  const problems = watch(page);
  const f = fakes!;
  await page.goto(`${base}/#/dashboard`);
  await signIn(page);
  await expect(page.getByRole('heading', { level: 1, name: 'Dashboard' })).toBeVisible();
  await page.goto(`${base}/#/setup`);
  await expect(page.getByRole('heading', { name: 'What would you like to set up?' })).toBeVisible();
  await page.getByRole('button', { name: /Tailscale nodes/ }).click();

  await expect(page.getByRole('heading', { name: 'Add provider' })).toBeVisible();
  await page.getByLabel('Name', { exact: true }).fill('Cloudflare (tailnet)');
  await page.getByLabel('API token').fill(f.cloudflare_token);
  await page.getByRole('button', { name: 'Save' }).click();

  // The same account's zone again, its records below "ts".
  await expect(page.getByRole('heading', { name: 'Add zone' })).toBeVisible();
  await page.getByLabel('Zone', { exact: true }).fill('example.com');
  await page.getByLabel('Record prefix').fill('ts');
  await page.getByRole('button', { name: 'Save' }).click();

  await expect(page.getByRole('heading', { name: 'Add source' })).toBeVisible();
  await page.getByLabel('Name', { exact: true }).fill('Tailnet (wizard)');
  await page.getByLabel('Tailnet').fill(f.tailnet);
  await page.getByLabel('API key').fill(f.tailscale_api_key);
  await shoot(page, 'flow-wizard-tailscale-1-source');
  await page.getByRole('button', { name: 'Save' }).click();

  await expect(page.getByRole('heading', { name: 'Publications' })).toBeVisible();
  await expect(page.getByRole('checkbox')).toHaveCount(2);
  await expect(page.getByRole('alert')).toHaveCount(0);
  await shoot(page, 'flow-wizard-tailscale-2-publications');
  await page.getByRole('button', { name: 'Publish 2 devices' }).click();

  await expect(page.getByRole('heading', { name: 'Preview and apply' })).toBeVisible();
  await page.getByRole('button', { name: 'Preview changes' }).click();
  const creates = page.locator('tr.row-create');
  await expect(creates.filter({ hasText: 'laptop.ts.example.com' }).first()).toContainText('100.64.0.1');
  await expect(creates.filter({ hasText: 'phone.ts.example.com' })).toContainText('100.64.0.2');
  const planned = await creates.count();
  await shoot(page, 'flow-wizard-tailscale-3-preview');
  await page.getByRole('button', { name: 'Apply' }).click();
  await expect(
    page.getByText(`Succeeded: ${planned} created, 0 updated, 0 deleted, 0 conflicts, 0 errors.`),
  ).toBeVisible();
  const held = await records();
  expect(held).toContain('laptop.ts.example.com A 100.64.0.1 marked');
  expect(held).toContain('phone.ts.example.com A 100.64.0.2 marked');
  await shoot(page, 'flow-wizard-tailscale-4-applied');
  expect(problems).toEqual([]);
});

test('a deletion at the provider waits for explicit confirmation', async ({ page }) => {
  const problems = watch(page);
  await page.goto(`${base}/#/ddns`);
  await signIn(page);
  await expect(page.getByRole('heading', { level: 1, name: 'DDNS records' })).toBeVisible();
  const row = page.getByRole('row', { name: /home\.example\.com/ });
  await row.getByRole('button', { name: 'Retire home.example.com A', exact: true }).click();
  const dialog = page.getByRole('dialog', { name: 'Retire record' });
  await shoot(page, 'flow-delete-1-retire');
  await dialog.getByRole('button', { name: 'Retire' }).click();
  await expect(row.getByText('Retired', { exact: true })).toBeVisible();

  // The first preview marks the record stale, which the dashboard reports;
  // once the grace period has passed the next one offers to delete it, and
  // the dashboard asks for that deletion to be confirmed.
  await nav(page, 'Preview & apply');
  await page.getByRole('button', { name: 'Preview changes' }).click();
  await expect(page.getByText(/0 to delete/)).toBeVisible();
  const graceEnds = Date.now() + 2500;
  await nav(page, 'Dashboard');
  await expect(
    page.getByRole('link', { name: /^Record home\.example\.com awaits deletion \(deletable from / }),
  ).toBeVisible();
  await page.waitForTimeout(Math.max(0, graceEnds - Date.now()));
  await nav(page, 'Preview & apply');
  await page.getByRole('button', { name: 'Preview changes' }).click();
  await expect(page.getByText('0 to create, 0 to update, 1 to delete, 0 conflicts')).toBeVisible();
  await nav(page, 'Dashboard');
  await expect(
    page.getByRole('link', { name: '1 record in example.com can be deleted: confirm it in the preview' }),
  ).toBeVisible();
  await expect(page.getByText(/awaits deletion/)).toHaveCount(0);
  await shoot(page, 'flow-delete-1-dashboard');
  await nav(page, 'Preview & apply');
  await page.getByRole('button', { name: 'Preview changes' }).click();
  await expect(page.getByText('0 to create, 0 to update, 1 to delete, 0 conflicts')).toBeVisible();
  await expect(page.locator('tr.row-delete')).toContainText('home.example.com');

  // Not without the confirmation.
  const confirm = page.getByLabel('I confirm the deletion of 1 record');
  const apply = page.getByRole('button', { name: 'Apply' });
  await expect(confirm).not.toBeChecked();
  await expect(apply).toBeDisabled();
  await shoot(page, 'flow-delete-2-unconfirmed');
  expect(await records()).toContain('home.example.com A 203.0.113.10 marked');

  await confirm.check();
  await expect(apply).toBeEnabled();
  await shoot(page, 'flow-delete-3-confirmed');
  await apply.click();
  await expect(page.getByText('Succeeded: 0 created, 0 updated, 1 deleted, 0 conflicts, 0 errors.')).toBeVisible();
  const held = await records();
  expect(held.filter((r) => r.startsWith('home.example.com '))).toEqual([]);
  expect(held).toContain('laptop.example.com A 100.64.0.1 marked');
  expect(held).toContain('www.example.com A 198.51.100.7');
  await shoot(page, 'flow-delete-4-applied');
  expect(problems).toEqual([]);
});
