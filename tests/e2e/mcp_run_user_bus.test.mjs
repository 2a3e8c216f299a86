// A paid call from an MCP client that starts quarnel-mcp the way real clients do: the
// official TypeScript SDK's StdioClientTransport with no environment given, so the
// server gets only the SDK's default variables (HOME, LOGNAME, PATH, SHELL, TERM,
// USER) and neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR. The session bus and
// a throwaway keyring are at /run/user/<uid>/bus (CTest runs this file inside
// tests/e2e/with-run-user-bus, a private mount namespace).
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { after, before, test } from 'node:test';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { getDefaultEnvironment, StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { errorText, requiredEnv, startMarket, structured } from './mcp_support.mjs';

if (!process.env.QUARNEL_THROWAWAY_KEYRING || !process.env.QUARNEL_RUN_USER_BUS) {
  throw new Error('this test stores keys: run it only inside tests/e2e/with-run-user-bus');
}

let market;
let buyer;
const clients = [];

async function connect(options) {
  const transport = new StdioClientTransport({ command: requiredEnv('QUARNEL_MCP'), stderr: 'pipe', ...options });
  const client = new Client({ name: 'quarnel-e2e-run-user-bus', version: '1.0.0' });
  await client.connect(transport);
  clients.push(client);
  return client;
}

before(async () => {
  market = await startMarket();
  const run = spawnSync(requiredEnv('QUARNEL_KEY_IMPORT'), ['default'], {
    input: `0x${randomBytes(32).toString('hex')}`,
    encoding: 'utf8',
  });
  assert.equal(run.status, 0, `${run.error ?? ''} ${run.signal ?? ''} ${run.stderr}`);
  buyer = JSON.parse(run.stdout).address;
});

after(async () => {
  for (const client of clients) await client.close();
  await market?.stop();
});

test('the SDK default environment names no session bus', () => {
  const env = getDefaultEnvironment();
  assert.equal(env.DBUS_SESSION_BUS_ADDRESS, undefined);
  assert.equal(env.XDG_RUNTIME_DIR, undefined);
});

test('a paid call reaches the keyring at /run/user/<uid>/bus and pays once', async () => {
  const client = await connect({ args: ['--base-url', market.baseURL] });
  const before = await market.ledger();
  const result = structured(await client.callTool({
    name: 'call_service',
    arguments: { serviceRef: 'echo-json@2', params: { json: { hello: 'bus' } }, maxAmountAtomic: '1000' },
  }));
  const after = await market.ledger();
  assert.equal(result.buyer, buyer);
  assert.equal(result.settlement.success, true);
  assert.equal(after.paidCalls, before.paidCalls + 1);
  assert.equal(after.orders.at(-1).id, result.orderId);
});

test('an unreachable keyring keeps the error text and adds a hint', async () => {
  const client = await connect({
    args: ['--base-url', market.baseURL],
    env: { ...getDefaultEnvironment(), DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' },
  });
  const before = await market.ledger();
  const text = errorText(await client.callTool({
    name: 'call_service',
    arguments: { serviceRef: 'echo-json@2', params: { json: { hello: 'bus' } }, maxAmountAtomic: '1000' },
  }));
  const [first, ...rest] = text.split('\n');
  assert.match(first, /^read signer from operating-system keyring: /);
  assert.equal(rest.length, 1, text);
  assert.match(rest[0], /^hint: .*start one in the user's session.*DBUS_SESSION_BUS_ADDRESS/);
  assert.equal((await market.ledger()).paidCalls, before.paidCalls);
});
