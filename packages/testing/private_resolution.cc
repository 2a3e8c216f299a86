/*
 * Gives the test process its own view of the hosts file, the resolver configuration and the CA
 * bundle, and answers DNS queries on a loopback address. enterPrivateResolution moves into a new
 * mount namespace and binds files from a temporary directory over the system's; the setters then
 * rewrite those files, so they need a successful enter first. NameServer works on its own thread,
 * and its address can be passed to setPrivateNameServer.
 */
#include "quarnel/testing/private_resolution.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace quarnel::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHosts = "/etc/hosts";
constexpr const char* kResolvConf = "/etc/resolv.conf";
constexpr const char* kCABundle = "/etc/ssl/certs/ca-certificates.crt";
constexpr std::string_view kLocalhost = "127.0.0.1 localhost\n::1 localhost\n";

// Empty until enterPrivateResolution has made the directory, which is how the other functions tell
// whether there is one.
fs::path& folder() {
  static fs::path path;
  return path;
}

std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Rewrites the file in place: a bind mount holds on to its inode.
void rewrite(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

bool writeProc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // The whole text goes in one write, since the kernel does not accept an ID map in pieces.
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

std::string lastError(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

std::string unshareMounts() {
  if (::unshare(CLONE_NEWNS) == 0) return {};
  if (errno != EPERM) return lastError("unshare");
  // Without the privilege for a mount namespace alone, a user namespace supplies it. The IDs are
  // read before entering, because until a map is written the process sees the overflow IDs instead
  // of its own.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return lastError("unshare of a user namespace");
  // setgroups must be denied before an unprivileged process may write gid_map. Each map covers one
  // ID, mapped to itself: uid 1000 gives "1000 1000 1".
  if (!writeProc("/proc/self/setgroups", "deny") ||
      !writeProc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !writeProc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    return lastError("user namespace mapping");
  }
  return {};
}

std::string bindOver(const fs::path& file, const char* target) {
  if (::mount(file.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
    return lastError(std::string("bind mount over ") + target);
  }
  return {};
}

}  // namespace

// Returns an empty string on success, otherwise what failed. Call it before starting threads: the
// kernel refuses a new user namespace to a multithreaded process, and a mount namespace changes
// only for the calling thread.
std::string enterPrivateResolution() {
  if (auto err = unshareMounts(); !err.empty()) return err;
  // Without this, the binds below could propagate to the mount namespace the process came from and
  // change the files for the whole system.
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return lastError("private mount propagation");
  }
  char pattern[] = "/tmp/quarnel-resolution-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return lastError("mkdtemp");
  folder() = pattern;
  rewrite(folder() / "hosts", kLocalhost);
  // The system's files are copied before anything is bound over them, so resolution and trust stay
  // as they were until a setter is called.
  rewrite(folder() / "resolv.conf", readAll(kResolvConf));
  rewrite(folder() / "ca.crt", readAll(kCABundle));
  for (const auto& [file, target] : {std::pair{"hosts", kHosts}, std::pair{"resolv.conf", kResolvConf},
                                     std::pair{"ca.crt", kCABundle}}) {
    if (auto err = bindOver(folder() / file, target); !err.empty()) return err;
  }
  return {};
}

// Removes only the directory; the binds last until the mount namespace itself goes.
void leavePrivateResolution() {
  if (folder().empty()) return;
  std::error_code ignored;
  fs::remove_all(folder(), ignored);
}

bool hasPrivateResolution() { return !folder().empty(); }

// Replaces the lines of an earlier call instead of adding to them; the localhost entries stay.
void setPrivateHosts(std::string_view lines) {
  rewrite(folder() / "hosts", std::string(kLocalhost) + std::string(lines));
}

// A single attempt bounds the wait on a silent server: with a timeout of 1, a lookup gives up
// after about a second per query.
void setPrivateNameServer(std::string_view address, int timeoutSeconds) {
  rewrite(folder() / "resolv.conf", "nameserver " + std::string(address) + "\noptions timeout:" +
                                        std::to_string(timeoutSeconds) + " attempts:1\n");
}

// Replaces the whole bundle, so the system's own roots no longer count for programs that read this
// path.
void setPrivateTrustedCertificates(std::string_view pem) { rewrite(folder() / "ca.crt", pem); }

namespace {

// The question of a DNS query: its name in lower case and its type; false when the
// message is not a query with one question.
bool readQuestion(const unsigned char* data, std::size_t size, std::string& name,
                  std::size_t& end, int& type) {
  // A query has a 12-byte header, the reply bit clear and a big-endian question count of 1.
  if (size < 12 || (data[2] & 0x80) != 0 || data[4] != 0 || data[5] != 1) return false;
  std::size_t at = 12;
  name.clear();
  // Labels are a length byte and that many characters, ended by a zero. For a.test they start at
  // 12 and 14 and the zero is at 19, so the type is at 20 and end is 24, past the class. A length
  // above 63 would be a compression pointer and is rejected.
  while (at < size && data[at] != 0) {
    const std::size_t length = data[at];
    if (length > 63 || at + 1 + length > size) return false;
    if (!name.empty()) name += '.';
    for (std::size_t i = 0; i < length; ++i) name += static_cast<char>(std::tolower(data[at + 1 + i]));
    at += 1 + length;
  }
  if (at + 5 > size) return false;
  type = data[at + 1] << 8 | data[at + 2];
  end = at + 5;
  return true;
}

}  // namespace

NameServer::NameServer() {
  std::mt19937 random(std::random_device{}());
  for (int attempt = 0; attempt < 64 && address_.empty(); ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    const std::string address = "127.53." + std::to_string(random() % 250 + 1) + "." +
                                std::to_string(random() % 250 + 1);
    ::inet_pton(AF_INET, address.c_str(), &at.sin_addr);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) == 0) {
      fd_ = fd;
      address_ = address;
    } else {
      ::close(fd);
    }
  }
  if (fd_ >= 0) thread_ = std::thread([this] { serve(); });
}

NameServer::~NameServer() {
  // serve() sees the flag within one 20 ms poll; the socket is closed only after the join, so the
  // thread never uses a closed descriptor.
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void NameServer::serve() {
  std::array<unsigned char, 512> query{};
  while (!stopping_) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 20) <= 0) continue;
    sockaddr_in from{};
    socklen_t fromSize = sizeof from;
    const ssize_t n = ::recvfrom(fd_, query.data(), query.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromSize);
    std::string name;
    std::size_t end = 0;
    int type = 0;
    if (n <= 0 || !readQuestion(query.data(), static_cast<std::size_t>(n), name, end, type)) continue;
    // Counted before the mode is looked at, so questions left unanswered in Silent mode count too.
    ++questions_;
    const Mode mode = mode_;
    if (mode == Mode::Silent) continue;
    const bool known = mode == Mode::Answer && name.ends_with(".test");
    const bool withAddress = known && type == 1;  // A
    // The reply reuses the query's ID and question and drops whatever follows, such as an EDNS
    // record; hence the authority and additional counts are zeroed below.
    std::string answer(reinterpret_cast<const char*>(query.data()), end);
    answer[2] = static_cast<char>(0x84 | (query[2] & 0x01));  // a reply, authoritative, RD kept
    // A .test name asked for another type, such as AAAA, gets no error and no records. Answering
    // that the name does not exist could make a resolver discard the A result as well.
    answer[3] = static_cast<char>(known ? 0x00 : 0x03);      // no error, or no such name
    answer[6] = 0;
    answer[7] = withAddress ? 1 : 0;
    for (int i = 8; i < 12; ++i) answer[i] = 0;
    if (withAddress) {
      // The question's name (at offset 12), A, IN, a TTL of 0, four bytes: 127.0.0.1.
      answer += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x00\x00\x04\x7f\x00\x00\x01", 16);
    }
    ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<const sockaddr*>(&from), fromSize);
  }
}

}  // namespace quarnel::testing
