#pragma once
// Counts the allocations of the threads a benchmark marks, by replacing the global operator new. Include
// it in exactly one file of a benchmark program (the replacements are definitions, not declarations).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__GNUC__) && !defined(__clang__)
// g++ cannot see that the replaced operator new below is malloc-based and warns on the matching free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qv::bench {

inline std::atomic<std::uint64_t> allocations{0};
// Only marked threads count, and not while they are inside an uncounted part (a recording test double).
inline thread_local bool counted_thread = false;
inline thread_local bool uncounted_part = false;

inline void* counted_alloc(std::size_t size, std::size_t alignment) {
  if (counted_thread && !uncounted_part) {
    allocations.fetch_add(1, std::memory_order_relaxed);
  }
  size = size == 0 ? 1 : size;
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (!p) {
    throw std::bad_alloc();
  }
  return p;
}

}  // namespace qv::bench

void* operator new(std::size_t size) { return qv::bench::counted_alloc(size, 0); }
void* operator new[](std::size_t size) { return qv::bench::counted_alloc(size, 0); }
void* operator new(std::size_t size, std::align_val_t align) {
  return qv::bench::counted_alloc(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align) {
  return qv::bench::counted_alloc(size, static_cast<std::size_t>(align));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
