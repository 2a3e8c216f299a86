#include "quarnel/sdk/failure.h"

#include <algorithm>
#include <system_error>

#include <boost/json/parse.hpp>

#include "files/files.h"
#include "http/http.h"
#include "keyring/keyring_reach.h"
#include "quarnel/sdk/client.h"
#include "quarnel/base/text.h"
#include "x402/x402.h"

namespace quarnel {
namespace {

// How much of a service's message a report shows: a screenful.
constexpr std::size_t kMaxServiceLines = 20;
constexpr std::size_t kMaxServiceBytes = 2000;

// Characters that could redraw a terminal or reorder what is shown: C0 and C1
// controls, DEL, and the bidirectional embeddings, overrides and isolates.
bool mustEscape(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) ||
         (c >= 0x2066 && c <= 0x2069);
}

// One line of a service's text with every character that mustEscape (and each byte
// of invalid UTF-8) written as \t, \r, \xNN or \uNNNN.
std::string escapedLine(std::string_view line) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < line.size();) {
    std::size_t size = 1;
    bool valid = true;
    const char32_t c = decodeUtf8(line, i, size, valid);
    if (!valid) {
      const auto byte = static_cast<unsigned char>(line[i]);
      out += std::string("\\x") + kHex[byte >> 4] + kHex[byte & 15];
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (mustEscape(c) && c < 0x100) {
      out += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
    } else if (mustEscape(c)) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 15];
    } else {
      out.append(line.substr(i, size));
    }
    i += size;
  }
  return out;
}

// The message in a service's answer: the JSON "error" text (or its "message"), else
// "message", else a JSON text itself, else the body as it came.
std::string serviceMessage(const std::string& body) {
  std::error_code ec;
  const boost::json::value value = boost::json::parse(body, ec);
  if (ec) return body;
  if (value.is_string()) return std::string(value.get_string());
  if (value.is_null()) return "";
  // An empty object or list says nothing.
  if (const auto* object = value.if_object(); object != nullptr && object->empty()) return "";
  if (const auto* array = value.if_array(); array != nullptr && array->empty()) return "";
  if (const auto* object = value.if_object()) {
    const boost::json::value* error = object->if_contains("error");
    if (error != nullptr && error->is_string()) return std::string(error->get_string());
    if (error != nullptr && error->is_object()) {
      const boost::json::value* nested = error->get_object().if_contains("message");
      if (nested != nullptr && nested->is_string()) return std::string(nested->get_string());
    }
    const boost::json::value* message = object->if_contains("message");
    if (message != nullptr && message->is_string()) return std::string(message->get_string());
  }
  return body;
}

// What a service said when it answered a paid call with an error: its message, at
// most a screenful, control characters escaped.
std::vector<std::string> serviceMessageLines(const Error& error) {
  const APIError* answer = error.as<APIError>();
  if (answer == nullptr || answer->Msg != "paid service call failed") return {};
  const std::string message = serviceMessage(answer->Body);
  std::string_view text = trimSpace(message);
  if (text.empty()) return {};
  const std::size_t whole = text.size();
  if (text.size() > kMaxServiceBytes) {
    std::size_t cut = kMaxServiceBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  std::vector<std::string> lines;
  std::size_t used = 0;
  while (used < text.size() && lines.size() < kMaxServiceLines) {
    const std::size_t end = std::min(text.find('\n', used), text.size());
    std::string_view line = text.substr(used, end - used);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back((lines.empty() ? "the service said: " : "") + escapedLine(line));
    used = end + 1;
  }
  const std::size_t shown = std::min(used, text.size());
  if (shown < whole) {
    lines.push_back("(" + std::to_string(whole - shown) +
                    " more bytes of the service's answer not shown)");
  }
  return lines;
}

// Which term of each requirement of a live challenge the payment policy refused.
std::vector<std::string> policyRefusalLines(const Error& error) {
  const PaymentError* refused = error.as<PaymentError>();
  return refused != nullptr ? refused->Refusals : std::vector<std::string>{};
}

// A call redirected to another origin before any payment.
std::vector<std::string> redirectRefusalLines(const Error& error) {
  if (!error.is(ErrRedirectRefused) || error.is(ErrPaymentMayHaveSettled)) return {};
  return {"the call was not sent there; nothing was signed or paid"};
}

// After a file refused for lying outside the file roots: the roots it was held to, as
// configured, each as a quoted text.
void addFileRoots(const Error& error, std::vector<std::string>& lines) {
  const FileRootsRefusal* refusal = error.as<FileRootsRefusal>();
  if (refusal == nullptr || refusal->roots.empty()) return;
  std::string line = "configured MCP file roots:";
  for (const std::string& root : refusal->roots) line += " " + quote(root);
  lines.push_back(std::move(line));
}

void append(std::vector<std::string>& lines, std::vector<std::string> more) {
  lines.insert(lines.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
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
  append(lines, serviceMessageLines(error));
  append(lines, policyRefusalLines(error));
  append(lines, redirectRefusalLines(error));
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
