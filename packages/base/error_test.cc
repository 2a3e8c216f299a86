#include "quarnel/error.h"

#include <gtest/gtest.h>

#include <thread>

#include "quarnel/context.h"

namespace quarnel {
namespace {

const ErrorKind kTestKind{"test"};
struct Payload { int status; };

TEST(Error, WrapKeepsTheCauseRecognisable) {
  const Error root = Error::withPayload(kTestKind, "root", Payload{404});
  const Error outer = Error::wrap("layer two: ", Error::wrap("layer one: ", root));
  EXPECT_EQ(outer.text(), "layer two: layer one: root");
  EXPECT_TRUE(outer.is(kTestKind));
  ASSERT_NE(outer.as<Payload>(), nullptr);
  EXPECT_EQ(outer.as<Payload>()->status, 404);
  const Error plain("plain");
  EXPECT_FALSE(plain.is(kTestKind));
  EXPECT_EQ(plain.as<Payload>(), nullptr);
  const ErrorKind other{"test"};  // same name, other identity
  EXPECT_FALSE(outer.is(other));
}

TEST(Context, CancellationReachesChildren) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withCancel(parent);
  EXPECT_FALSE(child.done());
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
  cancel();
  EXPECT_EQ(ctx.err()->text(), "context canceled");
  const auto later = Context::Clock::now() + std::chrono::hours(1);
  auto [outer, c2] = Context::withDeadline(Context::background(), later);
  auto [inner, c3] = Context::withDeadline(outer, later + std::chrono::hours(1));
  EXPECT_EQ(inner.deadline(), later);
}

}  // namespace
}  // namespace quarnel
