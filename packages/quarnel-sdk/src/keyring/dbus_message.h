// D-Bus messages in the wire format of the D-Bus specification ("Message Protocol"),
// little-endian: writing the bodies the keyring store sends, and reading any message
// the bus or the Secret Service sends back, with every length and offset checked.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/base/error.h"

namespace quarnel::dbus {

enum class MessageType : std::uint8_t { MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };

// One decoded value. `type` is its D-Bus type code: 'y' 'b' 'u' 'i' 'n' 'q' 'x' 't'
// 'd' 'h' hold `number` (a double's bits for 'd'); 's' 'o' 'g' hold `text`; 'a'
// holds its elements in `items` (an "ay" also has its bytes in `text`); '(' and '{'
// hold their members in `items`; 'v' holds its one value in `items`, and its
// signature in `text`.
struct Value {
  char type = 0;
  std::uint64_t number = 0;
  std::string text;
  std::vector<Value> items;

  // The members of a struct or array, the value of a variant: empty when out of range.
  [[nodiscard]] const Value& operator[](std::size_t i) const;
};

// Builds a message body of a known signature, value by value, with the alignment
// rules of the wire format (offsets count from the start of the body, which is
// 8-aligned in the message).
class BodyWriter {
 public:
  void byte(std::uint8_t v);
  void boolean(bool v);
  void uint32(std::uint32_t v);
  void string(std::string_view v);      // 's'
  void objectPath(std::string_view v);  // 'o'
  void signature(std::string_view v);   // 'g'
  void bytes(std::span<const std::uint8_t> v);  // 'ay'
  // An array: beginArray returns a mark for endArray; `elementAlignment` is 8 for
  // structs and dict entries, else the element type's alignment.
  struct ArrayMark {
    std::size_t length;  // where the length is written
    std::size_t first;   // where the first element begins, after the padding
  };
  [[nodiscard]] ArrayMark beginArray(std::size_t elementAlignment);
  void endArray(ArrayMark mark);
  void beginStruct() { align(8); }  // also a dict entry
  // A variant's signature; its value follows with the writer's other calls.
  void variantSignature(std::string_view signature) { this->signature(signature); }

  [[nodiscard]] const std::string& data() const { return data_; }

 private:
  void align(std::size_t n);
  std::string data_;
};

struct Message {
  MessageType type = MessageType::MethodCall;
  std::uint8_t flags = 0;
  std::uint32_t serial = 0;
  std::uint32_t replySerial = 0;
  std::string path, interface, member, errorName, destination, sender, signature;
  std::string body;

  // The body's values by its signature. Error: "malformed D-Bus message body".
  [[nodiscard]] Result<std::vector<Value>> values() const;
};

// The bytes of a message: header fields for those of path, interface, member, error
// name, reply serial, destination and signature that are set.
[[nodiscard]] std::string encode(const Message& message);

// How many bytes the message that `start` begins needs in all, once `start` holds its
// first 16 bytes. Error: "malformed D-Bus message header" for a header this reader
// does not take (not little-endian or version 1, or a message over 128 MiB).
[[nodiscard]] Result<std::size_t> messageSize(std::string_view start);

// Decodes one whole message (exactly messageSize bytes). Error: "malformed D-Bus
// message header" for anything that does not follow the wire format.
[[nodiscard]] Result<Message> decode(std::string_view bytes);

// Parses values of `signature` from `data`. Error: "malformed D-Bus message body".
[[nodiscard]] Result<std::vector<Value>> parseValues(std::string_view data,
                                                     std::string_view signature);

}  // namespace quarnel::dbus
