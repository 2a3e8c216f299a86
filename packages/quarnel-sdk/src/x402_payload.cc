/*
 * Collects the values a payment needs before it can be signed: chain ID, token domain, amount and
 * nonce, all derived from one payment requirement. The clock and the random source come in through
 * PaymentEnvironment, with systemPaymentEnvironment() supplying the real ones, so a caller can
 * substitute its own. payloadTerms() stops at the first value that cannot be obtained and returns
 * that error.
 */
#include "x402_payload.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "known_networks.h"
#include "policy.h"
#include "quarnel/text.h"

namespace quarnel {

// getrandom may deliver fewer bytes than asked, so the loop advances until the span is full, and a
// call interrupted by a signal is simply repeated. On any other error the span may be partly
// filled and must not be used. An empty span succeeds without a system call.
Result<void> systemRandom(std::span<std::uint8_t> out) {
  std::uint8_t* next = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    const ssize_t n = getrandom(next, left, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string("getrandom: ") + std::strerror(errno));
    }
    next += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

PaymentEnvironment systemPaymentEnvironment() {
  return {.unixNow =
              [] {
                return std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                    .count();
              },
          .random = systemRandom};
}

namespace {

Result<Bytes32> randomNonce(const PaymentEnvironment& env) {
  Bytes32 nonce{};
  if (auto filled = env.random(nonce); !filled) {
    return fail(Error::wrap("failed to generate nonce: ", filled.error()));
  }
  return nonce;
}

// The requirement's amount as a base-10 integer without sign or leading zeros: the
// signed value, while the payment's "accepted" keeps the text as the service wrote it.
Result<std::string> amountValue(const PaymentRequirement& requirement) {
  const auto digits = atomicDigits(requirement.Amount);
  if (!digits || digits->negative) return fail("invalid amount " + quote(requirement.Amount));
  return std::string(digits->digits);
}

}  // namespace

// now is converted first, so the sum is formed as an AtomicInteger and not in std::int64_t.
std::string plusSeconds(std::int64_t now, std::int64_t seconds) {
  return atomicText(AtomicInteger(now) + seconds);
}

Result<Signature> signPayload(const PaymentSigner& signer, const TypedData& data,
                              std::string_view prefix) {
  auto signature = signer.signTypedData(data);
  if (!signature) return fail(Error::wrap(prefix, signature.error()));
  return signature;
}

Result<PayloadTerms> payloadTerms(const PaymentRequirement& requirement,
                                  const PaymentEnvironment& env) {
  QUARNEL_TRY(std::string chainID, evmChainID(requirement.Network));
  QUARNEL_TRY(TokenDomain token, resolveTokenDomain(requirement));
  QUARNEL_TRY(std::string value, amountValue(requirement));
  // The nonce is drawn last, so a requirement with an unusable network, token or amount is refused
  // without consuming randomness.
  QUARNEL_TRY(const Bytes32 nonce, randomNonce(env));
  return PayloadTerms{std::move(chainID), std::move(token), std::move(value), nonce};
}

// A missing key, a value that is not a string and any other string all give false; the match is
// exact and case-sensitive.
bool usesPermit2(const PaymentRequirement& requirement) {
  const auto it = requirement.Extra.find("assetTransferMethod");
  if (it == requirement.Extra.end()) return false;
  const boost::json::string* method = it->value().if_string();
  return method != nullptr && *method == "permit2";
}

}  // namespace quarnel
