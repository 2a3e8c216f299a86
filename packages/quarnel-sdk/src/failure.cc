#include "quarnel/failure.h"

#include "files.h"
#include "keyring_reach.h"
#include "quarnel/client.h"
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

// After the paid request was sent: the payment may have been made, and the key that
// lets a retry recover the same call without paying twice.
void addRecovery(const Error& error, std::vector<std::string>& lines) {
  if (!error.is(ErrPaymentMayHaveSettled)) return;
  const PaymentRecovery* recovery = error.as<PaymentRecovery>();
  if (recovery == nullptr) return;
  std::string line = "the payment may already have been made; idempotency key " +
                     recovery->IdempotencyKey;
  if (!recovery->Transaction.empty()) line += ", transaction " + recovery->Transaction;
  if (!recovery->OrderID.empty()) line += ", order " + recovery->OrderID;
  line += "; retry only with this idempotency key, which cannot pay twice";
  lines.push_back(std::move(line));
}

}  // namespace

std::vector<std::string> failureDetails(const Error& error) {
  std::vector<std::string> lines;
  addFileRoots(error, lines);
  addRecovery(error, lines);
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
