/*
 * Runs sniffContentType() over tables of byte strings, each row a label, an input and the expected
 * type. Many rows are near misses of a signature, which must fall through to text/plain or
 * application/octet-stream depending on whether they hold a binary data byte. Inputs with zero
 * bytes are written as s literals, since a plain literal converted to std::string ends at its
 * first zero.
 */
#include "files/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace quarnel {
namespace {

using namespace std::string_literals;

struct Case {
  std::string what;
  std::string bytes;
  std::string_view type;
};

void expectSniffs(const std::vector<Case>& cases) {
  // EXPECT lets the remaining rows run after a mismatch; all rows share this source line, so the
  // label tells them apart.
  for (const Case& c : cases) EXPECT_EQ(sniffContentType(c.bytes), c.type) << c.what;
}

// Two MPEG-1 Layer III frames of 128 kbit/s at 44.1 kHz: 144 * 128000 / 44100 = 417
// bytes each.
std::string mp3Frames(std::size_t secondAt) {
  // Everything but the two 4-byte headers stays zero. With secondAt 417 the string is 421 bytes,
  // within the 512-byte window, and the second header lies where the first frame ends; with 400 it
  // does not, and the zero bytes make the input binary. secondAt must be at least 4, or the
  // headers overlap.
  std::string bytes(secondAt + 4, '\0');
  bytes.replace(0, 4, "\xFF\xFB\x90\x64");
  bytes.replace(secondAt, 4, "\xFF\xFB\x90\x64");
  return bytes;
}

TEST(Sniff, ScriptableTypes) {
  expectSniffs({
      {"doctype", "<!DOCTYPE html>\n<html></html>", "text/html"},
      {"leading white space and lower case", " \t\r\n\x0C<html lang=en>", "text/html"},
      {"mixed case tag", "<HeAd>", "text/html"},
      {"each listed tag", "<script>", "text/html"},
      {"iframe", "<iframe src=x>", "text/html"},
      {"h1", "<h1>t</h1>", "text/html"},
      {"single-letter tags", "<b>bold</b>", "text/html"},
      {"p", "<p>", "text/html"},
      {"comment", "<!-- x -->", "text/html"},
      {"a tag must be terminated", "<htmlx>", "text/plain"},
      {"a tag at the end of input", "<html", "text/plain"},
      {"vertical tab is not a whitespace byte", "\x0B<html>", "application/octet-stream"},
      {"xml", "  <?xml version=\"1.0\"?><a/>", "text/xml"},
      {"xml is case-sensitive", "<?XML version=\"1.0\"?>", "text/plain"},
      {"pdf", "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n1 0 obj", "application/pdf"},
      {"pdf allows no leading white space", " %PDF-1.7", "text/plain"},
  });
}

TEST(Sniff, ByteOrderMarksAndPostScript) {
  // A mark has to win over the binary check: "hi" in UTF-16 holds zero bytes, so the same text
  // without a mark counts as binary.
  expectSniffs({
      {"postscript", "%!PS-Adobe-3.0\n", "application/postscript"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain"},
      {"utf-16le bom with its zero bytes", "\xFF\xFEh\0i\0"s, "text/plain"},
      {"utf-16be bom with its zero bytes", "\xFE\xFF\0h\0i"s, "text/plain"},
      {"utf-16 text without a bom", "h\0i\0"s, "application/octet-stream"},
  });
}

TEST(Sniff, Images) {
  expectSniffs({
      {"ico", "\0\0\1\0\1\0\x10\x10"s, "image/x-icon"},
      {"cur", "\0\0\2\0\1\0\x10\x10"s, "image/x-icon"},
      {"bmp", "BM\x36\x00\x0C\0\0\0"s, "image/bmp"},
      {"gif87a", "GIF87a\x01\0\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a\x01\0\x01\0"s, "image/gif"},
      {"truncated gif", "GIF8", "text/plain"},
      {"webp", "RIFF\x24\0\0\0WEBPVP8 \x18\0\0\0"s, "image/webp"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF\0"s, "image/jpeg"},
  });
}

TEST(Sniff, AudioAndVideo) {
  // The last byte, 84, gives the length of the name that follows: 4 for "webm". The matroska row
  // cuts it off and writes 88, for 8 letters.
  const std::string webmHeader =
      "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"
      "\x42\x82\x84"s;
  // A hex escape takes in every hex digit after it, so "\x18" and "ftyp" are separate literals:
  // joined, the f would belong to the escape. The size 0x18 is 24: 16 bytes up to the version,
  // then two brands of 4.
  expectSniffs({
      {"aiff", "FORM\0\0\0\x20" "AIFFCOMM"s, "audio/aiff"},
      {"mp3 with id3", "ID3\x04\0\0\0\0\0\x0A"s, "audio/mpeg"},
      {"ogg", "OggS\0\x02\0\0"s, "application/ogg"},
      {"midi", "MThd\0\0\0\x06\0\x01"s, "audio/midi"},
      {"avi", "RIFF\x10\0\0\0" "AVI LIST"s, "video/avi"},
      {"wave", "RIFF\x24\0\0\0WAVEfmt "s, "audio/wave"},
      {"mp4 major brand", "\0\0\0\x18" "ftypmp42\0\0\0\0isommp42"s, "video/mp4"},
      {"mp4 compatible brand", "\0\0\0\x18" "ftypisom\0\0\x02\0" "avc1mp41"s, "video/mp4"},
      {"ftyp box without mp4", "\0\0\0\x18" "ftypM4A \0\0\0\0M4A isom"s,
       "application/octet-stream"},
      {"ftyp box of odd size", "\0\0\0\x13" "ftypmp42\0\0\0\0isom"s, "application/octet-stream"},
      {"webm", webmHeader + "webm\x42\x87\x81\x04"s, "video/webm"},
      {"matroska", webmHeader.substr(0, webmHeader.size() - 1) + "\x88matroska"s,
       "application/octet-stream"},
      {"mp3 frames", mp3Frames(417), "audio/mpeg"},
      {"mp3 frame sync without a second frame", mp3Frames(400), "application/octet-stream"},
  });
}

TEST(Sniff, FontsAndArchives) {
  // Puts LP at offset 34. The filler 01 is a binary data byte, so a missed match would give
  // application/octet-stream.
  std::string eot(34, '\x01');
  eot += "LP\x02\0"s;
  expectSniffs({
      {"embedded opentype", eot, "application/vnd.ms-fontobject"},
      {"truetype", "\0\1\0\0\0\x0F\0\x80"s, "font/ttf"},
      {"opentype", "OTTO\0\x0B\0\x80"s, "font/otf"},
      {"collection", "ttcf\0\1\0\0"s, "font/collection"},
      {"woff", "wOFF\0\1\0\0"s, "font/woff"},
      {"woff2", "wOF2\0\1\0\0"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\0\0\0\0\0"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\0\0\0"s, "application/zip"},
      {"rar", "Rar!\x1A\x07\0\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\0"s, "application/octet-stream"},
  });
}

TEST(Sniff, TextOrBinaryLooksAtTheFirst512BytesOnly) {
  const std::string text(512, 'a');
  // The zero byte lands at index 512, the first past the window; in early it replaces index 511,
  // the last inside.
  std::string late = text + '\0';
  std::string early = text;
  early[511] = '\0';
  expectSniffs({
      {"plain text", "{\"a\": [1, 2]}\n", "text/plain"},
      {"utf-8 text", "gr\xC3\xBC\xC3\x9F dich\r\n\t\x0C\x1B[0m", "text/plain"},
      {"binary byte after the window", late, "text/plain"},
      {"binary byte inside the window", early, "application/octet-stream"},
      {"binary junk", "\x13\x37\xC0\xDE\x01\x02", "application/octet-stream"},
      {"single byte", "\x7F", "text/plain"},
  });
}

}  // namespace
}  // namespace quarnel
