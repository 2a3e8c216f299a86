/*
 * Checks SecretBuffer partly through what the kernel reports about its mappings: the VmFlags line
 * of /proc/self/smaps tells whether pages are locked and left out of dumps, and mincore tells
 * whether an address is still mapped. Other checks read bytes past the current size, which remain
 * readable because the pages stay mapped up to capacity().
 */
#include "quarnel/sdk/secret_buffer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace quarnel {
namespace {

// The flags line of the /proc/self/smaps entry of the mapping holding `address`.
std::string vmFlagsOf(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto target = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    std::uintptr_t start = 0, end = 0;
    // A mapping's header opens with a hex range, start included and end excluded, such as
    // "7f0000000000-7f0000001000 rw-p". Attribute lines do not yield two numbers, so `inside`
    // holds until the next header.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(' ') < 30) {
      inside = start <= target && target < end;
    } else if (inside && line.starts_with("VmFlags:")) {
      return line;
    }
  }
  return {};
}

TEST(SecretBufferTest, PagesAreLockedAndLeftOutOfDumps) {
  SecretBuffer buffer(64);
  ASSERT_TRUE(buffer.append("0xsecret"));
  const std::string flags = vmFlagsOf(buffer.bytes());
  // The leading space ties the match to the start of one of the two-letter flags on the line.
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;  // MADV_DONTDUMP
#ifndef __SANITIZE_ADDRESS__  // AddressSanitizer turns mlock into a no-op
  EXPECT_NE(flags.find(" lo"), std::string::npos) << flags;  // mlock
#endif
  EXPECT_EQ(buffer.capacity() % static_cast<std::size_t>(sysconf(_SC_PAGESIZE)), 0u);
}

TEST(SecretBufferTest, GrowingPastItsRoomKeepsTheBytesAndLeavesNoCopy) {
  SecretBuffer buffer(1);
  const std::size_t room = buffer.capacity();
  // Asking for 1 byte gives one page, so the first append fills the buffer exactly and the other
  // 100 bytes force a move: with 4096-byte pages, 4196 bytes end up in 8192.
  const std::string typed(room + 100, 'k');
  ASSERT_TRUE(buffer.append(typed.substr(0, room)));
  const std::uint8_t* old = buffer.bytes();
  ASSERT_TRUE(buffer.append(typed.substr(room)));
  EXPECT_EQ(buffer.view(), typed);
  EXPECT_GE(buffer.capacity(), typed.size());
  // The new pages are mapped while the old ones still exist, so the addresses must differ.
  EXPECT_NE(buffer.bytes(), old);
  // The old pages were wiped and given back: nothing maps them any more.
  unsigned char resident = 0;
  // mincore fails when nothing is mapped at the address, so the old pointer is tested without
  // being read through.
  EXPECT_EQ(mincore(const_cast<std::uint8_t*>(old), 1, &resident), -1);
  const std::string flags = vmFlagsOf(buffer.bytes());
  EXPECT_NE(flags.find(" dd"), std::string::npos) << flags;
}

TEST(SecretBufferTest, EditingClearingAndMovingWipe) {
  SecretBuffer buffer;
  ASSERT_TRUE(buffer.append("abc"));
  buffer.pop_back();
  EXPECT_EQ(buffer.view(), "ab");
  EXPECT_EQ(buffer.bytes()[2], 0);
  buffer.clear();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.bytes()[0], 0);
  EXPECT_EQ(buffer.bytes()[1], 0);
  buffer.pop_back();  // empty: nothing happens
  ASSERT_TRUE(buffer.append("xyz"));
  SecretBuffer moved(std::move(buffer));
  EXPECT_EQ(moved.view(), "xyz");
  EXPECT_EQ(buffer.capacity(), 0u);  // NOLINT(bugprone-use-after-move): moved-from is empty
  ASSERT_TRUE(buffer.push_back('a'));  // and usable again
  EXPECT_EQ(buffer.view(), "a");
}

}  // namespace
}  // namespace quarnel
