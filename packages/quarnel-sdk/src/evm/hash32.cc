#include "quarnel/sdk/hash32.h"

#include "quarnel/sdk/evm.h"
#include "quarnel/base/text.h"

namespace quarnel {

Result<Hash32> Hash32::parse(std::string_view text) {
  Hash32 value;
  if (!text.starts_with("0x") || !parseDigits(text.substr(2), value)) {
    return fail("invalid 32-byte value " + quote(text));
  }
  return value;
}

}  // namespace quarnel
