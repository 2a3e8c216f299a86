// An EVM account or contract address: the 20 bytes that every text form names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarnel/base/error.h"
#include "quarnel/sdk/fixed_bytes.h"

namespace quarnel {

// Two addresses are equal when their bytes are, so texts that differ only in letter
// case (EIP-55 checksummed, lower or upper case) name the same address; the ordering
// is that of the bytes, as a big-endian number.
// A plain value: copies are independent; any number of threads may read one at once.
class Address : public FixedBytes<20> {
 public:
  // The zero address.
  constexpr Address() = default;
  // The address of these 20 bytes, in the order the text form writes them.
  constexpr explicit Address(const std::array<std::uint8_t, kSize>& bytes) : FixedBytes(bytes) {}

  // Parses exactly 40 hexadecimal digits in any letter case, with or without a
  // lower-case "0x" in front ("0X" is not a prefix): services write all three forms,
  // and EIP-712 reads only the 20 bytes. The EIP-55 letter case is not checked.
  // Error: "invalid address <quoted text>".
  // Thread safety: a pure function.
  [[nodiscard]] static Result<Address> parse(std::string_view text);

  // EIP-55: "0x" and the 40 digits, the i-th letter upper-cased when the i-th nibble
  // of keccak256(lower-case digits) is 8 or more.
  [[nodiscard]] std::string checksummed() const;
  // "0x" and 40 lower-case digits: the form the Permit2 authorisation carries.
  [[nodiscard]] std::string lowerHex() const { return hex(); }
};

}  // namespace quarnel
