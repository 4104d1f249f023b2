// What the browser tests share: starting the real program on a free loopback
// port with a fresh working directory, the loopback fakes of the outside
// services, the guard against script errors and CSP violations, and
// screenshots.
import type { Page } from '@playwright/test';
import { spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

export const PASSWORD = 'correct horse battery staple!';
export const shots = process.env.BRIVEL_SCREENSHOTS ?? join(process.cwd(), 'test-results', 'screenshots');

export function freePort(): Promise<number> {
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

/** A child process whose output is kept for the failure message. */
class Child {
  output = '';
  constructor(
    readonly name: string,
    readonly process: ChildProcess,
  ) {
    process.stdout?.on('data', (d: Buffer) => {
      this.output += d.toString();
    });
    process.stderr?.on('data', (d: Buffer) => {
      this.output += d.toString();
    });
  }

  /** Ends the process (closing its input, or with SIGTERM) and fails unless it exits with 0. */
  async stop(how: 'stdin' | 'SIGTERM'): Promise<void> {
    let code: number | null = this.process.exitCode;
    if (code === null && this.process.signalCode === null) {
      const done = new Promise<number | null>((r) => this.process.once('exit', (c) => r(c)));
      if (how === 'stdin') this.process.stdin?.end();
      else this.process.kill('SIGTERM');
      code = await done;
    }
    // An orderly stop ends with 0; anything else (a crash, a sanitizer report) fails the run.
    if (code !== 0) throw new Error(`${this.name} ended with ${code}:\n${this.output}`);
  }
}

/** The environment without the developer's BRIVEL_* settings. */
function cleanEnv(extra: Record<string, string> = {}): NodeJS.ProcessEnv {
  return { ...Object.fromEntries(Object.entries(process.env).filter(([k]) => !k.startsWith('BRIVEL_'))), ...extra };
}

export interface Brivel {
  base: string;
  stop(): Promise<void>;
}

/**
 * Starts the program in a fresh working directory on a free loopback port and
 * waits until it answers. `config` becomes the directory's config.yaml;
 * without it the program writes its defaults.
 */
export async function startBrivel(options: { config?: string; env?: Record<string, string> } = {}): Promise<Brivel> {
  const binary = process.env.BRIVEL_BINARY;
  if (!binary) throw new Error('BRIVEL_BINARY must name the program to test');
  const workdir = mkdtempSync(join(tmpdir(), 'brivel-web-'));
  if (options.config !== undefined) writeFileSync(join(workdir, 'config.yaml'), options.config, { mode: 0o600 });
  const port = await freePort();
  const base = `http://127.0.0.1:${port}`;
  const child = new Child(
    'brivel',
    spawn(binary, ['--workdir', workdir, '--listen', `127.0.0.1:${port}`, '--open-browser=false'], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: cleanEnv(options.env),
    }),
  );
  const stop = async () => {
    try {
      await child.stop('SIGTERM');
    } finally {
      rmSync(workdir, { recursive: true, force: true });
    }
  };
  for (let i = 0; ; i++) {
    if (child.process.exitCode !== null || i >= 300) {
      await stop();
      throw new Error(`brivel did not start:\n${child.output}`);
    }
    try {
      const r = await fetch(`${base}/health/live`);
      if (r.ok) break;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  mkdirSync(shots, { recursive: true });
  return { base, stop };
}

/** What the fake-services program prints once it listens. */
export interface FakeServices {
  ca_file: string;
  cloudflare_url: string;
  cloudflare_token: string;
  ipv4_echo_url: string;
  ipv6_echo_url: string;
  tailscale_url: string;
  tailscale_api_key: string;
  tailnet: string;
  control_url: string;
  /** The records the fake Cloudflare holds: "name type content", " marked" when Brivel's. */
  records(): Promise<string[]>;
  stop(): Promise<void>;
}

/** Starts the loopback fakes of Cloudflare, the address echoes and Tailscale (BRIVEL_FAKE_SERVICES). */
export async function startFakeServices(): Promise<FakeServices> {
  const program = process.env.BRIVEL_FAKE_SERVICES;
  if (!program) throw new Error('BRIVEL_FAKE_SERVICES must name the fake-services program');
  const child = new Child(
    'brivel_fake_services',
    spawn(program, [], { stdio: ['pipe', 'pipe', 'pipe'], env: cleanEnv() }),
  );
  const line = await new Promise<string>((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no answer from the fake services:\n${child.output}`)), 30_000);
    const check = () => {
      const end = child.output.indexOf('\n');
      if (end >= 0) {
        clearTimeout(timer);
        resolve(child.output.slice(0, end));
      }
    };
    child.process.stdout?.on('data', check);
    child.process.once('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the fake services ended with ${code}:\n${child.output}`));
    });
  });
  const started = JSON.parse(line) as Omit<FakeServices, 'records' | 'stop'>;
  return {
    ...started,
    async records() {
      const r = await fetch(`${started.control_url}/records`);
      if (!r.ok) throw new Error(`GET /records: ${r.status}`);
      return ((await r.json()) as { records: string[] }).records;
    },
    stop: () => child.stop('stdin'),
  };
}

/** Collects every script error, console error and CSP violation of a page. */
export function watch(page: Page): string[] {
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

/** Saves the whole page at desktop size and 360 px wide under BRIVEL_SCREENSHOTS. */
export async function shoot(page: Page, name: string) {
  await page.setViewportSize({ width: 1280, height: 900 });
  await page.screenshot({ path: join(shots, `${name}-desktop.png`), fullPage: true });
  await page.setViewportSize({ width: 360, height: 740 });
  await page.screenshot({ path: join(shots, `${name}-360.png`), fullPage: true });
  await page.setViewportSize({ width: 1280, height: 900 });
}

export async function signIn(page: Page) {
  await page.getByLabel('Password', { exact: true }).fill(PASSWORD);
  await page.getByRole('button', { name: 'Sign in' }).click();
}
