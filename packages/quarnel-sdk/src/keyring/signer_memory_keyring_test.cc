// Memory of repeated keyring reads in one process, as a long-running MCP server makes
// them: one keyring connection for the process, nothing else kept between reads. Runs
// inside scripts/with-test-keyring. No timing is measured.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "quarnel/sdk/signer.h"

namespace quarnel {
namespace {

constexpr std::string_view kKey = "0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";

// Resident set size in KiB (VmRSS of /proc/self/status).
long residentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

TEST(SignerMemoryTest, RepeatedSignerReadsKeepMemoryFlat) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "AddressSanitizer keeps freed memory in quarantine; LeakSanitizer checks "
                  "this build instead";
#endif
  ASSERT_NE(std::getenv("QUARNEL_THROWAWAY_KEYRING"), nullptr)
      << "run only inside scripts/with-test-keyring";
  const KeyringSignerStore store;
  auto imported = store.Import("memory-loop", kKey);
  ASSERT_TRUE(imported) << imported.error().text();
  const auto readMany = [&](int count) {
    for (int i = 0; i < count; ++i) {
      auto signer = store.Signer("memory-loop");
      ASSERT_TRUE(signer) << signer.error().text();
    }
  };
  readMany(100);  // warm-up: the connection, its session, GLib's caches
  const long before = residentKiB();
  constexpr int kReads = 400;
  readMany(kReads);
  const long grown = residentKiB() - before;
  std::cout << "RSS growth over " << kReads << " signer reads: " << grown << " KiB\n";
  // About 2.3 KiB kept per read would be 900 KiB; allow a quarter of that for
  // allocator noise.
  EXPECT_LT(grown, 225) << "KiB kept over " << kReads << " reads";
  ASSERT_TRUE(store.Delete("memory-loop"));
}

}  // namespace
}  // namespace quarnel
