// Shared by the end-to-end tests of quarnel-mcp: the local demonstration marketplace,
// the built server driven by the MCP TypeScript SDK's client over standard input and
// output, and checks of the tool results that the SDK hands back.
// CTest passes the programs in QUARNEL_MCP and QUARNEL_DEMO_MARKET.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { once } from 'node:events';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export function requiredEnv(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must name the program to test (CTest sets it)`);
  return value;
}

export async function tempDir(prefix) {
  return mkdtemp(path.join(tmpdir(), prefix));
}

// quarnel-demo-market on a free loopback port, with its ledger and mode controls.
export async function startMarket() {
  const dir = await tempDir('quarnel-market-');
  const readyFile = path.join(dir, 'base-url');
  const child = spawn(requiredEnv('QUARNEL_DEMO_MARKET'),
                      ['--listen', '127.0.0.1:0', '--ready-file', readyFile],
                      { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  let baseURL = '';
  for (let i = 0; i < 400 && !baseURL; i++) {
    if (child.exitCode !== null) break;
    baseURL = await readFile(readyFile, 'utf8').catch(() => '');
    if (!baseURL) await sleep(25);
  }
  if (!baseURL) {
    child.kill('SIGTERM');
    throw new Error(`the demo marketplace did not start: ${stderr}`);
  }
  const control = async (method, controlPath, body) => {
    const response = await fetch(baseURL + controlPath, {
      method,
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    assert.equal(response.status, 200, `${controlPath}: ${await response.clone().text()}`);
    return response.json();
  };
  return {
    baseURL,
    ledger: () => control('GET', '/_demo/ledger'),
    setMode: (mode) => control('POST', '/_demo/mode', { mode }),
    // The misbehaviours of tools/demo-market/tricks.h; {} switches them all off.
    setTricks: (tricks) => control('POST', '/_demo/tricks', tricks),
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await once(child, 'exit');
      }
      await rm(dir, { recursive: true, force: true });
    },
  };
}

// The built quarnel-mcp with these words and environment, connected to an SDK client.
// The environment holds only what is given here and PATH; nothing else of the test's
// own environment (no QUARNEL_ variables, no session bus) reaches the server.
// `capabilities` are the client's own (for instance { elicitation: {} }).
export async function startServer({ args = [], env = {}, capabilities } = {}) {
  const transport = new StdioClientTransport({
    command: requiredEnv('QUARNEL_MCP'),
    args,
    env: { PATH: process.env.PATH ?? '/usr/bin:/bin', ...env },
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => { stderr += chunk; });
  const client = new Client({ name: 'quarnel-e2e', version: '1.0.0' },
                            capabilities ? { capabilities } : undefined);
  await client.connect(transport);
  return {
    client,
    call: (name, args) => client.callTool({ name, arguments: args }),
    stderr: () => stderr,
    close: () => client.close(),
  };
}

// What a server needs to reach the throwaway Secret Service of scripts/with-test-keyring,
// and nothing else.
export function keyringEnv() {
  return Object.fromEntries(
    ['DBUS_SESSION_BUS_ADDRESS', 'HOME', 'XDG_RUNTIME_DIR', 'XDG_DATA_HOME']
      .filter((name) => process.env[name] !== undefined)
      .map((name) => [name, process.env[name]]));
}

// Stores a fresh key for the profile with the library's own import; returns its address.
export function importKey(profile) {
  const run = spawnSync(requiredEnv('QUARNEL_KEY_IMPORT'), [profile], {
    input: `0x${randomBytes(32).toString('hex')}`,
    env: { ...process.env },
    encoding: 'utf8',
  });
  assert.equal(run.status, 0, run.stderr);
  const status = JSON.parse(run.stdout);
  assert.equal(status.configured, true);
  return status.address;
}

// The text of an error result.
export function errorText(result) {
  assert.equal(result.isError, true, `expected an error result: ${JSON.stringify(result)}`);
  assert.equal(result.structuredContent, undefined);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}

// The structured content of a successful result, after checking that the single text
// item carries the same JSON, members in the same order.
export function structured(result) {
  assert.notEqual(result.isError, true, `unexpected error result: ${JSON.stringify(result)}`);
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  const text = JSON.parse(result.content[0].text);
  assert.deepStrictEqual(text, result.structuredContent);
  assert.equal(JSON.stringify(text), JSON.stringify(result.structuredContent));
  return result.structuredContent;
}

// The parts of the marketplace ledger that any request to a service changes.
export function traffic(ledger) {
  const { balances, orders, paymentHeadersReceived, paidCalls, unpaidRequests } = ledger;
  return { balances, orders, paymentHeadersReceived, paidCalls, unpaidRequests };
}
