// Paid calls through quarnel-mcp, driven by the official MCP TypeScript SDK client
// against the local demonstration marketplace, with the payment key in a throwaway
// keyring (CTest runs this file inside scripts/with-test-keyring). One call is paid;
// every refusal is checked on the marketplace's ledger to have paid nothing and sent
// nothing to the service.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { mkdir, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { after, before, test } from 'node:test';
import {
  errorText, importKey, keyringEnv, startMarket, startServer, structured, tempDir, traffic,
} from './mcp_support.mjs';

if (!process.env.QUARNEL_THROWAWAY_KEYRING) {
  throw new Error('these tests store keys: run them only inside scripts/with-test-keyring');
}

// What the server needs to reach the throwaway Secret Service, and nothing else.
const keyring = keyringEnv();

const NOTE = 'a note for the checksum service\n';

let market;
let dir;
let root;
let outside;
let buyer;
const servers = {};

before(async () => {
  market = await startMarket();
  dir = await tempDir('quarnel-mcp-files-');
  root = path.join(dir, 'root');
  outside = path.join(dir, 'outside');
  await mkdir(root);
  await mkdir(outside);
  await writeFile(path.join(root, 'note.txt'), NOTE);
  await writeFile(path.join(outside, 'secret.txt'), 'not for the service\n');
  buyer = importKey('default');

  const base = ['--base-url', market.baseURL];
  // A profile of spaces in the environment counts as unset: the key of "default" pays.
  servers.paying = await startServer({
    args: [...base, '--file-root', root],
    env: { ...keyring, QUARNEL_PROFILE: '   ' },
  });
  servers.noRoots = await startServer({ args: base, env: keyring });
  servers.noKey = await startServer({ args: [...base, '--profile', 'nokey', '--file-root', root], env: keyring });
});

after(async () => {
  for (const server of Object.values(servers)) await server.close();
  await market?.stop();
  if (dir) await rm(dir, { recursive: true, force: true });
});

test('a paid call with a file inside --file-root pays once and returns the call result', async () => {
  const before = await market.ledger();
  const result = structured(await servers.paying.call('call_service', {
    serviceRef: 'file-checksum@1',
    params: { label: 'e2e' },
    files: { file: path.join(root, 'note.txt') },
    maxAmountAtomic: '5000',
    idempotencyKey: 'mcp-e2e-paid-call-1',
  }));

  const after = await market.ledger();
  assert.equal(after.paidCalls, before.paidCalls + 1);
  assert.equal(after.paymentHeadersReceived, before.paymentHeadersReceived + 1);
  assert.equal(after.balances[buyer], String(10_000_000 - 5000));
  const order = after.orders.at(-1);

  assert.deepStrictEqual(Object.keys(result), ['buyer', 'orderId', 'productId', 'response', 'serviceRef', 'settlement']);
  assert.equal(result.serviceRef, 'file-checksum@1');
  assert.equal(result.productId, 'prod_2a9d51f3');
  assert.equal(result.buyer, buyer);
  assert.equal(result.orderId, order.id);
  assert.deepStrictEqual(result.settlement, {
    amount: '5000',
    network: 'eip155:84532',
    payer: buyer,
    success: true,
    transaction: order.transaction,
  });
  assert.deepStrictEqual(result.response, {
    bytes: Buffer.byteLength(NOTE),
    contentType: 'text/plain',
    label: 'e2e',
    name: 'note.txt',
    sha256: createHash('sha256').update(NOTE).digest('hex'),
  });

  // The order of the call, read back through get_order, is the marketplace's.
  assert.deepStrictEqual(structured(await servers.paying.call('get_order', { orderId: result.orderId })), order);
});

test('refused calls pay nothing and never reach the service', async () => {
  const cases = [
    ['a file outside the roots', servers.paying, {
      serviceRef: 'file-checksum@1',
      files: { file: path.join(outside, 'secret.txt') },
      maxAmountAtomic: '5000',
    }, `file field "file": file is outside the configured MCP file roots\nconfigured MCP file roots: ${JSON.stringify(root)}`],
    ['a relative path that climbs out of the root', servers.paying, {
      serviceRef: 'file-checksum@1',
      files: { file: `${root}/../outside/secret.txt` },
      maxAmountAtomic: '5000',
    }, `file field "file": file is outside the configured MCP file roots\nconfigured MCP file roots: ${JSON.stringify(root)}`],
    ['a server without --file-root', servers.noRoots, {
      serviceRef: 'file-checksum@1',
      files: { file: path.join(root, 'note.txt') },
      maxAmountAtomic: '5000',
    }, 'file field "file": no MCP file root is configured; restart quarnel-mcp with --file-root'],
    ['a limit below the price', servers.paying, {
      serviceRef: 'file-checksum@1',
      files: { file: path.join(root, 'note.txt') },
      maxAmountAtomic: '4999',
    }, 'quoted amount 5000 exceeds maxAmountAtomic 4999'],
    ['a profile without a key', servers.noKey, {
      serviceRef: 'echo-json@2',
      params: { json: { hello: 'world' } },
      maxAmountAtomic: '1000',
    }, 'signer is not configured; run `quarnel signer import` in a trusted terminal'],
  ];
  for (const [name, server, args, want] of cases) {
    const before = traffic(await market.ledger());
    assert.equal(errorText(await server.call('call_service', args)), want, name);
    assert.deepStrictEqual(traffic(await market.ledger()), before, name);
  }
});

test('a live challenge above the catalogue price is refused unsigned', async () => {
  await market.setMode('overprice');
  try {
    const before = traffic(await market.ledger());
    const text = errorText(await servers.paying.call('call_service', {
      serviceRef: 'echo-json@2',
      params: { json: { n: 1 } },
      maxAmountAtomic: '100000',
    }));
    assert.match(text, /^Post "http:\/\/127\.0\.0\.1:\d+\/v1\/services\/echo-json\/call": /);
    // The lines after the error name the term that was refused.
    assert.ok(text.endsWith('by policies\nrequirement 1 of 1: price 1100 \u2260 catalogue 1000'), text);
    const after = traffic(await market.ledger());
    assert.equal(after.unpaidRequests, before.unpaidRequests + 1);
    assert.equal(after.paymentHeadersReceived, before.paymentHeadersReceived);
    assert.deepStrictEqual(after.balances, before.balances);
  } finally {
    await market.setMode('normal');
  }
});

test('refusals of a paid call reach the log at the level the client set', async () => {
  const { LoggingMessageNotificationSchema } = await import('@modelcontextprotocol/sdk/types.js');
  const logged = [];
  servers.paying.client.setNotificationHandler(LoggingMessageNotificationSchema, (notification) => {
    logged.push(notification.params);
  });
  const refused = { serviceRef: 'echo-json@2', params: { json: {} }, maxAmountAtomic: '999' };
  errorText(await servers.paying.call('call_service', refused));
  assert.deepStrictEqual(logged, [{
    level: 'warning', logger: 'quarnel', data: 'paid call refused: quoted amount 1000 exceeds maxAmountAtomic 999',
  }]);
  await servers.paying.client.setLoggingLevel('error');
  logged.length = 0;
  errorText(await servers.paying.call('call_service', refused));
  assert.deepStrictEqual(logged, []);
});

test('a paid call reports its stages as progress 1..5 of 5 and as log messages, in order', async () => {
  const { LoggingMessageNotificationSchema } = await import('@modelcontextprotocol/sdk/types.js');
  const logged = [];
  servers.paying.client.setNotificationHandler(LoggingMessageNotificationSchema, (notification) => {
    logged.push(notification.params);
  });
  await servers.paying.client.setLoggingLevel('info');
  const progress = [];
  // Every message as it arrives, before the SDK handles it: the SDK runs notification
  // handlers a moment later, so when the answer arrives in the same read as the last
  // progress notification it has already dropped the request's progress callback.
  const wire = [];
  const { transport } = servers.paying.client;
  const handle = transport.onmessage;
  transport.onmessage = (message, extra) => { wire.push(message); handle(message, extra); };
  const idempotencyKey = 'mcp-e2e-progress-1';
  const result = structured(await servers.paying.client.callTool(
    {
      name: 'call_service',
      arguments: { serviceRef: 'echo-json@2', params: { json: { n: 2 } }, maxAmountAtomic: '1000', idempotencyKey },
    },
    undefined,
    { onprogress: (update) => progress.push(update), resetTimeoutOnProgress: true, timeout: 30_000 }));

  const order = (await market.ledger()).orders.at(-1);
  assert.equal(result.orderId, order.id);
  const stages = [
    'catalogue read: echo-json@2',
    'payment challenge received from echo-json@2',
    /^payment signed: 1000 atomic units of 0x[0-9a-fA-F]{40} on eip155:84532 to 0x[0-9a-fA-F]{40}$/,
    `paid request sent; request id ${idempotencyKey}`,
    `settled: transaction ${order.transaction}, order ${order.id}`,
  ];
  const matches = (text, want) => (typeof want === 'string' ? text === want : want.test(text));

  transport.onmessage = handle;

  // On the wire: progress 1..5 of 5, all before the answer.
  const answerAt = wire.findIndex((message) => message.result !== undefined && message.id !== undefined &&
                                               message.result.structuredContent?.orderId === order.id);
  assert.ok(answerAt >= 0, 'the answer was not seen');
  const sent = wire.filter((message, i) => message.method === 'notifications/progress' && i < answerAt)
    .map((message) => message.params);
  assert.equal(wire.filter((message) => message.method === 'notifications/progress').length, sent.length,
               'a progress notification followed the answer');
  assert.deepStrictEqual(sent.map(({ progress: done, total }) => [done, total]),
                         [[1, 5], [2, 5], [3, 5], [4, 5], [5, 5]]);
  sent.forEach((update, i) => assert.ok(matches(update.message, stages[i]), `progress ${i + 1}: ${update.message}`));
  // All for the one request, under its progress token.
  assert.equal(new Set(sent.map(({ progressToken }) => progressToken)).size, 1);
  // The callback got them in order. Those that arrive in the same read as the answer
  // may be lost as described above: the last stages follow each other within
  // microseconds, but the first comes well before the key is read.
  assert.ok(progress.length >= 1, JSON.stringify(progress));
  assert.deepStrictEqual(progress, sent.slice(0, progress.length).map(({ progressToken, ...update }) => update));

  // Every stage is logged as its progress message is sent; the terms are logged once
  // more while they are authorised, before the signature.
  const authorising = /^authorising 1000 atomic units of 0x[0-9a-fA-F]{40} on eip155:84532 to 0x[0-9a-fA-F]{40}$/;
  const wantLog = [stages[0], stages[1], authorising, stages[2], stages[3], stages[4]];
  assert.equal(logged.length, wantLog.length, JSON.stringify(logged));
  logged.forEach((entry, i) => {
    assert.equal(entry.level, 'info');
    assert.equal(entry.logger, 'quarnel');
    assert.ok(matches(entry.data, wantLog[i]), `log ${i + 1}: ${entry.data}`);
  });
  assert.equal(logged[2].data.slice('authorising '.length), sent[2].message.slice('payment signed: '.length));
});
