#include "http/curl_receive.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace quarnel {
namespace {

struct RecordingSink final : BodySink {
  int begun = 0;
  std::string text;
  void begin() override {
    ++begun;
    text.clear();
  }
  void write(std::string_view piece) override { text += piece; }
};

// Feeds one piece to a callback as libcurl does, returning what the callback took.
std::size_t feed(std::size_t (*callback)(char*, std::size_t, std::size_t, void*),
                 TransferSink& sink, std::string piece) {
  return callback(piece.data(), 1, piece.size(), &sink);
}

TEST(CurlReceive, EachStatusLineStartsTheResponseAfreshAndOnlyA2xxBodyIsSunk) {
  RecordingSink body;
  TransferSink sink;
  sink.limit = 3;
  sink.bodySink = &body;

  // A redirect, whose headers and body are nobody's once the next response starts.
  for (const char* line : {"HTTP/1.1 302 Found\r\n", "Location: /next\r\n", "\r\n"}) {
    EXPECT_EQ(feed(curlHeaderCallback, sink, line), std::string_view(line).size());
  }
  EXPECT_EQ(feed(curlBodyCallback, sink, "mov"), 3u);
  EXPECT_EQ(sink.response.body, "mov");
  EXPECT_EQ(body.begun, 0);

  for (const char* line : {"HTTP/2 200\r\n", "X-A: \t spaced \t\r\n", "no colon here\r\n",
                           ": no name\r\n", "\r\n"}) {
    EXPECT_EQ(feed(curlHeaderCallback, sink, line), std::string_view(line).size());
  }
  const std::vector<HttpHeaders::Field> fields = {{"X-A", "spaced"}};
  EXPECT_EQ(sink.response.headers.fields(), fields);
  EXPECT_EQ(sink.response.body, "");
  EXPECT_EQ(feed(curlBodyCallback, sink, "ab"), 2u);
  EXPECT_EQ(feed(curlBodyCallback, sink, "cd"), 0u);  // past the limit: the transfer stops
  EXPECT_EQ(body.begun, 1);
  EXPECT_EQ(body.text, "abc");
  EXPECT_TRUE(sink.response.bodyToSink);
  EXPECT_TRUE(sink.response.bodyTruncated);
  EXPECT_EQ(sink.response.bodyLength(), 3u);

  // A status that cannot be read is no success: its body stays in the response.
  feed(curlHeaderCallback, sink, "HTTP/1.1 2x0 OK\r\n");
  EXPECT_FALSE(sink.response.bodyTruncated);
  EXPECT_EQ(feed(curlBodyCallback, sink, "zz"), 2u);
  EXPECT_FALSE(sink.response.bodyToSink);
  EXPECT_EQ(sink.response.body, "zz");
  EXPECT_EQ(body.begun, 1);
}

}  // namespace
}  // namespace quarnel
