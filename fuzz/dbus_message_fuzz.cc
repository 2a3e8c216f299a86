// The D-Bus message reader on what the bus and its peers send: whole messages (the
// header, its fields, the body checked against its signature), bodies read with a
// signature of the input's choosing, and the stream of messages on a connection.
//
// Invariants: reading a message takes no more work than its budget (workBudget), read
// or refused; a message that decodes has a body that reads with its signature, and
// encoding it again (in little-endian order) gives a message that decodes to the same
// fields and values; a stream gives out the same messages (and fails at the same one)
// however its bytes are cut into reads. Input: flag byte 0 selects a whole message
// (the rest of the input); flag byte 255 a stream (a byte that says where to cut it,
// then its bytes); any other flag byte is a signature's length, the signature, then a
// body.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "keyring/dbus_message.h"
#include "keyring/dbus_stream.h"

namespace quarnel::fuzz {
namespace {

// (fuzz_support.h has these too, with the JSON helpers this target does not link.)
void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz invariant violated: %s\n", what);
  std::abort();
}

bool sameValues(const std::vector<dbus::Value>& a, const std::vector<dbus::Value>& b);

bool sameValue(const dbus::Value& a, const dbus::Value& b) {
  return a.type == b.type && a.number == b.number && a.text == b.text &&
         sameValues(a.items, b.items);
}

bool sameValues(const std::vector<dbus::Value>& a, const std::vector<dbus::Value>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!sameValue(a[i], b[i])) return false;
  }
  return true;
}

void wholeMessage(std::string_view bytes) {
  auto size = dbus::messageSize(bytes);
  dbus::ReadWork work{.limit = SIZE_MAX};
  auto message = dbus::decode(bytes, work);
  require(work.done <= dbus::workBudget(bytes.size()), "reading stays within its work budget");
  if (!message) return;
  require(size && *size == bytes.size(), "a decoded message has the size its header gives");
  auto values = message->values();
  require(values.has_value(), "a decoded message's body reads with its signature");
  if (message->bigEndian) return;  // encode writes little-endian only
  const std::string again = dbus::encode(*message);
  auto back = dbus::decode(again);
  require(back.has_value(), "an encoded message decodes");
  require(back->type == message->type && back->flags == message->flags &&
              back->serial == message->serial && back->replySerial == message->replySerial &&
              back->path == message->path && back->interface == message->interface &&
              back->member == message->member && back->errorName == message->errorName &&
              back->destination == message->destination && back->sender == message->sender &&
              back->signature == message->signature && back->body == message->body,
          "encoding keeps every header field and the body");
  auto backValues = back->values();
  require(backValues && sameValues(*values, *backValues), "encoding keeps the values");
}

void bodyWithSignature(std::string_view input) {
  const std::size_t length = static_cast<std::uint8_t>(input[0]);
  input.remove_prefix(1);
  if (length > input.size()) return;
  const std::string_view signature = input.substr(0, length);
  const std::string body(input.substr(length));  // a copy, so that it begins aligned
  auto values = dbus::parseValues(body, signature);
  if (values) require(dbus::isValidSignature(signature) || signature.empty(),
                      "a body reads only with a valid signature");
  (void)dbus::parseValues(body, signature, true);
}

// What a stream gives out when its bytes come in the reads `cuts` makes: each message
// as its header fields and body (the header only, marked, for an oversized one), then
// "error" when it failed.
std::vector<std::string> streamed(std::string_view bytes, const std::vector<std::size_t>& cuts) {
  dbus::MessageStream stream;
  std::vector<std::string> out;
  std::size_t at = 0;
  for (std::size_t i = 0; i <= cuts.size(); ++i) {
    const std::size_t end = i < cuts.size() ? cuts[i] : bytes.size();
    stream.append(bytes.substr(at, end - at));
    at = end;
    for (;;) {
      auto frame = stream.next();
      if (!frame) {
        out.push_back("error");
        return out;
      }
      if (!*frame) break;
      const dbus::Message& m = (*frame)->message;
      out.push_back(std::string((*frame)->oversized ? "oversized " : "") +
                    std::to_string(m.serial) + "/" + std::to_string(m.replySerial) + " " + m.path +
                    " " + m.interface + " " + m.member + " " + m.errorName + " " + m.sender +
                    " " + m.destination + " " + m.signature + " " + m.body);
    }
  }
  return out;
}

void stream(std::string_view input) {
  if (input.empty()) return;
  const std::size_t cutEvery = 1 + static_cast<std::uint8_t>(input[0]) % 64;
  const std::string_view bytes = input.substr(1);
  const std::vector<std::string> whole = streamed(bytes, {});
  std::vector<std::size_t> everyByte, everyFew;
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    everyByte.push_back(i);
    if (i % cutEvery == 0) everyFew.push_back(i);
  }
  require(streamed(bytes, everyByte) == whole, "a stream read a byte at a time gives the same");
  require(streamed(bytes, everyFew) == whole, "a stream read in pieces gives the same");
}

}  // namespace
}  // namespace quarnel::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input = std::string_view(reinterpret_cast<const char*>(data), size);
  if (input[0] == 0) {
    const std::string message(input.substr(1));  // a copy, so that it begins aligned
    quarnel::fuzz::wholeMessage(message);
  } else if (static_cast<std::uint8_t>(input[0]) == 255) {
    quarnel::fuzz::stream(input.substr(1));
  } else {
    quarnel::fuzz::bodyWithSignature(input);
  }
  return 0;
}
