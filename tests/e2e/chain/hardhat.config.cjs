// The local chain of the chain tests: hardhat's network with the chain id of Base
// Sepolia, so that payments signed for eip155:84532 verify on it.
module.exports = {
  networks: {
    hardhat: {
      chainId: 84532,
      mining: { auto: true },
    },
  },
};
