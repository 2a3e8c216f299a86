// The process-wide secp256k1 context is created on first use; several threads that
// sign at once, from the very start of the process, must share it safely.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "quarnel/sdk/eip712.h"
#include "quarnel/sdk/evm.h"
#include "quarnel/sdk/signer.h"

namespace quarnel {
namespace {

TEST(PaymentSignerConcurrency, ThreadsSignAndRecoverAtOnceFromFirstUse) {
  constexpr int kThreads = 8;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      const Hash32 key = keccak256("key " + std::to_string(t));
      auto signer = PaymentSigner::fromKeyText(toHex(key));
      if (!signer) {
        ++failures[t];
        return;
      }
      for (int i = 0; i < 20; ++i) {
        const Hash32 digest = keccak256(std::to_string(t) + "/" + std::to_string(i));
        auto signature = (*signer)->signDigest(digest);
        auto address = signature ? recoverAddress(digest, *signature) : fail("no signature");
        if (!address || *address != (*signer)->address()) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
}  // namespace quarnel
