#include "quarnel/failure.h"

#include "files.h"
#include "keyring_reach.h"
#include "quarnel/text.h"

namespace quarnel {

namespace {

// After a file refused for lying outside the file roots: the roots it was held to, as
// configured, each as a quoted text.
void addFileRoots(const Error& error, std::vector<std::string>& lines) {
  const FileRootsRefusal* refusal = error.as<FileRootsRefusal>();
  if (refusal == nullptr || refusal->roots.empty()) return;
  std::string line = "configured MCP file roots:";
  for (const std::string& root : refusal->roots) line += " " + quote(root);
  lines.push_back(std::move(line));
}

}  // namespace

std::vector<std::string> failureDetails(const Error& error) {
  std::vector<std::string> lines;
  addFileRoots(error, lines);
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
