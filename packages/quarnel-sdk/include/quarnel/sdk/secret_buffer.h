// Bytes of a secret (a private key as typed or stored, or its scalar) held in memory of
// their own: pages locked so that they are never swapped out, left out of core dumps,
// and overwritten with zeros before they are given back, also when the buffer grows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace quarnel {

// Not copyable; moves hand the pages over. Not safe to use from several threads at once.
class SecretBuffer {
 public:
  // An empty buffer with room for at least `capacity` bytes, rounded up to whole pages
  // (one page for 0). When memory cannot be mapped the buffer has no room (capacity()
  // is 0, bytes() is null) and each append tries to map it again; locking and the dump
  // exclusion are best effort (a low RLIMIT_MEMLOCK leaves the pages unlocked but still
  // wiped).
  explicit SecretBuffer(std::size_t capacity = 4096);
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  // The moved-from buffer is left empty with no room.
  SecretBuffer(SecretBuffer&& other) noexcept;
  // Wipes and gives back this buffer's own pages first.
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  // Overwrites the whole room with zeros, then gives the pages back.
  ~SecretBuffer();

  // Appends one byte; a full buffer first moves to one twice as large and wipes the old
  // pages. False only when no memory could be had; the buffer is then unchanged.
  [[nodiscard]] bool push_back(char byte);
  // push_back of each byte in turn; on false, the bytes before the failing one stay.
  [[nodiscard]] bool append(std::string_view bytes);
  // Removes the last byte, overwriting it. Does nothing when empty.
  void pop_back();
  // Overwrites every byte held and empties the buffer; the room stays.
  void clear();

  // The bytes held; the view is invalidated by any change to the buffer.
  [[nodiscard]] std::string_view view() const { return {data_, size_}; }
  [[nodiscard]] std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(data_); }
  [[nodiscard]] const std::uint8_t* bytes() const {
    return reinterpret_cast<const std::uint8_t*>(data_);
  }
  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::size_t capacity() const { return capacity_; }
  // Sets the size to `size` without touching the bytes: for code that writes through
  // bytes(). A size beyond the capacity is cut to the capacity.
  void resize(std::size_t size);

 private:
  void release();
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

// Marks the process not dumpable (prctl PR_SET_DUMPABLE 0): no core file, and no
// ptrace attach or /proc/<pid>/mem by other processes of the same user. Called by the
// code that reads a key; it cannot be undone for the rest of the process. A failure of
// prctl is ignored. Any thread may call it, any number of times.
void KeepProcessMemoryPrivate();

}  // namespace quarnel
