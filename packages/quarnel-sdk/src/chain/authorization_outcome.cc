// Reads whether one signed authorisation was used, from the chain alone.
#include <algorithm>
#include <optional>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "chain/json_rpc.h"
#include "quarnel/sdk/address.h"
#include "quarnel/sdk/amount.h"
#include "quarnel/sdk/chain.h"
#include "quarnel/sdk/evm.h"
#include "quarnel/sdk/network.h"

namespace quarnel {
namespace {

namespace json = boost::json;
using Integer = AtomicInteger;

// An empty string gives false, so a bare "0x" whose prefix has been cut off never passes as a
// number.
bool isHexDigits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// 78 digits is the length of 2^256 - 1 in decimal, so every 256-bit value fits. Some 78-digit
// numbers are still larger than that, which is why termsOf tests the Permit2 nonce again after
// parsing. Signs, spaces and the empty string are refused.
bool isDecimal(std::string_view s) {
  return !s.empty() && s.size() <= 78 &&
         std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Changes ASCII letters only, whatever the locale. Hex text has to pass through here before it is
// compared, because one side may carry upper-case digits.
std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

// A JSON-RPC quantity or data word ("0x" and at most 64 hex digits) as an integer.
std::optional<Integer> hexInteger(const json::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view s = value->get_string();
  // The shortest text accepted is "0x0" and the longest is the prefix plus 64 digits, 66
  // characters. "0x" alone, which a node can return for a call that yields no data, gives no value
  // instead of zero.
  if (s.size() < 3 || s.size() > 66 || s.substr(0, 2) != "0x" || !isHexDigits(s.substr(2))) {
    return std::nullopt;
  }
  return Integer(std::string(s));
}

std::string decimal(const Integer& n) { return n.str(); }

// The 64 hex digits of a 256-bit word, without "0x".
std::string word(const Integer& n) {
  // For 256 the digits are "100", so 61 zeros go in front. The min keeps the unsigned subtraction
  // from wrapping on a longer number, but the result would then exceed 64 digits, so callers must
  // pass a value below 2^256.
  std::string hex = lower(n.str(0, std::ios_base::hex));
  return std::string(64 - std::min<std::size_t>(64, hex.size()), '0') + hex;
}

// Quantities carry no leading zeros, unlike the padded words of call data and topics: 256 becomes
// "0x100" and zero becomes "0x0".
std::string hexQuantity(const Integer& n) { return "0x" + lower(n.str(0, std::ios_base::hex)); }

// Addresses and hashes print as "0x" and lower-case digits.
std::string addressWord(const Address& a) { return std::string(24, '0') + a.lowerHex().substr(2); }

// A function is called by the first four bytes of its signature's hash: the substr skips "0x" and
// takes eight digits. An event's first topic is the whole hash, so topic() keeps all of it, prefix
// included.
std::string selector(std::string_view signature) { return keccak256(signature).hex().substr(2, 8); }
std::string topic(std::string_view signature) { return keccak256(signature).hex(); }

// The checked terms of an authorisation.
struct Terms {
  ChainId chainId;
  Address token, payer, payTo;
  // The numeric nonce is filled for Permit2 only and stays zero for EIP-3009, whose nonce is used
  // solely as text through nonceWord.
  Integer amount, validBefore, nonce;
  std::string nonceWord;  // 64 hex digits
  bool permit2 = false;
  // May be empty, in which case Reader has no known transaction to try first.
  std::string transaction;
};

// Turns the journal's strings into typed values and refuses anything malformed, so that Reader can
// build calls and comparisons without checking them again. Transaction is the one field passed on
// unchecked.
Result<Terms> termsOf(const SignedAuthorization& a) {
  if (a.Payer.empty() || a.Nonce.empty() || a.ValidBefore.empty() || a.TransferMethod.empty()) {
    return fail("the journal does not hold the signed authorisation (payer, nonce, validBefore)");
  }
  QUARNEL_TRY(const Network network, Network::parse(a.Network));
  auto address = [](std::string_view what, const std::string& text) -> Result<Address> {
    auto parsed = Address::parse(text);
    if (!parsed) return fail(std::string(what) + " is not an address: " + text);
    return *parsed;
  };
  QUARNEL_TRY(const Address token, address("the token", a.Token));
  QUARNEL_TRY(const Address payer, address("the payer", a.Payer));
  QUARNEL_TRY(const Address payTo, address("the receiver", a.PayTo));
  if (!isDecimal(a.Amount)) return fail("the amount is not a decimal integer: " + a.Amount);
  if (!isDecimal(a.ValidBefore)) return fail("validBefore is not a decimal integer: " + a.ValidBefore);
  Terms t{.chainId = network.chainId(), .token = token, .payer = payer, .payTo = payTo,
          .amount = Integer(a.Amount), .validBefore = Integer(a.ValidBefore), .nonce = 0,
          .nonceWord = {}, .permit2 = a.TransferMethod == "permit2", .transaction = a.Transaction};
  // An EIP-3009 nonce is an opaque bytes32, so it must have all 64 digits and is kept as
  // lower-case text, ready for call data and topics.
  if (a.TransferMethod == "eip3009") {
    const std::string_view n = a.Nonce;
    if (n.size() != 66 || n.substr(0, 2) != "0x" || !isHexDigits(n.substr(2))) {
      return fail("the nonce is not 32 bytes of hex: " + a.Nonce);
    }
    t.nonceWord = lower(n.substr(2));
  } else if (t.permit2) {
    if (!isDecimal(a.Nonce)) return fail("the nonce is not a decimal integer: " + a.Nonce);
    t.nonce = Integer(a.Nonce);
    // A nonce over 256 bits would make word() return more than 64 digits and spoil the layout of
    // the call data.
    if (t.nonce >> 256 != 0) return fail("the nonce is larger than 256 bits: " + a.Nonce);
    t.nonceWord = word(t.nonce);
  } else {
    return fail("unknown transfer method: " + a.TransferMethod);
  }
  return t;
}

// Both values come from one answer, so the used state read at this number and the expiry judged by
// this time describe the same block.
struct LatestBlock {
  Integer number, timestamp;
};

class Reader {
 public:
  Reader(JsonRpcClient rpc, const Context& ctx, Terms terms)
      : rpc_(std::move(rpc)), ctx_(ctx), t_(std::move(terms)) {}

  // The order matters: the chain is confirmed before any state is believed, and the used state is
  // read before any transaction is looked for. A known transaction that turns out not to be the
  // settlement falls through to the log search for EIP-3009, while an error in any step ends the
  // read.
  Result<ChainFinding> read() {
    QUARNEL_TRY(checkChain());
    QUARNEL_TRY(const LatestBlock latest, latestBlock());
    QUARNEL_TRY(const bool used, isUsed(latest.number));
    if (!used) return unusedFinding(latest);
    if (!t_.transaction.empty()) {
      QUARNEL_TRY(auto found, settlementIn(t_.transaction));
      if (found) return *found;
    }
    // The search works by the token's AuthorizationUsed log, which carries the EIP-3009 nonce.
    // There is no such log to look for with Permit2, so its settlement can only be confirmed from
    // a known transaction.
    if (t_.permit2) {
      return fail("the authorisation was used on chain, but the transaction that used it is "
                  "not known");
    }
    return searchSettlement(latest.number);
  }

 private:
  Result<json::value> call(std::string_view method, json::array params) {
    return rpc_.call(ctx_, method, std::move(params));
  }

  // The same addresses can exist on several chains with different state, so an answer from the
  // wrong one could look valid. An answer of "0x2105" is compared as the text "8453".
  Result<void> checkChain() {
    QUARNEL_TRY(const json::value id, call("eth_chainId", {}));
    const auto chain = hexInteger(&id);
    if (!chain) return fail("eth_chainId: the answer is not a quantity");
    if (decimal(*chain) != t_.chainId.decimal()) {
      return fail("the endpoint serves chain " + decimal(*chain) + ", not chain " +
                  t_.chainId.decimal() + " of the payment");
    }
    return {};
  }

  Result<LatestBlock> latestBlock() {
    // The false asks for transaction hashes instead of full transaction objects, since only the
    // header fields are read.
    QUARNEL_TRY(const json::value block, call("eth_getBlockByNumber", {"latest", false}));
    const json::object* o = block.if_object();
    const auto number = o ? hexInteger(o->if_contains("number")) : std::nullopt;
    const auto time = o ? hexInteger(o->if_contains("timestamp")) : std::nullopt;
    if (!number || !time) return fail("eth_getBlockByNumber: the answer is not a block");
    return LatestBlock{*number, *time};
  }

  // Asks the contract that keeps the nonces, as of the given block: Permit2 for its bitmap, or the
  // token itself for EIP-3009. The call data is the selector followed by two 64-digit words, the
  // payer and then the nonce or bitmap index.
  Result<bool> isUsed(const Integer& block) {
    std::string data;
    std::string to;
    Integer bit = 0;
    // Permit2 packs 256 nonces into each bitmap word: the upper bits pick the word and the low
    // eight bits pick the bit. Nonce 259 is word 1, bit 3, so an answer ending in 08 means used.
    if (t_.permit2) {
      data = "0x" + selector("nonceBitmap(address,uint256)") + addressWord(t_.payer) +
             word(t_.nonce >> 8);
      to = Address::parse(kPermit2Address)->lowerHex();
      bit = t_.nonce & 0xff;
    } else {
      data = "0x" + selector("authorizationState(address,bytes32)") + addressWord(t_.payer) +
             t_.nonceWord;
      to = t_.token.lowerHex();
    }
    QUARNEL_TRY(const json::value answer,
                call("eth_call", {json::object{{"to", to}, {"data", data}},
                                  hexQuantity(block)}));
    const auto value = hexInteger(&answer);
    // hexInteger also accepts short quantities such as "0x1", so the length is tested separately.
    // It must come second, because get_string relies on the answer being a string, which a parsed
    // value proves.
    if (!value || answer.get_string().size() != 66) {
      return fail("eth_call: the answer is not one 32-byte word");
    }
    if (t_.permit2) return ((*value >> static_cast<unsigned>(bit)) & 1) != 0;
    if (*value > 1) return fail("eth_call: authorizationState answered neither true nor false");
    return *value == 1;
  }

  // With validBefore 1000 and a block time of 1000, EIP-3009 is already expired while Permit2
  // stays usable until the time passes 1000. Expired is final, because the nonce was unused in a
  // block that is itself past the limit.
  Result<ChainFinding> unusedFinding(const LatestBlock& latest) const {
    // EIP-3009 is usable while the block time is below validBefore, Permit2 up to its
    // deadline; block times never fall.
    const bool expired = t_.permit2 ? latest.timestamp > t_.validBefore
                                    : latest.timestamp >= t_.validBefore;
    ChainFinding f;
    f.Outcome = expired ? ChainOutcome::Expired : ChainOutcome::Unused;
    f.Block = decimal(latest.number);
    // The limit is reported only while the authorisation can still be used.
    if (!expired) f.ValidBefore = decimal(t_.validBefore);
    return f;
  }

  // The settlement in transaction `hash`, none when the chain has no successful
  // transaction of that hash that used this authorisation.
  Result<std::optional<ChainFinding>> settlementIn(const std::string& hash) {
    QUARNEL_TRY(const json::value receipt, call("eth_getTransactionReceipt", {hash}));
    // The node knows no mined transaction of this hash, which is not an error: the caller may go
    // on to search.
    if (receipt.is_null()) return std::nullopt;
    const json::object* r = receipt.if_object();
    if (r == nullptr) return fail("eth_getTransactionReceipt: the answer is not a receipt");
    const json::value* got = r->if_contains("transactionHash");
    if (got == nullptr || !got->is_string() || lower(got->get_string()) != lower(hash)) {
      return fail("eth_getTransactionReceipt: the endpoint answered with the receipt of another "
                  "transaction than " + hash);
    }
    const json::value* status = r->if_contains("status");
    const auto block = hexInteger(r->if_contains("blockNumber"));
    if (!block) return fail("eth_getTransactionReceipt: the receipt has no block number");
    // A missing or unreadable status counts as no settlement too.
    if (!hexInteger(status) || *hexInteger(status) != 1) return std::nullopt;  // reverted
    const json::array* logs = r->contains("logs") ? r->at("logs").if_array() : nullptr;
    if (logs == nullptr) return fail("eth_getTransactionReceipt: the receipt has no logs");
    // For EIP-3009 the log must name this payer and nonce, since another payment of equal amount
    // between the same parties would show an identical Transfer.
    if (!t_.permit2 && !hasAuthorizationUsed(*logs)) return std::nullopt;
    QUARNEL_TRY(const std::optional<Integer> moved, transferred(*logs));
    // Without a matching transfer a Permit2 transaction is simply not the settlement. For EIP-3009
    // the authorisation log was already found above, so the missing transfer is a contradiction
    // and becomes an error.
    if (!moved) {
      if (t_.permit2) return std::nullopt;
      return fail("transaction " + hash + " used the authorisation but shows no transfer to " +
                  t_.payTo.checksummed());
    }
    if (*moved != t_.amount) {
      return fail("transaction " + hash + " transferred " + decimal(*moved) +
                  ", not the signed amount " + decimal(t_.amount));
    }
    return ChainFinding{.Outcome = ChainOutcome::Settled, .Transaction = lower(hash),
                        .Block = decimal(*block), .ValidBefore = {}};
  }

  // Only the chain's side is lowered, so `expected` must already be lower case with its "0x". A
  // missing topic is a mismatch.
  static bool topicIs(const json::array& topics, std::size_t i, const std::string& expected) {
    return i < topics.size() && topics[i].is_string() &&
           lower(topics[i].get_string()) == expected;
  }

  // Any contract can emit an event with the same signature and topics, so only logs emitted by the
  // token's own address count.
  bool fromToken(const json::object& log) const {
    const json::value* address = log.if_contains("address");
    return address != nullptr && address->is_string() &&
           lower(address->get_string()) == t_.token.lowerHex();
  }

  bool hasAuthorizationUsed(const json::array& logs) const {
    static const std::string kUsed = topic("AuthorizationUsed(address,bytes32)");
    return std::ranges::any_of(logs, [&](const json::value& v) {
      const json::object* log = v.if_object();
      const json::array* topics =
          log && log->contains("topics") ? log->at("topics").if_array() : nullptr;
      // The null test has to stay first: non-null topics also prove that `log` is non-null, which
      // makes the dereference valid.
      return topics != nullptr && fromToken(*log) && topicIs(*topics, 0, kUsed) &&
             topicIs(*topics, 1, "0x" + addressWord(t_.payer)) &&
             topicIs(*topics, 2, "0x" + t_.nonceWord);
    });
  }

  // The value of the token's Transfer from the payer to the receiver, if there is one.
  Result<std::optional<Integer>> transferred(const json::array& logs) const {
    static const std::string kTransfer = topic("Transfer(address,address,uint256)");
    for (const json::value& v : logs) {
      const json::object* log = v.if_object();
      const json::array* topics =
          log && log->contains("topics") ? log->at("topics").if_array() : nullptr;
      if (topics == nullptr || !fromToken(*log) || !topicIs(*topics, 0, kTransfer) ||
          !topicIs(*topics, 1, "0x" + addressWord(t_.payer)) ||
          !topicIs(*topics, 2, "0x" + addressWord(t_.payTo))) {
        continue;
      }
      // The amount is not indexed, so it sits in the data and not in a topic. The first matching
      // log decides and later ones are not read.
      const auto value = hexInteger(log->if_contains("data"));
      if (!value) return fail("a Transfer log holds no value");
      return std::optional<Integer>(*value);
    }
    return std::optional<Integer>();
  }

  Result<ChainFinding> searchSettlement(const Integer& latest) {
    static const std::string kUsed = topic("AuthorizationUsed(address,bytes32)");
    // Clamped so that a young chain does not yield a negative block number: with a span of 100,
    // block 150 starts at 50 and block 80 starts at 0.
    const Integer from = latest > kSettlementSearchBlocks ? Integer(latest - kSettlementSearchBlocks) : Integer(0);
    json::object filter{
        {"address", t_.token.lowerHex()},
        {"fromBlock", hexQuantity(from)},
        {"toBlock", hexQuantity(latest)},
        {"topics", json::array{kUsed, "0x" + addressWord(t_.payer), "0x" + t_.nonceWord}}};
    QUARNEL_TRY(const json::value logs, call("eth_getLogs", {std::move(filter)}));
    const json::array* list = logs.if_array();
    if (list == nullptr) return fail("eth_getLogs: the answer is not a list of logs");
    for (const json::value& v : *list) {
      const json::object* log = v.if_object();
      const json::value* hash = log ? log->if_contains("transactionHash") : nullptr;
      if (hash == nullptr || !hash->is_string()) continue;
      // A log only proposes a transaction; its receipt still has to pass the same checks as a
      // known one. No finding moves on to the next log, but an error stops the search.
      QUARNEL_TRY(auto found, settlementIn(std::string(hash->get_string())));
      if (found) return *found;
    }
    // This is an error and not an unused finding, because the nonce is known to be spent and the
    // settlement may lie before the searched range.
    return fail("the authorisation was used on chain, but no transaction that used it was "
                "found in blocks " + decimal(from) + " to " + decimal(latest));
  }

  JsonRpcClient rpc_;
  // Held by reference, so the context must outlive the reader.
  const Context& ctx_;
  Terms t_;
};

}  // namespace

// The terms are checked before any request is made, so a bad journal entry fails without the
// endpoint's name. Failures of the read are prefixed with the endpoint in its redacted form.
Result<ChainFinding> ReadAuthorizationOutcome(const Context& ctx, std::string_view rpcURL,
                                              const SignedAuthorization& authorization,
                                              std::chrono::nanoseconds timeLimit) {
  QUARNEL_TRY(Terms terms, termsOf(authorization));
  Reader reader(JsonRpcClient(HttpClient(timeLimit), std::string(rpcURL)), ctx, std::move(terms));
  auto finding = reader.read();
  if (!finding) {
    return fail(Error::wrap("rpc endpoint " + RedactRpcURL(rpcURL) + ": ", finding.error()));
  }
  return finding;
}

// Keeps scheme, host and port for diagnosis and hides the rest, since RPC providers often put
// access keys in the path or query. A URL that does not parse is not echoed at all.
std::string RedactRpcURL(std::string_view url) {
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed) return "(an RPC URL that does not parse)";
  std::string shown = std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host());
  if (parsed->has_port()) shown += ":" + std::string(parsed->port());
  const std::string_view path = parsed->encoded_path();
  // A path of "/" alone reveals nothing and is dropped without a mark. User info is left out of
  // the text as well, and the mark shows that something was removed.
  if (parsed->has_userinfo() || (!path.empty() && path != "/") || parsed->has_query() ||
      parsed->has_fragment()) {
    shown += "/***";
  }
  return shown;
}

}  // namespace quarnel
