// Paid calls arriving at the same time: the ledger must settle each authorisation at
// most once and lose no payment.
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "quarnel/testing/market_fixture.h"

namespace quarnel::demo {
namespace {

using namespace quarnel::testing;
namespace json = boost::json;

// When the client gets no answer the defaults stay, so a lost request shows as status -1 and fails
// the status checks instead of passing for a refusal.
struct Answer {
  int status = -1;  // -1: no answer
  std::string body;
  std::string orderId;
};

// Posts each payment on a thread of its own, all at once; returns the answers.
std::vector<Answer> postTogether(const std::string& baseURL,
                                 const std::vector<std::string>& payments) {
  // The vector has its full size before a thread starts: each thread writes only its own element,
  // so no lock is needed and no element moves.
  std::vector<Answer> answers(payments.size());
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < payments.size(); ++i) {
    // The index is copied because the loop goes on changing it; the vectors are shared by
    // reference and outlive the threads, which are joined below.
    callers.emplace_back([&, i] {
      httplib::Client client(baseURL);
      const httplib::Headers headers{{"PAYMENT-SIGNATURE", payments[i]}};
      const auto res = client.Post(std::string(kStats), headers, std::string(kStatsBody),
                                   "application/json");
      if (res) answers[i] = {res->status, res->body, res->get_header_value("X-Order-ID")};
    });
  }
  // The answers may be read only after the joins, and destroying a thread that is still joinable
  // would end the program.
  for (std::thread& t : callers) t.join();
  return answers;
}

// Sends eight copies of one signed payment. Whichever arrives first spends the nonce, and the
// other seven must be challenged again with 402.
TEST_F(MarketTest, OneAuthorisationSettlesOnlyOnce) {
  const json::object req = requirement();
  const std::string payment = transferPayment(*buyer_, req, authorizationFor(*buyer_, req));
  const auto answers = postTogether(server_->baseURL(), std::vector<std::string>(8, payment));
  int settled = 0;
  for (const Answer& answer : answers) {
    if (answer.status == 200) {
      ++settled;
    } else {
      EXPECT_EQ(answer.status, 402) << answer.body;
    }
  }
  EXPECT_EQ(settled, 1);
  const json::object book = ledger();
  // One settlement takes 2500 from the opening 10000000; a second would leave 9995000.
  EXPECT_EQ(book.at("balances").at(buyer_->addressText()), "9997500");
  EXPECT_EQ(book.at("orders").as_array().size(), 1u);
}

TEST_F(MarketTest, SimultaneousPaymentsAllSettle) {
  const json::object req = requirement();
  const auto other = signerFor(kOtherKey);
  std::vector<std::string> payments;
  for (int i = 0; i < 4; ++i) {
    // Each payment is signed over an authorisation of its own, so no two of them may be refused as
    // a reused nonce.
    payments.push_back(transferPayment(*buyer_, req, authorizationFor(*buyer_, req)));
    payments.push_back(transferPayment(*other, req, authorizationFor(*other, req)));
  }
  std::set<std::string> orders;
  for (const Answer& answer : postTogether(server_->baseURL(), payments)) {
    ASSERT_EQ(answer.status, 200) << answer.body;
    orders.insert(answer.orderId);
  }
  // The set drops duplicates, so its size reaches 8 only when each call got a different order id.
  EXPECT_EQ(orders.size(), payments.size());
  const json::object book = ledger();
  // Each buyer pays 4 x 2500 = 10000 and the receiver gets 8 x 2500 = 20000. Comparing the whole
  // object also rules out an entry for another account.
  EXPECT_EQ(book.at("balances"), (json::object{{buyer_->addressText(), "9990000"},
                                               {other->addressText(), "9990000"},
                                               {std::string(kReceiver), "20000"}}));
  EXPECT_EQ(book.at("paidCalls"), 8);
}

}  // namespace
}  // namespace quarnel::demo
