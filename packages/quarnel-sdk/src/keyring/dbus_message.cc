#include "keyring/dbus_message.h"

#include <algorithm>
#include <cstring>

namespace quarnel::dbus {
namespace {

constexpr int kMaxContainerDepth = 32;    // arrays, and structs, each in a signature
constexpr int kMaxValueDepth = 64;        // containers and variants in one message
constexpr std::uint64_t kMaxArray = 1u << 26;  // 64 MiB, the most an array may hold on the wire
constexpr std::size_t kMaxName = 255;

enum Field : std::uint8_t {
  kPath = 1, kInterface = 2, kMember = 3, kErrorName = 4, kReplySerial = 5,
  kDestination = 6, kSender = 7, kSignature = 8, kUnixFds = 9,
};

std::size_t alignmentOf(char type) {
  switch (type) {
    case 'y': case 'g': case 'v': return 1;
    case 'n': case 'q': return 2;
    case 'x': case 't': case 'd': case '(': case '{': return 8;
    default: return 4;
  }
}

bool isBasic(char type) {
  return std::string_view("ybnqiuxtdsogh").find(type) != std::string_view::npos;
}

// The index just past the single complete type that begins at sig[i]; npos when
// there is none. `arrays` and `structs` are the nesting depths around it; a dict entry
// is taken only where `entry` says it stands as an array's element. When `ends` is
// given, ends[k] is set to the end of each complete type found at k. Each byte of the
// signature is looked at once.
std::size_t completeTypeEnd(std::string_view sig, std::size_t i, int arrays = 0,
                            int structs = 0, bool entry = false,
                            std::uint8_t* ends = nullptr) {
  constexpr std::size_t none = std::string_view::npos;
  if (i >= sig.size()) return none;
  const char type = sig[i];
  std::size_t end = none;
  if (isBasic(type) || type == 'v') {
    end = i + 1;
  } else if (type == 'a') {
    if (arrays + 1 > kMaxContainerDepth) return none;
    end = completeTypeEnd(sig, i + 1, arrays + 1, structs, true, ends);
  } else if (type == '{') {
    // A dict entry: a basic key and one complete value.
    if (!entry || structs + 1 > kMaxContainerDepth || i + 1 >= sig.size() ||
        !isBasic(sig[i + 1])) {
      return none;
    }
    if (ends != nullptr) ends[i + 1] = static_cast<std::uint8_t>(i + 2);
    const std::size_t value = completeTypeEnd(sig, i + 2, arrays, structs + 1, false, ends);
    if (value == none || value >= sig.size() || sig[value] != '}') return none;
    end = value + 1;
  } else if (type == '(') {
    if (structs + 1 > kMaxContainerDepth) return none;
    std::size_t j = i + 1;
    if (j < sig.size() && sig[j] == ')') return none;  // a struct has members
    while (j < sig.size() && sig[j] != ')') {
      j = completeTypeEnd(sig, j, arrays, structs + 1, false, ends);
      if (j == none) return j;
    }
    if (j >= sig.size()) return none;
    end = j + 1;
  }
  // else ')' '}', or an unknown code: none
  if (end != none && ends != nullptr) ends[i] = static_cast<std::uint8_t>(end);
  return end;
}

// A signature checked once, with the end of the complete type at each index where one
// begins, so that reading values by it never scans it again.
struct CompiledSignature {
  std::string_view text;
  std::uint8_t ends[kMaxName + 1];
};

// Compiles `text`: false unless it is empty or a valid signature (of exactly one
// complete type when `single`).
bool compile(std::string_view text, bool single, CompiledSignature& out) {
  if (text.size() > kMaxName) return false;
  out.text = text;
  for (std::size_t i = 0; i < text.size();) {
    i = completeTypeEnd(text, i, 0, 0, false, out.ends);
    if (i == std::string_view::npos || (single && i != text.size())) return false;
  }
  return !single || !text.empty();
}

bool isNameChar(char c, bool digitAllowed) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
         (digitAllowed && c >= '0' && c <= '9');
}

// A member name: 1 to 255 of [A-Za-z0-9_], not beginning with a digit.
bool isValidMember(std::string_view text) {
  if (text.empty() || text.size() > kMaxName) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isNameChar(text[i], i > 0)) return false;
  }
  return true;
}

// An interface or error name: two or more member names joined by dots, 255 bytes at most.
bool isValidInterface(std::string_view text) {
  if (text.size() > kMaxName) return false;
  int elements = 0;
  for (std::size_t at = 0;; ++elements) {
    const std::size_t dot = text.find('.', at);
    if (!isValidMember(text.substr(at, dot - at))) return false;
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return elements >= 1;
}

// A bus name: a unique one (":" then dot-separated elements of [A-Za-z0-9_-]) or a
// well-known one (elements of [A-Za-z_-][A-Za-z0-9_-]*); two elements or more, 255
// bytes at most.
bool isValidBusName(std::string_view text) {
  if (text.empty() || text.size() > kMaxName) return false;
  const bool unique = text[0] == ':';
  if (unique) text.remove_prefix(1);
  int elements = 0;
  for (std::size_t at = 0;; ++elements) {
    const std::size_t dot = text.find('.', at);
    const std::string_view element = text.substr(at, dot - at);
    if (element.empty()) return false;
    for (std::size_t i = 0; i < element.size(); ++i) {
      const char c = element[i];
      if (!isNameChar(c, unique || i > 0) && c != '-') return false;
    }
    if (dot == std::string_view::npos) break;
    at = dot + 1;
  }
  return elements >= 1;
}

// Valid UTF-8 with no nul and no surrogate or value above U+10FFFF, shortest forms only.
bool isValidText(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0) return false;
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t length;
    char32_t point;
    char32_t least;
    if ((c & 0xe0) == 0xc0) {
      length = 2, point = c & 0x1f, least = 0x80;
    } else if ((c & 0xf0) == 0xe0) {
      length = 3, point = c & 0x0f, least = 0x800;
    } else if ((c & 0xf8) == 0xf0) {
      length = 4, point = c & 0x07, least = 0x10000;
    } else {
      return false;
    }
    if (length > text.size() - i) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0) != 0x80) return false;
      point = (point << 6) | (next & 0x3f);
    }
    if (point < least || point > 0x10ffff || (point >= 0xd800 && point <= 0xdfff)) return false;
    i += length;
  }
  return true;
}

Error malformedBody() { return Error("malformed D-Bus message body"); }
Error malformedHeader() { return Error("malformed D-Bus message header"); }

std::uint64_t readNumber(std::string_view data, std::size_t at, std::size_t size, bool bigEndian) {
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t from = bigEndian ? at + i : at + size - 1 - i;
    n = (n << 8) | static_cast<std::uint8_t>(data[from]);
  }
  return n;
}

// Reads values from data that begins 8-aligned. With `keep` false it only checks
// them: the values it returns hold nothing, so that a message that is only looked at
// for its header costs no memory beyond its bytes. Every value read and every
// signature byte compiled counts against `work`.
class Reader {
 public:
  Reader(std::string_view data, bool bigEndian, bool keep, ReadWork& work)
      : data_(data), bigEndian_(bigEndian), keep_(keep), work_(work) {}

  [[nodiscard]] std::size_t position() const { return pos_; }

  // The value of the complete type at sig.text[at], which compile() accepted.
  Result<Value> value(const CompiledSignature& sig, std::size_t at, int depth) {
    if (depth > kMaxValueDepth || at >= sig.text.size() || !spend(1)) return fail(malformedBody());
    const char type = sig.text[at];
    QUARNEL_TRY(align(alignmentOf(type)));
    Value v;
    v.type = type;
    switch (type) {
      case 'y': { QUARNEL_TRY(v.number, fixed(1)); return v; }
      case 'n': case 'q': { QUARNEL_TRY(v.number, fixed(2)); return v; }
      case 'b': {
        QUARNEL_TRY(v.number, fixed(4));
        if (v.number > 1) return fail(malformedBody());
        return v;
      }
      case 'i': case 'u': { QUARNEL_TRY(v.number, fixed(4)); return v; }
      case 'x': case 't': case 'd': { QUARNEL_TRY(v.number, fixed(8)); return v; }
      case 's': case 'o': {
        QUARNEL_TRY(const std::uint64_t size, fixed(4));
        QUARNEL_TRY(const std::string_view text, textOf(size));
        if (type == 'o' ? !isValidObjectPath(text) : !isValidText(text)) {
          return fail(malformedBody());
        }
        if (keep_) v.text.assign(text);
        return v;
      }
      case 'g': case 'v': {
        QUARNEL_TRY(const std::uint64_t size, fixed(1));
        QUARNEL_TRY(const std::string_view text, textOf(size));
        if (!spend(text.size())) return fail(malformedBody());
        CompiledSignature inner;
        if (!compile(text, type == 'v', inner)) return fail(malformedBody());
        if (keep_) v.text.assign(text);
        if (type == 'g') return v;
        QUARNEL_TRY(Value held, value(inner, 0, depth + 1));
        if (keep_) v.items.push_back(std::move(held));
        return v;
      }
      case 'a': {
        const std::size_t element = at + 1;
        const char elementType = sig.text[element];
        QUARNEL_TRY(const std::size_t end, arrayEnd(alignmentOf(elementType)));
        if (elementType == 'y') {
          if (keep_) v.text.assign(data_.substr(pos_, end - pos_));
          pos_ = end;
          return v;
        }
        while (pos_ < end) {
          QUARNEL_TRY(Value item, value(sig, element, depth + 1));
          if (keep_) v.items.push_back(std::move(item));
        }
        if (pos_ != end) return fail(malformedBody());
        return v;
      }
      case '(': case '{': {
        const std::size_t end = sig.ends[at];
        for (std::size_t i = at + 1; i + 1 < end; i = sig.ends[i]) {
          QUARNEL_TRY(Value item, value(sig, i, depth + 1));
          if (keep_) v.items.push_back(std::move(item));
        }
        return v;
      }
      default:  // 'h' among them: no file descriptors come with a message here
        return fail(malformedBody());
    }
  }

  // Checks the value of the complete type at sig.text[at] as value() reads it, without
  // building it: the path every message's body takes.
  Result<void> check(const CompiledSignature& sig, std::size_t at, int depth) {
    if (depth > kMaxValueDepth || at >= sig.text.size() || !spend(1)) return fail(malformedBody());
    const char type = sig.text[at];
    QUARNEL_TRY(align(alignmentOf(type)));
    switch (type) {
      case 'y': return skip(1);
      case 'n': case 'q': return skip(2);
      case 'i': case 'u': return skip(4);
      case 'x': case 't': case 'd': return skip(8);
      case 'b': {
        QUARNEL_TRY(const std::uint64_t n, fixed(4));
        if (n > 1) return fail(malformedBody());
        return {};
      }
      case 's': case 'o': case 'g': case 'v': {
        QUARNEL_TRY(Value v, value(sig, at, depth));  // texts and variants: as read
        return {};
      }
      case 'a': {
        const std::size_t element = at + 1;
        const char elementType = sig.text[element];
        QUARNEL_TRY(const std::size_t end, arrayEnd(alignmentOf(elementType)));
        if (elementType == 'y') {
          pos_ = end;
          return {};
        }
        while (pos_ < end) QUARNEL_TRY(check(sig, element, depth + 1));
        if (pos_ != end) return fail(malformedBody());
        return {};
      }
      case '(': case '{': {
        const std::size_t end = sig.ends[at];
        for (std::size_t i = at + 1; i + 1 < end; i = sig.ends[i]) {
          QUARNEL_TRY(check(sig, i, depth + 1));
        }
        return {};
      }
      default:
        return fail(malformedBody());
    }
  }

  // The padding up to the next multiple of 8, which must be nul bytes.
  Result<void> align8() { return align(8); }

  // An array's length and the padding before its first element (present also when the
  // array is empty); returns where the array ends. At most 64 MiB, within the data.
  Result<std::size_t> arrayEnd(std::size_t elementAlignment) {
    QUARNEL_TRY(const std::uint64_t size, fixed(4));
    if (size > kMaxArray) return fail(malformedBody());
    QUARNEL_TRY(align(elementAlignment));
    if (size > data_.size() - pos_) return fail(malformedBody());
    return pos_ + size;
  }

 private:
  bool spend(std::size_t units) {
    if (units > work_.limit - std::min(work_.done, work_.limit)) {
      work_.done = work_.limit + 1;
      return false;
    }
    work_.done += units;
    return true;
  }
  // Skips the padding to a multiple of n; padding bytes must be nul.
  Result<void> align(std::size_t n) {
    const std::size_t to = (pos_ + n - 1) / n * n;
    if (to > data_.size()) return fail(malformedBody());
    for (; pos_ < to; ++pos_) {
      if (data_[pos_] != '\0') return fail(malformedBody());
    }
    return {};
  }
  Result<void> skip(std::size_t size) {
    if (size > data_.size() - pos_) return fail(malformedBody());
    pos_ += size;
    return {};
  }
  Result<std::uint64_t> fixed(std::size_t size) {
    if (size > data_.size() - pos_) return fail(malformedBody());
    const std::uint64_t n = readNumber(data_, pos_, size, bigEndian_);
    pos_ += size;
    return n;
  }
  // `size` bytes and the nul after them; the bytes are returned without the nul.
  Result<std::string_view> textOf(std::uint64_t size) {
    if (size >= data_.size() - pos_ || data_[pos_ + size] != '\0') return fail(malformedBody());
    const std::string_view out = data_.substr(pos_, size);
    pos_ += size + 1;
    return out;
  }

  std::string_view data_;
  bool bigEndian_;
  bool keep_;
  ReadWork& work_;
  std::size_t pos_ = 0;
};

// Values of `signature` from `data`; with `keep` false only checked.
Result<std::vector<Value>> readValues(std::string_view data, std::string_view signature,
                                      bool bigEndian, bool keep, ReadWork& work) {
  CompiledSignature sig;
  if (work.done + signature.size() > work.limit) return fail(malformedBody());
  work.done += signature.size();
  if (!compile(signature, false, sig)) return fail(malformedBody());
  Reader reader(data, bigEndian, keep, work);
  std::vector<Value> out;
  for (std::size_t i = 0; i < signature.size(); i = sig.ends[i]) {
    if (!keep) {
      QUARNEL_TRY(reader.check(sig, i, 0));
      continue;
    }
    QUARNEL_TRY(Value v, reader.value(sig, i, 0));
    out.push_back(std::move(v));
  }
  if (reader.position() != data.size()) return fail(malformedBody());
  return out;
}

void putUint32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

bool isValidSignature(std::string_view text) {
  if (text.empty() || text.size() > kMaxName) return false;
  for (std::size_t i = 0; i < text.size();) {
    i = completeTypeEnd(text, i);
    if (i == std::string_view::npos) return false;
  }
  return true;
}

bool isValidObjectPath(std::string_view text) {
  if (text.empty() || text[0] != '/') return false;
  if (text.size() == 1) return true;
  if (text.back() == '/') return false;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '/') {
      if (text[i - 1] == '/') return false;
    } else if (!isNameChar(c, true)) {
      return false;
    }
  }
  return true;
}

const Value& Value::operator[](std::size_t i) const {
  static const Value none;
  return i < items.size() ? items[i] : none;
}

void BodyWriter::align(std::size_t n) { data_.resize((data_.size() + n - 1) / n * n, '\0'); }
void BodyWriter::byte(std::uint8_t v) { data_.push_back(static_cast<char>(v)); }
void BodyWriter::boolean(bool v) { uint32(v ? 1 : 0); }
void BodyWriter::uint32(std::uint32_t v) {
  align(4);
  const std::size_t at = data_.size();
  data_.resize(at + 4);
  putUint32(data_, at, v);
}
void BodyWriter::string(std::string_view v) {
  uint32(static_cast<std::uint32_t>(v.size()));
  data_.append(v);
  data_.push_back('\0');
}
void BodyWriter::objectPath(std::string_view v) { string(v); }
void BodyWriter::signature(std::string_view v) {
  byte(static_cast<std::uint8_t>(v.size()));
  data_.append(v);
  data_.push_back('\0');
}
void BodyWriter::bytes(std::span<const std::uint8_t> v) {
  uint32(static_cast<std::uint32_t>(v.size()));
  data_.append(reinterpret_cast<const char*>(v.data()), v.size());
}
BodyWriter::ArrayMark BodyWriter::beginArray(std::size_t elementAlignment) {
  uint32(0);
  const std::size_t length = data_.size() - 4;
  align(elementAlignment);
  return {length, data_.size()};
}
// The length counts the elements' bytes, not the padding before the first one.
void BodyWriter::endArray(ArrayMark mark) {
  putUint32(data_, mark.length, static_cast<std::uint32_t>(data_.size() - mark.first));
}

Result<std::vector<Value>> Message::values() const {
  return parseValues(body, signature, bigEndian);
}

std::string encode(const Message& m) {
  BodyWriter h;
  h.byte('l');
  h.byte(static_cast<std::uint8_t>(m.type));
  h.byte(m.flags);
  h.byte(1);
  h.uint32(static_cast<std::uint32_t>(m.body.size()));
  h.uint32(m.serial);
  const BodyWriter::ArrayMark fields = h.beginArray(8);
  const auto field = [&](Field code, char type, std::string_view text) {
    if (text.empty()) return;
    h.beginStruct();
    h.byte(code);
    h.signature(std::string_view(&type, 1));
    if (type == 'g') {
      h.signature(text);
    } else {
      h.string(text);
    }
  };
  field(kPath, 'o', m.path);
  field(kInterface, 's', m.interface);
  field(kMember, 's', m.member);
  field(kErrorName, 's', m.errorName);
  if (m.replySerial != 0) {
    h.beginStruct();
    h.byte(kReplySerial);
    h.signature("u");
    h.uint32(m.replySerial);
  }
  field(kDestination, 's', m.destination);
  field(kSender, 's', m.sender);
  field(kSignature, 'g', m.signature);
  h.endArray(fields);
  std::string out = h.data();
  out.resize((out.size() + 7) / 8 * 8, '\0');
  out += m.body;
  return out;
}

std::size_t workBudget(std::size_t size) { return 8 * size + 4096; }

Result<std::size_t> frameSize(std::string_view start) {
  if (start.size() < 16 || (start[0] != 'l' && start[0] != 'B') || start[3] != 1) {
    return fail(malformedHeader());
  }
  const bool bigEndian = start[0] == 'B';
  const std::size_t body = readNumber(start, 4, 4, bigEndian);
  const std::size_t fields = readNumber(start, 12, 4, bigEndian);
  if (body > kMaxWireMessageSize || fields > kMaxArray) return fail(malformedHeader());
  const std::size_t total = (16 + fields + 7) / 8 * 8 + body;
  if (total > kMaxWireMessageSize) return fail(malformedHeader());
  return total;
}

std::size_t headerSize(std::string_view start) {
  const std::size_t fields = readNumber(start, 12, 4, start[0] == 'B');
  return (16 + fields + 7) / 8 * 8;
}

Result<std::size_t> messageSize(std::string_view start) {
  QUARNEL_TRY(const std::size_t total, frameSize(start));
  if (total > kMaxMessageSize) return fail(malformedHeader());
  return total;
}

namespace {

// The fixed part and the header fields of a message that `bytes` begins, by the rules
// of decode; `bytes` holds at least its headerSize. The message's body stays empty.
Result<Message> readHeader(std::string_view bytes, ReadWork& work) {
  QUARNEL_TRY(frameSize(bytes));
  const std::size_t header = headerSize(bytes);
  if (bytes.size() < header) return fail(malformedHeader());
  Message m;
  m.bigEndian = bytes[0] == 'B';
  Reader reader(bytes.substr(0, header), m.bigEndian, true, work);
  CompiledSignature byteType, uintType, fieldType;
  (void)compile("y", true, byteType);
  (void)compile("u", true, uintType);
  (void)compile("(yv)", true, fieldType);
  // The fixed part: byte order, type, flags, version, body length, serial.
  std::uint64_t fixedPart[6] = {};
  for (int i = 0; i < 6; ++i) {
    auto v = reader.value(i < 4 ? byteType : uintType, 0, 0);
    if (!v) return fail(malformedHeader());
    fixedPart[i] = v->number;
  }
  const std::uint64_t type = fixedPart[1];
  m.serial = static_cast<std::uint32_t>(fixedPart[5]);
  if (type == 0 || m.serial == 0) return fail(malformedHeader());
  m.type = static_cast<MessageType>(type);
  m.flags = static_cast<std::uint8_t>(fixedPart[2]);
  // The header fields, each looked at as it is read.
  auto fieldsEnd = reader.arrayEnd(8);
  if (!fieldsEnd) return fail(malformedHeader());
  unsigned seen = 0;
  while (reader.position() < *fieldsEnd) {
    auto f = reader.value(fieldType, 0, 1);
    if (!f) return fail(malformedHeader());
    const std::uint64_t code = (*f)[0].number;
    const Value& v = (*f)[1][0];
    static constexpr char kTypes[] = "\0osssussgu";  // the type of each field code
    if (code == 0) return fail(malformedHeader());  // no field has code 0
    if (code >= sizeof kTypes - 1) continue;  // unknown fields are ignored
    if (v.type != kTypes[code] || (seen & (1u << code)) != 0) return fail(malformedHeader());
    seen |= 1u << code;
    switch (code) {
      case kPath: m.path = v.text; break;
      case kInterface: m.interface = v.text; break;
      case kMember: m.member = v.text; break;
      case kErrorName: m.errorName = v.text; break;
      case kReplySerial: m.replySerial = static_cast<std::uint32_t>(v.number); break;
      case kDestination: m.destination = v.text; break;
      case kSender: m.sender = v.text; break;
      case kSignature: m.signature = v.text; break;
      case kUnixFds: return fail(malformedHeader());
      default: break;
    }
  }
  if (reader.position() != *fieldsEnd || !reader.align8()) return fail(malformedHeader());
  const bool namesValid =
      ((seen & (1u << kInterface)) == 0 || isValidInterface(m.interface)) &&
      ((seen & (1u << kMember)) == 0 || isValidMember(m.member)) &&
      ((seen & (1u << kErrorName)) == 0 || isValidInterface(m.errorName)) &&
      ((seen & (1u << kDestination)) == 0 || isValidBusName(m.destination)) &&
      ((seen & (1u << kSender)) == 0 || isValidBusName(m.sender)) &&
      ((seen & (1u << kReplySerial)) == 0 || m.replySerial != 0);
  const auto has = [&](Field code) { return (seen & (1u << code)) != 0; };
  bool required = true;
  switch (m.type) {
    case MessageType::MethodCall: required = has(kPath) && has(kMember); break;
    case MessageType::Signal: required = has(kPath) && has(kInterface) && has(kMember); break;
    case MessageType::Error: required = has(kErrorName) && has(kReplySerial); break;
    case MessageType::MethodReturn: required = has(kReplySerial); break;
  }
  if (!namesValid || !required || reader.position() != header) return fail(malformedHeader());
  return m;
}

}  // namespace

Result<Message> decodeHeader(std::string_view start) {
  ReadWork work{workBudget(start.size())};
  return readHeader(start, work);
}

Result<Message> decode(std::string_view bytes) {
  ReadWork work{workBudget(bytes.size())};
  return decode(bytes, work);
}

Result<Message> decode(std::string_view bytes, ReadWork& work) {
  QUARNEL_TRY(const std::size_t size, messageSize(bytes));
  if (size != bytes.size()) return fail(malformedHeader());
  QUARNEL_TRY(Message m, readHeader(bytes, work));
  m.body.assign(bytes.substr(headerSize(bytes)));
  QUARNEL_TRY(readValues(m.body, m.signature, m.bigEndian, false, work));
  return m;
}

Result<std::vector<Value>> parseValues(std::string_view data, std::string_view signature,
                                       bool bigEndian) {
  ReadWork work{workBudget(data.size())};
  return readValues(data, signature, bigEndian, true, work);
}

Result<void> BodyReader::align(std::size_t n) {
  const std::size_t to = (pos_ + n - 1) / n * n;
  if (to > data_.size()) return fail(malformedBody());
  pos_ = to;
  return {};
}

Result<std::uint32_t> BodyReader::uint32() {
  QUARNEL_TRY(align(4));
  if (data_.size() - pos_ < 4) return fail(malformedBody());
  const auto n = static_cast<std::uint32_t>(readNumber(data_, pos_, 4, bigEndian_));
  pos_ += 4;
  return n;
}

Result<bool> BodyReader::boolean() {
  QUARNEL_TRY(const std::uint32_t n, uint32());
  if (n > 1) return fail(malformedBody());
  return n == 1;
}

Result<std::string_view> BodyReader::string() {
  QUARNEL_TRY(const std::uint32_t size, uint32());
  if (size >= data_.size() - pos_) return fail(malformedBody());
  const std::string_view out = data_.substr(pos_, size);
  pos_ += size + 1;
  return out;
}

Result<std::string_view> BodyReader::signature() {
  if (pos_ >= data_.size()) return fail(malformedBody());
  const std::size_t size = static_cast<std::uint8_t>(data_[pos_++]);
  if (size >= data_.size() - pos_) return fail(malformedBody());
  const std::string_view out = data_.substr(pos_, size);
  pos_ += size + 1;
  return out;
}

Result<std::string_view> BodyReader::bytes() {
  QUARNEL_TRY(const std::uint32_t size, uint32());
  if (size > data_.size() - pos_) return fail(malformedBody());
  const std::string_view out = data_.substr(pos_, size);
  pos_ += size;
  return out;
}

Result<std::vector<std::string>> BodyReader::objectPaths() {
  QUARNEL_TRY(const std::uint32_t size, uint32());
  if (size > data_.size() - pos_) return fail(malformedBody());
  const std::size_t end = pos_ + size;
  std::vector<std::string> out;
  while (pos_ < end) {
    QUARNEL_TRY(const std::string_view path, string());
    out.emplace_back(path);
  }
  if (pos_ != end) return fail(malformedBody());
  return out;
}

Result<void> BodyReader::beginStruct() { return align(8); }

}  // namespace quarnel::dbus
