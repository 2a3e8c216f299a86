/*
 * Turns an error that carries ErrKeyringUnreachable into a single hint line, whose example bus
 * address is built from the real uid of the process; for other errors the list is empty.
 */
#include "keyring/keyring_reach.h"

#include <unistd.h>

namespace quarnel {

std::vector<std::string> keyringFailureDetails(const Error& error) {
  if (!error.is(ErrKeyringUnreachable)) return {};
  const std::string bus = "/run/user/" + std::to_string(getuid()) + "/bus";
  return {
      "hint: no Secret Service keyring was reachable on the user's D-Bus session bus; start "
      "one in the user's session (for example gnome-keyring-daemon), or give the program the "
      "bus address: for an MCP client, add to its server configuration \"env\": "
      "{\"DBUS_SESSION_BUS_ADDRESS\": \"unix:path=" + bus + "\"}",
  };
}

}  // namespace quarnel
