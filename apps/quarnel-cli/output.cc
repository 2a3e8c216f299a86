#include "output.h"

#include <cerrno>
#include <cstring>

namespace quarnel::cli {

Result<void> writeText(std::ostream& out, std::string_view text) {
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  if (!out) {
    const int code = errno;
    return fail(std::string("write output: ") +
                (code != 0 ? std::strerror(code) : "stream error"));
  }
  return {};
}

}  // namespace quarnel::cli
