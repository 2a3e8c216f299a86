// The index beside a journal file: checkpoints that let a reader of recent attempts
// skip the older part of the file. Each checkpoint is one fixed-width line
// "<offset> <time>\n" (16 hexadecimal digits each): every record before byte `offset`
// of the journal was made at or before `time` (milliseconds since the epoch). A
// checkpoint is added under the journal's lock whenever the journal has grown by
// kCheckpointBytes since the last one. The index is only a shortcut: one that is
// missing or does not match its journal is ignored (and started again by the next
// append), so that a reader reads the whole journal.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

#include "quarnel/base/error.h"

namespace quarnel::journal::index {

inline constexpr off_t kCheckpointBytes = 256 * 1024;

// The offset of the journal (open as `journalFd`, `journalSize` bytes) from which every
// record made at or after `since` can be read: the last checkpoint whose time is before
// `since`, 0 when there is none or the index does not match the journal. `indexFd` may
// be -1 (no index). Errors: reading the index fails.
[[nodiscard]] Result<off_t> windowStart(int indexFd, int journalFd, off_t journalSize,
                                        std::chrono::system_clock::time_point since);

// Called under the journal's exclusive lock after an append that made the journal
// `journalSize` bytes long: adds a checkpoint when it has grown by kCheckpointBytes
// since the last one (reading only the records since then), and starts the index
// again when it does not match the journal. Errors: reading or writing fails.
[[nodiscard]] Result<void> extend(int indexFd, int journalFd, off_t journalSize);

// The time of a journal record (its "time" member); none for a line that is not a
// record (every reader skips it); the largest time point for a record whose time does
// not read (every reader counts it).
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> lineTime(std::string_view line);

}  // namespace quarnel::journal::index
