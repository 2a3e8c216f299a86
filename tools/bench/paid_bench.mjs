// Side-by-side bench of paid calls against the local demonstration marketplace:
//
//   ref-inproc    the reference x402 client (the official @x402/fetch and @x402/evm
//                 packages with a viem account) paying in one Node process, call after call
//   quarnel-mcp   call_service through the official MCP TypeScript client, call after call
//   ref-process   the same reference client started as one Node process per paid call
//   quarnel-call  `quarnel call … --yes`, one process per paid call
//
// The contestants take turns within each round, so that machine noise hits them alike;
// the figures are medians over all rounds. It also prints where a quarnel-mcp paid call
// spends its time, from the server's own progress and log notifications, and where a
// `quarnel call` spends it, from the QUARNEL_DEBUG traces of as many untimed calls as
// there are rounds, made after them (their HTTP exchanges and the stages of each call).
//
// Run it through scripts/bench-paid (which builds, installs and provides the throwaway
// keyring), or by hand inside scripts/with-test-keyring with a key already imported for
// the default profile:
//   QUARNEL_BIN=… QUARNEL_MCP_BIN=… QUARNEL_DEMO_MARKET_BIN=… node paid_bench.mjs
//     [--rounds 10] [--batch 10] [--service text-stats@1]
//
// Options: --rounds N (rounds, default 10), --batch N (in-process calls of each
// in-process contestant per round, default 10; the one-process-per-call contestants make
// one call each per round).
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as sleep } from 'node:timers/promises';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { LoggingMessageNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { wrapFetchWithPaymentFromConfig } from '@x402/fetch';
import { ExactEvmScheme } from '@x402/evm';
import { generatePrivateKey, privateKeyToAccount } from 'viem/accounts';

const here = path.dirname(fileURLToPath(import.meta.url));

function option(name, fallback) {
  const at = process.argv.indexOf(name);
  return at > 0 && at + 1 < process.argv.length ? process.argv[at + 1] : fallback;
}
function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must name a built program`);
  return value;
}

const rounds = Number(option('--rounds', '10'));
const batch = Number(option('--batch', '10'));
const serviceRef = option('--service', 'text-stats@1');
const slug = serviceRef.split('@')[0];
const input = { text: 'hello from the bench' };
const maxAmount = '100000';

const quarnelBin = required('QUARNEL_BIN');
const mcpBin = required('QUARNEL_MCP_BIN');
const marketBin = required('QUARNEL_DEMO_MARKET_BIN');
if (!process.env.QUARNEL_THROWAWAY_KEYRING) {
  throw new Error('run this inside scripts/with-test-keyring: it pays with the stored key');
}

// The programs' environment: ours without QUARNEL_ settings (the market URL is passed).
const quarnelEnv = Object.fromEntries(
  Object.entries(process.env).filter(([name]) => !name.startsWith('QUARNEL_') ||
                                                 name === 'QUARNEL_THROWAWAY_KEYRING'));

async function startMarket() {
  const dir = await mkdtemp(path.join(tmpdir(), 'quarnel-bench-market-'));
  const readyFile = path.join(dir, 'base-url');
  const child = spawn(marketBin, ['--listen', '127.0.0.1:0', '--ready-file', readyFile],
                      { stdio: 'ignore' });
  let baseURL = '';
  for (let i = 0; i < 400 && !baseURL && child.exitCode === null; i++) {
    baseURL = await readFile(readyFile, 'utf8').catch(() => '');
    if (!baseURL) await sleep(25);
  }
  if (!baseURL) throw new Error('the demonstration marketplace did not start');
  return {
    baseURL,
    async stop() {
      child.kill('SIGTERM');
      await once(child, 'exit');
      await rm(dir, { recursive: true, force: true });
    },
  };
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}
// Milliseconds on a monotonic clock.
const now = () => Number(process.hrtime.bigint()) / 1e6;

// The reference client, in this process: one wrapped fetch, a fresh account.
function referenceClient(baseURL) {
  const account = privateKeyToAccount(generatePrivateKey());
  const pay = wrapFetchWithPaymentFromConfig(fetch, {
    schemes: [{ network: 'eip155:*', client: new ExactEvmScheme(account) }],
  });
  return async () => {
    const response = await pay(`${baseURL}/v1/services/${slug}/call`, {
      method: 'POST',
      headers: { 'content-type': 'application/json', 'X-Client-Request-ID': crypto.randomUUID() },
      body: JSON.stringify(input),
    });
    const body = await response.text();
    if (response.status !== 200 || !response.headers.get('payment-response')) {
      throw new Error(`reference client: ${response.status} ${body}`);
    }
  };
}

async function startQuarnelMCP(baseURL) {
  const transport = new StdioClientTransport({
    command: mcpBin, args: ['--base-url', baseURL], env: quarnelEnv, stderr: 'ignore',
  });
  const client = new Client({ name: 'quarnel-paid-bench', version: '1.0.0' });
  await client.connect(transport);
  await client.setLoggingLevel('info');
  let onLog = () => {};
  client.setNotificationHandler(LoggingMessageNotificationSchema, (n) => onLog(n.params));
  // One paid call; the times since the request of each stage the server reports.
  const call = async () => {
    const started = now();
    const marks = {};
    onLog = (params) => {
      if (String(params.data).startsWith('authorising ')) marks.authorising ??= now() - started;
    };
    const result = await client.callTool(
      { name: 'call_service', arguments: { serviceRef, params: input, maxAmountAtomic: maxAmount } },
      undefined,
      { onprogress: (p) => { marks[`stage${p.progress}`] ??= now() - started; } });
    marks.done = now() - started;
    if (result.isError) throw new Error(`quarnel-mcp: ${JSON.stringify(result.content)}`);
    return marks;
  };
  return { call, close: () => client.close() };
}

function runOnce(command, args, label, env = quarnelEnv) {
  const started = now();
  const run = spawnSync(command, args, { env, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
  const took = now() - started;
  if (run.status !== 0) throw new Error(`${label}: status ${run.status}: ${run.stderr}`);
  return { took, stderr: run.stderr };
}

// The times of one traced `quarnel call`: its HTTP exchanges in order, the stages of
// the paid call (ms since the command began) and its wall time.
function tracedCallTimes(stderr, wall) {
  const exchanges = [];
  const stages = {};
  for (const line of stderr.split('\n')) {
    const http = /^debug: http: (\S+) \S+ -> (\d+) in ([\d.]+) ms/.exec(line);
    if (http) exchanges.push({ method: http[1], status: Number(http[2]), ms: Number(http[3]) });
    const stage = /^debug: call: (.+) at ([\d.]+) ms$/.exec(line);
    if (stage) stages[stage[1]] ??= Number(stage[2]);
  }
  const gets = exchanges.filter((e) => e.method === 'GET');
  const challenge = exchanges.find((e) => e.method === 'POST' && e.status === 402);
  const paid = exchanges.find((e) => e.method === 'POST' && e.status !== 402);
  if (gets.length < 2 || !challenge || !paid || stages.settled === undefined) {
    throw new Error(`quarnel call: an unexpected trace:\n${stderr}`);
  }
  return {
    quoteRead: gets[0].ms,
    callRead: gets[1].ms,
    checksPassed: stages['catalogue read'],
    keyring: stages['challenge received'] - stages['catalogue read'] - challenge.ms,
    challenge: challenge.ms,
    policy: stages.authorizing - stages['challenge received'],
    signing: stages['payment signed'] - stages.authorizing,
    paid: stages.settled - stages['paid request sent'],
    paidHTTP: paid.ms,
    rest: wall - stages.settled,
  };
}

const market = await startMarket();
try {
  const reference = referenceClient(market.baseURL);
  const mcp = await startQuarnelMCP(market.baseURL);
  const times = { 'ref-inproc': [], 'quarnel-mcp': [], 'ref-process': [], 'quarnel-call': [] };
  const stages = [];
  const callStages = [];
  const tracedEnv = { ...quarnelEnv, QUARNEL_DEBUG: '1' };
  // Warm-up: one call each, not counted.
  await reference();
  await mcp.call();
  for (let round = 0; round < rounds; round++) {
    for (let i = 0; i < batch; i++) {
      const started = now();
      await reference();
      times['ref-inproc'].push(now() - started);
    }
    for (let i = 0; i < batch; i++) {
      const marks = await mcp.call();
      times['quarnel-mcp'].push(marks.done);
      stages.push(marks);
    }
    times['ref-process'].push(runOnce(process.execPath, [path.join(here, 'reference_call.mjs'),
                                                         market.baseURL, slug, JSON.stringify(input)],
                                      'ref-process').took);
    const callArgs = ['--base-url', market.baseURL, 'call', serviceRef, '--max-amount-atomic',
                      maxAmount, '--data', JSON.stringify(input), '--yes'];
    times['quarnel-call'].push(runOnce(quarnelBin, callArgs, 'quarnel call').took);
  }
  await mcp.close();
  // The traced calls come after the rounds, so that the rounds keep their pace (the
  // reference client's kept-alive connection idles between its batches).
  for (let round = 0; round < rounds; round++) {
    const traced = runOnce(quarnelBin, ['--base-url', market.baseURL, 'call', serviceRef,
                                        '--max-amount-atomic', maxAmount, '--data',
                                        JSON.stringify(input), '--yes'],
                           'quarnel call (traced)', tracedEnv);
    callStages.push(tracedCallTimes(traced.stderr, traced.took));
  }

  console.log(`paid calls of ${serviceRef} against the demonstration marketplace: ` +
              `${rounds} rounds, ${batch} in-process calls of each per round`);
  console.log('contestant      median ms per call   calls');
  for (const [name, values] of Object.entries(times)) {
    console.log(`${name.padEnd(15)} ${median(values).toFixed(2).padStart(18)}   ${values.length}`);
  }
  const mcpVsRef = median(times['quarnel-mcp']) / median(times['ref-inproc']);
  const refVsCall = median(times['ref-process']) / median(times['quarnel-call']);
  console.log(`quarnel-mcp / ref-inproc:    ${mcpVsRef.toFixed(2)}x the reference client's time per call`);
  console.log(`ref-process / quarnel-call:  quarnel call is ${refVsCall.toFixed(1)}x faster`);

  // Where a quarnel-mcp paid call spends its time (medians of the differences).
  const part = (from, to) => median(stages.filter((m) => m[to] !== undefined && (from === null || m[from] !== undefined))
                                          .map((m) => m[to] - (from === null ? 0 : m[from])));
  console.log('quarnel-mcp paid call, median ms per stage:');
  const rows = [
    ['catalogue read (request to product resolved)', null, 'stage1'],
    ['keyring read and 402 challenge (unpaid attempt)', 'stage1', 'stage2'],
    ['requirement chosen, policy, guards, journal', 'stage2', 'authorising'],
    ['signing', 'authorising', 'stage3'],
    ['paid attempt until sent', 'stage3', 'stage4'],
    ['paid attempt and settlement read', 'stage4', 'stage5'],
    ['result written and delivered', 'stage5', 'done'],
  ];
  for (const [label, from, to] of rows) {
    console.log(`  ${label.padEnd(48)} ${part(from, to).toFixed(3).padStart(9)}`);
  }

  // Where a `quarnel call` spends its time (medians, from the untimed traced calls).
  console.log('quarnel call, median ms per stage (QUARNEL_DEBUG trace, untimed runs):');
  const callRows = [
    ['command start to checks passed (both catalogue reads, body)', 'checksPassed'],
    ['  of which: the quote\'s catalogue read (HTTP)', 'quoteRead'],
    ['  of which: the call\'s catalogue read (HTTP)', 'callRead'],
    ['keyring read', 'keyring'],
    ['402 challenge (unpaid attempt, HTTP)', 'challenge'],
    ['requirement chosen, policy, journal', 'policy'],
    ['signing', 'signing'],
    ['paid attempt and settlement read', 'paid'],
    ['  of which: the paid attempt (HTTP)', 'paidHTTP'],
    ['process start and exit, output (rest of the wall time)', 'rest'],
  ];
  for (const [label, key] of callRows) {
    console.log(`  ${label.padEnd(58)} ${median(callStages.map((c) => c[key])).toFixed(3).padStart(9)}`);
  }
} finally {
  await market.stop();
}
