// Independent check of quarnel's x402 payments: the typed data is written out here from
// EIP-3009, Permit2 and the x402 "exact" scheme, and viem verifies the signatures that
// quarnel made. The program named by QUARNEL_PAYMENT_HEADERS turns challenges into
// "PAYMENT-SIGNATURE" values for a throwaway key made here.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { test } from 'node:test';
import { recoverTypedDataAddress, verifyTypedData } from 'viem';
import { generatePrivateKey, privateKeyToAccount } from 'viem/accounts';

const program = process.env.QUARNEL_PAYMENT_HEADERS;
const BASE_USDC = '0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913';
const SEPOLIA_USDC = '0x036CbD53842c5426634e7929541eC2318f3dCF7e';
const UNLISTED = '0x9999999999999999999999999999999999999abc';
const RECEIVER = '0x209693Bc6afc0C5328bA36FaF03C514EF312287C';
const PERMIT2 = '0x000000000022D473030F116dDEE9F6B43aC78BA3';
const PERMIT2_PROXY = '0x402085c248EeA27D92E8b30b2C58ed07f9E20001';

const transferTypes = {
  TransferWithAuthorization: [
    { name: 'from', type: 'address' },
    { name: 'to', type: 'address' },
    { name: 'value', type: 'uint256' },
    { name: 'validAfter', type: 'uint256' },
    { name: 'validBefore', type: 'uint256' },
    { name: 'nonce', type: 'bytes32' },
  ],
};

const permit2Types = {
  PermitWitnessTransferFrom: [
    { name: 'permitted', type: 'TokenPermissions' },
    { name: 'spender', type: 'address' },
    { name: 'nonce', type: 'uint256' },
    { name: 'deadline', type: 'uint256' },
    { name: 'witness', type: 'Witness' },
  ],
  TokenPermissions: [
    { name: 'token', type: 'address' },
    { name: 'amount', type: 'uint256' },
  ],
  Witness: [
    { name: 'to', type: 'address' },
    { name: 'validAfter', type: 'uint256' },
  ],
};

function requirement(fields) {
  return {
    scheme: 'exact',
    network: 'eip155:8453',
    asset: BASE_USDC,
    amount: '2500',
    payTo: RECEIVER,
    maxTimeoutSeconds: 60,
    ...fields,
  };
}

// Pays each challenge with a fresh key; returns the account and the decoded payments.
function pay(challenges) {
  assert.ok(program, 'QUARNEL_PAYMENT_HEADERS must name the payment header program');
  const key = generatePrivateKey();
  const run = spawnSync(program, {
    input: JSON.stringify({ key, challenges: challenges.map((c) => ({ x402Version: 2, ...c })) }),
    encoding: 'utf8',
  });
  assert.equal(run.status, 0, run.stderr);
  assert.ok(!run.stdout.includes(key.slice(2)), 'the key must not appear in the output');
  const { headers } = JSON.parse(run.stdout);
  const payments = headers.map((h) => {
    assert.equal(typeof h, 'string', JSON.stringify(h));
    return JSON.parse(Buffer.from(h, 'base64').toString('utf8'));
  });
  return { account: privateKeyToAccount(key), payments };
}

function transferMessage(authorization) {
  return {
    from: authorization.from,
    to: authorization.to,
    value: BigInt(authorization.value),
    validAfter: BigInt(authorization.validAfter),
    validBefore: BigInt(authorization.validBefore),
    nonce: authorization.nonce,
  };
}

test('EIP-3009 authorisations verify under the token domain', async () => {
  const cases = [
    {
      name: 'table token without extra',
      accepts: [requirement({})],
      domain: { name: 'USD Coin', version: '2', chainId: 8453, verifyingContract: BASE_USDC },
    },
    {
      name: 'domain named by extra',
      accepts: [requirement({ network: 'eip155:84532', asset: SEPOLIA_USDC, amount: '10000',
                              extra: { name: 'USDC', version: '2' } })],
      domain: { name: 'USDC', version: '2', chainId: 84532, verifyingContract: SEPOLIA_USDC },
    },
    {
      name: 'token not in the table',
      accepts: [requirement({ asset: UNLISTED, amount: '1' })],
      domain: { name: 'Unknown Token', version: '1', chainId: 8453, verifyingContract: UNLISTED },
    },
  ];
  const { account, payments } = pay(cases.map((c) => ({ accepts: c.accepts })));
  const now = Math.floor(Date.now() / 1000);
  for (const [i, c] of cases.entries()) {
    const payment = payments[i];
    assert.equal(payment.x402Version, 2, c.name);
    assert.deepEqual(payment.accepted, c.accepts[0], c.name);
    const { authorization, signature } = payment.payload;
    assert.equal(authorization.from, account.address, c.name);
    assert.equal(authorization.to, c.accepts[0].payTo, c.name);
    assert.equal(authorization.value, c.accepts[0].amount, c.name);
    assert.equal(authorization.validAfter, '0', c.name);
    assert.ok(Math.abs(Number(authorization.validBefore) - (now + 3600)) <= 5, c.name);
    assert.match(authorization.nonce, /^0x[0-9a-f]{64}$/, c.name);
    assert.match(signature, /^0x[0-9a-f]{130}$/, c.name);

    const typed = {
      domain: c.domain,
      types: transferTypes,
      primaryType: 'TransferWithAuthorization',
      message: transferMessage(authorization),
    };
    assert.equal(await recoverTypedDataAddress({ ...typed, signature }), account.address, c.name);
    assert.ok(await verifyTypedData({ ...typed, address: account.address, signature }), c.name);
    // The check tells domains apart: another name does not verify.
    const wrong = { ...typed, domain: { ...c.domain, name: 'Other' } };
    assert.ok(!(await verifyTypedData({ ...wrong, address: account.address, signature })), c.name);
  }
});

test('Permit2 witness transfers verify under the Permit2 domain', async () => {
  const accepted = requirement({ amount: '2500', maxTimeoutSeconds: 120,
                                 extra: { assetTransferMethod: 'permit2' } });
  const { account, payments } = pay([{ accepts: [accepted],
                                       resource: { url: 'https://m.example/call' } }]);
  const payment = payments[0];
  assert.deepEqual(payment.accepted, accepted);
  assert.deepEqual(payment.resource, { url: 'https://m.example/call' });
  const { permit2Authorization: auth, signature } = payment.payload;
  assert.equal(auth.from, account.address);
  assert.equal(auth.spender, PERMIT2_PROXY);
  assert.deepEqual(auth.permitted, { token: BASE_USDC.toLowerCase(), amount: '2500' });
  assert.deepEqual(auth.witness, { to: RECEIVER.toLowerCase(), validAfter: '0' });
  assert.match(auth.nonce, /^[0-9]+$/);
  const now = Math.floor(Date.now() / 1000);
  assert.ok(Math.abs(Number(auth.deadline) - (now + 120)) <= 5);

  const typed = {
    domain: { name: 'Permit2', chainId: 8453, verifyingContract: PERMIT2 },
    types: permit2Types,
    primaryType: 'PermitWitnessTransferFrom',
    message: {
      permitted: { token: auth.permitted.token, amount: BigInt(auth.permitted.amount) },
      spender: auth.spender,
      nonce: BigInt(auth.nonce),
      deadline: BigInt(auth.deadline),
      witness: { to: auth.witness.to, validAfter: BigInt(auth.witness.validAfter) },
    },
  };
  assert.equal(await recoverTypedDataAddress({ ...typed, signature }), account.address);
  assert.ok(await verifyTypedData({ ...typed, address: account.address, signature }));
  const otherChain = { ...typed, domain: { ...typed.domain, chainId: 84532 } };
  assert.ok(!(await verifyTypedData({ ...otherChain, address: account.address, signature })));
});
