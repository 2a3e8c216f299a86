/*
 * Tests errors and contexts: wrapping keeps kind and payload reachable, QUARNEL_TRY returns at the
 * first failure, and cancellation and deadlines pass from a parent context to its child. The
 * helpers owned and check count their calls, so the tests can tell a skipped step from one that
 * ran.
 */
#include "quarnel/base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "quarnel/base/context.h"

namespace quarnel {
namespace {

const ErrorKind kTestKind{"test"};
struct Payload { int status; };

TEST(Error, WrapKeepsTheCauseRecognisable) {
  const Error root = Error::withPayload(kTestKind, "root", Payload{404});
  const Error outer = Error::wrap("layer two: ", Error::wrap("layer one: ", root));
  EXPECT_EQ(outer.text(), "layer two: layer one: root");
  EXPECT_TRUE(outer.is(kTestKind));
  // Neither wrapper carries a payload, so the search has to go two causes down to reach the 404.
  ASSERT_NE(outer.as<Payload>(), nullptr);
  EXPECT_EQ(outer.as<Payload>()->status, 404);
  const Error plain("plain");
  EXPECT_FALSE(plain.is(kTestKind));
  EXPECT_EQ(plain.as<Payload>(), nullptr);
  const ErrorKind other{"test"};  // same name, other identity
  EXPECT_FALSE(outer.is(other));
}

// QUARNEL_TRY passes the first failure on unchanged (kind and payload too), evaluates
// its expression once, and hands on a moved value.
Result<std::unique_ptr<int>> owned(int* calls, bool ok) {
  ++*calls;
  if (!ok) return fail(Error::withPayload(kTestKind, "refused", Payload{7}));
  return std::make_unique<int>(41);
}
Result<void> check(int* calls, bool ok) {
  ++*calls;
  if (!ok) return fail("check failed");
  return {};
}
Result<int> chain(int* calls, bool first, bool second) {
  // A unique_ptr cannot be copied, so this compiles only because the macro moves the value out of
  // the Result.
  QUARNEL_TRY(std::unique_ptr<int> value, owned(calls, first));
  QUARNEL_TRY(check(calls, second));
  return *value + 1;
}

TEST(Error, TryPassesTheFirstFailureOnAndOtherwiseTheValue) {
  struct Case {
    bool first, second;
    int calls;
    std::string failure;  // empty: the value 42
  };
  // When the first step fails the count stays at 1, because check is never called. With both steps
  // passing, the value is 41 + 1 = 42.
  const Case cases[] = {{true, true, 2, ""}, {false, true, 1, "refused"}, {true, false, 2, "check failed"}};
  for (const Case& c : cases) {
    int calls = 0;
    const Result<int> got = chain(&calls, c.first, c.second);
    EXPECT_EQ(calls, c.calls);
    if (c.failure.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, 42);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.failure);
    }
  }
  // The table compares texts only; this run shows that the payload also survives the change from a
  // Result of unique_ptr to a Result of int.
  int calls = 0;
  const Result<int> refused = chain(&calls, false, true);
  ASSERT_FALSE(refused.has_value());
  ASSERT_NE(refused.error().as<Payload>(), nullptr);
  EXPECT_EQ(refused.error().as<Payload>()->status, 7);
}

TEST(Context, CancellationReachesChildren) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  EXPECT_FALSE(child.done());
  // Joining the thread puts the cancellation before the checks below, so they need no waiting.
  std::thread([cancel = cancelParent] { cancel(); }).join();
  ASSERT_TRUE(child.done());
  EXPECT_TRUE(child.err()->is(ErrContextCanceled));
  EXPECT_EQ(child.err()->text(), "context canceled");
  EXPECT_FALSE(Context::background().done());
}

TEST(Context, DeadlineExpires) {
  const auto past = Context::Clock::now() - std::chrono::seconds(1);
  auto [ctx, cancel] = Context::withDeadline(Context::background(), past);
  ASSERT_TRUE(ctx.done());
  EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");
  // Cancelling after expiry changes the reported reason, so the first answer of err is not final.
  cancel();
  EXPECT_EQ(ctx.err()->text(), "context canceled");
  const auto later = Context::Clock::now() + std::chrono::hours(1);
  auto [outer, c2] = Context::withDeadline(Context::background(), later);
  // The child asks for one hour more than its parent allows, so the parent's deadline is the one
  // reported.
  auto [inner, c3] = Context::withDeadline(outer, later + std::chrono::hours(1));
  EXPECT_EQ(inner.deadline(), later);
}

}  // namespace
}  // namespace quarnel
