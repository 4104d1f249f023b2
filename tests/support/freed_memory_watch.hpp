// Watches the heap blocks freed on the calling thread for a secret, so a test
// can show that code wipes a secret before its memory goes back to the
// allocator. Reads a block only while it is still allocated (the sanitizer
// allocator calls its free hook before it frees), so the check itself is
// well defined. Only builds with AddressSanitizer can watch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#if defined(__SANITIZE_ADDRESS__)
#define BRIVEL_FREED_MEMORY_WATCH 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BRIVEL_FREED_MEMORY_WATCH 1
#endif
#endif

#ifdef BRIVEL_FREED_MEMORY_WATCH
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                  std::size_t),
                                              void (*free_hook)(const volatile void*));
std::size_t __sanitizer_get_allocated_size(const volatile void* p);
}
#endif

namespace brivel::testsupport {

class FreedMemoryWatch {
 public:
  // Whether this build can watch at all; a test skips when it cannot.
  static bool Available() {
#ifdef BRIVEL_FREED_MEMORY_WATCH
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
    return installed;
#else
    return false;
#endif
  }

  // Watches this thread's frees for `secret` (1 to 256 bytes) until the
  // watch ends. Of nested watches, the newest counts.
  explicit FreedMemoryWatch(std::string_view secret)
      : size_(std::min(secret.size(), sizeof(secret_))), previous_(current_) {
    std::copy_n(secret.data(), size_, secret_);
    if (Available()) current_ = this;
  }
  FreedMemoryWatch(const FreedMemoryWatch&) = delete;
  FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;
  ~FreedMemoryWatch() { current_ = previous_; }

  // Blocks freed so far on this thread that still held the secret, or any
  // six bytes in a row of it.
  [[nodiscard]] std::size_t Hits() const { return hits_; }

 private:
  static void OnMalloc(const volatile void* /*block*/, std::size_t /*size*/) {}

  // Runs inside the allocator: must not allocate.
  static void OnFree(const volatile void* block) {
#ifdef BRIVEL_FREED_MEMORY_WATCH
    FreedMemoryWatch* watch = current_;
    if (watch == nullptr || block == nullptr || watch->size_ == 0) return;
    const auto* bytes = static_cast<const char*>(const_cast<const void*>(block));
    const std::size_t size = __sanitizer_get_allocated_size(block);
    const char* end = bytes + size;
    // Any run of kRun bytes of the secret counts: a move may clear the
    // first byte of a string and leave the rest.
    const std::size_t run = std::min(kRun, watch->size_);
    for (std::size_t from = 0; from + run <= watch->size_; ++from) {
      const char* piece = watch->secret_ + from;
      if (std::search(bytes, end, piece, piece + run) != end) {
        ++watch->hits_;
        return;
      }
    }
#else
    (void)block;
#endif
  }

  static constexpr std::size_t kRun = 6;
  char secret_[256];
  std::size_t size_;
  std::size_t hits_ = 0;
  FreedMemoryWatch* previous_;
  static inline thread_local FreedMemoryWatch* current_ = nullptr;
};

}  // namespace brivel::testsupport
