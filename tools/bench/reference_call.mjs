// One paid call with the reference x402 client (the official @x402/fetch and @x402/evm
// packages, a fresh viem account), as a program of its own: the "one process per call"
// contestant of paid_bench.mjs.
//   node reference_call.mjs BASE_URL SLUG JSON_INPUT
import { wrapFetchWithPaymentFromConfig } from '@x402/fetch';
import { ExactEvmScheme } from '@x402/evm';
import { generatePrivateKey, privateKeyToAccount } from 'viem/accounts';

const [baseURL, slug, input] = process.argv.slice(2);
const account = privateKeyToAccount(generatePrivateKey());
const pay = wrapFetchWithPaymentFromConfig(fetch, {
  schemes: [{ network: 'eip155:*', client: new ExactEvmScheme(account) }],
});
const response = await pay(`${baseURL}/v1/services/${slug}/call`, {
  method: 'POST',
  headers: { 'content-type': 'application/json', 'X-Client-Request-ID': crypto.randomUUID() },
  body: input,
});
const body = await response.text();
if (response.status !== 200 || !response.headers.get('payment-response')) {
  console.error(`${response.status} ${body}`);
  process.exit(1);
}
process.stdout.write(body + '\n');
