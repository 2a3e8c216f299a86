/*
 * Keeps secret bytes in anonymous pages mapped straight from the kernel, outside the heap, and
 * wipes them before they are unmapped. Growth, move assignment and destruction give their pages up
 * through release(), so they share one wipe. A released or moved-from buffer has a null data_ and
 * zero capacity_, and push_back() maps pages for it again on demand.
 */
#include "quarnel/sdk/secret_buffer.h"

#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <utility>

namespace quarnel {
namespace {

std::size_t pageSize() {
  static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

std::size_t wholePages(std::size_t bytes) {
  const std::size_t page = pageSize();
  // A request for zero bytes still gets one page, since mmap refuses a zero length. With 4096-byte
  // pages, 1 gives 4096 and 4097 gives 8192.
  return bytes == 0 ? page : (bytes + page - 1) / page * page;
}

// Private, locked pages left out of core dumps, or null.
char* mapSecretPages(std::size_t size) {
  void* pages = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) return nullptr;
  (void)madvise(pages, size, MADV_DONTDUMP);
  (void)mlock(pages, size);  // best effort: RLIMIT_MEMLOCK may refuse
  return static_cast<char*>(pages);
}

void unmapSecretPages(char* pages, std::size_t size) {
  explicit_bzero(pages, size);
  (void)munlock(pages, size);
  (void)munmap(pages, size);
}

}  // namespace

SecretBuffer::SecretBuffer(std::size_t capacity) {
  const std::size_t size = wholePages(capacity);
  data_ = mapSecretPages(size);
  if (data_ != nullptr) capacity_ = size;
}

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

SecretBuffer::~SecretBuffer() { release(); }

void SecretBuffer::release() {
  if (data_ != nullptr) unmapSecretPages(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

bool SecretBuffer::push_back(char byte) {
  if (size_ == capacity_) {
    const std::size_t larger = wholePages(capacity_ == 0 ? 1 : capacity_ * 2);
    // The new pages are mapped before the old ones are touched, so a failed mapping returns false
    // with the contents intact.
    char* pages = mapSecretPages(larger);
    if (pages == nullptr) return false;
    if (size_ > 0) memcpy(pages, data_, size_);
    // release() sets size_ to zero, so the count has to be carried across it.
    const std::size_t kept = size_;
    release();  // the old pages are wiped before they go back
    data_ = pages;
    size_ = kept;
    capacity_ = larger;
  }
  data_[size_++] = byte;
  return true;
}

// Stops at the first byte that finds no room; the bytes before it stay in the buffer, so false can
// mean a partial append.
bool SecretBuffer::append(std::string_view bytes) {
  for (const char byte : bytes) {
    if (!push_back(byte)) return false;
  }
  return true;
}

void SecretBuffer::pop_back() {
  if (size_ == 0) return;
  explicit_bzero(data_ + --size_, 1);
}

void SecretBuffer::clear() {
  // The whole capacity is wiped, not just size_ bytes, because resize() can lower size_ and leave
  // bytes behind the new end.
  if (data_ != nullptr) explicit_bzero(data_, capacity_);
  size_ = 0;
}

void SecretBuffer::resize(std::size_t size) { size_ = size <= capacity_ ? size : capacity_; }

void KeepProcessMemoryPrivate() { (void)prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

}  // namespace quarnel
