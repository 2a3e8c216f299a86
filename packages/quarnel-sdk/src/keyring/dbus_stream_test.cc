#include "keyring/dbus_stream.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace quarnel::dbus {
namespace {

Message signal(std::uint32_t serial, std::string body = {}) {
  Message m;
  m.type = MessageType::Signal;
  m.serial = serial;
  m.sender = ":1.5";
  m.path = "/p";
  m.interface = "org.example.Noise";
  m.member = "Noise";
  if (!body.empty()) {
    m.signature = "ay";
    m.body = std::move(body);
  }
  return m;
}

// A body "ay" of `size` bytes.
std::string bytesBody(std::size_t size) {
  std::string body(4 + size, 'x');
  const auto length = static_cast<std::uint32_t>(size);
  std::memcpy(body.data(), &length, 4);
  return body;
}

// Everything the stream gives out once `chunks` have come, in order; "error" for a failure.
std::vector<std::string> framesOf(const std::vector<std::string_view>& chunks,
                                  std::size_t* mostBuffered = nullptr) {
  MessageStream stream;
  std::vector<std::string> out;
  for (const std::string_view chunk : chunks) {
    stream.append(chunk);
    if (mostBuffered != nullptr) *mostBuffered = std::max(*mostBuffered, stream.buffered());
    for (;;) {
      auto frame = stream.next();
      if (!frame) return out.push_back("error"), out;
      if (!*frame) break;
      out.push_back(std::to_string((*frame)->message.serial) +
                    ((*frame)->oversized ? " oversized" : ""));
    }
  }
  return out;
}

// Several messages in one read, and the same messages cut at every byte, come out the
// same, in order.
TEST(DBusStream, MessagesComeOutWhereverTheBytesAreCut) {
  const std::string wire =
      encode(signal(1)) + encode(signal(2, bytesBody(3))) + encode(signal(3, bytesBody(100)));
  const std::vector<std::string> expected{"1", "2", "3"};
  EXPECT_EQ(framesOf({wire}), expected);
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    const std::string_view all(wire);
    EXPECT_EQ(framesOf({all.substr(0, cut), all.substr(cut)}), expected) << "cut at " << cut;
  }
}

// A message larger than the reader takes is given by its header and its body passed
// over as it comes, never held; the stream goes on with the next message. Bytes that
// are no message end it.
TEST(DBusStream, OversizedMessagesArePassedOverWithoutBeingHeld) {
  const std::string wire = encode(signal(1, bytesBody(5u << 20))) + encode(signal(2));
  std::vector<std::string_view> chunks;
  constexpr std::size_t kChunk = 65536;
  for (std::size_t at = 0; at < wire.size(); at += kChunk) {
    chunks.push_back(std::string_view(wire).substr(at, kChunk));
  }
  std::size_t mostBuffered = 0;
  EXPECT_EQ(framesOf(chunks, &mostBuffered), (std::vector<std::string>{"1 oversized", "2"}));
  EXPECT_LE(mostBuffered, kChunk);

  std::string tooLargeForTheWire = encode(signal(1));
  const auto length = static_cast<std::uint32_t>(kMaxWireMessageSize);
  std::memcpy(tooLargeForTheWire.data() + 4, &length, 4);
  EXPECT_EQ(framesOf({tooLargeForTheWire}), std::vector<std::string>{"error"});
  EXPECT_EQ(framesOf({std::string(16, 'x')}), std::vector<std::string>{"error"});
}

}  // namespace
}  // namespace quarnel::dbus
