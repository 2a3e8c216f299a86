#include "keyring/dbus_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "keyring/dbus_connection.h"

namespace quarnel::dbus {
namespace {

// A method return as the Secret Service sends one for GetSecret: the body's
// alignment (a struct, arrays of bytes, a trailing string) and every header field
// kind that a reply carries survive encoding and decoding.
TEST(DBusMessage, ARoundTripKeepsHeaderAndBody) {
  BodyWriter body;
  body.beginStruct();
  body.objectPath("/org/freedesktop/secrets/session/s1");
  const std::vector<std::uint8_t> iv(16, 7), value{1, 2, 3};
  body.bytes(iv);
  body.bytes(value);
  body.string("text/plain");
  Message m;
  m.type = MessageType::MethodReturn;
  m.serial = 9;
  m.replySerial = 4;
  m.destination = ":1.7";
  m.signature = "(oayays)";
  m.body = body.data();

  const std::string wire = encode(m);
  ASSERT_GE(wire.size(), 16u);
  auto size = messageSize(wire);
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, wire.size());
  auto back = decode(wire);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->type, MessageType::MethodReturn);
  EXPECT_EQ(back->serial, 9u);
  EXPECT_EQ(back->replySerial, 4u);
  EXPECT_EQ(back->destination, ":1.7");
  auto values = back->values();
  ASSERT_TRUE(values) << values.error().text();
  const Value& secret = (*values)[0];
  EXPECT_EQ(secret[0].text, "/org/freedesktop/secrets/session/s1");
  EXPECT_EQ(secret[1].text, std::string(16, '\7'));
  EXPECT_EQ(secret[2].text, std::string("\1\2\3", 3));
  EXPECT_EQ(secret[3].text, "text/plain");
}

// A dictionary of variants (the properties of CreateItem), an empty array whose
// elements would need padding, a boolean after it: the array lengths count no padding.
TEST(DBusMessage, ArraysAndVariantsFollowTheAlignmentRules) {
  BodyWriter body;
  const auto props = body.beginArray(8);
  body.beginStruct();
  body.string("Label");
  body.variantSignature("s");
  body.string("a label");
  body.beginStruct();
  body.string("Attributes");
  body.variantSignature("a{ss}");
  const auto attributes = body.beginArray(8);
  body.beginStruct();
  body.string("service");
  body.string("quarnel.evm-signer");
  body.endArray(attributes);
  body.endArray(props);
  const auto empty = body.beginArray(8);
  body.endArray(empty);
  body.boolean(true);

  auto values = parseValues(body.data(), "a{sv}a(ss)b");
  ASSERT_TRUE(values) << values.error().text();
  const Value& dict = (*values)[0];
  ASSERT_EQ(dict.items.size(), 2u);
  EXPECT_EQ(dict[0][0].text, "Label");
  EXPECT_EQ(dict[0][1].text, "s");
  EXPECT_EQ(dict[0][1][0].text, "a label");
  EXPECT_EQ(dict[1][1].text, "a{ss}");
  EXPECT_EQ(dict[1][1][0][0][1].text, "quarnel.evm-signer");
  EXPECT_TRUE((*values)[1].items.empty());
  EXPECT_EQ((*values)[2].number, 1u);
}

// The bus and the keyring are other processes: whatever they send is checked before
// it is read, and a message that does not follow the wire format is an error, never a
// read out of bounds.
TEST(DBusMessage, MalformedInputIsRefused) {
  BodyWriter ok;
  ok.string("abc");
  const std::string good = ok.data();  // 03 00 00 00 'a' 'b' 'c' 00
  struct Case {
    const char* name;
    std::string data;
    const char* signature;
  };
  const std::vector<Case> cases = {
      {"string longer than the data", std::string("\x09\0\0\0abc\0", 8), "s"},
      {"string without its nul", std::string("\x03\0\0\0abcd", 8), "s"},
      {"nul inside a string", std::string("\x03\0\0\0a\0c\0", 8), "s"},
      {"bytes left over", good + "x", "s"},
      {"array longer than the data", std::string("\xff\xff\xff\x7f", 4), "ay"},
      {"array ending inside an element", std::string("\x02\0\0\0\1\0\0\0", 8), "au"},
      {"boolean other than 0 or 1", std::string("\2\0\0\0", 4), "b"},
      {"variant of two types", std::string("\2ss\0", 4), "v"},
      {"variant of an unknown type", std::string("\1z\0", 3), "v"},
      {"truncated number", std::string("\1\0", 2), "u"},
      {"bad signature", good, "a"},
      {"dict entry of one type", good, "a{s}"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parseValues(c.data, c.signature)) << c.name;
  }
  // Deeply nested variants stop at a depth limit rather than at the end of the stack.
  std::string nested;
  for (int i = 0; i < 200; ++i) nested += std::string("\1v\0", 3);
  EXPECT_FALSE(parseValues(nested, "v"));

}

// The marshalling rules a reader must hold the sender to, each broken once in a body
// that is otherwise well-formed.
TEST(DBusMessage, BodiesBreakingTheMarshallingRulesAreRefused) {
  const auto u32 = [](std::uint32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), 4);
  };
  struct Case {
    const char* name;
    std::string data;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"padding that is not nul", std::string("\1\1\0\0", 4) + u32(5), "yu"},
      {"padding before an empty array's elements not nul",
       u32(0) + std::string("\1\0\0\0", 4), "a(u)"},
      {"invalid UTF-8 in a string", u32(2) + std::string("\xc3\x28\0", 3), "s"},
      {"an overlong UTF-8 form", u32(2) + std::string("\xc0\xaf\0", 3), "s"},
      {"a UTF-16 surrogate", u32(3) + std::string("\xed\xa0\x80\0", 4), "s"},
      {"an object path with an empty element", u32(3) + std::string("/a/\0", 4), "o"},
      {"an object path with a dash", u32(3) + std::string("/-b\0", 4), "o"},
      {"a signature value that is not one", std::string("\2a{\0", 4), "g"},
      {"a unix fd (none are taken)", u32(0), "h"},
      {"a dict entry outside an array", u32(0), "{su}"},
      {"a dict entry with a container key", u32(0), "a{vs}"},
      {"an empty struct", u32(0), "()"},
      {"arrays nested 33 deep", u32(0), std::string(33, 'a') + "y"},
      {"structs nested 33 deep", u32(0), std::string(33, '(') + "y" + std::string(33, ')')},
      {"an array over 64 MiB", u32((1u << 26) + 1), "ay"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parseValues(c.data, c.signature)) << c.name;
  }
  // The limits themselves, and text that is valid, are taken.
  EXPECT_TRUE(parseValues(u32(0), std::string(32, 'a') + "y"));
  EXPECT_TRUE(isValidSignature(std::string(32, '(') + "y" + std::string(32, ')')));
  EXPECT_TRUE(parseValues(u32(4) + std::string("/a/b\0", 5), "o"));
  EXPECT_TRUE(parseValues(u32(5) + std::string("\xc3\xa9\xe2\x82\xac\0", 6), "s"));
}

// A signal as the bus delivers one.
Message promptSignal() {
  BodyWriter body;
  body.string("abc");
  Message m;
  m.type = MessageType::Signal;
  m.serial = 7;
  m.path = "/p";
  m.interface = "org.freedesktop.Secret.Prompt";
  m.member = "Completed";
  m.sender = ":1.4";
  m.signature = "s";
  m.body = body.data();
  return m;
}

// What a header must hold, each rule broken once.
TEST(DBusMessage, HeadersBreakingTheRulesAreRefused) {
  const std::string wire = encode(promptSignal());
  auto good = decode(wire);
  ASSERT_TRUE(good) << good.error().text();
  EXPECT_EQ(good->sender, ":1.4");

  struct Case {
    std::string name;
    std::string wire;
  };
  std::vector<Case> cases;
  const auto changed = [&](const char* name, auto change) {
    Message m = promptSignal();
    change(m);
    cases.push_back({name, encode(m)});
  };
  changed("serial 0", [](Message& m) { m.serial = 0; });
  changed("a signal without its interface", [](Message& m) { m.interface.clear(); });
  changed("an interface name of one element", [](Message& m) { m.interface = "Prompt"; });
  changed("a member name with a dot", [](Message& m) { m.member = "Com.pleted"; });
  changed("a sender that is no bus name", [](Message& m) { m.sender = "1.4"; });
  changed("a body signature the body does not follow", [](Message& m) { m.signature = "u"; });
  changed("a body without a signature", [](Message& m) { m.signature.clear(); });
  changed("a return without a reply serial", [](Message& m) { m.type = MessageType::MethodReturn; });
  const auto broken = [&](const char* name, std::size_t at, char byte) {
    std::string bytes = wire;
    bytes[at] = byte;
    cases.push_back({name, bytes});
  };
  broken("message type 0", 1, 0);
  broken("protocol version 2", 3, 2);
  broken("body length past the end", 4, 100);
  cases.push_back({"one byte short", wire.substr(0, wire.size() - 1)});
  cases.push_back({"the fixed part only", wire.substr(0, 15)});
  for (const Case& c : cases) {
    EXPECT_FALSE(decode(c.wire)) << c.name;
  }

  // Fields written by hand after a signal's fixed part: the path field (code 1) as a
  // string, a field twice, the UNIX_FDS field (code 9).
  const auto withFields = [](const std::string& fields) {
    std::string out("l\4\0\1\0\0\0\0\1\0\0\0", 12);
    const auto length = static_cast<std::uint32_t>(fields.size());
    out.append(reinterpret_cast<const char*>(&length), 4);
    out += fields;
    out.resize((out.size() + 7) / 8 * 8, '\0');
    return out;
  };
  const std::string path("\1\1o\0\2\0\0\0/p\0\0\0\0\0\0", 16);
  const std::string interface("\2\1s\0\3\0\0\0a.b\0\0\0\0\0", 16);
  const std::string member("\3\1s\0\1\0\0\0m\0", 10);
  ASSERT_TRUE(decode(withFields(path + interface + member)));
  std::string pathAsString = path;
  pathAsString[2] = 's';
  EXPECT_FALSE(decode(withFields(pathAsString + interface + member)));
  EXPECT_FALSE(decode(withFields(path + path + interface + member)));
  EXPECT_FALSE(decode(withFields(std::string("\x09\1u\0\1\0\0\0", 8) + path + interface + member)));
  // No field has code 0.
  EXPECT_FALSE(decode(withFields(std::string("\0\1y\0\7\0\0\0", 8) + path + interface + member)));
  // A field of a code this reader does not know is skipped; a message type it does not
  // know decodes (its callers ignore it).
  EXPECT_TRUE(decode(withFields(std::string("\x20\1y\0\7\0\0\0", 8) + path + interface + member)));
  std::string typeNine = withFields(path + interface + member);
  typeNine[1] = 9;
  EXPECT_TRUE(decode(typeNine));
}

// The wire format lets the sender choose its byte order; a big-endian reply reads the same.
TEST(DBusMessage, BigEndianMessagesAreRead) {
  // A method return, serial 2, reply serial 5, from ":1.1", body "s" = "ok".
  const std::string header(
      "B\2\0\1" "\0\0\0\7" "\0\0\0\2" "\0\0\0\x1f"
      "\5\1u\0" "\0\0\0\5"
      "\7\1s\0" "\0\0\0\4" ":1.1\0\0\0\0"
      "\x08\1g\0\1s\0",
      16 + 8 + 16 + 7);
  const std::string wire = header + std::string(1, '\0') + std::string("\0\0\0\2ok\0", 7);
  auto m = decode(wire);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->type, MessageType::MethodReturn);
  EXPECT_EQ(m->serial, 2u);
  EXPECT_EQ(m->replySerial, 5u);
  EXPECT_EQ(m->sender, ":1.1");
  auto values = m->values();
  ASSERT_TRUE(values) << values.error().text();
  EXPECT_EQ((*values)[0].text, "ok");
}

// A signal of about `size` bytes whose body is an array of `depth` structs nested in
// one another around a byte, each element 8 bytes
// apart.
std::string nestedSignal(std::size_t size, int depth) {
  Message m;
  m.type = MessageType::Signal;
  m.serial = 3;
  m.sender = ":1.66";
  m.path = "/noise";
  m.interface = "org.example.Noise";
  m.member = "Noise";
  m.signature = "a" + std::string(depth, '(') + "y" + std::string(depth, ')');
  const std::size_t elements = (size - 512) / 8;
  // The array's length ends with its last element, without the padding after it.
  const auto length = static_cast<std::uint32_t>((elements - 1) * 8 + 1);
  std::string body(8 + length, '\0');
  std::memcpy(body.data(), &length, 4);
  m.body = std::move(body);
  return encode(m);
}

// The least time of three decodes of `wire`, which must succeed.
std::chrono::duration<double> decodeTime(const std::string& wire) {
  std::chrono::duration<double> least{1e9};
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const bool decoded = decode(wire).has_value();
    least = std::min<std::chrono::duration<double>>(least, std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(decoded);
  }
  return least;
}

// Checking a body costs the same per value however deep its values are nested: a
// 4 MiB signal nested 32 deep takes, per value, no more than a few times what one
// nested once takes (checking that scanned the signature again for each value would
// take about 16 times as long per value), and stays within its work budget, which a
// tight budget does not allow.
TEST(DBusMessage, CheckingABodyTakesTimeLinearInItsSize) {
  const std::string deep = nestedSignal(kMaxMessageSize, 32);
  const std::string shallow = nestedSignal(kMaxMessageSize, 1);
  const double deepPerValue = decodeTime(deep).count() / 33;
  const double shallowPerValue = decodeTime(shallow).count() / 2;
  EXPECT_LT(deepPerValue, 4 * shallowPerValue)
      << "per value: " << deepPerValue * 1e9 << " ns nested 32 deep, " << shallowPerValue * 1e9
      << " ns nested once";

  ReadWork work{.limit = std::numeric_limits<std::size_t>::max()};
  ASSERT_TRUE(decode(deep, work));
  EXPECT_LE(work.done, workBudget(deep.size()));
  ReadWork tight{.limit = deep.size()};
  auto refused = decode(deep, tight);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "malformed D-Bus message body");
}

// The typed reader takes a body's values in order, and refuses to read past its end.
TEST(DBusMessage, ABodyReaderReadsTheValuesOfAnExpectedSignature) {
  BodyWriter body;
  body.beginStruct();
  body.objectPath("/s1");
  body.bytes(std::vector<std::uint8_t>{1, 2});
  body.boolean(true);
  const auto paths = body.beginArray(4);
  body.objectPath("/a");
  body.objectPath("/b");
  body.endArray(paths);
  body.variantSignature("ay");
  Message m;
  m.body = body.data();
  BodyReader values(m);
  ASSERT_TRUE(values.beginStruct());
  EXPECT_EQ(values.string().value_or(""), "/s1");
  EXPECT_EQ(values.bytes().value_or(""), std::string("\1\2", 2));
  EXPECT_EQ(values.boolean().value_or(false), true);
  EXPECT_EQ(values.objectPaths().value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(values.signature().value_or(""), "ay");
  EXPECT_FALSE(values.string());
  EXPECT_FALSE(values.signature());
}

TEST(DBusMessage, MessagesOverTheSizeLimitAreRefusedFromTheirFirstBytes) {
  std::string start("l\2\0\1\0\0\0\0\1\0\0\0\0\0\0\0", 16);
  auto body = static_cast<std::uint32_t>(kMaxMessageSize);
  std::memcpy(start.data() + 4, &body, 4);
  EXPECT_FALSE(messageSize(start));
  body = 64;
  std::memcpy(start.data() + 4, &body, 4);
  EXPECT_EQ(messageSize(start).value_or(0), 16u + 64u);
}

TEST(DBusAddress, UnixSocketsOfAnAddressList) {
  EXPECT_EQ(unixSocketsOf("unix:path=/run/user/1000/bus"),
            std::vector<std::string>{"/run/user/1000/bus"});
  EXPECT_EQ(unixSocketsOf("unix:abstract=/tmp/dbus-x,guid=12ab"),
            std::vector<std::string>{std::string("\0/tmp/dbus-x", 12)});
  EXPECT_EQ(unixSocketsOf("tcp:host=localhost,port=1;unix:guid=1,path=/tmp/a%20b%2c"),
            std::vector<std::string>{"/tmp/a b,"});
  EXPECT_TRUE(unixSocketsOf("unix:path=/tmp/bad%2").empty());
  EXPECT_TRUE(unixSocketsOf("unix:path=").empty());
  EXPECT_TRUE(unixSocketsOf("").empty());
}

}  // namespace
}  // namespace quarnel::dbus
