// D-Bus messages in the D-Bus wire format ("Message Protocol"):
// writing the bodies the keyring store sends (little-endian), and reading any message
// the bus or a peer sends (either byte order), with every length, offset, alignment
// padding, nesting depth, text and signature checked against the marshalling rules.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quarnel/base/error.h"

namespace quarnel::dbus {

// A message of a type not listed here decodes with its own number; callers ignore it.
enum class MessageType : std::uint8_t { MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };

// The largest message this reader takes. The wire format allows 128 MiB; the keyring's
// replies are a few kilobytes, and refusing large messages bounds the memory a peer on
// the bus can make this process spend.
inline constexpr std::size_t kMaxMessageSize = 4u << 20;
// The largest message the wire format allows: larger ones are malformed.
inline constexpr std::size_t kMaxWireMessageSize = 128u << 20;

// The work of reading one message: each value read and each signature byte looked at
// counts one. Reading stops, as malformed, once `done` would pass `limit`.
struct ReadWork {
  std::size_t limit;
  std::size_t done = 0;
};

// The work that reading a message of `size` bytes may take: a fixed amount per byte
// and a little more, which every well-formed message stays within (the reader looks
// at each signature once and at each byte a bounded number of times).
[[nodiscard]] std::size_t workBudget(std::size_t size);

// True when `text` is one or more complete types of the wire format, 255 bytes at
// most, with arrays and structs each nested 32 deep at most and dict entries only as
// array elements.
[[nodiscard]] bool isValidSignature(std::string_view text);
// True when `text` is an object path: "/", or "/" followed by elements of
// [A-Za-z0-9_] separated by single slashes, with no slash at the end.
[[nodiscard]] bool isValidObjectPath(std::string_view text);

// One decoded value. `type` is its D-Bus type code: 'y' 'b' 'u' 'i' 'n' 'q' 'x' 't'
// 'd' hold `number` (a double's bits for 'd'); 's' 'o' 'g' hold `text`; 'a'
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

  // Whether the body's numbers are big-endian (the sender's byte order).
  bool bigEndian = false;

  // The body's values by its signature. Error: "malformed D-Bus message body".
  [[nodiscard]] Result<std::vector<Value>> values() const;
};

// The bytes of a message (little-endian): header fields for those of path, interface,
// member, error name, reply serial, destination, sender and signature that are set.
[[nodiscard]] std::string encode(const Message& message);

// How many bytes the message that `start` begins has in all, once `start` holds its
// first 16 bytes, up to kMaxWireMessageSize. Error: "malformed D-Bus message header"
// for a byte order other than 'l' or 'B', a version other than 1, or a size the wire
// format does not allow.
[[nodiscard]] Result<std::size_t> frameSize(std::string_view start);

// How many bytes of a message's start hold its fixed part and header fields, with the
// padding after them (where its body begins), once `start` holds its first 16 bytes.
// Precondition: frameSize(start) succeeded.
[[nodiscard]] std::size_t headerSize(std::string_view start);

// How many bytes the message that `start` begins needs in all, once `start` holds its
// first 16 bytes. Error: "malformed D-Bus message header" for a header this reader
// does not take (a byte order other than 'l' or 'B', a version other than 1, or a
// message over kMaxMessageSize).
[[nodiscard]] Result<std::size_t> messageSize(std::string_view start);

// Decodes one whole message (exactly messageSize bytes), its body checked against its
// signature within workBudget(bytes.size()). Refused: a serial of 0; a header field
// of code 0; a known header field of the wrong type, or twice; a field the message
// type requires missing; unix file descriptors (none are accepted on this
// connection). Errors: "malformed D-Bus message header" for the header, "malformed
// D-Bus message body" for the body.
[[nodiscard]] Result<Message> decode(std::string_view bytes);
// As above, within `work` (whose `done` tells the work it took, also on failure).
[[nodiscard]] Result<Message> decode(std::string_view bytes, ReadWork& work);

// The header of a message, read from its first headerSize() bytes, by the rules of
// decode; its body is left empty and unchecked. For a message too large to be read
// whole, so that its reader can tell whom it was for.
[[nodiscard]] Result<Message> decodeHeader(std::string_view start);

// Parses values of `signature` from `data`, which begins 8-aligned. Error: "malformed
// D-Bus message body" (also for an invalid signature, and for any 'h': no file
// descriptors are taken).
[[nodiscard]] Result<std::vector<Value>> parseValues(std::string_view data,
                                                     std::string_view signature,
                                                     bool bigEndian = false);

// Reads the values of a body whose signature its caller has compared with the one it
// expects, in order, without building values: each read takes the next value of the
// named type. Errors: "malformed D-Bus message body" when the body does not hold one.
class BodyReader {
 public:
  explicit BodyReader(const Message& message)
      : data_(message.body), bigEndian_(message.bigEndian) {}

  [[nodiscard]] Result<bool> boolean();
  [[nodiscard]] Result<std::string_view> string();      // 's' or 'o'
  [[nodiscard]] Result<std::string_view> signature();   // 'g', and a variant's signature
  [[nodiscard]] Result<std::string_view> bytes();       // 'ay'
  [[nodiscard]] Result<std::vector<std::string>> objectPaths();  // 'ao'
  [[nodiscard]] Result<void> beginStruct();  // the padding before a struct

 private:
  Result<void> align(std::size_t n);
  Result<std::uint32_t> uint32();
  std::string_view data_;
  bool bigEndian_;
  std::size_t pos_ = 0;
};

}  // namespace quarnel::dbus
