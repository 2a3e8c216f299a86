#include "quarnel/journal/journal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <utility>

#include <boost/json/value.hpp>

#include "journal_index.h"
#include "quarnel/base/text.h"
#include "quarnel/json/decode.h"
#include "quarnel/json/writer.h"

namespace quarnel::journal {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr std::pair<State, std::string_view> kStateNames[] = {
    {State::Sent, "sent"},
    {State::Settled, "settled"},
    {State::Failed, "failed"},
    {State::Refused, "refused"},
    {State::Expired, "expired"},
};

Error systemError(std::string_view what, const fs::path& path, int code) {
  return Error("payment journal " + path.string() + ": " + std::string(what) + ": " +
               std::strerror(code));
}

// An open descriptor, closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Holds flock(2) on a descriptor until it goes. flock binds to the open file
// description, so two opens of the journal exclude each other even in one process.
class FileLock {
 public:
  FileLock(int fd, int operation) : fd_(fd) {
    int rc;
    do rc = ::flock(fd, operation);
    while (rc != 0 && errno == EINTR);
    locked_ = rc == 0;
    code_ = locked_ ? 0 : errno;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() {
    if (locked_) ::flock(fd_, LOCK_UN);
  }
  [[nodiscard]] bool locked() const { return locked_; }
  [[nodiscard]] int code() const { return code_; }

 private:
  int fd_;
  bool locked_ = false;
  int code_ = 0;
};

Result<void> writeAll(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> readAll(int fd, const fs::path& path, off_t from = 0) {
  std::string text;
  char buffer[65536];
  for (off_t offset = from;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", path, errno));
    }
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    offset += n;
  }
}

// True when a later record in state `later` may replace an attempt's `current` state.
// An attempt that ended (settled, or failed after its paid request) is never lowered
// to sent or refused by a later line: a settled payment keeps counting whatever is
// appended after it, and a failed one may still turn out settled, or expired once the
// chain shows that its authorisation was never used and no longer can be.
bool supersedes(State later, State current) {
  switch (current) {
    case State::Settled: return false;
    case State::Expired: return later == State::Settled;
    case State::Failed:
      return later == State::Settled || later == State::Failed || later == State::Expired;
    default: return true;
  }
}

// The latest record of each attempt, in the order of each attempt's first record,
// with the time of that first record beside it.
struct Folded {
  std::vector<Entry> latest;
  std::vector<std::string> firstTime;
};

// `partial`: the text starts inside the journal, so an attempt whose first line here is
// a later state (it began before the text) is left out, as its first record is older
// than any reader of this part wants.
Folded fold(std::string_view text, bool partial = false) {
  Folded folded;
  std::map<std::string, std::size_t, std::less<>> index;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto entry = decodeEntry(line);
    if (!entry || entry->AttemptID.empty()) continue;  // a torn or foreign line
    if (auto it = index.find(entry->AttemptID); it != index.end()) {
      Entry& latest = folded.latest[it->second];
      if (supersedes(entry->State, latest.State)) latest = std::move(*entry);
      continue;
    }
    if (partial && entry->State != State::Sent && entry->State != State::Refused) continue;
    index.emplace(entry->AttemptID, folded.latest.size());
    folded.firstTime.push_back(entry->Time);
    folded.latest.push_back(std::move(*entry));
  }
  return folded;
}

Result<void> makeFolder(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    QUARNEL_TRY(makeFolder(folder.parent_path()));
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(systemError("create folder", folder, errno));
  }
  return {};
}

Error untrusted(const fs::path& path, const std::string& what) {
  return Error("payment journal " + path.string() + ": " + what + "; refusing to use it");
}

std::string octalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The checks of a folder or file the journal is about to trust: this user's, and
// writable by nobody else (the file readable by nobody else either).
Result<void> checkOwnerAndMode(const fs::path& path, int fd, bool folder, const fs::path& shown) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return fail(systemError("stat", path, errno));
  const std::string what = folder ? "its folder " + shown.string() : std::string("the file");
  if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    return fail(untrusted(path, what + (folder ? " is not a folder" : " is not a regular file")));
  }
  if (st.st_uid != ::geteuid()) {
    return fail(untrusted(path, what + " belongs to another user (uid " +
                                    std::to_string(st.st_uid) + ")"));
  }
  const mode_t forbidden = folder ? 022 : 077;
  if ((st.st_mode & forbidden) != 0) {
    return fail(untrusted(path, what + " has mode " + octalMode(st.st_mode) + "; it must be " +
                                    (folder ? "writable only by its owner (chmod 700 "
                                            : "private to its owner (chmod 600 ") +
                                    shown.string() + ")"));
  }
  return {};
}

// Opens the journal file with `flags` inside its folder, following a symbolic link in
// neither, after checking the owner and mode of both. Returns -1 with errno ENOENT when
// the folder or (without O_CREAT) the file does not exist.
Result<int> openTrusted(const fs::path& path, int flags) {
  const fs::path folder = path.parent_path();
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) {
    if (errno == ENOENT) return -1;
    if (errno == ELOOP || errno == ENOTDIR) {
      return fail(untrusted(path, "its folder " + folder.string() +
                                      " is a symbolic link or not a folder"));
    }
    return fail(systemError("open", folder, errno));
  }
  const Fd folderFd(dir);
  QUARNEL_TRY(checkOwnerAndMode(path, dir, true, folder));
  const int fd = ::openat(dir, path.filename().c_str(),
                          flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    if (errno == ELOOP) return fail(untrusted(path, "the file is a symbolic link"));
    return fail(systemError("open", path, errno));
  }
  Fd file(fd);
  QUARNEL_TRY(checkOwnerAndMode(path, fd, false, path));
  return file.release();
}

class FileJournal final : public Journal {
 public:
  explicit FileJournal(fs::path path) : path_(std::move(path)) {}

  Result<void> admit(const Entry& entry, const Check& check) override {
    return append(entry, &check);
  }

  Result<void> record(const Entry& entry) override { return append(entry, nullptr); }

  Result<std::vector<Entry>> attempts(std::optional<Clock::time_point> since) const override {
    QUARNEL_TRY(const int fd, openTrusted(path_, O_RDONLY));
    if (fd < 0) return std::vector<Entry>{};
    const Fd file(fd);
    const FileLock lock(fd, LOCK_SH);
    if (!lock.locked()) return fail(systemError("lock", path_, lock.code()));
    return read(fd, since);
  }

 private:
  fs::path indexPath() const { return fs::path(path_.string() + ".index"); }

  // Under the journal's lock: the latest state of each attempt whose first record is at
  // or after `since` (every attempt when none), reading only from the index's start.
  Result<std::vector<Entry>> read(int fd, std::optional<Clock::time_point> since) const {
    off_t from = 0;
    if (since) {
      struct stat st{};
      if (::fstat(fd, &st) != 0) return fail(systemError("stat", path_, errno));
      QUARNEL_TRY(const int indexFd, openTrusted(indexPath(), O_RDONLY));
      const Fd indexFile(indexFd);
      QUARNEL_TRY(from, index::windowStart(indexFd, fd, st.st_size, *since));
    }
    QUARNEL_TRY(const std::string text, readAll(fd, path_, from));
    Folded folded = fold(text, from > 0);
    if (!since) return std::move(folded.latest);
    std::vector<Entry> recent;
    for (std::size_t i = 0; i < folded.latest.size(); ++i) {
      auto first = parseTime(folded.firstTime[i]);
      if (!first || *first >= *since) recent.push_back(std::move(folded.latest[i]));
    }
    return recent;
  }

  // The time of the journal's last whole record; none when it has none that reads.
  std::optional<Clock::time_point> newestTime(int fd, off_t size) const {
    constexpr off_t kTail = 8192;
    const off_t from = std::max<off_t>(0, size - kTail);
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    const ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
    if (n <= 0) return std::nullopt;
    tail.resize(static_cast<std::size_t>(n));
    while (!tail.empty() && tail.back() == '\n') tail.pop_back();
    const std::size_t start = tail.rfind('\n');
    if (start == std::string::npos && from > 0) return std::nullopt;
    const auto time = index::lineTime(std::string_view(tail).substr(start == std::string::npos ? 0 : start + 1));
    if (!time || *time == Clock::time_point::max()) return std::nullopt;
    return time;
  }

  // Under the lock: check (when given) against the current attempts, then append the
  // line with one write and make it durable. The record is stamped no earlier than the
  // journal's newest record, so that its times never go backwards when a clock does.
  Result<void> append(const Entry& given, const Check* check) {
    QUARNEL_TRY(makeFolder(path_.parent_path()));
    QUARNEL_TRY(const int fd, openTrusted(path_, O_RDWR | O_APPEND | O_CREAT));
    if (fd < 0) return fail(systemError("open", path_, ENOENT));
    const Fd file(fd);
    const FileLock lock(fd, LOCK_EX);
    if (!lock.locked()) return fail(systemError("lock", path_, lock.code()));
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(systemError("stat", path_, errno));
    if (check != nullptr && *check) {
      std::optional<Clock::time_point> since;
      if (const auto reach = admissionReach()) since = Clock::now() - *reach;
      QUARNEL_TRY(const std::vector<Entry> current, read(fd, since));
      QUARNEL_TRY((*check)(current));
    }
    Entry entry = given;
    if (const auto newest = newestTime(fd, st.st_size)) {
      const auto time = parseTime(entry.Time);
      if (!time || *time < *newest) entry.Time = formatTime(*newest);
    }
    std::string line;
    // A line left without its end by a crash is closed first, so that this record
    // stays a whole line of its own.
    if (st.st_size > 0) {
      char last = '\n';
      if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.push_back('\n');
    }
    line += encodeEntry(entry);
    line.push_back('\n');
    QUARNEL_TRY(writeAll(fd, line, path_));
    if (::fsync(fd) != 0) return fail(systemError("fsync", path_, errno));
    if (st.st_size == 0) syncFolder();  // the file may be new: its name must last too
    // The index is a shortcut for readers: a failure to keep it loses nothing.
    if (auto indexFd = openTrusted(indexPath(), O_RDWR | O_APPEND | O_CREAT); indexFd && *indexFd >= 0) {
      const Fd indexFile(*indexFd);
      (void)index::extend(*indexFd, fd, st.st_size + static_cast<off_t>(line.size()));
    }
    return {};
  }

  void syncFolder() const {
    const int dir = ::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    (void)::fsync(dir);
    ::close(dir);
  }

  fs::path path_;
};

class UnavailableJournal final : public Journal {
 public:
  explicit UnavailableJournal(Error why) : why_(std::move(why)) {}
  Result<void> admit(const Entry&, const Check&) override { return fail(why_); }
  Result<void> record(const Entry&) override { return fail(why_); }
  Result<std::vector<Entry>> attempts(std::optional<Clock::time_point>) const override {
    return fail(why_);
  }

 private:
  Error why_;
};

std::string member(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return {};
  return std::string(value->get_string());
}

}  // namespace

Result<void> Journal::reserve(const Entry&, std::chrono::seconds, const Check&) {
  return fail("this payment journal keeps no reservations");
}

Result<void> Journal::admitReserved(const Entry& entry, const Check& check) {
  return admit(entry, check);
}

Result<void> Journal::release(std::string_view) { return {}; }

std::string_view stateName(State state) {
  for (const auto& [s, name] : kStateNames) {
    if (s == state) return name;
  }
  return "sent";
}

std::string encodeEntry(const Entry& entry) {
  JsonWriter w(JsonLayout::Compact);
  w.beginObject();
  const auto field = [&](std::string_view key, std::string_view value, bool always = true) {
    if (always || !value.empty()) w.key(key).string(value);
  };
  field("time", entry.Time);
  field("attemptId", entry.AttemptID);
  field("serviceRef", entry.ServiceRef);
  field("amount", entry.Amount);
  field("asset", entry.Asset);
  field("network", entry.Network);
  field("payTo", entry.PayTo);
  field("idempotencyKey", entry.IdempotencyKey);
  field("state", stateName(entry.State));
  field("transaction", entry.Transaction, false);
  field("orderId", entry.OrderID, false);
  field("reason", entry.Reason, false);
  field("payer", entry.Payer, false);
  field("nonce", entry.Nonce, false);
  field("validBefore", entry.ValidBefore, false);
  field("transferMethod", entry.TransferMethod, false);
  field("chainState", entry.ChainState, false);
  field("block", entry.Block, false);
  w.endObject();
  return w.finish().value_or(std::string());
}

Result<Entry> decodeEntry(std::string_view line) {
  auto value = parseJson(line);
  if (!value || !value->is_object()) return fail("payment journal line is not a JSON object");
  const boost::json::object& o = value->get_object();
  Entry entry;
  entry.Time = member(o, "time");
  entry.AttemptID = member(o, "attemptId");
  entry.ServiceRef = member(o, "serviceRef");
  entry.Amount = member(o, "amount");
  entry.Asset = member(o, "asset");
  entry.Network = member(o, "network");
  entry.PayTo = member(o, "payTo");
  entry.IdempotencyKey = member(o, "idempotencyKey");
  const std::string state = member(o, "state");
  bool known = false;
  for (const auto& [s, name] : kStateNames) {
    if (name == state) {
      entry.State = s;
      known = true;
    }
  }
  if (!known) return fail("payment journal line has an unknown state: " + state);
  entry.Transaction = member(o, "transaction");
  entry.OrderID = member(o, "orderId");
  entry.Reason = member(o, "reason");
  entry.Payer = member(o, "payer");
  entry.Nonce = member(o, "nonce");
  entry.ValidBefore = member(o, "validBefore");
  entry.TransferMethod = member(o, "transferMethod");
  entry.ChainState = member(o, "chainState");
  entry.Block = member(o, "block");
  return entry;
}

std::string formatTime(Clock::time_point time) {
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  const std::time_t seconds = static_cast<std::time_t>(millis / 1000 - (millis % 1000 < 0));
  const int fraction = static_cast<int>(((millis % 1000) + 1000) % 1000);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  char tail[8];
  std::snprintf(tail, sizeof tail, ".%03dZ", fraction);
  return std::string(text, n) + tail;
}

Result<Clock::time_point> parseTime(std::string_view text) {
  std::tm utc{};
  const std::string s(text);
  const char* rest = ::strptime(s.c_str(), "%Y-%m-%dT%H:%M:%S", &utc);
  if (rest == nullptr) return fail("time is not RFC 3339: " + s);
  long millis = 0;
  if (*rest == '.') {
    ++rest;
    int digits = 0;
    for (; *rest >= '0' && *rest <= '9'; ++rest, ++digits) {
      if (digits < 3) millis = millis * 10 + (*rest - '0');
    }
    for (; digits < 3 && digits > 0; ++digits) millis *= 10;
  }
  if (std::string_view(rest) != "Z") return fail("time is not RFC 3339 in UTC: " + s);
  const std::time_t seconds = ::timegm(&utc);
  return Clock::time_point(std::chrono::seconds(seconds)) + std::chrono::milliseconds(millis);
}

Result<fs::path> defaultJournalPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  fs::path base;
  if (state != nullptr && fs::path(state).is_absolute()) {
    base = state;
  } else {
    const char* home = std::getenv("HOME");
    if (home == nullptr || !fs::path(home).is_absolute()) {
      return fail("cannot place the payment journal: neither XDG_STATE_HOME nor HOME is an "
                  "absolute path");
    }
    base = fs::path(home) / ".local" / "state";
  }
  return base / "quarnel" / "payments.jsonl";
}

Result<std::unique_ptr<Journal>> openFileJournal(const fs::path& path) {
  if (!path.is_absolute()) return fail("payment journal path must be absolute: " + path.string());
  return std::make_unique<FileJournal>(path);
}

std::unique_ptr<Journal> unavailableJournal(Error why) {
  return std::make_unique<UnavailableJournal>(std::move(why));
}

Result<AtomicAmount> amountOf(const Entry& entry) {
  Result<AtomicAmount> amount = AtomicAmount::parse(entry.Amount);
  if (!amount) {
    return fail("payment journal attempt " + entry.AttemptID +
                " has an amount that does not read: " + quote(entry.Amount));
  }
  return amount;
}

}  // namespace quarnel::journal
