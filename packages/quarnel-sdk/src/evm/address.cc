/*
 * Reads an address from hexadecimal digits with an optional "0x" and writes it in the mixed-case
 * form of EIP-55, where the case of the letters serves as a checksum.
 */
#include "quarnel/sdk/address.h"

#include "quarnel/sdk/evm.h"
#include "quarnel/base/text.h"

namespace quarnel {

Result<Address> Address::parse(std::string_view text) {
  std::string_view digits = text;
  if (digits.starts_with("0x")) digits.remove_prefix(2);
  Address address;
  if (!parseDigits(digits, address)) return fail("invalid address " + quote(text));
  return address;
}

std::string Address::checksummed() const {
  std::string text = lowerHex();
  // The hash covers the 40 lower-case digits as ASCII text, without "0x", and not the 20 bytes
  // they stand for.
  const Hash32 hash = keccak256(std::string_view(text).substr(2));
  for (std::size_t i = 0; i < 2 * kSize; ++i) {
    // Digit i is paired with nibble i of the hash, high half first: digit 5 takes the low half of
    // hash[2].
    const std::uint8_t nibble = (i % 2 == 0) ? hash[i / 2] >> 4 : hash[i / 2] & 0x0f;
    char& c = text[2 + i];
    if (c >= 'a' && nibble >= 8) c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

}  // namespace quarnel
