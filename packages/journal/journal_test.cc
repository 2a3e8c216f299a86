/*
 * Checks the file journal, the line and time forms it writes, and the observer that turns the
 * stages of a paid call into journal records. The tests write through admit and record, read back
 * through attempts, and look at the raw file where its bytes, modes or line count matter. Lines
 * put in the file without the journal stand for torn, foreign or old data. The recorder tests
 * drive an observer through call stages in order and read what each stage left in the journal.
 * Every file lives in a temporary folder made for its test, so no test sees another's records.
 */
#include "quarnel/journal/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "journal_index.h"
#include "quarnel/base/text.h"
#include "quarnel/journal/payment_recorder.h"
#include "quarnel/testing/temp_dir.h"

namespace quarnel::journal {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Gives each test its own journal path in a fresh temporary folder. The journal is opened by the
// test itself, so a test can first arrange the file, its folder or its index.
class JournalTest : public ::testing::Test {
 protected:

  // Opening is expected to succeed even where the file cannot be used: a path that is refused
  // shows itself at the first admit or attempts, not here.
  std::unique_ptr<Journal> open() {
    auto journal = openFileJournal(path_);
    EXPECT_TRUE(journal.has_value());
    return std::move(*journal);
  }

  // Reads the raw file without the journal, so torn or undecodable lines count too. A file that
  // does not exist gives no lines, which lets a test ask for an empty result before anything was
  // written.
  std::vector<std::string> lines() const {
    std::ifstream in(path_);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);) all.push_back(line);
    return all;
  }

  // The time is the moment of the call, so the entry falls inside any recent window; a test that
  // needs an old record overwrites Time afterwards. The idempotency key is the same for all, so
  // attempts are told apart by id alone.
  static Entry entry(std::string id, State state, std::string amount = "2500") {
    return Entry{.Time = formatTime(Clock::now()),
                 .AttemptID = std::move(id),
                 .ServiceRef = "scan@3",
                 .Amount = std::move(amount),
                 .Asset = "0xToken",
                 .Network = "eip155:84532",
                 .PayTo = "0xSeller",
                 .IdempotencyKey = "req_0123456789",
                 .State = state,
                 .Transaction = "",
                 .OrderID = "",
                 .Reason = ""};
  }

  // Declared before the two paths because members are initialised in declaration order and both
  // derive from this folder.
  testing::TempDir tmp_{"quarnel-journal-test."};
  const fs::path dir_ = tmp_.path();
  // Neither "state" nor "state/quarnel" exists at the start, so the first write has to create
  // them, and the mode of the new folder can be checked.
  const fs::path path_ = dir_ / "state" / "quarnel" / "payments.jsonl";
};

TEST_F(JournalTest, AppendsOneWholeLinePerRecordInAPrivateFile) {
  auto journal = open();
  EXPECT_FALSE(fs::exists(path_)) << "opening touches nothing";
  // A null check admits without looking at the earlier attempts.
  ASSERT_TRUE(journal->admit(entry("a1", State::Sent), nullptr));
  Entry settled = entry("a1", State::Settled);
  settled.Transaction = "0xfeed";
  settled.OrderID = "ord_1";
  ASSERT_TRUE(journal->record(settled));

  const auto written = lines();
  ASSERT_EQ(written.size(), 2u);
  auto first = decodeEntry(written[0]);
  ASSERT_TRUE(first) << written[0];
  EXPECT_EQ(first->State, State::Sent);
  EXPECT_EQ(first->Amount, "2500");
  EXPECT_EQ(first->PayTo, "0xSeller");
  EXPECT_EQ(first->IdempotencyKey, "req_0123456789");
  EXPECT_EQ(written[0].find("transaction"), std::string::npos) << "empty facts are left out";
  // Pins the order of the keys as well as their values: the three must stand side by side in this
  // order in the encoded line.
  EXPECT_NE(written[1].find(R"("state":"settled","transaction":"0xfeed","orderId":"ord_1")"),
            std::string::npos)
      << written[1];

  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits, leaving 0600 for the file and, below, 0700 for the folder
  // the journal had to create.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(JournalTest, AttemptsFoldToTheirLatestStateInOrderOfFirstRecord) {
  auto journal = open();
  auto none = journal->attempts(std::nullopt);
  ASSERT_TRUE(none) << "a journal not written yet has no attempts";
  EXPECT_TRUE(none->empty());

  // Gives one attempt a first record far outside any recent window and, further down, a last
  // record made now, so the two possible meanings of "since" give different results.
  Entry old = entry("old", State::Sent);
  old.Time = "2020-01-01T00:00:00.000Z";
  ASSERT_TRUE(journal->admit(old, nullptr));
  ASSERT_TRUE(journal->admit(entry("b", State::Sent), nullptr));
  ASSERT_TRUE(journal->admit(entry("c", State::Sent), nullptr));
  ASSERT_TRUE(journal->record(entry("b", State::Failed)));
  Entry oldSettled = entry("old", State::Settled);  // settled now, first sent in 2020
  ASSERT_TRUE(journal->record(oldSettled));

  auto all = journal->attempts(std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  // "old" stays first although its settling line is the last in the file: position comes from an
  // attempt's first record, state from the folded ones.
  EXPECT_EQ((*all)[0].AttemptID, "old");
  EXPECT_EQ((*all)[0].State, State::Settled);
  EXPECT_EQ((*all)[1].State, State::Failed);
  EXPECT_EQ((*all)[2].State, State::Sent);

  auto recent = journal->attempts(Clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(recent);
  // Three attempts have a record within the last hour, but "old" began in 2020 and is left out
  // whole, which leaves "b" and "c".
  ASSERT_EQ(recent->size(), 2u) << "since counts from an attempt's first record";
  EXPECT_EQ((*recent)[0].AttemptID, "b");
}

TEST_F(JournalTest, AdmitChecksTheCurrentAttemptsUnderTheLockAndWritesNothingOnRefusal) {
  auto journal = open();
  ASSERT_TRUE(journal->admit(entry("a", State::Sent), nullptr));
  std::size_t seen = 0;
  // The check gets the attempts already in the journal, without the one asking for admission: only
  // "a" is there, so it sees one.
  auto refused = journal->admit(entry("b", State::Sent), [&](const std::vector<Entry>& attempts) {
    seen = attempts.size();
    return Result<void>(fail("daily budget reached"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "daily budget reached");
  EXPECT_EQ(seen, 1u);
  // The single line is that of "a"; the refusal leaves no trace of "b", not even a refused record.
  EXPECT_EQ(lines().size(), 1u);
}

TEST_F(JournalTest, ALineTornByACrashDoesNotSwallowTheNextRecord) {
  auto journal = open();
  ASSERT_TRUE(journal->admit(entry("a", State::Sent), nullptr));
  {
    // Leaves half a record with no newline at its end, as a writer that died mid-write would.
    std::ofstream out(path_, std::ios::app);
    out << R"({"time":"2025-01-01T00:00:00.000Z","attemptId":"torn","sta)";
  }
  // The journal has to end the torn line before it appends. Were "b" written straight after the
  // fragment, both would form one undecodable line and "b" would be lost to every reader.
  ASSERT_TRUE(journal->admit(entry("b", State::Sent), nullptr));
  auto all = journal->attempts(std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[1].AttemptID, "b");
}

TEST_F(JournalTest, AnUnwritableJournalFailsWithItsPath) {
  fs::create_directories(path_.parent_path());
  // Mode 0500 lets the owner enter and list the folder but not create a file in it, so the first
  // append fails.
  ASSERT_EQ(::chmod(path_.parent_path().c_str(), 0500), 0);
  if (::geteuid() == 0) {
    // root writes anywhere: make the journal's own name a directory instead.
    ASSERT_EQ(::chmod(path_.parent_path().c_str(), 0700), 0);
    fs::create_directories(path_);
  }
  auto journal = open();
  auto admitted = journal->admit(entry("a", State::Sent), nullptr);
  ASSERT_FALSE(admitted);
  EXPECT_NE(admitted.error().text().find(path_.string()), std::string::npos)
      << admitted.error().text();

  // This journal has no file at all; both writing and reading fail, so a caller cannot take it for
  // an empty journal.
  auto unavailable = unavailableJournal(Error("no home"));
  EXPECT_FALSE(unavailable->admit(entry("a", State::Sent), nullptr));
  EXPECT_FALSE(unavailable->attempts(std::nullopt));
}

TEST_F(JournalTest, UsesOnlyItsOwnersPrivateFileInItsOwnersFolder) {
  // One arrangement of file and folder, and the refusal it must bring. In the refusal %F stands
  // for the folder and %P for the file, since the real paths are known only when the case runs.
  struct Case {
    std::string name;
    std::function<void(const fs::path& file)> arrange;
    std::string refusal;  // the error's end after "payment journal <file>: "; empty: used
  };
  // Shared by the two link cases as the place their links lead to, and inspected after the loop to
  // see that nothing arrived there.
  const fs::path elsewhere = dir_ / "elsewhere";
  fs::create_directories(elsewhere);
  std::vector<Case> cases{
      {"a private file in a folder others may read", [](const fs::path& file) {
         fs::create_directories(file.parent_path());
         ASSERT_EQ(::chmod(file.parent_path().c_str(), 0755), 0);
       }, ""},
      {"the file a symbolic link", [&](const fs::path& file) {
         fs::create_directories(file.parent_path());
         // Created empty, so a size of zero at the end proves that no record went through the
         // link.
         std::ofstream(elsewhere / "target") << "";
         fs::create_symlink(elsewhere / "target", file);
       }, "the file is a symbolic link; refusing to use it"},
      {"the folder a symbolic link", [&](const fs::path& file) {
         fs::create_directories(file.parent_path().parent_path());
         fs::create_symlink(elsewhere, file.parent_path());
       }, "its folder %F is a symbolic link or not a folder; refusing to use it"},
      {"the file readable by others", [](const fs::path& file) {
         fs::create_directories(file.parent_path());
         std::ofstream(file) << "";
         ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
       }, "the file has mode 0644; it must be private to its owner (chmod 600 %P); refusing to use it"},
      {"the folder writable by others", [](const fs::path& file) {
         fs::create_directories(file.parent_path());
         ASSERT_EQ(::chmod(file.parent_path().c_str(), 0777), 0);
       }, "its folder %F has mode 0777; it must be writable only by its owner (chmod 700 %F); "
          "refusing to use it"},
      {"the file a FIFO", [](const fs::path& file) {
         fs::create_directories(file.parent_path());
         ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
       }, "the file is not a regular file; refusing to use it"},
  };
  // Giving a file to another user takes root's rights, so this case joins the table only when the
  // tests run as root.
  if (::geteuid() == 0) {
    cases.push_back({"the file of another user", [](const fs::path& file) {
                       fs::create_directories(file.parent_path());
                       std::ofstream(file) << "";
                       ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
                     }, "the file belongs to another user (uid 65534); refusing to use it"});
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    // Every case has its own folder, so a mode or link set for one cannot decide the result of
    // another.
    const fs::path file = dir_ / ("case" + std::to_string(i)) / "quarnel" / "payments.jsonl";
    c.arrange(file);
    auto journal = openFileJournal(file);
    ASSERT_TRUE(journal);
    // Writing and reading are both tried, because each opens the file and must refuse it with the
    // same text; a reader that was more lenient would show up here.
    auto admitted = (*journal)->admit(entry("a", State::Sent), nullptr);
    auto read = (*journal)->attempts(std::nullopt);
    if (c.refusal.empty()) {
      EXPECT_TRUE(admitted) << c.name << ": " << admitted.error().text();
      EXPECT_TRUE(read && read->size() == 1) << c.name;
      continue;
    }
    std::string want = c.refusal;
    // Searches from the start each time until no placeholder is left, since a refusal may name the
    // folder more than once, as the 0777 case does.
    for (std::size_t at; (at = want.find("%F")) != std::string::npos;) {
      want.replace(at, 2, file.parent_path().string());
    }
    for (std::size_t at; (at = want.find("%P")) != std::string::npos;) want.replace(at, 2, file.string());
    want = "payment journal " + file.string() + ": " + want;
    ASSERT_FALSE(admitted) << c.name;
    EXPECT_EQ(admitted.error().text(), want) << c.name;
    ASSERT_FALSE(read) << c.name;
    EXPECT_EQ(read.error().text(), want) << c.name;
  }
  EXPECT_EQ(fs::file_size(elsewhere / "target"), 0u) << "nothing is written through a link";
  EXPECT_FALSE(fs::exists(elsewhere / "payments.jsonl")) << "nor in a linked folder";
}

// Pins how records fold: Settled outranks everything, Failed outranks Refused and Sent, and
// Refused outranks Sent. A later line can raise an attempt but not lower it. So Failed then
// Settled ends as Settled, while Sent, Failed, Refused stays Failed. Without this an attempt that
// was paid could drop out of a budget by a later refused line.
TEST_F(JournalTest, ALaterLineNeverLowersAnAttemptThatEnded) {
  struct Case {
    std::vector<State> records;
    State folded;
  };
  auto journal = open();
  int n = 0;
  for (const Case& c : std::vector<Case>{
           {{State::Sent, State::Settled, State::Refused}, State::Settled},
           {{State::Settled, State::Sent}, State::Settled},
           {{State::Settled, State::Failed}, State::Settled},
           {{State::Sent, State::Failed, State::Refused}, State::Failed},
           {{State::Failed, State::Sent}, State::Failed},
           {{State::Failed, State::Settled}, State::Settled},
           {{State::Sent, State::Refused}, State::Refused},
           {{State::Sent, State::Sent}, State::Sent},
       }) {
    // A new id for each row keeps the rows apart, and makes the row's attempt the last one
    // returned.
    const std::string id = "attempt" + std::to_string(++n);
    for (const State state : c.records) ASSERT_TRUE(journal->record(entry(id, state)));
    auto all = journal->attempts(std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->back().AttemptID, id);
    EXPECT_EQ(all->back().State, c.folded) << id;
  }
  // A bare line appended by anyone who can write the file changes nothing either.
  ASSERT_TRUE(journal->record(entry("paid", State::Settled)));
  { std::ofstream(path_, std::ios::app) << R"({"attemptId":"paid","state":"refused"})" << '\n'; }
  auto all = journal->attempts(std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->back().State, State::Settled);
  // The bare line has no amount, and folding it in must not blank the one recorded before.
  EXPECT_EQ(all->back().Amount, "2500");
}

// The index may only save reading, never change a result. The same 24-hour window is therefore
// read with a good index, with one that does not match and with none, and must give the same ids
// in the same order.
TEST_F(JournalTest, AWindowReadsTheSameAttemptsWithOrWithoutItsIndex) {
  auto journal = open();
  const Clock::time_point old = Clock::now() - std::chrono::days(40);
  // Recorded through the journal so that the journal creates the file with mode 0600. The stream
  // below would create it with the process's default mode, and a file readable by others is
  // refused.
  Entry first = entry("first", State::Refused);
  first.Time = formatTime(old);
  ASSERT_TRUE(journal->record(first));
  {
    // Old attempts, far more than one checkpoint's worth, as the journal writes them.
    std::ofstream out(path_, std::ios::app);
    // Makes 8000 lines of over 100 bytes each, more than 800,000 bytes in all, against 262,144
    // between checkpoints: at least three checkpoints.
    for (int i = 0; i < 4000; ++i) {
      for (const State state : {State::Sent, State::Settled}) {
        Entry e = entry("old" + std::to_string(i), state);
        e.Time = formatTime(old);
        out << encodeEntry(e) << '\n';
      }
    }
    // Settled later, inside the window, yet it must stay out of the window's result because its
    // first record is 40 days old.
    Entry spanning = entry("spanning", State::Sent);  // begun before the window
    spanning.Time = formatTime(old);
    out << encodeEntry(spanning) << '\n';
  }
  // The lines above went around the journal, so this is the first append that finds them, and the
  // one that writes their checkpoints.
  ASSERT_TRUE(journal->record(entry("new1", State::Sent)));
  ASSERT_TRUE(journal->record(entry("spanning", State::Settled)));
  ASSERT_TRUE(journal->admit(entry("new2", State::Sent), nullptr));
  {
    Entry timeless = entry("timeless", State::Sent);  // of unknown age: always counted
    // A time that does not parse is taken as the latest possible one, so the attempt falls in
    // every window and no checkpoint can pass it off as old.
    timeless.Time = "yesterday";
    std::ofstream(path_, std::ios::app) << encodeEntry(timeless) << '\n';
  }
  const fs::path index = path_.string() + ".index";
  ASSERT_TRUE(fs::exists(index));
  EXPECT_GT(fs::file_size(index), 0u);
  // A checkpoint line is 34 bytes: 16 digits, a space, 16 digits and a newline. Any remainder
  // would make the reader ignore the whole index.
  EXPECT_EQ(fs::file_size(index) % 34, 0u);
  {
    // The window's reader starts past the old records.
    const int file = ::open(path_.c_str(), O_RDONLY);
    const int indexFd = ::open(index.c_str(), O_RDONLY);
    // Asks the index directly, because attempts gives the same answer whether or not it skips
    // anything; only the offset shows that the index is of use.
    auto start = index::windowStart(indexFd, file, static_cast<off_t>(fs::file_size(path_)),
                                    Clock::now() - std::chrono::hours(24));
    ::close(file);
    ::close(indexFd);
    ASSERT_TRUE(start);
    // The last checkpoint lies less than about one 262,144-byte step before the end of the old
    // records, in a file more than three times that size, so the start must be past the middle.
    EXPECT_GT(*start, static_cast<off_t>(fs::file_size(path_) / 2)) << "the old records are skipped";
  }

  // Reads the window anew on each call, so that a change to the index between calls takes effect.
  const auto ids = [&] {
    auto recent = journal->attempts(Clock::now() - std::chrono::hours(24));
    EXPECT_TRUE(recent) << recent.error().text();
    std::vector<std::string> out;
    for (const Entry& e : recent.value_or(std::vector<Entry>{})) out.push_back(e.AttemptID);
    return out;
  };
  const std::vector<std::string> want{"new1", "new2", "timeless"};
  EXPECT_EQ(ids(), want) << "with the index";
  { std::ofstream(index, std::ios::trunc) << "not an index\n"; }
  // Those 13 bytes are not a multiple of 34, so no checkpoint is taken from them and reading
  // starts at offset 0.
  EXPECT_EQ(ids(), want) << "with an index that does not match";
  fs::remove(index);
  EXPECT_EQ(ids(), want) << "without an index";
  ASSERT_TRUE(journal->record(entry("new3", State::Sent)));
  EXPECT_TRUE(fs::exists(index)) << "the next append starts it again";
  auto all = journal->attempts(std::nullopt);
  ASSERT_TRUE(all);
  // The six beside the 4000 old attempts are first, spanning, new1, new2, timeless and new3.
  EXPECT_EQ(all->size(), 4000u + 6u);
}

// Mixes the three ways writers can meet: threads sharing one journal object, threads with an
// object each on the same file, and another process. The lock has to hold between all of them.
TEST_F(JournalTest, ThreadsAndProcessesAppendWholeLines) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 40;
  constexpr int kChildRecords = 150;
  // Long lines make a torn or interleaved write visible.
  const std::string amount(3000, '7');

  // Forked before any thread starts: a child gets only the calling thread, and a lock held by
  // another at that moment would stay locked in it for good.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto journal = openFileJournal(path_);
    for (int i = 0; i < kChildRecords; ++i) {
      if (!journal || !(*journal)->record(entry("p" + std::to_string(i), State::Sent, amount))) {
        // The exit status is the child's only way to report, since an expectation failing there
        // would be noted in its own copy of the test's memory. _Exit also skips destructors and
        // exit handlers, which belong to the parent.
        std::_Exit(1);
      }
    }
    std::_Exit(0);
  }
  auto shared = open();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      auto own = openFileJournal(path_);  // half the threads use their own journal
      // Even numbers share one object, odd ones use their own.
      Journal& journal = t % 2 == 0 ? *shared : **own;
      for (int i = 0; i < kPerThread; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(journal.admit(entry(id, State::Sent, amount), nullptr));
      }
    });
  }
  // The file is read only after all threads have joined and the child has ended; before that the
  // number of lines is not final.
  for (auto& thread : threads) thread.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  const auto written = lines();
  // 8 threads with 40 records each and 150 from the child make 470 lines.
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kPerThread + kChildRecords));
  std::set<std::string> ids;
  for (const std::string& line : written) {
    auto decoded = decodeEntry(line);
    ASSERT_TRUE(decoded) << line.substr(0, 80);
    EXPECT_EQ(decoded->Amount, amount);
    ids.insert(decoded->AttemptID);
  }
  // Ids differ by thread, process and counter, so as many ids as lines means that no record was
  // written twice or in place of another.
  EXPECT_EQ(ids.size(), written.size());
}

TEST(JournalLine, KeepsTheAuthorisationAndChainFacts) {
  Entry entry;
  entry.Time = "2025-01-02T03:04:05.678Z";
  entry.AttemptID = "a1";
  entry.Amount = "5000";
  entry.State = State::Expired;
  entry.Payer = "0x1111111111111111111111111111111111111111";
  entry.Nonce = "0x" + std::string(64, 'a');
  // One hour after the entry's time. It stays a string of decimal digits through encoding and
  // decoding.
  entry.ValidBefore = "1735790645";
  entry.TransferMethod = "eip3009";
  entry.ChainState = "expired";
  entry.Block = "42";
  const std::string line = encodeEntry(entry);
  EXPECT_NE(line.find(R"("state":"expired")"), std::string::npos) << line;
  auto back = decodeEntry(line);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->State, State::Expired);
  EXPECT_EQ(back->Payer, entry.Payer);
  EXPECT_EQ(back->Nonce, entry.Nonce);
  EXPECT_EQ(back->ValidBefore, entry.ValidBefore);
  EXPECT_EQ(back->TransferMethod, entry.TransferMethod);
  EXPECT_EQ(back->ChainState, entry.ChainState);
  EXPECT_EQ(back->Block, entry.Block);
  // A record without them writes none of their keys.
  Entry bare;
  bare.AttemptID = "a2";
  const std::string plain = encodeEntry(bare);
  // Only the id is set, so finding the key's name anywhere in the line would mean that an empty
  // fact was written.
  EXPECT_EQ(plain.find("payer"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("chainState"), std::string::npos) << plain;
}

TEST(JournalTime, RoundTripsAndRejectsOtherForms) {
  const auto t = Clock::time_point(std::chrono::milliseconds(1735787045678));
  EXPECT_EQ(formatTime(t), "2025-01-02T03:04:05.678Z");
  EXPECT_EQ(parseTime("2025-01-02T03:04:05.678Z"), t);
  // A time without a fraction reads as zero milliseconds, 678 less than t.
  EXPECT_EQ(parseTime("2025-01-02T03:04:05Z"), t - std::chrono::milliseconds(678));
  EXPECT_FALSE(parseTime("2025-01-02 03:04:05"));
  // An offset is rejected, not converted: only the form ending in Z is read.
  EXPECT_FALSE(parseTime("2025-01-02T03:04:05+01:00"));
}

TEST(JournalPath, FollowsXdgStateHomeElseHome) {
  const char* savedState = std::getenv("XDG_STATE_HOME");
  const char* savedHome = std::getenv("HOME");
  // Copied because the setenv calls below may invalidate what getenv returned. The old pointers
  // serve afterwards only to tell a variable that was unset from one that was empty.
  const std::string state = savedState ? savedState : "", home = savedHome ? savedHome : "";
  ::setenv("HOME", "/home/u", 1);
  ::setenv("XDG_STATE_HOME", "/var/st", 1);
  EXPECT_EQ(defaultJournalPath(), fs::path("/var/st/quarnel/payments.jsonl"));
  ::setenv("XDG_STATE_HOME", "relative", 1);
  // A relative XDG_STATE_HOME is treated as if it were not set, so the journal's place does not
  // depend on the current folder.
  EXPECT_EQ(defaultJournalPath(), fs::path("/home/u/.local/state/quarnel/payments.jsonl"));
  ::unsetenv("XDG_STATE_HOME");
  EXPECT_EQ(defaultJournalPath(), fs::path("/home/u/.local/state/quarnel/payments.jsonl"));
  ::unsetenv("HOME");
  // With neither variable there is no path to give, and the function says so instead of guessing
  // one.
  EXPECT_FALSE(defaultJournalPath());
  savedHome ? ::setenv("HOME", home.c_str(), 1) : ::unsetenv("HOME");
  savedState ? ::setenv("XDG_STATE_HOME", state.c_str(), 1) : ::unsetenv("XDG_STATE_HOME");
}

// The observer of a paid call: what each stage leaves in the journal.
class RecorderTest : public JournalTest {
 protected:
  // A complete event in which only the stage varies. It has no transaction, failure or
  // authorisation; a test adds those that its stage would bring.
  static CallEvent event(CallStage stage) {
    return CallEvent{.Stage = stage,
                     .ServiceRef = "scan@3",
                     .IdempotencyKey = "req_abcdefgh",
                     .Scheme = "exact",
                     .Network = "eip155:84532",
                     .Asset = "0xToken",
                     .PayTo = "0xSeller",
                     .Amount = "2500",
                     .Transaction = "",
                     .OrderID = "",
                     .Failure = std::nullopt};
  }
};

TEST_F(RecorderTest, RecordsSentAtAuthorizingAndTheOutcome) {
  std::shared_ptr<Journal> journal = open();
  for (const CallStage outcome : {CallStage::Settled, CallStage::Failed}) {
    // One observer follows one call, so each round takes a new one and thereby a new attempt. Both
    // rounds use the same key, which is allowed because the first has settled by then.
    CallObserver observer = recordingObserver(journal);
    ASSERT_TRUE(observer(event(CallStage::CatalogueRead)));
    ASSERT_TRUE(observer(event(CallStage::ChallengeReceived)));
    // Tested in the first round only; in the second the file is there from the first.
    EXPECT_FALSE(fs::exists(path_) && outcome == CallStage::Settled)
        << "nothing is written before the terms are known";
    ASSERT_TRUE(observer(event(CallStage::Authorizing)));
    auto sent = journal->attempts(std::nullopt);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->back().State, State::Sent);
    EXPECT_EQ(sent->back().IdempotencyKey, "req_abcdefgh");
    ASSERT_TRUE(observer(event(CallStage::PaymentSigned)));
    CallEvent end = event(outcome);
    end.Transaction = "0xfeed";
    if (outcome == CallStage::Failed) end.Failure = Error("paid service call failed (HTTP 500)");
    (void)observer(end);
    auto ended = journal->attempts(std::nullopt);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->back().State, outcome == CallStage::Settled ? State::Settled : State::Failed);
    // The transaction is kept for a failed call as well: the service may answer with an error
    // after the payment went through.
    EXPECT_EQ(ended->back().Transaction, "0xfeed");
    EXPECT_EQ(ended->back().Reason,
              outcome == CallStage::Failed ? "paid service call failed (HTTP 500)" : "");
  }
  auto all = journal->attempts(std::nullopt);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 2u) << "each call is an attempt of its own";
}

// What is recorded is the number, not its spelling: "+2500" becomes "2500" and "0070" becomes
// "70". Text that is not a plain decimal integer stops the call, so that no attempt is recorded
// which a budget could not add up.
TEST_F(RecorderTest, RecordsTheSignedValueAndRefusesAmountsThatDoNotRead) {
  struct Case {
    std::string amount;
    std::string recorded;  // empty: the call is refused and nothing is recorded
  };
  std::shared_ptr<Journal> journal = open();
  for (const Case& c : std::vector<Case>{{"+2500", "2500"},
                                         {"0070", "70"},
                                         {"2500", "2500"},
                                         {"2,500", ""},
                                         {" 2500", ""},
                                         {"-1", ""},
                                         {"0x10", ""},
                                         {"", ""}}) {
    CallEvent authorizing = event(CallStage::Authorizing);
    authorizing.Amount = c.amount;
    const std::size_t before = lines().size();
    // All rows carry the same key. The earlier attempts are still Sent but have no authorisation
    // recorded, so they do not block the later ones as retries.
    auto admitted = recordingObserver(journal)(authorizing);
    if (c.recorded.empty()) {
      EXPECT_FALSE(admitted) << quote(c.amount);
      EXPECT_EQ(lines().size(), before) << quote(c.amount) << " was recorded";
      continue;
    }
    ASSERT_TRUE(admitted) << admitted.error().text();
    auto all = journal->attempts(std::nullopt);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->back().Amount, c.recorded) << quote(c.amount);
    auto value = amountOf(all->back());
    ASSERT_TRUE(value);
    EXPECT_EQ(value->digits(), c.recorded);
  }
  // The reader's side of the same rule, with entries filled in by hand as a foreign line might be.
  // An unreadable amount is an error naming the attempt and not zero, which would make a budget
  // count too little.
  for (const char* unreadable : {"2,500", "", "1e3", "-5"}) {
    Entry unread;
    unread.AttemptID = "a1";
    unread.Amount = unreadable;
    auto value = amountOf(unread);
    ASSERT_FALSE(value) << quote(unreadable);
    EXPECT_EQ(value.error().text(),
              "payment journal attempt a1 has an amount that does not read: " + quote(unreadable));
  }
}

TEST_F(RecorderTest, RecordsTheSignedAuthorisationBeforeThePaidRequest) {
  std::shared_ptr<Journal> journal = open();
  CallObserver observer = recordingObserver(journal);
  ASSERT_TRUE(observer(event(CallStage::Authorizing)));
  CallEvent signed_ = event(CallStage::PaymentSigned);
  signed_.Payer = "0x1111111111111111111111111111111111111111";
  signed_.Nonce = "0x" + std::string(64, 'c');
  signed_.ValidBefore = "1767323045";
  signed_.TransferMethod = "eip3009";
  ASSERT_TRUE(observer(signed_));
  // Signed but not sent (a cancel may still stop it there): nothing of it is recorded,
  // so it never holds up a retry.
  auto unsent = journal->attempts(std::nullopt);
  ASSERT_TRUE(unsent);
  EXPECT_EQ(unsent->back().ValidBefore, "");
  // The same event is sent again with only its stage changed, so the stage alone decides that the
  // authorisation is now written.
  signed_.Stage = CallStage::PaidRequestSent;
  ASSERT_TRUE(observer(signed_));
  auto sent = journal->attempts(std::nullopt);
  ASSERT_TRUE(sent);
  // The authorisation comes as a second record under the same attempt id and folds into the
  // admitted attempt.
  ASSERT_EQ(sent->size(), 1u);
  EXPECT_EQ(sent->back().State, State::Sent);
  EXPECT_EQ(sent->back().Nonce, signed_.Nonce);
  EXPECT_EQ(sent->back().ValidBefore, "1767323045");
  (void)observer(event(CallStage::Failed));
  auto failed = journal->attempts(std::nullopt);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->back().State, State::Failed);
  // The Failed event carried no payer, so the value comes from what was recorded before.
  EXPECT_EQ(failed->back().Payer, signed_.Payer) << "the outcome keeps the authorisation";
  EXPECT_EQ(failed->back().TransferMethod, "eip3009");

  // A journal that takes the admission but not the authorisation stops the paid request.
  class AdmitsOnly final : public Journal {
   public:
    Result<void> admit(const Entry&, const Check&) override { return {}; }
    Result<void> record(const Entry& e) override {
      // Notes the state before failing, so the test sees which records were tried although none
      // was kept.
      states.push_back(e.State);
      return fail("disk full");
    }
    Result<std::vector<Entry>> attempts(std::optional<Clock::time_point>) const override {
      return std::vector<Entry>{};
    }
    std::vector<State> states;
  };
  auto admitsOnly = std::make_shared<AdmitsOnly>();
  CallObserver stopped = recordingObserver(admitsOnly);
  ASSERT_TRUE(stopped(event(CallStage::Authorizing)));
  // The event still has the stage PaidRequestSent, the one at which the authorisation is recorded.
  auto refused = stopped(signed_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "disk full");
  // After the failed write the observer tries to close the attempt as refused. That fails too, and
  // the caller still gets an error that stops the request.
  EXPECT_EQ(admitsOnly->states, (std::vector<State>{State::Sent, State::Refused}));
}

// A retry with the key of an attempt that may still be paid signs nothing; one whose
// authorisation has lapsed, whose outcome is known, or that has no authorisation
// recorded goes ahead.
TEST_F(RecorderTest, ARetryOfAnAttemptThatMayStillBePaidIsRefused) {
  const auto now = Clock::time_point(std::chrono::seconds(1'767'000'000));
  const auto first = [](State state, std::string validBefore) {
    Entry e;
    e.AttemptID = "first";
    e.IdempotencyKey = "req_abcdefgh";
    e.State = state;
    e.ValidBefore = std::move(validBefore);
    return e;
  };
  const std::string refusal =
      "payment not retried: attempt first with idempotency key req_abcdefgh may still be paid "
      "until 2025-12-29T09:20:01.000Z; run `quarnel payments reconcile` to learn its outcome; "
      "nothing was signed";
  struct Case {
    Entry entry;
    bool refused;
  };
  // The authorisation holds strictly before its ValidBefore: at 1767000000, equal to now, it has
  // lapsed, and one second more still blocks the retry. Failed blocks like Sent, because a failed
  // call does not show that the signed payment went unused. Settled, Expired and Refused let the
  // retry go ahead. The last row has more digits than 64 bits can hold and must count as still
  // open, not as lapsed.
  const Case cases[] = {
      {first(State::Sent, "1767000000"), false},  // lapsed this very second
      {first(State::Sent, "1767000001"), true},
      {first(State::Failed, "1767000001"), true},
      {first(State::Settled, "1767000001"), false},
      {first(State::Expired, "1767000001"), false},
      {first(State::Refused, "1767000001"), false},
      {first(State::Sent, ""), false},
      {first(State::Sent, "99999999999999999999999"), true},
  };
  for (const Case& c : cases) {
    auto result = refuseRetryOfUnresolved({c.entry}, "req_abcdefgh", now);
    EXPECT_EQ(!result, c.refused) << stateName(c.entry.State) << " " << c.entry.ValidBefore;
    // The expected text names one particular second, so it is compared only for rows with that
    // value.
    if (!result && c.entry.ValidBefore == "1767000001") {
      EXPECT_EQ(result.error().text(), refusal);
    }
  }
  EXPECT_TRUE(refuseRetryOfUnresolved({first(State::Sent, "1767000001")}, "req_other", now));

  // Through the observer: the retry is refused before anything is recorded or signed.
  std::shared_ptr<Journal> journal = open();
  CallObserver observer = recordingObserver(journal);
  ASSERT_TRUE(observer(event(CallStage::Authorizing)));
  CallEvent signed_ = event(CallStage::PaidRequestSent);
  // An hour ahead of the real clock, since the observer is given no time of its own here, unlike
  // the direct calls above.
  signed_.ValidBefore = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count() +
      3600);
  ASSERT_TRUE(observer(signed_));
  // A new observer knows nothing of the first one, so the refusal can only come from what the
  // journal holds.
  auto retry = recordingObserver(journal)(event(CallStage::Authorizing));
  ASSERT_FALSE(retry);
  EXPECT_NE(retry.error().text().find("payment not retried: attempt "), std::string::npos);
  EXPECT_EQ(journal->attempts(std::nullopt)->size(), 1u);
}

TEST_F(RecorderTest, RefusalsStopTheCallAtAuthorizing) {
  std::shared_ptr<Journal> broken = unavailableJournal(Error("journal broken"));
  int passedOn = 0;
  // Stands in for the next observer and counts the events that reach it.
  auto counting = [&](const CallEvent&) -> Result<void> {
    ++passedOn;
    return {};
  };
  auto refused = recordingObserver(broken, {}, counting)(event(CallStage::Authorizing));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "journal broken");
  // The journal is asked before the event is passed on, so when admission fails the next observer
  // must not have seen the stage.
  EXPECT_EQ(passedOn, 0) << "a refused call goes no further";

  std::shared_ptr<Journal> journal = open();
  auto byCheck = recordingObserver(journal, [](const std::vector<Entry>&) {
    return Result<void>(fail("over budget"));
  })(event(CallStage::Authorizing));
  ASSERT_FALSE(byCheck);
  EXPECT_EQ(byCheck.error().text(), "over budget");
  EXPECT_TRUE(lines().empty()) << "a refused attempt is not recorded";

  // Refused by the next observer after admission: recorded as refused, not unresolved.
  CallObserver observer = recordingObserver(journal, {}, [](const CallEvent& e) -> Result<void> {
    if (e.Stage == CallStage::Authorizing) return fail("client said no");
    return {};
  });
  ASSERT_FALSE(observer(event(CallStage::Authorizing)));
  auto all = journal->attempts(std::nullopt);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  // Admission had already written a Sent record, so a Refused one with the reason follows it and
  // the two fold into one attempt. Left at Sent, it would go on counting against the budget.
  EXPECT_EQ(all->front().State, State::Refused);
  EXPECT_EQ(all->front().Reason, "client said no");
}

}  // namespace
}  // namespace quarnel::journal
