// The terminal on standard input: the is-a-terminal test, one line read with echo
// off for the private key, and one plain line for a confirmation answer.
#pragma once

#include <string>

#include "quarnel/base/error.h"
#include "quarnel/sdk/secret_buffer.h"

namespace quarnel::cli {

[[nodiscard]] bool isTerminal(int fd);

// Reads one line from the terminal with echo switched off (line-at-a-time input and
// signal keys on, carriage return turned into line feed). A line feed ends the line; a
// backspace byte (8) removes the last byte; a carriage return is dropped. The end of
// input after at least one byte ends the line; with nothing read it fails with "EOF".
// The previous settings are restored as soon as the line has been read, on failure,
// and when a signal ends the process during the read.
// The bytes go straight into `line`, whose pages are locked and left out of core
// dumps; a line longer than its room moves it to a larger one and wipes the old.
[[nodiscard]] Result<void> readHiddenLine(int fd, SecretBuffer& line);

// Reads one line, up to and including the first line feed or to the end of input.
[[nodiscard]] Result<std::string> readLine(int fd);

// Overwrites every byte of the buffer with zero in a way the compiler keeps; an empty
// buffer is left alone.
void clearBytes(std::string& buffer);
void clearBytes(SecretBuffer& buffer);

}  // namespace quarnel::cli
