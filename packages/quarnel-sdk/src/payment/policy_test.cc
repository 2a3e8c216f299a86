/*
 * Tests the parsing of positive amounts and the strict policy's filtering. The parsing tests run
 * tables of accepted and refused texts through positiveAtomic. The policy tests start from a
 * product and a requirement that agree, change one thing at a time, and look at which requirements
 * survive the filter. The last test also checks order, reuse and independence from the product the
 * policy was built from.
 */
#include "payment/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quarnel/base/text.h"

namespace quarnel {
namespace {

TEST(PositiveAtomic, AcceptsSignedDecimalIntegersAboveZeroOfAnySize) {
  struct Case {
    std::string in, want;
  };
  // Forty digits are far beyond a 64-bit integer, whose largest value has twenty, so this case
  // fails if amounts are ever held in a fixed-width type.
  const std::string forty(40, '9');
  const Case cases[] = {
      {"42", "42"},
      {"  42 ", "42"},
      {"\t42\r\n", "42"},
      {"\u00a0\u300042\u2029", "42"},
      {"+42", "42"},
      {"000042", "42"},
      {"+00042", "42"},
      {forty, forty},
      {"1", "1"},
  };
  for (const auto& c : cases) {
    const auto value = positiveAtomic(c.in, "maxAmountAtomic");
    // ASSERT leaves the test at the first failure, which keeps the next line from reading a value
    // that is not there.
    ASSERT_TRUE(value) << quote(c.in) << ": " << value.error().text();
    EXPECT_EQ(value->digits(), c.want) << quote(c.in);
  }
}

TEST(PositiveAtomic, RefusesEverythingElseNamingTheField) {
  // Covers both halves of the condition in positiveAtomic: text that does not parse, such as
  // "4.2", and zero in several spellings.
  const char* const cases[] = {
      "", "   ", "0", "000", "+0", "-0", "-1", "-42", "4.2", "4e3", "1_000", "1,000", "42 apples",
      "4 2", "+", "-", "+-1", "++1", "0x10", "\u0664\u0662" /* Arabic-Indic digits */,
      "\uff14\uff12" /* full-width digits */,
  };
  for (const char* in : cases) {
    // The field name differs from the one in the test above, so the expected message shows that it
    // is taken from the argument.
    const auto value = positiveAtomic(in, "catalog price");
    ASSERT_FALSE(value) << quote(in) << " read as " << value->text();
    EXPECT_EQ(value.error().text(), "catalog price must be a positive base-10 integer");
  }
}

// All lower case, so the upper-case and checksummed forms used below differ from it in letter case
// alone.
constexpr std::string_view kToken = "0x833589fcd6edb6e08f4c7c32d4f71b54bda02913";
constexpr std::string_view kReceiver = "0xabcdefabcdefabcdefabcdefabcdefabcdef0123";

// The strict policy reads only the network, token address, receiver and price; the ID, slug and
// version have no effect on its result.
Product pricedProduct(std::string price) {
  Product p;
  p.ID = "prod_1";
  p.Slug = "glimmet-safety-scan";
  p.Version = 4;
  p.Network = "eip155:8453";
  p.TokenAddress = std::string(kToken);
  p.ReceiverWallet = std::string(kReceiver);
  p.PriceUSDCAtomic = std::move(price);
  return p;
}

// Agrees with pricedProduct on scheme, network, asset and payTo and leaves Raw empty, so only the
// amount decides until a test changes another field.
PaymentRequirement requirement(std::string amount) {
  PaymentRequirement r;
  r.Scheme = "exact";
  r.Network = "eip155:8453";
  r.Asset = std::string(kToken);
  r.Amount = std::move(amount);
  r.PayTo = std::string(kReceiver);
  r.MaxTimeoutSeconds = 60;
  return r;
}

TEST(StrictPaymentPolicy, KeepsOnlyAnExactMatchWithinTheLimit) {
  struct Case {
    std::string name;
    std::string price;  // the catalogue's
    std::string max;
    PaymentRequirement r;
    bool kept;
  };
  // Each call starts from a fresh matching requirement, so a change made for one case cannot leak
  // into the next. The parameter is auto because every lambda has its own type.
  const auto with = [](auto change) {
    PaymentRequirement r = requirement("2500");
    change(r);
    return r;
  };
  const std::string big(30, '7');
  // The signed price is kept because "+2500" parses to 2500, lies within the limit and equals the
  // catalogue text; the same amount against "2500" is dropped by the byte comparison. A price of "
  // 2500" matches nothing: the padded requirement does not parse, and the trimmed one differs in
  // text. An amount of 2600 with a limit of 999999 gets past the limit, so the catalogue price is
  // what drops it.
  const Case cases[] = {
      {"exact match", "2500", "2500", requirement("2500"), true},
      {"limit above price", "2500", "999999", requirement("2500"), true},
      {"asset in upper case", "2500", "2500",
       with([](auto& r) { r.Asset = "0x833589FCD6EDB6E08F4C7C32D4F71B54BDA02913"; }), true},
      {"asset checksummed", "2500", "2500",
       with([](auto& r) { r.Asset = "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913"; }), true},
      {"payTo in upper case", "2500", "2500",
       with([](auto& r) { r.PayTo = "0xABCDEFABCDEFABCDEFABCDEFABCDEFABCDEF0123"; }), true},
      {"thirty-digit price", big, big, requirement(big), true},
      {"signed price matching byte for byte", "+2500", "2500", requirement("+2500"), true},
      {"network letter case", "2500", "2500",
       with([](auto& r) { r.Network = "EIP155:8453"; }), false},
      {"other network", "2500", "2500", with([](auto& r) { r.Network = "eip155:84532"; }), false},
      {"scheme with capital", "2500", "2500", with([](auto& r) { r.Scheme = "Exact"; }), false},
      {"other scheme", "2500", "2500", with([](auto& r) { r.Scheme = "upto"; }), false},
      {"other asset", "2500", "2500",
       with([](auto& r) { r.Asset = "0x036CbD53842c5426634e7929541eC2318f3dCF7e"; }), false},
      {"other receiver", "2500", "2500",
       with([](auto& r) { r.PayTo = "0x2222222222222222222222222222222222222222"; }), false},
      {"amount above catalogue", "2500", "999999", requirement("2600"), false},
      {"amount below catalogue", "2500", "2500", requirement("2400"), false},
      {"same number, leading zero", "2500", "2500", requirement("02500"), false},
      {"same number, plus sign", "2500", "2500", requirement("+2500"), false},
      {"amount with space", "2500", "2500", requirement(" 2500"), false},
      {"catalogue price with space", " 2500", "2500", requirement(" 2500"), false},
      {"catalogue price with space, trimmed requirement", " 2500", "2500", requirement("2500"),
       false},
      {"above the limit", "2500", "2499", requirement("2500"), false},
      {"zero", "0", "2500", requirement("0"), false},
      {"negative", "-5", "2500", requirement("-5"), false},
      {"empty", "", "2500", requirement(""), false},
      {"fraction", "2.5", "2500", requirement("2.5"), false},
      {"echo agrees", "2500", "2500",
       with([](auto& r) { r.Raw = {{"network", r.Network}, {"amount", "2500"}}; }), true},
      // {"nEtwork": "eip155:8453", "network": "eip155:1"}: the decoder took the folded key.
      {"echo names another network", "2500", "2500",
       with([](auto& r) { r.Raw = {{"nEtwork", r.Network}, {"network", "eip155:1"}}; }), false},
      {"echo names another receiver", "2500", "2500",
       with([](auto& r) { r.Raw = {{"payTo", "0x2222222222222222222222222222222222222222"}}; }),
       false},
      {"echo holds a number for the amount", "2500", "2500",
       with([](auto& r) { r.Raw = {{"amount", 2500}}; }), false},
  };
  for (const auto& c : cases) {
    auto max = AtomicAmount::parse(c.max);
    ASSERT_TRUE(max) << c.name;
    const auto policy = strictPaymentPolicy(pricedProduct(c.price), *max);
    const auto kept = policy({c.r});
    // Only the count is checked, not the reason, so a case that breaks two rules would not show
    // which one dropped it.
    EXPECT_EQ(kept.size(), c.kept ? 1u : 0u) << c.name;
  }
}

TEST(StrictPaymentPolicy, KeepsTheOrderOfWhatItKeepsAndHoldsItsOwnCopies) {
  // Declared outside the block so that it outlives the product it is built from.
  PaymentPolicy policy;
  {
    Product product = pricedProduct("2500");
    policy = strictPaymentPolicy(product, 2500);
    // A policy that read this product by reference would now compare 2500 with "1" and drop both
    // matching requirements below.
    product.PriceUSDCAtomic = "1";  // the policy's copy is not this one
  }
  PaymentRequirement other = requirement("2500");
  other.PayTo = "0x2222222222222222222222222222222222222222";
  PaymentRequirement first = requirement("2500");
  // The policy does not check the timeout, so it can serve as a mark that tells the two otherwise
  // equal requirements apart.
  first.MaxTimeoutSeconds = 1;
  PaymentRequirement second = requirement("2500");
  second.MaxTimeoutSeconds = 2;

  // The second round shows that a call changes nothing in the policy. Dropped entries stand before
  // and between the kept ones, so the order is tested across gaps.
  for (int round = 0; round < 2; ++round) {
    const auto kept = policy({other, first, requirement("2600"), second});
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].MaxTimeoutSeconds, 1);
    EXPECT_EQ(kept[1].MaxTimeoutSeconds, 2);
  }
  EXPECT_TRUE(policy({}).empty());
}

}  // namespace
}  // namespace quarnel
