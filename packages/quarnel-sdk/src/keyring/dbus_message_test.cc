#include "keyring/dbus_message.h"

#include <gtest/gtest.h>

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

  Message m;
  m.type = MessageType::Signal;
  m.path = "/p";
  m.interface = "org.freedesktop.Secret.Prompt";
  m.member = "Completed";
  m.signature = "s";
  m.body = good;
  const std::string wire = encode(m);
  ASSERT_TRUE(decode(wire));
  std::string bigEndian = wire;
  bigEndian[0] = 'B';
  std::string badType = wire;
  badType[1] = 9;
  std::string longBody = wire;
  longBody[4] = 100;
  for (const std::string& broken :
       {bigEndian, badType, longBody, wire.substr(0, wire.size() - 1), wire.substr(0, 15)}) {
    EXPECT_FALSE(decode(broken)) << broken.size();
  }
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
