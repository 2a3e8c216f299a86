// Overwriting secrets in memory so that the compiler cannot drop the stores.
#pragma once

#include <string.h>

#include <cstddef>
#include <string>

namespace quarnel {

inline void secureWipe(void* data, std::size_t size) { explicit_bzero(data, size); }

// Wipes the whole buffer of a text, its unused capacity included, and empties it.
inline void secureWipe(std::string& text) {
  text.resize(text.capacity());
  secureWipe(text.data(), text.size());
  text.clear();
}

// Wipes a text when the scope ends, on every return path.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { secureWipe(text_); }

 private:
  std::string& text_;
};

}  // namespace quarnel
