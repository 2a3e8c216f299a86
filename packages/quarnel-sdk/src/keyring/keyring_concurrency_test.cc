// Keyring operations share one bus connection: an unlock prompt that the user leaves
// open holds up only the operation that asked for it.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "keyring/fake_secret_service_for_test.h"
#include "quarnel/sdk/signer.h"
#include "quarnel/testing/temp_dir.h"

namespace quarnel {
namespace {

using namespace std::chrono_literals;
using testing::FakeSecretService;

// The two keys differ, so the address checks at the end also show that neither read was given the
// other's secret.
constexpr char kSlowKey[] = "0x4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr char kSlowAddress[] = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";
constexpr char kQuickKey[] = "0x0000000000000000000000000000000000000000000000000000000000000001";
constexpr char kQuickAddress[] = "0x7E5F4552091A69125d5DfCb7b8C2659029395Bdf";
constexpr char kSlowItem[] = "/org/freedesktop/secrets/collection/login/1";
constexpr char kQuickItem[] = "/org/freedesktop/secrets/collection/login/2";

TEST(KeyringConcurrency, AnOpenPromptHoldsUpOnlyTheOperationThatAskedForIt) {
  testing::TempDir dir;
  FakeSecretService service(dir);
  service.items["slow"] = {kSlowItem};
  service.items["quick"] = {kQuickItem};
  service.secrets[kSlowItem] = kSlowKey;
  service.secrets[kQuickItem] = kQuickKey;
  service.locked.insert(kSlowItem);  // its unlock shows a prompt
  service.start();

  const KeyringSignerStore store;
  // launch::async forces a separate thread; a deferred task would not run until get(), and no
  // prompt would open.
  auto slow = std::async(std::launch::async, [&store] { return store.Signer("slow"); });
  ASSERT_TRUE([&] {
    // Polls for up to about 5 s (500 tries of 10 ms), so the second read starts only once the
    // prompt is open.
    for (int i = 0; i < 500 && service.openPrompts() == 0; ++i) std::this_thread::sleep_for(10ms);
    return service.openPrompts() == 1;
  }()) << "the slow profile's prompt never showed";

  std::promise<Result<std::shared_ptr<PaymentSigner>>> quickRead;
  std::thread quick([&] { quickRead.set_value(store.Signer("quick")); });
  auto quickResult = quickRead.get_future();
  // The outcome is kept and checked with EXPECT, since a fatal assertion here would return with
  // the thread still joinable, and its destructor would terminate the process.
  const bool returned = quickResult.wait_for(5s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "a read of another profile waited for the open prompt";
  // A zero wait only polls: timeout means the slow read is still pending after the quick one was
  // given its chance.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the prompt was not waited for";

  // Must precede join() and slow.get(): the slow read is waiting on this prompt, and a quick read
  // stuck behind it could not be joined.
  service.completePrompts();  // the user answers at last
  quick.join();
  auto quickSigner = quickResult.get();
  ASSERT_TRUE(quickSigner) << quickSigner.error().text();
  EXPECT_EQ((*quickSigner)->addressText(), kQuickAddress);
  auto slowSigner = slow.get();
  ASSERT_TRUE(slowSigner) << slowSigner.error().text();
  EXPECT_EQ((*slowSigner)->addressText(), kSlowAddress);
}

}  // namespace
}  // namespace quarnel
