#include "files/sniff.h"

#include <array>
#include <cstdint>
#include <span>

namespace quarnel {
namespace {

using namespace std::string_view_literals;

unsigned char byteAt(std::string_view b, std::size_t i) { return static_cast<unsigned char>(b[i]); }

bool isWhitespaceByte(unsigned char c) {
  return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}
bool isTagTerminatingByte(unsigned char c) { return c == 0x20 || c == 0x3E; }
bool isBinaryDataByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}
bool isAsciiLetter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// One row of the standard's pattern tables. The mask marks significant bits (0xFF: the
// whole byte, 0x00: ignored); an empty mask means every byte is significant, and
// ignoreCase applies the mask 0xDF to letters so that the upper-case pattern also
// matches lower case.
struct BytePattern {
  std::string_view pattern;
  std::string_view type;
  std::string_view mask = {};
  bool skipWhitespace = false;  // leading whitespace bytes are ignored
  bool tagTerminated = false;   // a tag-terminating byte must follow the pattern
  bool ignoreCase = false;
};

// The pattern matching algorithm of the standard, with the tag-terminating byte of the
// HTML rows as an implied last byte of the pattern.
bool matches(std::string_view in, const BytePattern& p) {
  const std::size_t length = p.pattern.size() + (p.tagTerminated ? 1 : 0);
  if (in.size() < length) return false;
  std::size_t s = 0;
  if (p.skipWhitespace) {
    while (s < in.size() && isWhitespaceByte(byteAt(in, s))) ++s;
  }
  if (in.size() - s < length) return false;
  for (std::size_t i = 0; i < p.pattern.size(); ++i) {
    const unsigned char want = byteAt(p.pattern, i);
    unsigned char mask = p.mask.empty() ? 0xFF : byteAt(p.mask, i);
    if (p.ignoreCase && isAsciiLetter(want)) mask = 0xDF;
    if ((byteAt(in, s + i) & mask) != want) return false;
  }
  return !p.tagTerminated || isTagTerminatingByte(byteAt(in, s + p.pattern.size()));
}

std::string_view firstMatch(std::string_view in, std::span<const BytePattern> table) {
  for (const BytePattern& row : table) {
    if (matches(in, row)) return row.type;
  }
  return {};
}

constexpr BytePattern htmlTag(std::string_view tag) {
  return {.pattern = tag, .type = "text/html", .skipWhitespace = true, .tagTerminated = true,
          .ignoreCase = true};
}

constexpr std::string_view kRiffMask = "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF"sv;

// Scriptable types: checked because the sniff-scriptable flag is set.
constexpr std::array kScriptable{
    htmlTag("<!DOCTYPE HTML"), htmlTag("<HTML"),  htmlTag("<HEAD"),  htmlTag("<SCRIPT"),
    htmlTag("<IFRAME"),        htmlTag("<H1"),    htmlTag("<DIV"),   htmlTag("<FONT"),
    htmlTag("<TABLE"),         htmlTag("<A"),     htmlTag("<STYLE"), htmlTag("<TITLE"),
    htmlTag("<B"),             htmlTag("<BODY"),  htmlTag("<BR"),    htmlTag("<P"),
    htmlTag("<!--"),
    BytePattern{.pattern = "<?xml", .type = "text/xml", .skipWhitespace = true},
    BytePattern{.pattern = "%PDF-", .type = "application/pdf"},
};

constexpr std::array kTextual{
    BytePattern{.pattern = "%!PS-Adobe-", .type = "application/postscript"},
    BytePattern{.pattern = "\xFE\xFF\0\0"sv, .type = "text/plain", .mask = "\xFF\xFF\0\0"sv},
    BytePattern{.pattern = "\xFF\xFE\0\0"sv, .type = "text/plain", .mask = "\xFF\xFF\0\0"sv},
    BytePattern{.pattern = "\xEF\xBB\xBF\0"sv, .type = "text/plain", .mask = "\xFF\xFF\xFF\0"sv},
};

constexpr std::array kImage{
    BytePattern{.pattern = "\0\0\1\0"sv, .type = "image/x-icon"},
    BytePattern{.pattern = "\0\0\2\0"sv, .type = "image/x-icon"},
    BytePattern{.pattern = "BM", .type = "image/bmp"},
    BytePattern{.pattern = "GIF87a", .type = "image/gif"},
    BytePattern{.pattern = "GIF89a", .type = "image/gif"},
    BytePattern{.pattern = "RIFF\0\0\0\0WEBPVP"sv, .type = "image/webp",
                .mask = "\xFF\xFF\xFF\xFF\0\0\0\0\xFF\xFF\xFF\xFF\xFF\xFF"sv},
    BytePattern{.pattern = "\x89PNG\r\n\x1A\n"sv, .type = "image/png"},
    BytePattern{.pattern = "\xFF\xD8\xFF"sv, .type = "image/jpeg"},
};

constexpr std::array kAudioVideo{
    BytePattern{.pattern = "FORM\0\0\0\0AIFF"sv, .type = "audio/aiff", .mask = kRiffMask},
    BytePattern{.pattern = "ID3", .type = "audio/mpeg"},
    BytePattern{.pattern = "OggS\0"sv, .type = "application/ogg"},
    BytePattern{.pattern = "MThd\0\0\0\6"sv, .type = "audio/midi"},
    BytePattern{.pattern = "RIFF\0\0\0\0AVI "sv, .type = "video/avi", .mask = kRiffMask},
    BytePattern{.pattern = "RIFF\0\0\0\0WAVE"sv, .type = "audio/wave", .mask = kRiffMask},
};

constexpr std::array kFont{
    BytePattern{.pattern = "\0\1\0\0"sv, .type = "font/ttf"},
    BytePattern{.pattern = "OTTO", .type = "font/otf"},
    BytePattern{.pattern = "ttcf", .type = "font/collection"},
    BytePattern{.pattern = "wOFF", .type = "font/woff"},
    BytePattern{.pattern = "wOF2", .type = "font/woff2"},
};

constexpr std::array kArchive{
    BytePattern{.pattern = "\x1F\x8B\x08"sv, .type = "application/x-gzip"},
    BytePattern{.pattern = "PK\x03\x04"sv, .type = "application/zip"},
    BytePattern{.pattern = "Rar!\x1A\x07\0"sv, .type = "application/x-rar-compressed"},
};

std::uint32_t bigEndian32(std::string_view b, std::size_t i) {
  return std::uint32_t{byteAt(b, i)} << 24 | std::uint32_t{byteAt(b, i + 1)} << 16 |
         std::uint32_t{byteAt(b, i + 2)} << 8 | byteAt(b, i + 3);
}

// An ISO base media file whose "ftyp" box names the brand "mp4" as its major brand or
// among its compatible brands.
bool isMp4(std::string_view b) {
  if (b.size() < 12) return false;
  const std::uint32_t boxSize = bigEndian32(b, 0);
  if (b.size() < boxSize || boxSize % 4 != 0) return false;
  if (b.substr(4, 4) != "ftyp") return false;
  if (b.substr(8, 3) == "mp4") return true;  // the major brand
  for (std::size_t at = 16; at < boxSize; at += 4) {
    if (b.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// The length of an EBML variable-size integer: one more than the leading zero bits of
// its first byte, at most 8.
std::size_t vintLength(unsigned char first) {
  std::size_t length = 1;
  for (unsigned mask = 0x80; length < 8 && (first & mask) == 0; mask >>= 1) ++length;
  return length;
}

// An EBML document whose DocType element (ID 0x4282), within its first 38 bytes, holds
// "webm", possibly after zero padding.
bool isWebm(std::string_view b) {
  if (!b.starts_with("\x1A\x45\xDF\xA3"sv)) return false;
  for (std::size_t i = 4; i + 1 < b.size() && i < 38; ++i) {
    if (byteAt(b, i) != 0x42 || byteAt(b, i + 1) != 0x82) continue;
    std::size_t at = i + 2;
    if (at >= b.size()) return false;
    at += vintLength(byteAt(b, at));
    if (at + 4 >= b.size()) return false;
    while (at < b.size() && b[at] == '\0') ++at;
    return b.substr(at).starts_with("webm");
  }
  return false;
}

// An MPEG audio Layer III frame header at s: the 11-bit frame sync, a defined version,
// layer III, a usable bit rate and a defined sampling rate.
bool isMp3FrameHeader(std::string_view b, std::size_t s) {
  if (s + 4 > b.size()) return false;
  const unsigned char b1 = byteAt(b, s + 1), b2 = byteAt(b, s + 2);
  if (byteAt(b, s) != 0xFF || (b1 & 0xE0) != 0xE0) return false;
  const unsigned version = (b1 >> 3) & 3, layer = (b1 >> 1) & 3;
  const unsigned bitRateIndex = b2 >> 4, sampleRateIndex = (b2 >> 2) & 3;
  return version != 1 && layer == 1 && bitRateIndex != 0 && bitRateIndex != 15 &&
         sampleRateIndex != 3;
}

// The length of the Layer III frame whose valid header is at s:
// scale * bit rate / sampling rate + padding, with scale 144 for MPEG-1, else 72.
std::size_t mp3FrameLength(std::string_view b, std::size_t s) {
  static constexpr std::array<std::uint32_t, 15> kMpeg1Rates{
      0, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 160000, 192000,
      224000, 256000, 320000};
  static constexpr std::array<std::uint32_t, 15> kMpeg2Rates{
      0, 8000, 16000, 24000, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000,
      128000, 144000, 160000};
  static constexpr std::array<std::uint32_t, 3> kSampleRates{44100, 48000, 32000};
  const unsigned char b1 = byteAt(b, s + 1), b2 = byteAt(b, s + 2);
  const unsigned version = (b1 >> 3) & 3;  // 3: MPEG-1, 2: MPEG-2, 0: MPEG-2.5
  const bool mpeg1 = version == 3;
  const std::uint32_t bitRate = (mpeg1 ? kMpeg1Rates : kMpeg2Rates)[b2 >> 4];
  const unsigned rateShift = mpeg1 ? 0 : version == 2 ? 1 : 2;  // MPEG-2 halves, 2.5 quarters
  const std::uint32_t sampleRate = kSampleRates[(b2 >> 2) & 3] >> rateShift;
  const std::uint32_t padding = (b2 >> 1) & 1;
  return (mpeg1 ? 144 : 72) * bitRate / sampleRate + padding;
}

// MP3 without an ID3 tag: a Layer III frame header at the start, and another one right
// where that frame ends.
bool isMp3WithoutId3(std::string_view b) {
  if (!isMp3FrameHeader(b, 0)) return false;
  const std::size_t next = mp3FrameLength(b, 0);
  return next >= 4 && isMp3FrameHeader(b, next);
}

std::string_view matchAudioVideo(std::string_view b) {
  if (const auto type = firstMatch(b, kAudioVideo); !type.empty()) return type;
  if (isMp4(b)) return "video/mp4";
  if (isWebm(b)) return "video/webm";
  if (isMp3WithoutId3(b)) return "audio/mpeg";
  return {};
}

// Embedded OpenType: 34 bytes of any value, then "LP".
std::string_view matchFont(std::string_view b) {
  if (b.size() >= 36 && b.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  return firstMatch(b, kFont);
}

}  // namespace

std::string_view sniffContentType(std::string_view bytes) {
  const std::string_view header = bytes.substr(0, kSniffLength);
  std::string_view type = firstMatch(header, kScriptable);
  if (type.empty()) type = firstMatch(header, kTextual);
  if (type.empty()) type = firstMatch(header, kImage);
  if (type.empty()) type = matchAudioVideo(header);
  if (type.empty()) type = matchFont(header);
  if (type.empty()) type = firstMatch(header, kArchive);
  if (!type.empty()) return type;
  for (const char c : header) {
    if (isBinaryDataByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain";
}

}  // namespace quarnel
