// Content sniffing by the WHATWG MIME Sniffing standard: the rules for identifying an
// unknown MIME type, with the sniff-scriptable flag set (so HTML, XML and PDF are
// recognised), over at most the first kSniffLength bytes.
#pragma once

#include <cstddef>
#include <string_view>

namespace quarnel {

inline constexpr std::size_t kSniffLength = 512;

// The sniffed media type, without parameters. Checked in this order: HTML, XML and PDF;
// PostScript and text with a UTF-16 or UTF-8 byte order mark; images; audio and video
// (MP4, WebM and MP3 frames included); fonts; archives. Anything else is "text/plain"
// when it holds no binary data byte, else "application/octet-stream".
[[nodiscard]] std::string_view sniffContentType(std::string_view bytes);

}  // namespace quarnel
