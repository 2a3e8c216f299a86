// A keyring that cannot be reached: the error's identity, and the lines that tell a
// person or an agent what to do about it.
#pragma once

#include <string>
#include <vector>

#include "quarnel/base/error.h"

namespace quarnel {

// Carried (possibly wrapped) by an error of the keyring store when no session bus
// could be connected to, or no Secret Service answers on it.
extern const ErrorKind ErrKeyringUnreachable;

// The hint that follows the text of an error carrying ErrKeyringUnreachable; none for
// any other error.
[[nodiscard]] std::vector<std::string> keyringFailureDetails(const Error& error);

}  // namespace quarnel
