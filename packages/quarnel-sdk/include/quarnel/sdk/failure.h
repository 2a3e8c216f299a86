// What a program adds to a failure's own text when it reports it to a person or an
// agent: what the service said, which term of a payment demand was refused, and how to
// recover when a paid request had already been sent.
#pragma once

#include <string>
#include <vector>

#include "quarnel/base/error.h"

namespace quarnel {

// Thread safety: both functions are pure.

// The lines that follow an error's own text, each without a line end; none when the
// error carries nothing more. The error's text itself is never among them. In this
// order: the configured file roots of a file refused for lying outside them
// ("configured MCP file roots: " and each root quoted); after a paid request was sent,
// the recovery facts ("the payment may already have been made; idempotency key ...;
// retry only with this idempotency key, which cannot pay twice"); a hint when the
// keyring could not be reached; what a service said when it answered a paid call with
// an error ("the service said: " and at most 20 lines of 2000 bytes in all, each
// control character escaped, then a count of the bytes not shown); which term of each
// requirement the payment policy refused; and for a redirect refused before payment,
// "the call was not sent there; nothing was signed or paid".
[[nodiscard]] std::vector<std::string> failureDetails(const Error& error);

// The error's text, then each of failureDetails(error) after a line feed; no line feed
// at the end.
[[nodiscard]] std::string describeFailure(const Error& error);

}  // namespace quarnel
