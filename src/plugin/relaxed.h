#pragma once
// A value shared between threads without a lock. Readers take whatever was last written;
// relaxed ordering is enough because nobody derives other memory from it, and the atomic
// keeps ThreadSanitizer quiet about what is a benign race by design.
#include <atomic>

namespace loom {

template <typename T> class Relaxed {
  public:
    Relaxed(T v = T()) : value_(v) {}
    Relaxed(const Relaxed& o) : value_(o.load()) {}
    Relaxed& operator=(const Relaxed& o) {
        store(o.load());
        return *this;
    }
    Relaxed& operator=(T v) {
        store(v);
        return *this;
    }
    operator T() const { return load(); }
    T load() const { return value_.load(std::memory_order_relaxed); }
    void store(T v) { value_.store(v, std::memory_order_relaxed); }

  private:
    std::atomic<T> value_;
};

} // namespace loom
