// The MCP client configurations that README.md offers for pasting, taken out of its
// "Use with an MCP client" and "Guards for unattended agents" sections and started
// exactly as written, with the MCP TypeScript SDK as the client. Only two things
// change: the program path becomes the built quarnel-mcp, and the base URL that of a
// local demonstration marketplace.
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { after, before, test } from 'node:test';
import { requiredEnv, startMarket, startServer, structured, tempDir } from './mcp_support.mjs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const readme = await readFile(new URL('../../README.md', import.meta.url), 'utf8');
const INSTALLED_PATHS = ['/usr/bin/quarnel-mcp', 'quarnel-mcp'];

// The fenced blocks of one "## " section: [{ lang, text }].
function sectionBlocks(markdown, heading) {
  const start = markdown.indexOf(`\n## ${heading}\n`);
  assert.notEqual(start, -1, `README.md has no section "## ${heading}"`);
  const rest = markdown.slice(start + 1);
  const next = rest.indexOf('\n## ', 1);
  const section = next === -1 ? rest : rest.slice(0, next);
  return [...section.matchAll(/^```(\w*)\n([\s\S]*?)^```$/gm)].map((m) => ({ lang: m[1], text: m[2] }));
}

// The words of a plain command line; quotes are not expected in it.
function commandWords(line) {
  assert.doesNotMatch(line, /["'\\$`]/, `the command line should need no shell quoting: ${line}`);
  return line.trim().split(/\s+/);
}

// One server entry as a client would start it: { command, args, env }.
function entries() {
  const blocks = sectionBlocks(readme, 'Use with an MCP client');
  const found = [];
  for (const block of blocks.filter((b) => b.lang === 'json')) {
    const config = JSON.parse(block.text);
    if (config.mcpServers) {
      found.push({ form: 'mcpServers', ...config.mcpServers.quarnel });
    } else if (config.servers) {
      const server = config.servers.quarnel;
      assert.equal(server.type, 'stdio', 'an editor entry names its transport');
      found.push({ form: 'servers', ...server });
    }
  }
  for (const block of blocks.filter((b) => b.lang === 'sh')) {
    const [command, ...args] = commandWords(block.text.split('\n').find((l) => l.trim()));
    found.push({ form: 'command line', command, args });
  }
  return found;
}

// The entry with the built program and the local marketplace in place of the
// published ones; everything else exactly as written.
function localised(entry, baseURL) {
  assert.ok(INSTALLED_PATHS.includes(entry.command), `${entry.form}: command ${entry.command}`);
  const args = [...entry.args];
  const at = args.indexOf('--base-url');
  assert.notEqual(at, -1, `${entry.form}: the operator's --base-url is shown`);
  args[at + 1] = baseURL;
  for (const option of ['--profile', '--file-root']) {
    assert.ok(args.includes(option), `${entry.form}: the operator's ${option} is shown`);
  }
  return { command: requiredEnv('QUARNEL_MCP'), args, env: entry.env ?? {} };
}

let market;
before(async () => { market = await startMarket(); });
after(async () => { await market?.stop(); });

test('README shows the three forms of configuration', () => {
  assert.deepStrictEqual(entries().map((e) => e.form), ['mcpServers', 'servers', 'command line']);
});

for (const entry of entries()) {
  test(`the ${entry.form} block starts a server that lists its tools and searches the catalogue`, async () => {
    const { command, args, env } = localised(entry, market.baseURL);
    const transport = new StdioClientTransport({
      command, args, env: { PATH: process.env.PATH ?? '/usr/bin:/bin', ...env }, stderr: 'pipe',
    });
    let stderr = '';
    transport.stderr.on('data', (chunk) => { stderr += chunk; });
    const client = new Client({ name: 'readme-config', version: '1.0.0' });
    await client.connect(transport);
    try {
      const { tools } = await client.listTools();
      assert.deepStrictEqual(tools.map((t) => t.name),
                             ['call_service', 'describe_service', 'get_order', 'quote_service', 'search_services']);
      const found = structured(await client.callTool({ name: 'search_services',
                                                       arguments: { query: 'checksum' } }));
      assert.deepStrictEqual(found.services.map((s) => s.serviceRef), ['file-checksum@1']);
      const quote = structured(await client.callTool({ name: 'quote_service',
                                                       arguments: { serviceRef: 'file-checksum@1' } }));
      assert.equal(quote.serviceRef, 'file-checksum@1');
    } finally {
      await client.close();
    }
    assert.equal(stderr, '', 'the server wrote to its error stream');
  });
}

test('the guarded block starts a server whose payment_status states exactly its guards', async () => {
  const blocks = sectionBlocks(readme, 'Guards for unattended agents').filter((b) => b.lang === 'json');
  assert.equal(blocks.length, 1, 'one guarded configuration');
  const entry = JSON.parse(blocks[0].text).mcpServers.quarnel;
  assert.ok(INSTALLED_PATHS.includes(entry.command), `command ${entry.command}`);
  assert.ok(!entry.args.includes('--base-url'), 'the guarded block leaves the base URL at its default');
  // Its own payment journal, so that payment_status reads no other test's payments.
  const state = await tempDir('quarnel-readme-guards-');
  const server = await startServer({ args: [...entry.args, '--base-url', market.baseURL],
                                     env: { XDG_STATE_HOME: state } });
  try {
    const { tools } = await server.client.listTools();
    assert.ok(tools.some((t) => t.name === 'payment_status'), 'a guarded server offers payment_status');
    const status = structured(await server.call('payment_status', {}));
    assert.deepStrictEqual(status.guards, {
      maxAmountAtomicPerCall: '5000',
      budgetAtomic: '50000',
      budgetWindow: '24h',
      allowServices: ['glimmet-safety-scan'],
      maxPaidCallsPerMinute: 10,
      pauseAfterFailures: 3,
      confirmAboveAtomic: '2500',
    });
    assert.equal(status.spentAtomic, '0');
  } finally {
    await server.close();
  }
  assert.equal(server.stderr(), '', 'the server wrote to its error stream');
});
