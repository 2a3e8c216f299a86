// quarnel-mcp as an MCP client sees it, with the official MCP TypeScript SDK as the
// client and the local demonstration marketplace behind the server: the tool list,
// the catalogue tools, and every call that must fail before a key is needed.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { errorText, startMarket, startServer, structured, traffic } from './mcp_support.mjs';

const expectedTools = JSON.parse(
  await readFile(new URL('../../apps/quarnel-mcp/testdata/tools.json', import.meta.url), 'utf8'));

let market;
let server;

before(async () => {
  market = await startMarket();
  server = await startServer({ args: ['--base-url', market.baseURL] });
});

after(async () => {
  await server?.close();
  await market?.stop();
});

// The key order of every "properties" object in a schema, depth first.
function propertyOrders(schema, found = []) {
  if (schema && typeof schema === 'object') {
    if (schema.properties) found.push(Object.keys(schema.properties));
    for (const value of Object.values(schema)) propertyOrders(value, found);
  }
  return found;
}

test('the server introduces itself as quarnel-buyer 0.1.0 with tools and logging', () => {
  assert.deepStrictEqual(server.client.getServerVersion(), { name: 'quarnel-buyer', version: '0.1.0' });
  const capabilities = server.client.getServerCapabilities();
  assert.deepStrictEqual(capabilities.tools, {});
  assert.deepStrictEqual(capabilities.logging, {});
  assert.equal(server.client.getInstructions(), undefined);
});

test('tools/list gives the five tools by name with their schemas and annotations', async () => {
  const { tools } = await server.client.listTools();
  assert.deepStrictEqual(tools.map((t) => t.name),
                         ['call_service', 'describe_service', 'get_order', 'quote_service', 'search_services']);
  assert.deepStrictEqual(tools, expectedTools);
  for (const [i, tool] of tools.entries()) {
    assert.deepStrictEqual(propertyOrders(tool.inputSchema), propertyOrders(expectedTools[i].inputSchema),
                           tool.name);
    assert.deepStrictEqual(propertyOrders(tool.outputSchema), propertyOrders(expectedTools[i].outputSchema),
                           tool.name);
  }
});

test('search_services lists the catalogue in its order and filters by query', async () => {
  const all = structured(await server.call('search_services', {}));
  assert.deepStrictEqual(all.services.map((s) => s.serviceRef),
                         ['text-stats@1', 'file-checksum@1', 'echo-json@2']);
  const found = structured(await server.call('search_services', { query: '  CHECKSUM ', limit: 5 }));
  assert.deepStrictEqual(found, {
    services: [{
      amountAtomic: '5000',
      asset: '0x036CbD53842c5426634e7929541eC2318f3dCF7e',
      description: 'Returns the size and SHA-256 checksum of an image, PDF or plain text file.',
      id: 'prod_2a9d51f3',
      name: 'File checksum',
      network: 'eip155:84532',
      productType: 'api',
      requestEncoding: 'json',
      serviceRef: 'file-checksum@1',
      slug: 'file-checksum',
      supportedPaymentModes: ['exact'],
      version: 1,
    }],
  });
  assert.deepStrictEqual(structured(await server.call('search_services', { query: 'nothing like this' })),
                         { services: [] });
  assert.equal(structured(await server.call('search_services', { limit: 1 })).services.length, 1);
});

test('describe_service returns the descriptor with the input schema and its file fields', async () => {
  const descriptor = structured(await server.call('describe_service', { serviceRef: 'file-checksum' }));
  assert.equal(descriptor.schemaVersion, 'quarnel.service/v1');
  assert.deepStrictEqual(descriptor.service, {
    description: 'Returns the size and SHA-256 checksum of an image, PDF or plain text file.',
    id: 'prod_2a9d51f3',
    name: 'File checksum',
    productType: 'api',
    serviceRef: 'file-checksum@1',
    slug: 'file-checksum',
    version: 1,
  });
  assert.equal(descriptor.operation.callPath, '/v1/services/file-checksum/call');
  assert.equal(descriptor.operation.inputSchema.properties.file['x-quarnel-file'], true);
  assert.deepStrictEqual(descriptor.operation.inputSchema.required, ['file']);
  assert.equal(descriptor.payment.amountAtomic, '5000');
  assert.equal(descriptor.payment.payTo, '0x7b2c9e41a05F6D38E1c4B9A27f0E3D5C8A6b1f42');
  // A versioned reference to the current version names the same service.
  assert.deepStrictEqual(structured(await server.call('describe_service', { serviceRef: 'file-checksum@1' })),
                         descriptor);
});

test('quote_service returns all thirteen members from the catalogue, unsigned', async () => {
  assert.deepStrictEqual(structured(await server.call('quote_service', { serviceRef: 'text-stats@1' })), {
    amountAtomic: '2500',
    asset: '0x036CbD53842c5426634e7929541eC2318f3dCF7e',
    challengeValidated: false,
    decimals: 6,
    network: 'eip155:84532',
    payTo: '0xd3E0A8c1b7F2450D9c6e1a4B8f07c3D2e5A19B60',
    productId: 'prod_7c1e04b9',
    productName: 'Text statistics',
    protocol: 'x402',
    scheme: 'exact',
    serviceRef: 'text-stats@1',
    source: 'published-catalog',
    symbol: 'USDC',
  });
});

test('arguments outside the input schemas are refused before the marketplace is asked', async () => {
  const before = traffic(await market.ledger());
  const cases = [
    ['search_services', { limit: '5' }],
    ['search_services', { max: 5 }],
    ['describe_service', {}],
    ['quote_service', { serviceRef: 7 }],
    ['get_order', { orderId: 'ord', extra: 1 }],
    ['call_service', { serviceRef: 'echo-json@2', params: { json: {} } }],
    ['call_service', { serviceRef: 'file-checksum@1', maxAmountAtomic: '5000', files: { file: 42 } }],
    ['call_service', { serviceRef: 'echo-json@2', maxAmountAtomic: '1000', params: null }],
    ['call_service', { serviceRef: 'echo-json@2', maxAmountAtomic: 1000, params: { json: {} } }],
    ['call_service', { serviceRef: 'echo-json@2', maxAmountAtomic: '1000', privateKey: '0x01' }],
  ];
  for (const [tool, args] of cases) {
    const text = errorText(await server.call(tool, args));
    assert.ok(text.startsWith('validating "arguments": '), `${tool} ${JSON.stringify(args)}: ${text}`);
  }
  assert.deepStrictEqual(traffic(await market.ledger()), before);
});

test("the library's errors reach the client as error results with its message", async () => {
  const before = traffic(await market.ledger());
  const cases = [
    ['describe_service', { serviceRef: 'no-such-service' }, 'published service not found (HTTP 404)'],
    ['describe_service', { serviceRef: '' }, 'serviceRef is required'],
    ['describe_service', { serviceRef: 'echo-json@1' },
     'service version changed: requested echo-json@1, current echo-json@2'],
    ['quote_service', { serviceRef: 'text-stats' }, 'a versioned serviceRef such as slug@3 is required'],
    ['get_order', { orderId: '   ' }, 'orderId is required'],
    ['get_order', { orderId: 'ord_unknown' }, 'API request failed (HTTP 404)'],
    ['call_service', { serviceRef: 'echo-json', maxAmountAtomic: '1000', params: { json: {} } },
     'a versioned serviceRef such as slug@3 is required'],
    ['call_service', { serviceRef: 'echo-json@2', maxAmountAtomic: '0', params: { json: {} } },
     'maxAmountAtomic must be a positive base-10 integer'],
  ];
  for (const [tool, args, want] of cases) {
    assert.equal(errorText(await server.call(tool, args)), want, `${tool} ${JSON.stringify(args)}`);
  }
  assert.deepStrictEqual(traffic(await market.ledger()), before);
  // The server goes on serving after every failure.
  assert.equal(structured(await server.call('search_services', {})).services.length, 3);
});

test('an unknown tool is a protocol error', async () => {
  await assert.rejects(server.client.callTool({ name: 'sign_payment', arguments: {} }),
                       (error) => error.code === -32602 && /unknown tool "sign_payment"/.test(error.message));
});
