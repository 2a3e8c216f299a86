// Support for the CLI tests that run inside the throwaway Secret Service: the guard
// that stops them anywhere else, a test key, and its import through a terminal.
#pragma once

#include <string>
#include <string_view>

#include "quarnel_program.h"
#include "subprocess.h"

namespace quarnel::testing {

// A well-known test key (never to hold real funds) and its EIP-55 address.
inline constexpr std::string_view kTestKey =
    "ac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80";
inline constexpr std::string_view kTestAddress = "0xf39Fd6e51aad88F6F4ce6aB8827279cffFb92266";
inline constexpr std::string_view kKeyPrompt =
    "EVM private key (stored only in the operating-system keyring): ";

// quarnel --profile <profile> signer import, with the key typed at a terminal once
// echo is off. Fails the current test when the import does not succeed.
void importKeyAtTerminal(const std::string& profile, std::string_view key = kTestKey);

}  // namespace quarnel::testing
