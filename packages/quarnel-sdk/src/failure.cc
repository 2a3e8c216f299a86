#include "quarnel/failure.h"

namespace quarnel {

std::vector<std::string> failureDetails(const Error& /*error*/) { return {}; }

std::string describeFailure(const Error& error) {
  std::string text = error.text();
  for (const std::string& line : failureDetails(error)) {
    text += '\n';
    text += line;
  }
  return text;
}

}  // namespace quarnel
