// End-to-end: `relay-config serve` on a small configuration, its management
// pages opened in headless Chromium.  The binary comes from $RELAY_CONFIG.
//
// Only 127.0.0.1 is used; the browser runs with a fresh profile and with its
// background networking off.  The server process started here is the only
// one ended here, by its pid.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const RELAY_CONFIG = process.env.RELAY_CONFIG;
const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const STARTUP_MS = 15000;
const STOP_MS = 10000;
const PAGE_MS = 15000;
// Bounds every test and hook, so a hung browser fails the run instead of
// stalling it (node's test runner has no default bound).
const TEST_MS = 120000;
const BOUNDED = { timeout: TEST_MS };

const CONFIGURATION = `
host_name: e2e-node
management_interfaces:
  - 127.0.0.1:0
tcp_targets:
  web: 127.0.0.1:8000
udp_targets:
  media:
    target: 127.0.0.1:5004
    timeout: 30s
`;

let workDir;
let server;  // the relay-config child process
let baseUrl; // "http://127.0.0.1:PORT/"
let context; // the browser, with its own profile

// Starts relay-config serve and resolves with the first URL it prints.
function startServer(configPath) {
  return new Promise((resolve, reject) => {
    const child = spawn(RELAY_CONFIG, ['serve', configPath], {
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    server = child;
    let stdout = '';
    let stderr = '';
    const timer = setTimeout(
        () => reject(new Error(`no URL within ${STARTUP_MS} ms: ${stderr}`)),
        STARTUP_MS);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      const match = /^(http:\/\/127\.0\.0\.1:\d+\/)$/m.exec(stdout);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    child.stderr.on('data', (chunk) => { stderr += chunk; });
    child.on('error', (error) => { clearTimeout(timer); reject(error); });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`relay-config exited (${code ?? signal}): ${stderr}`));
    });
  });
}

// Ends the child started above: SIGTERM, then SIGKILL if it lingers.
async function stopServer() {
  const child = server;
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  process.kill(child.pid, 'SIGTERM');
  let timer;
  const timedOut = await Promise.race([
    exited.then(() => false),
    new Promise((resolve) => { timer = setTimeout(() => resolve(true), STOP_MS); }),
  ]);
  clearTimeout(timer);
  if (timedOut) {
    process.kill(child.pid, 'SIGKILL');
    await exited;
  }
  return timedOut;
}

before(async () => {
  assert.ok(RELAY_CONFIG, 'set RELAY_CONFIG to the relay-config binary');
  workDir = mkdtempSync(join(tmpdir(), 'relay-e2e-'));
  const configPath = join(workDir, 'relay.yaml');
  writeFileSync(configPath, CONFIGURATION);
  baseUrl = await startServer(configPath);
  context = await chromium.launchPersistentContext(join(workDir, 'profile'), {
    executablePath: CHROMIUM,
    headless: true,
    timeout: STARTUP_MS,
    args: [
      '--headless', '--no-sandbox', '--disable-gpu', '--no-first-run',
      '--disable-background-networking', '--disable-component-update',
      '--disable-sync',
    ],
  });
  context.setDefaultTimeout(PAGE_MS);
}, BOUNDED);

after(async () => {
  if (context) await context.close();
  const killed = await stopServer();
  if (workDir) rmSync(workDir, { recursive: true, force: true });
  assert.ok(!killed, 'relay-config did not stop on SIGTERM');
}, BOUNDED);

test('the main page links to the status document', BOUNDED, async () => {
  const page = await context.newPage();
  const response = await page.goto(baseUrl);
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-type'], /^text\/html/);
  const link = page.locator('a[href="/status"]');
  assert.equal(await link.innerText(), 'Status');

  const [statusResponse] = await Promise.all([
    page.waitForResponse((r) => r.url() === `${baseUrl}status`),
    link.click(),
  ]);
  assert.equal(statusResponse.status(), 200);
  assert.equal(statusResponse.headers()['content-type'],
               'text/plain; charset=utf-8');
  assert.equal(statusResponse.headers()['x-content-type-options'], 'nosniff');
  await page.waitForURL(`${baseUrl}status`);
  const text = await page.locator('body').innerText();
  const address = baseUrl.slice('http://'.length, -1);
  assert.match(text, /^"host_name": "e2e-node"$/m);
  assert.match(text, /^ {2}"web": "127\.0\.0\.1:8000"$/m);
  assert.match(text,
      /^ {2}"media": \{"target": "127\.0\.0\.1:5004", "timeout": "30s"\}$/m);
  assert.ok(text.includes(`"management_interfaces":\n  - "${address}"\n`),
            text);
  assert.match(text, /^"query_seconds": "[0-9.]+s"$/m);
  await page.close();
});

test('a not-found URL carrying markup is shown as text', BOUNDED, async () => {
  const page = await context.newPage();
  const payload = '<img src=x onerror=window.__pwned=1>';
  const response = await page.goto(baseUrl + payload);
  assert.equal(response.status(), 200);
  assert.match(response.headers()['content-type'], /^text\/html/);
  // Give an injected handler every chance to run.
  await page.waitForLoadState('load');
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('img').count(), 0);
  const text = await page.locator('body').innerText();
  assert.ok(text.startsWith(`Unknown page: ${baseUrl}`), text);
  assert.ok(text.includes('onerror=window.__pwned=1'), text);
  assert.ok(text.endsWith('Go to main page'), text);
  await page.close();
});

test('quotes and ampersands in the URL survive as text', BOUNDED, async () => {
  const page = await context.newPage();
  const response = await page.goto(`${baseUrl}it's&<b>bold</b>`);
  // The browser percent-encodes the markup; what it sends raw is escaped.
  assert.ok((await response.text()).includes('/it&#39;s&amp;%3Cb%3E'));
  assert.equal(await page.locator('b').count(), 0);
  const text = await page.locator('body').innerText();
  assert.ok(text.includes("/it's&"), text);
  // The link home still works.
  await page.locator('a[href="/"]').click();
  await page.waitForURL(baseUrl);
  assert.equal(await page.locator('a[href="/status"]').count(), 1);
  await page.close();
});
