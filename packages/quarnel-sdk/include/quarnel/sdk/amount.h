// Token amounts in atomic units (the smallest unit of a token), of unbounded size.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/multiprecision/cpp_int.hpp>

#include "quarnel/base/error.h"

namespace quarnel {

// An integer of any size, for arithmetic on amounts.
using AtomicInteger = boost::multiprecision::cpp_int;

// A non-negative amount that keeps the text it was read from. A price is compared
// with the catalogue as that text, byte for byte ("010" is not "10": the service
// reads back the text it wrote), while the limit and every ordering compare values.
// Values are compared as canonical digits (length, then digits), linear in their
// length, so an amount of any size is cheap to refuse.
// A plain value: copies are independent; any number of threads may read one at once.
class AtomicAmount {
 public:
  // Zero, with text "0".
  AtomicAmount() : AtomicAmount("0", 0) {}
  // The amount of a machine integer; its text is its base-10 digits.
  AtomicAmount(std::uint64_t value)  // NOLINT(google-explicit-constructor): a plain number
      : AtomicAmount(std::to_string(value), 0) {}

  // Reads base-10 integer text exactly as given (no white space removed): an optional
  // "+" or "-", then at least one digit and nothing else; the value must not be
  // negative ("-0" is zero). Error: "invalid amount <quoted text>".
  // Thread safety: a pure function.
  [[nodiscard]] static Result<AtomicAmount> parse(std::string_view text);
  // The amount of a value; its text is its canonical digits. Precondition: value >= 0
  // (nothing checks it; a negative value gives an amount whose digits hold a sign).
  [[nodiscard]] static AtomicAmount of(const AtomicInteger& value);

  // The text as it was read.
  [[nodiscard]] const std::string& text() const { return text_; }
  // Base-10 digits without sign or leading zeros; "0" for zero.
  [[nodiscard]] std::string_view digits() const {
    return std::string_view(text_).substr(digitsAt_);
  }
  // True for zero, whatever its text ("0", "000", "-0").
  [[nodiscard]] bool isZero() const { return digits() == "0"; }
  // The value, computed on each call from the digits (linear in their length, with an
  // allocation for a large amount).
  [[nodiscard]] AtomicInteger value() const;

  // The sum's canonical digits. Thread safety: a pure function.
  friend AtomicAmount operator+(const AtomicAmount& a, const AtomicAmount& b);
  // this - other, or zero when other is larger; canonical digits.
  [[nodiscard]] AtomicAmount minusOrZero(const AtomicAmount& other) const;

  // By value, not by text.
  friend bool operator==(const AtomicAmount& a, const AtomicAmount& b) {
    return a.digits() == b.digits();
  }
  // By value: the shorter canonical digits are less, then byte order of the digits.
  friend std::strong_ordering operator<=>(const AtomicAmount& a, const AtomicAmount& b);

 private:
  AtomicAmount(std::string text, std::size_t digitsAt)
      : text_(std::move(text)), digitsAt_(digitsAt) {}

  std::string text_;
  std::size_t digitsAt_;
};

}  // namespace quarnel
