#include "journal_index.h"

#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "quarnel/journal/journal.h"

namespace quarnel::journal::index {
namespace {

using Clock = std::chrono::system_clock;
constexpr std::size_t kLine = 34;  // 16 + 1 + 16 + 1

struct Checkpoint {
  off_t offset = 0;
  std::int64_t millis = 0;
};

Error ioError(std::string_view step) {
  return Error("payment journal index: " + std::string(step) + ": " + std::strerror(errno));
}

Result<std::size_t> preadAll(int fd, char* into, std::size_t size, off_t at) {
  std::size_t have = 0;
  while (have < size) {
    const ssize_t n = ::pread(fd, into + have, size - have, at + static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ioError("read"));
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  return have;
}

std::optional<Checkpoint> decode(std::string_view line) {
  if (line.size() != kLine || line[16] != ' ' || line[33] != '\n') return std::nullopt;
  unsigned long long offset = 0, millis = 0;
  if (std::sscanf(std::string(line).c_str(), "%16llx %16llx", &offset, &millis) != 2) {
    return std::nullopt;
  }
  return Checkpoint{static_cast<off_t>(offset), static_cast<std::int64_t>(millis)};
}

// Every checkpoint, in order; none when the index is not a whole number of lines, a
// line does not read, offsets do not grow, or one lies beyond the journal or not at the
// start of one of its lines.
Result<std::vector<Checkpoint>> readAll(int indexFd, int journalFd, off_t journalSize) {
  std::vector<Checkpoint> out;
  if (indexFd < 0) return out;
  const off_t size = ::lseek(indexFd, 0, SEEK_END);
  if (size < 0) return fail(ioError("seek"));
  if (size % static_cast<off_t>(kLine) != 0) return out;
  std::string text(static_cast<std::size_t>(size), '\0');
  QUARNEL_TRY(const std::size_t got, preadAll(indexFd, text.data(), text.size(), 0));
  if (got != text.size()) return std::vector<Checkpoint>{};
  for (std::size_t at = 0; at < text.size(); at += kLine) {
    const auto checkpoint = decode(std::string_view(text).substr(at, kLine));
    if (!checkpoint || checkpoint->offset > journalSize ||
        (!out.empty() && checkpoint->offset <= out.back().offset)) {
      return std::vector<Checkpoint>{};
    }
    out.push_back(*checkpoint);
  }
  if (!out.empty()) {
    char before = 0;
    QUARNEL_TRY(const std::size_t n, preadAll(journalFd, &before, 1, out.back().offset - 1));
    if (n != 1 || before != '\n') return std::vector<Checkpoint>{};
  }
  return out;
}

std::int64_t millisOf(Clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

std::optional<Clock::time_point> lineTime(std::string_view line) {
  auto entry = decodeEntry(line);
  if (!entry || entry->AttemptID.empty()) return std::nullopt;  // not a record: never read
  auto time = parseTime(entry->Time);
  // A record whose time does not read is counted by every reader, so no checkpoint
  // may ever be placed after it as if it were old.
  if (!time) return Clock::time_point::max();
  return *time;
}

Result<off_t> windowStart(int indexFd, int journalFd, off_t journalSize, Clock::time_point since) {
  QUARNEL_TRY(const std::vector<Checkpoint> checkpoints, readAll(indexFd, journalFd, journalSize));
  const std::int64_t limit = millisOf(since);
  off_t start = 0;
  for (const Checkpoint& c : checkpoints) {
    if (c.millis >= limit) break;  // times only grow along the index
    start = c.offset;
  }
  return start;
}

Result<void> extend(int indexFd, int journalFd, off_t journalSize) {
  QUARNEL_TRY(std::vector<Checkpoint> checkpoints, readAll(indexFd, journalFd, journalSize));
  if (checkpoints.empty() && ::ftruncate(indexFd, 0) != 0) return fail(ioError("truncate"));
  Checkpoint last = checkpoints.empty() ? Checkpoint{} : checkpoints.back();
  if (journalSize - last.offset < kCheckpointBytes) return {};
  // The records since the last checkpoint, a checkpoint after each kCheckpointBytes of
  // them (many when an index is started on a long journal), each with the newest time
  // among its records and those before.
  std::string text(static_cast<std::size_t>(journalSize - last.offset), '\0');
  QUARNEL_TRY(const std::size_t got, preadAll(journalFd, text.data(), text.size(), last.offset));
  text.resize(got);
  const off_t base = last.offset;
  std::string lines;
  std::int64_t newest = last.millis;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t eol = text.find('\n', at);
    if (eol == std::string::npos) break;  // a line still being written: not yet
    if (const auto time = lineTime(std::string_view(text).substr(at, eol - at))) {
      newest = *time == Clock::time_point::max() ? INT64_MAX : std::max(newest, millisOf(*time));
    }
    at = eol + 1;
    const off_t end = base + static_cast<off_t>(at);
    if (end - last.offset < kCheckpointBytes) continue;
    char line[kLine + 1];
    std::snprintf(line, sizeof line, "%016llx %016llx\n", static_cast<unsigned long long>(end),
                  static_cast<unsigned long long>(std::max<std::int64_t>(newest, 0)) &
                      0x7fffffffffffffffULL);
    lines.append(line, kLine);
    last = Checkpoint{end, newest};
  }
  for (std::size_t have = 0; have < lines.size();) {
    const ssize_t n = ::write(indexFd, lines.data() + have, lines.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(ioError("write"));
    have += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace quarnel::journal::index
