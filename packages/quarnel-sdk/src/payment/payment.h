// What the paid call needs besides the Client: its idempotency keys and request body.
#pragma once

#include <string>

#include "client/client_state.h"
#include "files/files.h"
#include "quarnel/base/error.h"
#include "x402/x402.h"

namespace quarnel {

// Sent as "X-Client-Request-ID" on both attempts of one paid call; after trimming, a
// caller's key must be this many bytes long.
inline constexpr std::size_t kMinIdempotencyKeyBytes = 8;
inline constexpr std::size_t kMaxIdempotencyKeyBytes = 128;

// "req_" and 32 lower-case hexadecimal digits of 16 random bytes. Error: "could not
// generate an idempotency key".
[[nodiscard]] Result<std::string> randomRequestID(const RandomSource& random = systemRandom);

// The request body: compact JSON, members in ascending order of their keys. Error:
// "request parameters cannot be encoded as JSON".
[[nodiscard]] Result<std::string> encodeRequestBody(const RequestObject& request);

// Client::CallService, documented there.
[[nodiscard]] Result<CallResult> callService(const ClientState& client, const Context& ctx,
                                             const CallOptions& options);

}  // namespace quarnel
