// The local chain of the chain tests and of `scripts/demo --chain`: hardhat's network
// on 127.0.0.1 (chain id 84532), with the test token compiled here by solc-js and its
// runtime code placed at the network's USDC address, so that the catalogue's token,
// its EIP-712 domain and the payments signed for it are those of the real network.
//
//   node tests/e2e/chain/chain.mjs [--fund ADDRESS=ATOMIC]...
// starts the chain, prints one JSON line {rpc, token, accounts} and keeps it running
// until its standard input closes or it is told to stop (SIGTERM, SIGINT).
import { spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { encodeFunctionData, parseAbi } from 'viem';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);

export const USDC = '0x036CbD53842c5426634e7929541eC2318f3dCF7e';
export const tokenAbi = parseAbi([
  'function mint(address to, uint256 value)',
  'function balanceOf(address) view returns (uint256)',
  'function authorizationState(address authorizer, bytes32 nonce) view returns (bool)',
  'function transferWithAuthorization(address from, address to, uint256 value, uint256 validAfter, uint256 validBefore, bytes32 nonce, bytes signature)',
]);

// The test token's creation code, compiled with solc-js against OpenZeppelin.
export function compileToken() {
  const solc = require('solc');
  const input = {
    language: 'Solidity',
    sources: { 'TestUSDC.sol': { content: readFileSync(path.join(here, 'TestUSDC.sol'), 'utf8') } },
    settings: { optimizer: { enabled: true, runs: 200 }, outputSelection: { '*': { '*': ['evm.bytecode.object'] } } },
  };
  const findImports = (name) => {
    try {
      return { contents: readFileSync(require.resolve(name), 'utf8') };
    } catch (e) {
      return { error: String(e) };
    }
  };
  const output = JSON.parse(solc.compile(JSON.stringify(input), { import: findImports }));
  const errors = (output.errors || []).filter((e) => e.severity === 'error');
  if (errors.length) throw new Error('solc: ' + errors.map((e) => e.formattedMessage).join('\n'));
  return '0x' + output.contracts['TestUSDC.sol'].TestUSDC.evm.bytecode.object;
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// One JSON-RPC call; its error is thrown.
export async function rpc(url, method, params = []) {
  const response = await fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  const answer = await response.json();
  if (answer.error) throw new Error(`${method}: ${answer.error.message}`);
  return answer.result;
}

async function waitForReceipt(url, hash) {
  for (let i = 0; i < 200; i++) {
    const receipt = await rpc(url, 'eth_getTransactionReceipt', [hash]);
    if (receipt) return receipt;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error(`no receipt for ${hash}`);
}

// Sends a transaction from one of the node's unlocked accounts and waits for it.
export async function send(url, from, to, data) {
  const hash = await rpc(url, 'eth_sendTransaction', [{ from, to, data, gas: '0x7a1200' }]);
  const receipt = await waitForReceipt(url, hash);
  if (receipt.status !== '0x1') throw new Error(`transaction ${hash} reverted`);
  return receipt;
}

export async function balanceOf(url, address) {
  const data = encodeFunctionData({ abi: tokenAbi, functionName: 'balanceOf', args: [address] });
  return BigInt(await rpc(url, 'eth_call', [{ to: USDC, data }, 'latest']));
}

// Moves the node's clock forward and mines a block at the new time.
export async function increaseTime(url, seconds) {
  await rpc(url, 'evm_increaseTime', [seconds]);
  await rpc(url, 'evm_mine', []);
}

// Starts the node, places the token and funds the addresses ({address: atomic}).
export async function startChain({ fund = {} } = {}) {
  const port = await freePort();
  const cli = require.resolve('hardhat/internal/cli/cli.js');
  const child = spawn(process.execPath,
    [cli, 'node', '--hostname', '127.0.0.1', '--port', String(port), '--config', path.join(here, 'hardhat.config.cjs')],
    { cwd: here, stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, HARDHAT_DISABLE_TELEMETRY_PROMPT: 'true', DO_NOT_TRACK: '1' } });
  let log = '';
  const started = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('hardhat node did not start:\n' + log)), 60000);
    child.stdout.on('data', (d) => {
      log += d;
      if (log.includes('Started HTTP')) { clearTimeout(timer); resolve(); }
    });
    child.stderr.on('data', (d) => { log += d; });
    child.on('exit', (code) => { clearTimeout(timer); reject(new Error(`hardhat node exited (${code}):\n${log}`)); });
  });
  child.stdout.on('data', () => {});  // keep draining once started
  await started;
  const url = `http://127.0.0.1:${port}`;
  const stop = () => new Promise((resolve) => {
    if (child.exitCode !== null) return resolve();
    child.once('exit', () => resolve());
    child.kill('SIGTERM');
  });
  try {
    const accounts = await rpc(url, 'eth_accounts');
    const deployed = await send(url, accounts[0], undefined, compileToken());
    const code = await rpc(url, 'eth_getCode', [deployed.contractAddress, 'latest']);
    await rpc(url, 'hardhat_setCode', [USDC, code]);
    for (const [address, amount] of Object.entries(fund)) {
      const data = encodeFunctionData({ abi: tokenAbi, functionName: 'mint', args: [address, BigInt(amount)] });
      await send(url, accounts[0], USDC, data);
    }
    return { url, token: USDC, accounts, stop };
  } catch (e) {
    await stop();
    throw e;
  }
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const fund = {};
  for (let i = 2; i < process.argv.length; i++) {
    if (process.argv[i] === '--fund') {
      const [address, amount] = process.argv[++i].split('=');
      fund[address] = amount;
    }
  }
  const chain = await startChain({ fund });
  process.stdout.write(JSON.stringify({ rpc: chain.url, token: chain.token, accounts: chain.accounts }) + '\n');
  const end = async () => { await chain.stop(); process.exit(0); };
  process.on('SIGTERM', end);
  process.on('SIGINT', end);
  process.stdin.on('end', end);
  process.stdin.resume();
}
