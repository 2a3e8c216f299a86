/*
 * Supplies what both transfer methods need before and while signing: the terms parsed from a
 * requirement, a fresh nonce, deadline arithmetic and the signing call with its error prefix. Time
 * and randomness come through PaymentEnvironment, so a caller can replace them;
 * systemPaymentEnvironment binds the real sources.
 */
#include "x402/x402_payload.h"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include "evm/known_networks.h"
#include "quarnel/base/text.h"

namespace quarnel {

Result<void> systemRandom(std::span<std::uint8_t> out) {
  std::uint8_t* next = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    // getrandom may return fewer bytes than asked: if 20 of 32 arrive, the next round asks for 12
    // at offset 20. An interrupted call (EINTR) is repeated from the same place.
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

Result<Hash32> randomNonce(const PaymentEnvironment& env) {
  Hash32 nonce;
  if (auto filled = env.random(std::span<std::uint8_t>(nonce.data(), nonce.size())); !filled) {
    return fail(Error::wrap("failed to generate nonce: ", filled.error()));
  }
  return nonce;
}

// The requirement's amount: its value is signed, while the payment's "accepted" keeps
// the text as the service wrote it.
Result<AtomicAmount> amountValue(const PaymentRequirement& requirement) {
  return AtomicAmount::parse(requirement.Amount);
}

}  // namespace

std::string plusSeconds(std::int64_t now, std::int64_t seconds) {
  // Widened before the addition, so the sum is not limited to 64 bits: 1700000000 and 3600 give
  // "1700003600".
  const AtomicInteger sum = AtomicInteger(now) + seconds;
  return (sum < 0 ? AtomicInteger(-sum) : sum).str();
}

Result<Signature> signPayload(const PaymentSigner& signer, const TypedData& data,
                              std::string_view prefix) {
  auto signature = signer.signTypedData(data);
  if (!signature) return fail(Error::wrap(prefix, signature.error()));
  return signature;
}

Result<PayloadTerms> payloadTerms(const PaymentRequirement& requirement,
                                  const PaymentEnvironment& env) {
  QUARNEL_TRY(Network network, Network::parse(requirement.Network));
  QUARNEL_TRY(TokenDomain token, resolveTokenDomain(requirement));
  QUARNEL_TRY(AtomicAmount value, amountValue(requirement));
  // Drawn last, so a requirement with a bad network, token or amount is rejected without using
  // randomness.
  QUARNEL_TRY(const Hash32 nonce, randomNonce(env));
  return PayloadTerms{network.chainId(), std::move(token), std::move(value), nonce};
}

// A missing key, a non-string value or another spelling such as "Permit2" is not an error; it
// selects EIP-3009.
bool usesPermit2(const PaymentRequirement& requirement) {
  const auto it = requirement.Extra.find("assetTransferMethod");
  if (it == requirement.Extra.end()) return false;
  const boost::json::string* method = it->value().if_string();
  return method != nullptr && *method == "permit2";
}

}  // namespace quarnel
