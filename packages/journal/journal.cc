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

Result<std::string> readAll(int fd, const fs::path& path) {
  std::string text;
  char buffer[65536];
  for (off_t offset = 0;;) {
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

// The latest record of each attempt, in the order of each attempt's first record,
// with the time of that first record beside it.
struct Folded {
  std::vector<Entry> latest;
  std::vector<std::string> firstTime;
};

Folded fold(std::string_view text) {
  Folded folded;
  std::map<std::string, std::size_t, std::less<>> index;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    auto entry = decodeEntry(line);
    if (!entry || entry->AttemptID.empty()) continue;  // a torn or foreign line
    if (auto it = index.find(entry->AttemptID); it != index.end()) {
      folded.latest[it->second] = std::move(*entry);
      continue;
    }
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

class FileJournal final : public Journal {
 public:
  explicit FileJournal(fs::path path) : path_(std::move(path)) {}

  Result<void> admit(const Entry& entry, const Check& check) override {
    return append(entry, &check);
  }

  Result<void> record(const Entry& entry) override { return append(entry, nullptr); }

  Result<std::vector<Entry>> attempts(std::optional<Clock::time_point> since) const override {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) return std::vector<Entry>{};
      return fail(systemError("open", path_, errno));
    }
    const Fd file(fd);
    const FileLock lock(fd, LOCK_SH);
    if (!lock.locked()) return fail(systemError("lock", path_, lock.code()));
    QUARNEL_TRY(const std::string text, readAll(fd, path_));
    Folded folded = fold(text);
    if (!since) return std::move(folded.latest);
    std::vector<Entry> recent;
    for (std::size_t i = 0; i < folded.latest.size(); ++i) {
      auto first = parseTime(folded.firstTime[i]);
      if (first && *first >= *since) recent.push_back(std::move(folded.latest[i]));
    }
    return recent;
  }

 private:
  // Under the lock: check (when given) against the current attempts, then append the
  // line with one write and make it durable.
  Result<void> append(const Entry& entry, const Check* check) {
    QUARNEL_TRY(makeFolder(path_.parent_path()));
    const int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(systemError("open", path_, errno));
    const Fd file(fd);
    const FileLock lock(fd, LOCK_EX);
    if (!lock.locked()) return fail(systemError("lock", path_, lock.code()));
    struct stat st{};
    if (::fstat(fd, &st) != 0) return fail(systemError("stat", path_, errno));
    std::string line;
    if (check != nullptr && *check) {
      QUARNEL_TRY(const std::string text, readAll(fd, path_));
      QUARNEL_TRY((*check)(fold(text).latest));
    }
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

std::string addAtomic(std::string_view a, std::string_view b) {
  std::string sum;
  int carry = 0;
  for (std::size_t i = 0; i < std::max(a.size(), b.size()) || carry != 0; ++i) {
    int digit = carry;
    if (i < a.size()) digit += a[a.size() - 1 - i] - '0';
    if (i < b.size()) digit += b[b.size() - 1 - i] - '0';
    sum.push_back(static_cast<char>('0' + digit % 10));
    carry = digit / 10;
  }
  while (sum.size() > 1 && sum.back() == '0') sum.pop_back();
  if (sum.empty()) sum = "0";
  std::ranges::reverse(sum);
  return sum;
}

}  // namespace quarnel::journal
