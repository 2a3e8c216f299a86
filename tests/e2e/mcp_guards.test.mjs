// The operator guards of quarnel-mcp, driven by the official MCP TypeScript SDK client
// against the local demonstration marketplace, with the payment key in a throwaway
// keyring (CTest runs this file inside scripts/with-test-keyring). Each guard pays
// inside its bound and refuses outside it; a refusal moves nothing on the marketplace's
// ledger, sends no request to the service, names the guard on its first line and is
// recorded in the payment journal as refused. Every test keeps its own journal (its own
// XDG_STATE_HOME), shared only by the servers it starts on purpose.
import assert from 'node:assert/strict';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { ElicitRequestSchema } from '@modelcontextprotocol/sdk/types.js';
import {
  errorText, importKey, keyringEnv, startMarket, startServer, structured, tempDir, traffic,
} from './mcp_support.mjs';

if (!process.env.QUARNEL_THROWAWAY_KEYRING) {
  throw new Error('these tests store keys: run them only inside scripts/with-test-keyring');
}

// The catalogue of the demonstration marketplace: price, receiver and parameters.
const TOKEN = '0x036CbD53842c5426634e7929541eC2318f3dCF7e';
const NETWORK = 'eip155:84532';
const SERVICES = {
  'echo-json@2': {
    price: 1000n, payTo: '0xA41F0c7E9d3b5A2864F1e0c7D9b3a5E2f4C6d8B0', params: (n) => ({ json: { n } }),
  },
  'text-stats@1': {
    price: 2500n, payTo: '0xd3E0A8c1b7F2450D9c6e1a4B8f07c3D2e5A19B60', params: (n) => ({ text: `call ${n}` }),
  },
};
const ECHO = 'echo-json@2';
const STATS = 'text-stats@1';
// Far above every price: the agent's own limit never decides in these tests.
const AGENT_LIMIT = '1000000';

let market;
let buyer;
let stateRoot;
let calls = 0;
const servers = [];

before(async () => {
  market = await startMarket();
  stateRoot = await tempDir('quarnel-guards-');
  buyer = importKey('default');
});

after(async () => {
  for (const server of servers) await server.close();
  await market?.stop();
  if (stateRoot) await rm(stateRoot, { recursive: true, force: true });
});

// A fresh XDG_STATE_HOME: a payment journal of its own.
async function stateHome() {
  return mkdtemp(path.join(stateRoot, 'state-'));
}

// quarnel-mcp with these guards, its payment journal under `state`.
async function guarded(state, guardArgs, capabilities) {
  const server = await startServer({
    args: ['--base-url', market.baseURL, ...guardArgs],
    env: { ...keyringEnv(), XDG_STATE_HOME: state },
    capabilities,
  });
  servers.push(server);
  return server;
}

async function stop(server) {
  servers.splice(servers.indexOf(server), 1);
  await server.close();
}

// The arguments of one more call; `lastKey` is its idempotency key.
let lastKey = '';
function callArgs(serviceRef) {
  calls += 1;
  lastKey = `guards-e2e-${process.pid}-${calls}`;
  return {
    serviceRef, params: SERVICES[serviceRef].params(calls), maxAmountAtomic: AGENT_LIMIT, idempotencyKey: lastKey,
  };
}

const balance = (ledger) => BigInt(ledger.balances[buyer] ?? '10000000');

// A call that pays: the buyer's balance moves by exactly the price, once.
async function pays(server, serviceRef) {
  const before = await market.ledger();
  const result = structured(await server.call('call_service', callArgs(serviceRef)));
  const after = await market.ledger();
  assert.equal(balance(before) - balance(after), SERVICES[serviceRef].price, `${serviceRef}: balance`);
  assert.equal(after.paidCalls, before.paidCalls + 1);
  assert.equal(after.paymentHeadersReceived, before.paymentHeadersReceived + 1);
  assert.equal(result.settlement.amount, String(SERVICES[serviceRef].price));
  return result;
}

// A call that a guard refuses before the service is contacted: the error's first line
// is `firstLine` (a text or a pattern) and the marketplace saw nothing of the call.
async function refused(server, serviceRef, firstLine) {
  const before = traffic(await market.ledger());
  const text = errorText(await server.call('call_service', callArgs(serviceRef)));
  assert.deepStrictEqual(traffic(await market.ledger()), before, `${serviceRef}: the marketplace saw the call`);
  const line = text.split('\n')[0];
  if (typeof firstLine === 'string') assert.equal(line, firstLine);
  else assert.match(line, firstLine);
  return line;
}

// The latest record of every attempt in the journal under `state`, oldest first.
async function journal(state) {
  const text = await readFile(path.join(state, 'quarnel', 'payments.jsonl'), 'utf8');
  const latest = new Map();
  for (const line of text.split('\n').filter(Boolean)) {
    const entry = JSON.parse(line);
    latest.set(entry.attemptId, entry);
  }
  return [...latest.values()];
}

// [serviceRef, state, reason (refusals only)] of each journalled attempt.
const journalled = (entries) => entries.map((e) => (e.state === 'refused'
  ? [e.serviceRef, e.state, e.reason] : [e.serviceRef, e.state]));

test('each guard pays inside its bound and refuses outside it, naming itself', async () => {
  const cases = [
    {
      // The operator's ceiling holds whatever limit the agent states.
      args: ['--max-amount-atomic-per-call', '1000'],
      pay: [ECHO],
      refuse: STATS,
      line: "per-call ceiling exceeded: price 2500 is above the operator's ceiling of 1000 atomic units, " +
            `in USDC ${TOKEN} on ${NETWORK}`,
    },
    {
      // Exactly at the budget still pays; one more call would go over it.
      args: ['--budget-atomic', '3500', '--budget-window', '90m'],
      pay: [STATS, ECHO],
      refuse: ECHO,
      line: `budget exceeded: 3500 of 3500 spent in the last 90m, price 1000, in USDC ${TOKEN} on ${NETWORK}`,
    },
    {
      // A bare slug allows every version; slug@version only that one.
      args: ['--allow-service', 'echo-json', '--allow-service', 'text-stats@2'],
      pay: [ECHO],
      refuse: STATS,
      line: "service not allowed: text-stats@1 is not among the operator's allowed services (echo-json, text-stats@2)",
    },
    {
      // Receivers are compared without letter case.
      args: ['--allow-pay-to', SERVICES[ECHO].payTo.toLowerCase()],
      pay: [ECHO],
      refuse: STATS,
      line: `receiver not allowed: payTo ${SERVICES[STATS].payTo} is not among the operator's allowed ` +
            `receivers (${SERVICES[ECHO].payTo.toLowerCase()})`,
    },
    {
      args: ['--max-paid-calls-per-minute', '2'],
      pay: [ECHO, STATS],
      refuse: ECHO,
      line: 'rate limit reached: 2 paid calls in the last minute, the operator allows 2',
    },
  ];
  for (const { args, pay, refuse, line } of cases) {
    const state = await stateHome();
    const server = await guarded(state, args);
    for (const serviceRef of pay) await pays(server, serviceRef);
    await refused(server, refuse, line);
    const entries = await journal(state);
    assert.deepStrictEqual(journalled(entries),
                           [...pay.map((ref) => [ref, 'settled']), [refuse, 'refused', line]], args[0]);
    assert.equal(entries.at(-1).amount, String(SERVICES[refuse].price));
    assert.equal(entries.at(-1).payTo, SERVICES[refuse].payTo);
    await stop(server);
  }
});

test('the guards are stated to the agent, and payment_status follows the ledger', async () => {
  const state = await stateHome();
  const server = await guarded(state, ['--budget-atomic', '4000', '--budget-window', '2h']);
  const { tools } = await server.client.listTools();
  assert.deepStrictEqual(tools.map((t) => t.name).sort(),
                         ['call_service', 'describe_service', 'get_order', 'payment_status',
                          'quote_service', 'search_services']);
  const callService = tools.find((t) => t.name === 'call_service');
  assert.ok(callService.description.includes('\n- Budget: at most 4000 atomic units of each token on each network paid in any rolling 2h,'),
            callService.description);

  const status = async () => structured(await server.call('payment_status', {}));
  assert.deepStrictEqual(await status(), {
    guards: { budgetAtomic: '4000', budgetWindow: '2h' },
    window: '2h',
    spentAtomic: '0',
    budgetAtomic: '4000',
    leftAtomic: '4000',
    spending: [],
    pausedServices: [],
    recentPayments: [],
  });
  const start = balance(await market.ledger());
  const paid = await pays(server, STATS);
  const paidKey = lastKey;
  await refused(server, STATS, `budget exceeded: 2500 of 4000 spent in the last 2h, price 2500, in USDC ${TOKEN} on ${NETWORK}`);
  const refusedKey = lastKey;
  const spent = start - balance(await market.ledger());
  const now = await status();
  assert.equal(now.spentAtomic, String(spent));
  assert.equal(now.leftAtomic, String(4000n - spent));
  assert.deepStrictEqual(now.spending, [{ asset: TOKEN, network: NETWORK, spentAtomic: String(spent) }]);
  assert.deepStrictEqual(now.recentPayments.map(({ time, ...rest }) => rest), [
    {
      serviceRef: STATS, amountAtomic: '2500', asset: TOKEN, network: NETWORK,
      payTo: SERVICES[STATS].payTo, state: 'settled', idempotencyKey: paidKey,
      transaction: paid.settlement.transaction, orderId: paid.orderId,
    },
    {
      serviceRef: STATS, amountAtomic: '2500', asset: TOKEN, network: NETWORK,
      payTo: SERVICES[STATS].payTo, state: 'refused', idempotencyKey: refusedKey,
      reason: `budget exceeded: 2500 of 4000 spent in the last 2h, price 2500, in USDC ${TOKEN} on ${NETWORK}`,
    },
  ]);
  // Nothing of the key is shown.
  assert.doesNotMatch(JSON.stringify(now), /signature|privateKey/i);
});

test('the budget left survives a restart of the server', async () => {
  const state = await stateHome();
  const args = ['--budget-atomic', '3000', '--budget-window', '1h'];
  const first = await guarded(state, args);
  await pays(first, STATS);
  await stop(first);

  const second = await guarded(state, args);
  const status = structured(await second.call('payment_status', {}));
  assert.equal(status.spentAtomic, '2500');
  assert.equal(status.leftAtomic, '500');
  await refused(second, ECHO, `budget exceeded: 2500 of 3000 spent in the last 1h, price 1000, in USDC ${TOKEN} on ${NETWORK}`);
  assert.deepStrictEqual(journalled(await journal(state)), [
    [STATS, 'settled'], [ECHO, 'refused', `budget exceeded: 2500 of 3000 spent in the last 1h, price 1000, in USDC ${TOKEN} on ${NETWORK}`],
  ]);
});

// A pause's refusal; `until` is the moment it lifts.
const PAUSED = /^service paused: (\d+) consecutive failed paid attempts to echo-json \(the operator's limit is (\d+)\); paid calls to it are refused until (\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)$/;

// One paid attempt of `serviceRef` that the service answers with an error after the
// payment was sent: the marketplace saw the signed payment and charged nothing.
async function failsAfterSending(server, serviceRef) {
  const before = await market.ledger();
  await market.setTricks({ paidError: { status: 500, body: { error: 'the demo service failed' } } });
  let text;
  try {
    text = errorText(await server.call('call_service', callArgs(serviceRef)));
  } finally {
    await market.setTricks({});
  }
  const after = await market.ledger();
  assert.equal(after.paymentHeadersReceived, before.paymentHeadersReceived + 1, text);
  assert.equal(balance(after), balance(before));
  assert.doesNotMatch(text, /^service paused/);
}

test('consecutive failures after sending pause that service only, across a restart', async () => {
  const state = await stateHome();
  const args = ['--pause-after-failures', '2', '--budget-window', '1h'];
  const first = await guarded(state, args);
  await pays(first, ECHO);
  await failsAfterSending(first, ECHO);
  await pays(first, ECHO);  // breaks the run: the next failure is the first of a new one
  await failsAfterSending(first, ECHO);
  await failsAfterSending(first, ECHO);
  // The service answers again, but the pause holds before anything is sent.
  const line = await refused(first, ECHO, PAUSED);
  const [, failures, limit, until] = line.match(PAUSED);
  assert.deepStrictEqual([failures, limit], ['2', '2']);
  const lifts = Date.parse(until);
  // An hour after the first failure of the run, told in whole seconds rounded up.
  assert.ok(lifts > Date.now() + 59 * 60_000 && lifts <= Date.now() + 60 * 60_000 + 1000, until);
  await pays(first, STATS);
  await stop(first);

  const second = await guarded(state, args);
  assert.equal(await refused(second, ECHO, PAUSED), line);
  const status = structured(await second.call('payment_status', {}));
  assert.deepStrictEqual(status.pausedServices, [{ service: 'echo-json', consecutiveFailures: 2, until }]);
  await pays(second, STATS);
  assert.deepStrictEqual(journalled(await journal(state)), [
    [ECHO, 'settled'], [ECHO, 'failed'], [ECHO, 'settled'], [ECHO, 'failed'], [ECHO, 'failed'],
    [ECHO, 'refused', line], [STATS, 'settled'], [ECHO, 'refused', line], [STATS, 'settled'],
  ]);
});

test('a pause lifts when its window has passed', async () => {
  const state = await stateHome();
  const server = await guarded(state, ['--pause-after-failures', '1', '--budget-window', '3s']);
  await failsAfterSending(server, ECHO);
  const line = await refused(server, ECHO, PAUSED);
  await sleep(Math.max(0, Date.parse(line.match(PAUSED)[3]) - Date.now()) + 100);
  await pays(server, ECHO);
});

test('two servers on one journal never spend more than the budget together', async () => {
  const state = await stateHome();
  const args = ['--budget-atomic', '5000', '--budget-window', '1h'];
  const both = [await guarded(state, args), await guarded(state, args)];
  const before = await market.ledger();
  const results = await Promise.all(both.flatMap((server) => Array.from(
    { length: 6 }, () => server.call('call_service', callArgs(ECHO)))));
  const after = await market.ledger();

  const paid = results.filter((r) => !r.isError).map(structured);
  assert.equal(paid.length, 5);
  assert.equal(balance(before) - balance(after), 5000n);
  assert.equal(after.paidCalls, before.paidCalls + 5);
  assert.equal(after.paymentHeadersReceived, before.paymentHeadersReceived + 5);
  for (const result of results.filter((r) => r.isError)) {
    assert.match(errorText(result).split('\n')[0], /^budget exceeded: \d+ of 5000 spent in the last 1h, price 1000, in USDC 0x036CbD53842c5426634e7929541eC2318f3dCF7e on eip155:84532$/);
  }
  // Each server records an identical refusal once: one record per server and text.
  const distinct = new Set(results.map((r, i) => (r.isError ? `${i < 6 ? 0 : 1} ${errorText(r).split('\n')[0]}` : null))
    .filter(Boolean));
  const states = (await journal(state)).map((e) => e.state);
  assert.equal(states.filter((s) => s === 'settled').length, 5);
  assert.equal(states.filter((s) => s === 'refused').length, distinct.size);
  assert.equal(states.length, 5 + distinct.size);
});

test('calls in flight hold their room: eight at once with room for two send two unpaid requests', async () => {
  const state = await stateHome();
  const server = await guarded(state, ['--budget-atomic', '2000', '--budget-window', '1h']);
  const before = await market.ledger();
  const results = await Promise.all(Array.from(
    { length: 8 }, () => server.call('call_service', callArgs(ECHO))));
  const after = await market.ledger();
  assert.equal(results.filter((r) => !r.isError).length, 2);
  assert.equal(after.paidCalls, before.paidCalls + 2);
  assert.equal(after.unpaidRequests, before.unpaidRequests + 2);
  for (const result of results.filter((r) => r.isError)) {
    assert.match(errorText(result).split('\n')[0], /^budget exceeded: \d+ of 2000 spent in the last 1h, price 1000, in USDC 0x036CbD53842c5426634e7929541eC2318f3dCF7e on eip155:84532$/);
  }
});

// The payment as the approval request and the refusals describe it.
async function described(server, serviceRef) {
  const quote = structured(await server.call('quote_service', { serviceRef }));
  return `${quote.amountAtomic} atomic units of ${quote.symbol} (${TOKEN}) on ${NETWORK} ` +
         `to ${SERVICES[serviceRef].payTo} for ${serviceRef}`;
}

test('above --confirm-above-atomic the user approves through elicitation before anything is signed', async () => {
  const state = await stateHome();
  const server = await guarded(state, ['--confirm-above-atomic', '1000'], { elicitation: {} });
  const asked = [];
  let answer;
  server.client.setRequestHandler(ElicitRequestSchema, (request) => {
    asked.push(request.params);
    return answer;
  });
  const what = await described(server, STATS);
  assert.match(what, /^2500 atomic units of \S+ \(0x/);

  await pays(server, ECHO);  // at the threshold: nobody is asked
  assert.equal(asked.length, 0);
  answer = { action: 'accept', content: {} };
  await pays(server, STATS);
  assert.equal(asked.length, 1);
  assert.equal(asked[0].message, `Approve a payment of ${what}?`);
  assert.deepStrictEqual(asked[0].requestedSchema, { type: 'object', properties: {} });

  const refusals = [
    [{ action: 'decline' }, `approval declined: the user declined paying ${what}; nothing was paid`],
    [{ action: 'cancel' },
      `approval not obtained: the user cancelled the approval of paying ${what}; nothing was paid`],
  ];
  for (const [reply, line] of refusals) {
    answer = reply;
    await refused(server, STATS, line);
  }
  assert.equal(asked.length, 3);
  assert.deepStrictEqual(journalled(await journal(state)), [
    [ECHO, 'settled'], [STATS, 'settled'], ...refusals.map(([, line]) => [STATS, 'refused', line]),
  ]);
});

test('a client without elicitation is told that approval was needed', async () => {
  const state = await stateHome();
  const server = await guarded(state, ['--confirm-above-atomic', '1000']);
  await pays(server, ECHO);
  const line = `approval needed: paying ${await described(server, STATS)} is above the operator's approval ` +
               'threshold of 1000 atomic units, and this MCP client cannot ask the user (it does not ' +
               'support elicitation); nothing was paid';
  await refused(server, STATS, line);
  assert.deepStrictEqual(journalled(await journal(state)), [[ECHO, 'settled'], [STATS, 'refused', line]]);
});
