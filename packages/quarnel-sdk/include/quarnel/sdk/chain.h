// What the chain says about one signed authorisation: whether it was used (and by
// which transaction, moving how much), or can still be, or never can be. Read over the
// network's JSON-RPC endpoint with plain JSON over the library's HTTP client; no
// answer is trusted beyond what it proves.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarnel/base/context.h"
#include "quarnel/base/error.h"

namespace quarnel {

// The terms and identity of one signed authorisation, as the payment journal keeps them.
struct SignedAuthorization {
  std::string Network;         // CAIP-2, "eip155:<chain id>"
  std::string Token;           // the asset's contract address
  std::string Payer;           // the authoriser ("from")
  std::string PayTo;           // the receiver
  std::string Amount;          // atomic units, decimal
  std::string Nonce;           // EIP-3009: 0x and 64 hex digits; Permit2: decimal
  std::string ValidBefore;     // Unix seconds, decimal (Permit2: its deadline)
  std::string TransferMethod;  // "eip3009" or "permit2"
  std::string Transaction;     // a settlement hash that was reported, if any
};

// What the chain shows.
enum class ChainOutcome {
  Settled,  // used by a successful transaction that moved exactly the signed amount
  Expired,  // never used, and the latest block is past its validity: it never can be
  Unused,   // not used yet, and usable until ValidBefore
};

struct ChainFinding {
  ChainOutcome Outcome = ChainOutcome::Unused;
  std::string Transaction;  // Settled: the transaction's hash
  std::string Block;        // Settled: its block number; otherwise the block read, decimal
  std::string ValidBefore;  // Unused: until when it can be used (Unix seconds)
};

// The canonical Permit2 contract, the same address on every chain.
inline constexpr std::string_view kPermit2Address = "0x000000000022D473030F116dDEE9F6B43aC78BA3";

// How far back a used EIP-3009 authorisation's transaction is looked for when no
// settlement hash was reported.
inline constexpr std::int64_t kSettlementSearchBlocks = 100000;

// Reads the outcome of `authorization` from the JSON-RPC endpoint at `rpcURL` (http or
// https): the endpoint's chain id must be the network's; the latest block's number
// and time; whether the authorisation is used at that block (EIP-3009
// authorizationState(payer, nonce), Permit2 nonceBitmap(payer, nonce >> 8)); when
// used, the transaction (the reported one, else EIP-3009's AuthorizationUsed log in
// the last kSettlementSearchBlocks blocks) whose receipt must be of that hash, have
// succeeded, and hold a Transfer of exactly Amount from Payer to PayTo on Token. Each
// request is bounded by `timeLimit`. Errors say why no outcome can be told, and never
// show the URL's credentials: the authorisation is incomplete; the endpoint fails
// (an HTTP error, a time-out, an answer that is not JSON-RPC, a JSON-RPC error); it
// answers for another chain; it lies (a receipt of another transaction, a transfer of
// another value or none); a used authorisation's transaction cannot be found.
[[nodiscard]] Result<ChainFinding> ReadAuthorizationOutcome(const Context& ctx,
                                                            std::string_view rpcURL,
                                                            const SignedAuthorization& authorization,
                                                            std::chrono::nanoseconds timeLimit);

// An endpoint URL as it may be shown: its scheme, host and port, with "/***" for any
// user information, path or query it has (an RPC URL often holds its API key there).
[[nodiscard]] std::string RedactRpcURL(std::string_view url);

}  // namespace quarnel
