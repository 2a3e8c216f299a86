#include "quarnel/failure.h"

#include "keyring_reach.h"

namespace quarnel {

std::vector<std::string> failureDetails(const Error& error) {
  std::vector<std::string> lines;
  for (std::string& line : keyringFailureDetails(error)) lines.push_back(std::move(line));
  return lines;
}

std::string describeFailure(const Error& error) {
  std::string text = error.text();
  for (const std::string& line : failureDetails(error)) {
    text += '\n';
    text += line;
  }
  return text;
}

}  // namespace quarnel
