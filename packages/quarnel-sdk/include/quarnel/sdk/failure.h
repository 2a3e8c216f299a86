// What a program adds to a failure's own text when it reports it to a person or an
// agent: what the service said, which term of a payment demand was refused, and how to
// recover when a paid request had already been sent.
#pragma once

#include <string>
#include <vector>

#include "quarnel/base/error.h"

namespace quarnel {

// The lines that follow an error's own text, each without a line end; none when the
// error carries nothing more. The error's text itself is never among them.
[[nodiscard]] std::vector<std::string> failureDetails(const Error& error);

// The error's text, then each of failureDetails(error) after a line feed.
[[nodiscard]] std::string describeFailure(const Error& error);

}  // namespace quarnel
