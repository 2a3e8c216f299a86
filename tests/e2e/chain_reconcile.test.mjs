// `quarnel payments reconcile` against a real local chain (hardhat's network with the
// test token at the USDC address of eip155:84532): payments signed here with viem,
// recorded in a journal as quarnel records them, and settled on chain (or not) by an
// unlocked account acting as the marketplace.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { encodeFunctionData, toHex } from 'viem';
import { generatePrivateKey, privateKeyToAccount } from 'viem/accounts';
import { startChain, send, balanceOf, increaseTime, USDC, tokenAbi } from './chain/chain.mjs';

const quarnel = process.env.QUARNEL_CLI;
const run = promisify(execFile);
const buyer = privateKeyToAccount(generatePrivateKey());
const payTo = '0x209693Bc6afc0C5328bA36FaF03C514EF312287C';
const price = 5000n;
let chain;
let state;

before(async () => {
  assert.ok(quarnel, 'QUARNEL_CLI names the built quarnel');
  chain = await startChain({ fund: { [buyer.address]: '1000000' } });
  state = mkdtempSync(path.join(tmpdir(), 'quarnel-chain-'));
});

after(async () => {
  await chain?.stop();
  if (state) rmSync(state, { recursive: true, force: true });
});

// A signed authorisation of `price` to payTo, valid for an hour of the chain's clock.
async function authorise() {
  const block = await (await fetch(chain.url, {
    method: 'POST', headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'eth_getBlockByNumber', params: ['latest', false] }),
  })).json();
  const message = {
    from: buyer.address, to: payTo, value: price, validAfter: 0n,
    validBefore: BigInt(block.result.timestamp) + 3600n,
    nonce: toHex(crypto.getRandomValues(new Uint8Array(32))),
  };
  const signature = await buyer.signTypedData({
    domain: { name: 'USDC', version: '2', chainId: 84532, verifyingContract: USDC },
    types: { TransferWithAuthorization: [
      { name: 'from', type: 'address' }, { name: 'to', type: 'address' },
      { name: 'value', type: 'uint256' }, { name: 'validAfter', type: 'uint256' },
      { name: 'validBefore', type: 'uint256' }, { name: 'nonce', type: 'bytes32' }] },
    primaryType: 'TransferWithAuthorization', message,
  });
  return { message, signature };
}

// The marketplace's settlement: transferWithAuthorization sent from an unlocked account.
async function settle({ message, signature }) {
  const data = encodeFunctionData({ abi: tokenAbi, functionName: 'transferWithAuthorization',
    args: [message.from, message.to, message.value, message.validAfter, message.validBefore, message.nonce, signature] });
  return send(chain.url, chain.accounts[1], USDC, data);
}

// The journal line of an attempt whose paid request went out and whose answer was lost.
function journalLine(id, { message }, state_ = 'sent') {
  return JSON.stringify({
    time: new Date().toISOString(), attemptId: id, serviceRef: 'file-checksum@1', amount: String(price),
    asset: USDC, network: 'eip155:84532', payTo, idempotencyKey: `req_${id}`, state: state_,
    payer: buyer.address, nonce: message.nonce, validBefore: String(message.validBefore), transferMethod: 'eip3009',
  }) + '\n';
}

async function reconcile(rpcURL) {
  const { stdout } = await run(quarnel, ['payments', 'reconcile', '--rpc', `eip155:84532=${rpcURL}`],
    { env: { ...process.env, XDG_STATE_HOME: state } });
  return JSON.parse(stdout);
}

function latest(id) {
  const lines = readFileSync(path.join(state, 'quarnel', 'payments.jsonl'), 'utf8').trim().split('\n');
  return lines.map((l) => JSON.parse(l)).filter((r) => r.attemptId === id).at(-1);
}

// A JSON-RPC endpoint that passes everything on to the chain but changes one answer.
async function lyingEndpoint(bend) {
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    const call = JSON.parse(body);
    const answer = await (await fetch(chain.url, { method: 'POST', headers: { 'content-type': 'application/json' }, body })).json();
    const bent = bend(call, answer, res);
    if (bent === undefined) return;
    res.setHeader('content-type', 'application/json');
    res.end(JSON.stringify(bent));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { url: `http://127.0.0.1:${server.address().port}/v2/secret-key`, close: () => server.close() };
}

test('reconcile settles, keeps unused until T, then expires, and trusts no lying endpoint', async () => {
  const paid = await authorise();
  const lost = await authorise();
  const dir = path.join(state, 'quarnel');
  mkdirSync(dir, { recursive: true, mode: 0o700 });
  writeFileSync(path.join(dir, 'payments.jsonl'), journalLine('paid', paid) + journalLine('lost', lost, 'failed'), { mode: 0o600 });

  const before_ = await balanceOf(chain.url, buyer.address);
  const receipt = await settle(paid);
  assert.equal(await balanceOf(chain.url, buyer.address), before_ - price, 'the balance falls by exactly the price');

  // Endpoints that lie or fail change nothing and say why, never showing their key.
  const cases = [
    ['a transfer of another value', (call, answer) => {
      if (call.method === 'eth_getTransactionReceipt' && answer.result) {
        for (const log of answer.result.logs) if (log.topics.length === 3) log.data = toHex(price - 1n, { size: 32 });
      }
      return answer;
    }, 'transferred 4999, not the signed amount 5000'],
    ['a receipt of another transaction', (call, answer) => {
      if (call.method === 'eth_getTransactionReceipt' && answer.result) answer.result.transactionHash = '0x' + '1'.repeat(64);
      return answer;
    }, 'receipt of another transaction'],
    ['malformed JSON', (call, answer, res) => {
      if (call.method !== 'eth_call') return answer;
      res.end('{"jsonrpc": "2.0", "result": ');
      return undefined;
    }, 'eth_call: the answer is not JSON'],
    ['an HTTP error', (call, answer, res) => {
      if (call.method !== 'eth_getBlockByNumber') return answer;
      res.statusCode = 503;
      res.end('unavailable');
      return undefined;
    }, 'eth_getBlockByNumber: HTTP 503'],
  ];
  for (const [name, bend, why] of cases) {
    const liar = await lyingEndpoint(bend);
    try {
      const report = await reconcile(liar.url);
      const paidRow = report.unchanged.find((u) => u.attemptId === 'paid');
      assert.ok(paidRow, `${name}: the paid attempt is unchanged`);
      assert.match(paidRow.why, new RegExp(why.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')), name);
      assert.ok(!JSON.stringify(report).includes('secret-key'), `${name}: the key is never shown`);
      assert.equal(latest('paid').state, 'sent', name);
    } finally {
      liar.close();
    }
  }

  const first = await reconcile(chain.url);
  const settled = first.changed.find((c) => c.record.attemptId === 'paid');
  assert.equal(settled.previousState, 'sent');
  assert.equal(settled.record.state, 'settled');
  assert.equal(settled.record.transaction, receipt.transactionHash);
  assert.equal(settled.record.block, String(BigInt(receipt.blockNumber)));
  // The endpoints above that told the truth about it recorded it unused.
  const unused = latest('lost');
  assert.equal(unused.state, 'failed', 'still counted as spent');
  assert.equal(unused.chainState, 'unused');
  assert.equal(unused.validBefore, String(lost.message.validBefore));

  // Nothing new to record while it stays unused.
  const again = await reconcile(chain.url);
  assert.deepEqual(again.changed, []);
  assert.match(again.unchanged[0].why, /still unused on chain, valid until/);

  await increaseTime(chain.url, 3601);
  const later = await reconcile(chain.url);
  const expired = later.changed.find((c) => c.record.attemptId === 'lost');
  assert.equal(expired.record.state, 'expired');
  assert.equal(latest('lost').state, 'expired');
  // The expired authorisation can indeed no longer be used.
  await assert.rejects(settle(lost));
});
