// The JSON writer driven by any sequence of calls, well-formed or not: finish() either
// reports the misuse or returns one valid JSON document in the designed layout. Each
// input byte picks a call; texts and numbers come from the bytes that follow.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_support.h"

namespace {

struct Input {
  std::string_view rest;

  bool empty() const { return rest.empty(); }
  std::uint8_t byte() {
    if (rest.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
  }
  // A text of up to 15 bytes: its length is the low bits of one byte.
  std::string_view text() {
    const std::size_t n = std::min<std::size_t>(byte() & 0x0f, rest.size());
    const auto t = rest.substr(0, n);
    rest.remove_prefix(n);
    return t;
  }
  std::uint64_t word() {
    std::uint64_t w = 0;
    for (int i = 0; i < 8; ++i) w = (w << 8) | byte();
    return w;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace quarnel;
  using namespace quarnel::fuzz;
  Input in{asText(data, size)};
  const JsonLayout layout = (in.byte() & 1) ? JsonLayout::Compact : JsonLayout::Indented;
  JsonWriter writer(layout);
  bool nonFinite = false;
  while (!in.empty()) {
    switch (in.byte() % 11) {
      case 0: writer.beginObject(); break;
      case 1: writer.endObject(); break;
      case 2: writer.beginArray(); break;
      case 3: writer.endArray(); break;
      case 4: writer.key(in.text()); break;
      case 5: writer.string(in.text()); break;
      case 6: writer.integer(static_cast<std::int64_t>(in.word())); break;
      case 7: writer.boolean(in.byte() & 1); break;
      case 8: writer.null(); break;
      case 9: {
        const double x = std::bit_cast<double>(in.word());
        nonFinite = nonFinite || !std::isfinite(x);
        writer.number(x);
        break;
      }
      case 10: writer.raw(in.text()); break;
    }
  }
  auto printed = writer.finish();
  if (!printed) return 0;
  require(!nonFinite, "a non-finite number was written", *printed);
  requireDesignedForm(*printed, layout, false);
  return 0;
}
