/*
 * Checks the report built for a failure: its own text, then, when the error carries payment
 * recovery facts, a second line with the idempotency key and what else is known. afterSending
 * attaches such facts to an ordinary failure. The table pairs wrapped and bare errors with the
 * exact report wanted.
 */
#include "quarnel/sdk/failure.h"

#include <gtest/gtest.h>

#include "quarnel/sdk/client.h"

namespace quarnel {
namespace {

Error afterSending(const Error& failure, PaymentRecovery facts) {
  // The wrapper adds an empty message, so text() of the result is still that of the failure alone,
  // which the loop below checks.
  return Error::wrapWithPayload(ErrPaymentMayHaveSettled, "", failure, std::move(facts));
}

TEST(RecoveryDetails, FollowTheFailureTextWithTheKeyAndWhatWasRead) {
  const Error status = APIError{500, "{}", "paid service call failed"}.toError();
  const struct {
    Error error;
    std::string want;
  } cases[] = {
      {afterSending(status, {.IdempotencyKey = "req_1234abcd", .Transaction = "", .OrderID = ""}),
       "paid service call failed (HTTP 500)\n"
       "the payment may already have been made; idempotency key req_1234abcd; retry only with "
       "this idempotency key, which cannot pay twice"},
      {afterSending(Error("x402 payment was not settled"),
                    {.IdempotencyKey = "k-12345678", .Transaction = "0xdead", .OrderID = "ord_7"}),
       "x402 payment was not settled\n"
       "the payment may already have been made; idempotency key k-12345678, transaction 0xdead, "
       "order ord_7; retry only with this idempotency key, which cannot pay twice"},
      // Before the paid request: nothing to recover.
      {status, "paid service call failed (HTTP 500)"},
      {Error("quoted amount 2500 exceeds maxAmountAtomic 2499"),
       "quoted amount 2500 exceeds maxAmountAtomic 2499"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describeFailure(c.error), c.want);
    // For a report of one line find gives npos and substr keeps the whole of it, so the same check
    // serves bare errors.
    EXPECT_EQ(c.error.text(), c.want.substr(0, c.want.find('\n'))) << "the text itself is unchanged";
  }
}

}  // namespace
}  // namespace quarnel
