// A paid call that the client gives up on, through quarnel-mcp against the local
// demonstration marketplace, with the payment key in a throwaway keyring (CTest runs
// this file inside scripts/with-test-keyring). A cancel (notifications/cancelled) or
// the end of the server's input before the paid request is sent pays nothing; after
// it, the call is finished: the payment journal holds the settled outcome with its
// order id, and the marketplace's ledger agrees. A paid call slower than the client's
// timeout completes when the client resets its timeout on progress.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import {
  importKey, keyringEnv, requiredEnv, startMarket, startServer, structured, tempDir,
} from './mcp_support.mjs';

if (!process.env.QUARNEL_THROWAWAY_KEYRING) {
  throw new Error('these tests store keys: run them only inside scripts/with-test-keyring');
}

const SERVICE = 'echo-json@2';
const PRICE = 1000n;
// How long the marketplace's service takes in the slow stage of each test.
const SLOW_MS = 3000;

let market;
let buyer;
let stateRoot;
let calls = 0;

before(async () => {
  market = await startMarket();
  stateRoot = await tempDir('quarnel-cancel-');
  buyer = importKey('default');
});

after(async () => {
  await market?.stop();
  if (stateRoot) await rm(stateRoot, { recursive: true, force: true });
});

const balance = (ledger) => BigInt(ledger.balances[buyer] ?? '10000000');

function callArgs() {
  calls += 1;
  return {
    serviceRef: SERVICE,
    params: { json: { n: calls } },
    maxAmountAtomic: String(PRICE),
    idempotencyKey: `cancel-e2e-${process.pid}-${calls}`,
  };
}

// The latest record of every attempt in the journal under `state`, oldest first.
async function journal(state) {
  const text = await readFile(path.join(state, 'quarnel', 'payments.jsonl'), 'utf8').catch(() => '');
  const latest = new Map();
  for (const line of text.split('\n').filter(Boolean)) {
    const entry = JSON.parse(line);
    latest.set(entry.attemptId, entry);
  }
  return [...latest.values()];
}

// Waits until the journal under `state` holds an outcome for the key.
async function outcome(state, idempotencyKey) {
  for (let i = 0; i < 200; i++) {
    const entry = (await journal(state)).find((e) => e.idempotencyKey === idempotencyKey);
    if (entry && entry.state !== 'sent') return entry;
    await sleep(50);
  }
  assert.fail(`no outcome in the journal for ${idempotencyKey}: ${JSON.stringify(await journal(state))}`);
}

// Checks the marketplace and the journal after a call given up at `stage`.
async function checkOutcome(stage, state, args, before) {
  if (stage === 'before the paid request') {
    await sleep(SLOW_MS + 500);  // the service would have answered by now
    const now = await market.ledger();
    assert.equal(balance(now), balance(before), 'nothing is paid');
    assert.equal(now.paymentHeadersReceived, before.paymentHeadersReceived, 'no payment was sent');
    assert.deepStrictEqual(await journal(state), [], 'nothing is journalled');
    return;
  }
  const entry = await outcome(state, args.idempotencyKey);
  const now = await market.ledger();
  assert.equal(balance(before) - balance(now), PRICE, 'paid exactly once');
  assert.equal(now.paidCalls, before.paidCalls + 1);
  const order = now.orders.at(-1);
  assert.equal(entry.state, 'settled', JSON.stringify(entry));
  assert.equal(entry.orderId, order.id);
  assert.equal(entry.transaction, order.transaction);
}

// The stage at which a test gives up, the marketplace's delay that holds the call
// there, and the progress that says the call has reached it.
const STAGES = [
  { stage: 'before the paid request', delay: { unpaidMs: SLOW_MS }, reached: 1 },
  { stage: 'after the paid request', delay: { paidMs: SLOW_MS }, reached: 4 },
];

for (const { stage, delay, reached } of STAGES) {
  test(`a cancel ${stage}`, async () => {
    await market.setTricks({ delay });
    const state = await mkdtemp(path.join(stateRoot, 'state-'));
    const server = await startServer({ args: ['--base-url', market.baseURL], env: { ...keyringEnv(), XDG_STATE_HOME: state } });
    try {
      const before = await market.ledger();
      const args = callArgs();
      const abort = new AbortController();
      const call = server.client.callTool({ name: 'call_service', arguments: args }, undefined, {
        signal: abort.signal,
        onprogress: (update) => { if (update.progress >= reached) abort.abort('the agent gave up'); },
        timeout: 60_000,
      });
      await assert.rejects(call);
      await checkOutcome(stage, state, args, before);
    } finally {
      await server.close();
      await market.setTricks({});
    }
  });
}

// quarnel-mcp driven with raw JSON-RPC lines, so that the test decides when its input
// ends; every line it writes is collected.
function rawServer(state) {
  const child = spawn(requiredEnv('QUARNEL_MCP'), ['--base-url', market.baseURL], {
    env: { PATH: process.env.PATH ?? '/usr/bin:/bin', ...keyringEnv(), XDG_STATE_HOME: state },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    const message = JSON.parse(line);
    lines.push(message);
    for (const w of waiters.splice(0)) w();
  });
  const send = (message) => child.stdin.write(`${JSON.stringify(message)}\n`);
  const until = async (predicate) => {
    while (!lines.some(predicate)) {
      // eslint-disable-next-line no-await-in-loop
      await new Promise((resolve) => { waiters.push(resolve); });
    }
  };
  return { child, lines, send, until };
}

for (const { stage, delay, reached } of STAGES) {
  test(`the end of the input ${stage}`, async () => {
    await market.setTricks({ delay });
    const state = await mkdtemp(path.join(stateRoot, 'state-'));
    const server = rawServer(state);
    try {
      server.send({
        jsonrpc: '2.0', id: 1, method: 'initialize',
        params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
      });
      await server.until((m) => m.id === 1);
      server.send({ jsonrpc: '2.0', method: 'notifications/initialized' });
      const before = await market.ledger();
      const args = callArgs();
      server.send({
        jsonrpc: '2.0', id: 2, method: 'tools/call',
        params: { name: 'call_service', arguments: args, _meta: { progressToken: 'p' } },
      });
      await server.until((m) => m.method === 'notifications/progress' && m.params.progress >= reached);
      server.child.stdin.end();
      const [code] = await once(server.child, 'exit');
      assert.equal(code, 0);
      await checkOutcome(stage, state, args, before);
      const answer = server.lines.find((m) => m.id === 2);
      if (stage === 'after the paid request') {
        // The paid answer reaches the client too, before the server ends.
        assert.equal(answer?.result?.structuredContent?.orderId, (await market.ledger()).orders.at(-1).id,
                     JSON.stringify(answer));
      }
    } finally {
      server.child.kill('SIGTERM');
      await market.setTricks({});
    }
  });
}

test('a paid call slower than the client timeout completes when the client resets it on progress', async () => {
  // The service answers after three client timeouts; only progress in between keeps
  // the client waiting.
  await market.setTricks({ delay: { paidMs: 12_000 } });
  const state = await mkdtemp(path.join(stateRoot, 'state-'));
  const server = await startServer({ args: ['--base-url', market.baseURL], env: { ...keyringEnv(), XDG_STATE_HOME: state } });
  try {
    const before = await market.ledger();
    const result = structured(await server.client.callTool(
      { name: 'call_service', arguments: callArgs() }, undefined,
      { onprogress: () => {}, resetTimeoutOnProgress: true, timeout: 7000 }));
    const now = await market.ledger();
    assert.equal(balance(before) - balance(now), PRICE);
    assert.equal(result.orderId, now.orders.at(-1).id);
  } finally {
    await server.close();
    await market.setTricks({});
  }
});
