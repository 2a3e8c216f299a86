/*
 * Finds the user's D-Bus session bus socket and puts its address in the environment when none is
 * set there. UseUserSessionBus() reads the environment, findUserSessionBus() takes the first
 * candidate path that passes the ownership checks, and unixBusAddress() escapes that path. An
 * address that is already set wins, and the caller then gets nothing back.
 */
#include "keyring/session_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "quarnel/sdk/signer.h"

namespace quarnel {
namespace {

bool isPlainAddressByte(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
}

std::string runUserBus(uid_t uid) { return "/run/user/" + std::to_string(uid) + "/bus"; }

}  // namespace

std::string sessionBusCandidate(std::string_view runtimeDir) {
  if (runtimeDir.empty() || runtimeDir.front() != '/') return {};
  std::string path(runtimeDir);
  if (path.back() != '/') path += '/';
  return path + "bus";
}

bool isUserBusSocket(const std::string& path, uid_t uid) {
  struct stat socket {};
  if (lstat(path.c_str(), &socket) != 0 || !S_ISSOCK(socket.st_mode) || socket.st_uid != uid) {
    return false;
  }
  // For "/run/user/1000/bus" this is "/run/user/1000"; for "/bus" it is empty, which stands for
  // the root directory below.
  const std::string dir = path.substr(0, path.find_last_of('/'));
  struct stat parent {};
  return lstat(dir.empty() ? "/" : dir.c_str(), &parent) == 0 && S_ISDIR(parent.st_mode) &&
         parent.st_uid == uid && (parent.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<std::string> findUserSessionBus(std::string_view runtimeDir, uid_t uid) {
  for (const std::string& path : {sessionBusCandidate(runtimeDir), runUserBus(uid)}) {
    if (!path.empty() && isUserBusSocket(path, uid)) return unixBusAddress(path);
  }
  return std::nullopt;
}

std::string unixBusAddress(std::string_view path) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string address = "unix:path=";
  for (const char ch : path) {
    // Unsigned, so that bytes from 0x80 up give a valid index after the shift: 0xc3 becomes "%c3".
    const auto c = static_cast<unsigned char>(ch);
    if (isPlainAddressByte(c)) {
      address += ch;
    } else {
      address += '%';
      address += kHex[c >> 4];
      address += kHex[c & 0xf];
    }
  }
  return address;
}

std::optional<std::string> UseUserSessionBus() {
  const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // A variable set to the empty string counts as unset.
  if (named != nullptr && *named != '\0') return std::nullopt;
  const char* runtimeDir = std::getenv("XDG_RUNTIME_DIR");
  auto address = findUserSessionBus(runtimeDir != nullptr ? runtimeDir : "", getuid());
  // A failed setenv returns nothing, so a returned address is one that the environment now holds.
  if (address && setenv("DBUS_SESSION_BUS_ADDRESS", address->c_str(), 1) != 0) return std::nullopt;
  return address;
}

}  // namespace quarnel
