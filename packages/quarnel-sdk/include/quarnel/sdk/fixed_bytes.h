// Fixed-size byte strings, the shape under the EVM value types (Address, Hash32), and
// their hexadecimal text.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quarnel {

// "0x" and two lower-case hexadecimal digits per byte ("0x" alone for no bytes).
// Precondition: data points to `size` readable bytes. Pure.
[[nodiscard]] std::string toHex(const std::uint8_t* data, std::size_t size);
template <std::size_t N>
[[nodiscard]] std::string toHex(const std::array<std::uint8_t, N>& bytes) {
  return toHex(bytes.data(), N);
}

// Decodes exactly 2 * out.size() hexadecimal digits (no prefix, any letter case) into
// out. Returns false, with out partly written, on a wrong length or a non-digit. Pure.
[[nodiscard]] bool decodeHex(std::string_view digits, std::span<std::uint8_t> out);

// N raw bytes held by value, compared byte for byte (lexicographically, not in
// constant time). The container members give the bytes in order, for code that
// hashes into them. A plain value: copies are independent; any number of threads may
// read one at once.
template <std::size_t N>
class FixedBytes {
 public:
  static constexpr std::size_t kSize = N;

  // All zero.
  constexpr FixedBytes() = default;
  constexpr explicit FixedBytes(const std::array<std::uint8_t, N>& bytes) : bytes_(bytes) {}

  [[nodiscard]] constexpr const std::array<std::uint8_t, N>& bytes() const { return bytes_; }
  [[nodiscard]] constexpr std::uint8_t* data() { return bytes_.data(); }
  [[nodiscard]] constexpr const std::uint8_t* data() const { return bytes_.data(); }
  [[nodiscard]] static constexpr std::size_t size() { return N; }
  [[nodiscard]] constexpr std::uint8_t* begin() { return bytes_.data(); }
  [[nodiscard]] constexpr std::uint8_t* end() { return bytes_.data() + N; }
  [[nodiscard]] constexpr const std::uint8_t* begin() const { return bytes_.data(); }
  [[nodiscard]] constexpr const std::uint8_t* end() const { return bytes_.data() + N; }
  [[nodiscard]] constexpr std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
  [[nodiscard]] constexpr std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }

  // "0x" and 2 * N lower-case hexadecimal digits.
  [[nodiscard]] std::string hex() const { return toHex(bytes_); }

  friend constexpr bool operator==(const FixedBytes&, const FixedBytes&) = default;
  friend constexpr auto operator<=>(const FixedBytes&, const FixedBytes&) = default;

 protected:
  // Parses exactly 2 * N digits (no prefix) into `out`; false on anything else.
  [[nodiscard]] static bool parseDigits(std::string_view digits, FixedBytes& out) {
    return decodeHex(digits, out.bytes_);
  }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace quarnel
