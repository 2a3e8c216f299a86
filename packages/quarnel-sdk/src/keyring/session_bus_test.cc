/*
 * Runs the bus search against real sockets, links and directories in a temporary directory,
 * because the checks under test use lstat on actual paths. The files created here are expected to
 * belong to getuid(), which the fixture passes as the wanted owner. The candidate and address
 * checks work on strings alone.
 */
#include "keyring/session_bus.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "quarnel/testing/temp_dir.h"

namespace quarnel {
namespace {

namespace fs = std::filesystem;

// A listening-free Unix socket bound at `path`.
void bindSocket(const fs::path& path) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so that the zeroed array keeps a terminating null after the copied path.
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  path.string().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Closing the descriptor leaves the socket file at `path`, and that file is all the code under
  // test looks at.
  close(fd);
}

class SessionBusTest : public ::testing::Test {
 protected:
  quarnel::testing::TempDir tmp_{"quarnel-bus-"};
  // Initialised from tmp_, so it must stay declared after it.
  const fs::path dir_ = tmp_.path();
  const uid_t uid_ = getuid();
};

TEST_F(SessionBusTest, OnlyAUserOwnedSocketInAPrivateDirectoryIsTaken) {
  bindSocket(dir_ / "bus");
  EXPECT_TRUE(isUserBusSocket(dir_ / "bus", uid_));
  EXPECT_EQ(findUserSessionBus(dir_.string(), uid_), "unix:path=" + (dir_ / "bus").string());

  fs::create_directory(dir_ / "link");
  fs::create_symlink(dir_ / "bus", dir_ / "link" / "bus");
  fs::create_directory(dir_ / "file");
  std::fclose(std::fopen((dir_ / "file" / "bus").c_str(), "w"));
  fs::create_directory(dir_ / "shared", dir_);
  // Set explicitly, so the write bits for group and others do not depend on the umask or on the
  // attributes copied from dir_.
  chmod((dir_ / "shared").c_str(), 0777);
  bindSocket(dir_ / "shared" / "bus");
  const struct {
    fs::path path;
    const char* why;
  } refused[] = {
      {dir_ / "link" / "bus", "a symbolic link to a socket"},
      {dir_ / "file" / "bus", "a regular file"},
      {dir_ / "none" / "bus", "nothing"},
      {dir_ / "shared" / "bus", "a socket in a directory others may write to"},
  };
  for (const auto& r : refused) EXPECT_FALSE(isUserBusSocket(r.path, uid_)) << r.why;
  // Asking for uid_ + 1 gives an owner mismatch without needing files of another user.
  EXPECT_FALSE(isUserBusSocket(dir_ / "bus", uid_ + 1)) << "another user's socket";
  // Not compared with "nothing", because the search goes on to /run/user/<uid>/bus, which may
  // exist on the machine running the test.
  EXPECT_NE(findUserSessionBus((dir_ / "link").string(), uid_),
            "unix:path=" + (dir_ / "link" / "bus").string());
}

TEST_F(SessionBusTest, CandidatesAndAddresses) {
  EXPECT_EQ(sessionBusCandidate("/run/user/1000"), "/run/user/1000/bus");
  EXPECT_EQ(sessionBusCandidate("/run/user/1000/"), "/run/user/1000/bus");
  EXPECT_EQ(sessionBusCandidate(""), "");
  EXPECT_EQ(sessionBusCandidate("relative/dir"), "");  // never relative to the working directory
  EXPECT_EQ(unixBusAddress("/run/user/1000/bus"), "unix:path=/run/user/1000/bus");
  // The percent sign is escaped too (0x25 gives "%25"), so a literal one in a path cannot be read
  // as an escape.
  EXPECT_EQ(unixBusAddress("/tmp/a b,c=d;e%"), "unix:path=/tmp/a%20b%2cc%3dd%3be%25");
}

}  // namespace
}  // namespace quarnel
