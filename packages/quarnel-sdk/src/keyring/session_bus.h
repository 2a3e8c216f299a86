// Finding the user's D-Bus session bus when the environment does not name it: MCP
// clients start their servers with a stripped environment, without
// DBUS_SESSION_BUS_ADDRESS and often without XDG_RUNTIME_DIR.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace quarnel {

// The socket paths where desktop sessions put the session bus, in the order tried:
// "<runtimeDir>/bus" when runtimeDir is an absolute path, then "/run/user/<uid>/bus".
[[nodiscard]] std::string sessionBusCandidate(std::string_view runtimeDir);

// True when `path` is a socket itself (not a symbolic link to one) owned by `uid`, in a
// directory owned by `uid` that no one else may write to, so that no other user can
// have put it there or swap it before it is connected to.
[[nodiscard]] bool isUserBusSocket(const std::string& path, uid_t uid);

// The D-Bus address of the first candidate that passes isUserBusSocket, or nothing.
// `runtimeDir` is the value of XDG_RUNTIME_DIR (empty when unset).
[[nodiscard]] std::optional<std::string> findUserSessionBus(std::string_view runtimeDir, uid_t uid);

// "unix:path=" and the path, escaped by the D-Bus address rules (every byte outside
// [-0-9A-Za-z_/.\*] as %XX).
[[nodiscard]] std::string unixBusAddress(std::string_view path);

}  // namespace quarnel
