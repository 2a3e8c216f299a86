#include "keyring/dbus_message.h"

#include <cstring>

namespace quarnel::dbus {
namespace {

constexpr std::size_t kMaxMessage = 128u << 20;  // the specification's limit
constexpr int kMaxDepth = 64;                   // 32 arrays and 32 structs at most

enum Field : std::uint8_t {
  kPath = 1, kInterface = 2, kMember = 3, kErrorName = 4, kReplySerial = 5,
  kDestination = 6, kSender = 7, kSignature = 8,
};

std::size_t alignmentOf(char type) {
  switch (type) {
    case 'y': case 'g': case 'v': return 1;
    case 'n': case 'q': return 2;
    case 'x': case 't': case 'd': case '(': case '{': return 8;
    default: return 4;
  }
}

// The index just past the single complete type that begins at sig[i]; npos when
// there is none.
std::size_t completeTypeEnd(std::string_view sig, std::size_t i, int depth = 0) {
  if (i >= sig.size() || depth > kMaxDepth) return std::string_view::npos;
  switch (sig[i]) {
    case 'y': case 'b': case 'n': case 'q': case 'i': case 'u': case 'x': case 't':
    case 'd': case 'h': case 's': case 'o': case 'g': case 'v':
      return i + 1;
    case 'a':
      return completeTypeEnd(sig, i + 1, depth + 1);
    case '(': case '{': {
      const char close = sig[i] == '(' ? ')' : '}';
      std::size_t j = i + 1;
      int members = 0;
      while (j < sig.size() && sig[j] != close) {
        j = completeTypeEnd(sig, j, depth + 1);
        if (j == std::string_view::npos) return j;
        ++members;
      }
      if (j >= sig.size() || members == 0 || (close == '}' && members != 2)) {
        return std::string_view::npos;
      }
      return j + 1;
    }
    default:
      return std::string_view::npos;
  }
}

Error malformedBody() { return Error("malformed D-Bus message body"); }
Error malformedHeader() { return Error("malformed D-Bus message header"); }

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  [[nodiscard]] std::size_t position() const { return pos_; }

  Result<Value> value(std::string_view sig, int depth) {
    if (depth > kMaxDepth || sig.empty()) return fail(malformedBody());
    const char type = sig[0];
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
      case 'i': case 'u': case 'h': { QUARNEL_TRY(v.number, fixed(4)); return v; }
      case 'x': case 't': case 'd': { QUARNEL_TRY(v.number, fixed(8)); return v; }
      case 's': case 'o': {
        QUARNEL_TRY(const std::uint64_t size, fixed(4));
        QUARNEL_TRY(v.text, text(size));
        return v;
      }
      case 'g': {
        QUARNEL_TRY(const std::uint64_t size, fixed(1));
        QUARNEL_TRY(v.text, text(size));
        return v;
      }
      case 'v': {
        QUARNEL_TRY(const std::uint64_t size, fixed(1));
        QUARNEL_TRY(v.text, text(size));
        if (completeTypeEnd(v.text, 0) != v.text.size()) return fail(malformedBody());
        QUARNEL_TRY(Value inner, value(v.text, depth + 1));
        v.items.push_back(std::move(inner));
        return v;
      }
      case 'a': {
        const std::string_view element = sig.substr(1, completeTypeEnd(sig, 1) - 1);
        QUARNEL_TRY(const std::uint64_t size, fixed(4));
        QUARNEL_TRY(align(alignmentOf(element[0])));
        if (size > data_.size() - pos_) return fail(malformedBody());
        const std::size_t end = pos_ + size;
        if (element == "y") {
          v.text.assign(data_.substr(pos_, size));
          pos_ = end;
          return v;
        }
        while (pos_ < end) {
          QUARNEL_TRY(Value item, value(element, depth + 1));
          v.items.push_back(std::move(item));
        }
        if (pos_ != end) return fail(malformedBody());
        return v;
      }
      case '(': case '{': {
        const std::size_t end = completeTypeEnd(sig, 0);
        std::size_t i = 1;
        while (i + 1 < end) {
          const std::size_t next = completeTypeEnd(sig, i);
          QUARNEL_TRY(Value item, value(sig.substr(i, next - i), depth + 1));
          v.items.push_back(std::move(item));
          i = next;
        }
        return v;
      }
      default:
        return fail(malformedBody());
    }
  }

 private:
  Result<void> align(std::size_t n) {
    const std::size_t to = (pos_ + n - 1) / n * n;
    if (to > data_.size()) return fail(malformedBody());
    pos_ = to;
    return {};
  }
  Result<std::uint64_t> fixed(std::size_t size) {
    if (size > data_.size() - pos_) return fail(malformedBody());
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < size; ++i) {
      n |= static_cast<std::uint64_t>(static_cast<std::uint8_t>(data_[pos_ + i])) << (8 * i);
    }
    pos_ += size;
    return n;
  }
  // `size` bytes and the nul after them.
  Result<std::string> text(std::uint64_t size) {
    if (size >= data_.size() - pos_ || data_[pos_ + size] != '\0') return fail(malformedBody());
    std::string out(data_.substr(pos_, size));
    if (out.find('\0') != std::string::npos) return fail(malformedBody());
    pos_ += size + 1;
    return out;
  }

  std::string_view data_;
  std::size_t pos_ = 0;
};

void putUint32(std::string& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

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

Result<std::vector<Value>> Message::values() const { return parseValues(body, signature); }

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
  field(kSignature, 'g', m.signature);
  h.endArray(fields);
  std::string out = h.data();
  out.resize((out.size() + 7) / 8 * 8, '\0');
  out += m.body;
  return out;
}

Result<std::size_t> messageSize(std::string_view start) {
  if (start.size() < 16 || start[0] != 'l' || start[3] != 1) return fail(malformedHeader());
  const auto u32 = [&](std::size_t at) {
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= std::uint32_t{static_cast<std::uint8_t>(start[at + i])} << (8 * i);
    return n;
  };
  const std::size_t body = u32(4), fields = u32(12);
  if (body > kMaxMessage || fields > kMaxMessage) return fail(malformedHeader());
  const std::size_t total = (16 + fields + 7) / 8 * 8 + body;
  if (total > kMaxMessage) return fail(malformedHeader());
  return total;
}

Result<Message> decode(std::string_view bytes) {
  QUARNEL_TRY(const std::size_t size, messageSize(bytes));
  if (size != bytes.size()) return fail(malformedHeader());
  Reader reader(bytes);
  auto header = reader.value("(yyyyuua(yv))", 0);
  if (!header) return fail(malformedHeader());
  Message m;
  const std::uint64_t type = (*header)[1].number;
  if (type < 1 || type > 4) return fail(malformedHeader());
  m.type = static_cast<MessageType>(type);
  m.flags = static_cast<std::uint8_t>((*header)[2].number);
  m.serial = static_cast<std::uint32_t>((*header)[5].number);
  for (const Value& f : (*header)[6].items) {
    const Value& v = f[1][0];
    switch (f[0].number) {
      case kPath: m.path = v.text; break;
      case kInterface: m.interface = v.text; break;
      case kMember: m.member = v.text; break;
      case kErrorName: m.errorName = v.text; break;
      case kReplySerial: m.replySerial = static_cast<std::uint32_t>(v.number); break;
      case kDestination: m.destination = v.text; break;
      case kSender: m.sender = v.text; break;
      case kSignature: m.signature = v.text; break;
      default: break;
    }
  }
  const std::size_t bodyStart = (reader.position() + 7) / 8 * 8;
  const std::size_t bodySize = (*header)[4].number;
  if (bodyStart + bodySize != bytes.size()) return fail(malformedHeader());
  m.body.assign(bytes.substr(bodyStart));
  return m;
}

Result<std::vector<Value>> parseValues(std::string_view data, std::string_view signature) {
  Reader reader(data);
  std::vector<Value> out;
  std::size_t i = 0;
  while (i < signature.size()) {
    const std::size_t next = completeTypeEnd(signature, i);
    if (next == std::string_view::npos) return fail(malformedBody());
    QUARNEL_TRY(Value v, reader.value(signature.substr(i, next - i), 0));
    out.push_back(std::move(v));
    i = next;
  }
  if (reader.position() != data.size()) return fail(malformedBody());
  return out;
}

}  // namespace quarnel::dbus
