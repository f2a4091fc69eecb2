// The audio-thread trap (see alloc_trap.h). LOOMSMITH_TRAP_MODE: 0 none, 1 interposition,
// 2 sanitizer allocator hooks. Everything reachable from an interposed function avoids the
// allocator and any lock, or it would recurse or deadlock.
#include "alloc_trap.h"

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#if LOOMSMITH_TRAP_MODE == 1
#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <unistd.h>
#endif

#ifndef LOOMSMITH_TRAP_MODE
// A build that sets no mode gets the no-op form: nothing calls the note functions, so the counters
// stay at zero. That is also why several helpers below are marked maybe_unused.
#define LOOMSMITH_TRAP_MODE 0
#endif

namespace {

// Depth of nested AudioThreadScopes on this thread, not a flag: with two scopes open it is 2, and
// closing the inner one leaves 1, so trapping goes on until the outer one ends.
thread_local int tInAudio = 0;

// These atomics are constant-initialised, so an interposed malloc may touch them before the
// constructors of this program have run.
std::atomic<uint64_t> gAllocations{0};
std::atomic<uint64_t> gBlocking{0};
std::atomic<bool> gFirstTaken{false};
// A fixed buffer rather than a std::string, because filling it must not allocate.
char gFirst[64];

constexpr int kMaxAllowed = 8;
// Empty slots are null. Slots fill from the front and are emptied together, so no gap forms
// between used ones.
std::atomic<const void*> gAllowed[kMaxAllowed];
std::atomic<uint64_t> gLongestWaitNs{0};
std::atomic<uint64_t> gAllowedWaits{0};
std::atomic<uint64_t> gLongestOtherHoldNs{0};
// Start time and address of the allowed mutex this thread holds outside an audio scope. Being
// thread-local, they need no synchronisation; a null tHeld means no hold is being timed.
[[maybe_unused]] thread_local uint64_t tHoldStartNs = 0;
[[maybe_unused]] thread_local const void* tHeld = nullptr;

[[maybe_unused]] void raiseMax(std::atomic<uint64_t>& slot, uint64_t v) {
    uint64_t prev = slot.load(std::memory_order_relaxed);
    // A failed exchange reloads prev, so the test runs again on the newest value. With 500 stored
    // and v at 800, a rival that stores 900 first makes prev 900, and the loop ends with 900 kept.
    while (v > prev && !slot.compare_exchange_weak(prev, v)) {
    }
}

void noteFirst(const char* what) {
    // The exchange lets one thread through after a reset; later or simultaneous violations return
    // without touching gFirst.
    if (gFirstTaken.exchange(true)) return;
    size_t n = 0;
    // Stops at 63 characters, which leaves room for the terminator in the 64-byte buffer.
    while (what[n] && n + 1 < sizeof gFirst) {
        gFirst[n] = what[n];
        ++n;
    }
    gFirst[n] = 0;
}

std::atomic<const void*> gWatched{nullptr};
std::atomic<bool> gWatchedFreed{false};

[[maybe_unused]] inline void noteFree(const volatile void* p) {
    // Works in or out of an audio scope, unlike the two counters below. Null is tested first
    // because gWatched is null while nothing is watched, and free(nullptr) would otherwise match.
    if (p && p == gWatched.load(std::memory_order_relaxed)) gWatchedFreed = true;
}

[[maybe_unused]] inline void noteAllocation(const char* what) {
    if (tInAudio <= 0) return;
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    noteFirst(what);
}

[[maybe_unused]] inline void noteBlocking(const char* what) {
    if (tInAudio <= 0) return;
    gBlocking.fetch_add(1, std::memory_order_relaxed);
    noteFirst(what);
}

// A lock-free scan, since pthread_mutex_lock itself calls this.
[[maybe_unused]] bool isAllowed(const void* m) {
    for (auto& a : gAllowed)
        if (a.load(std::memory_order_relaxed) == m) return true;
    return false;
}

[[maybe_unused]] uint64_t nowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // The cast comes before the multiplication so that it is done in 64 bits: 2 s and 5 ns give
    // 2000000005. The monotonic clock keeps differences valid when the wall clock is changed.
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

} // namespace

namespace testsupport {

AudioThreadScope::AudioThreadScope() { ++tInAudio; }
AudioThreadScope::~AudioThreadScope() { --tInAudio; }

// Lets a caller tell a count of zero that was measured from one that is zero because nothing
// listens.
bool allocationTrapInstalled() { return LOOMSMITH_TRAP_MODE != 0; }
bool blockingTrapInstalled() { return LOOMSMITH_TRAP_MODE == 1; }

// Clears the counts and times but leaves the allowed mutexes, the watched pointer and the scope
// depth as they are.
void trapReset() {
    gAllocations = 0;
    gBlocking = 0;
    // The text is emptied before the flag is released; in the other order a new first violation
    // could be written and then erased.
    gFirst[0] = 0;
    gFirstTaken = false;
    gLongestWaitNs = 0;
    gAllowedWaits = 0;
    gLongestOtherHoldNs = 0;
}

TrapReport trapReport() {
    TrapReport r;
    r.allocations = gAllocations.load();
    r.blockingCalls = gBlocking.load();
    // Copying into a std::string may allocate, so a report taken inside an audio scope can count
    // as a violation itself. The counters are read before that, so it would show in the next
    // report.
    if (gFirstTaken.load()) r.first = gFirst;
    return r;
}

void trapAllowMutex(const void* mutex) {
    for (auto& a : gAllowed) {
        const void* expected = nullptr;
        // On failure the exchange puts the slot's content into expected, so the second test
        // recognises a mutex already listed and adds no duplicate. When eight other mutexes fill
        // the table the loop runs out, and this one stays disallowed.
        if (a.compare_exchange_strong(expected, mutex) || expected == mutex) return;
    }
}

void trapClearAllowedMutexes() {
    for (auto& a : gAllowed) a = nullptr;
}

uint64_t trapLongestAllowedWaitNs() { return gLongestWaitNs.load(); }
uint64_t trapAllowedWaits() { return gAllowedWaits.load(); }
uint64_t trapLongestOtherHoldNs() { return gLongestOtherHoldNs.load(); }

void trapWatchFree(const void* p) {
    // The flag is cleared before the pointer is set, so a free of p that follows at once is not
    // wiped out. Passing null ends the watch.
    gWatchedFreed = false;
    gWatched = p;
}
bool trapWatchedFreed() { return gWatchedFreed.load(); }

} // namespace testsupport

// ---- sanitizer builds: the runtime owns malloc, so listen through its hooks ------------------
#if LOOMSMITH_TRAP_MODE == 2
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             size_t),
                                                         void (*free_hook)(const volatile void*));
namespace {
// The hook receives no hint of which function was called, hence the joint label.
void onMalloc(const volatile void*, size_t) { noteAllocation("malloc/new"); }
void onFree(const volatile void* p) {
    noteFree(p);
    if (p) noteAllocation("free/delete");
}
// Runs before main, so the hooks are in place when the tests start.
__attribute__((constructor)) void installHooks() {
    __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
}
} // namespace
#endif

// ---- plain build: interpose the allocator and the calls that can block ----------------------
#if LOOMSMITH_TRAP_MODE == 1
#define TRAP_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" {
// glibc's own entry points. Calling them directly avoids a dlsym lookup, which may allocate and so
// re-enter the malloc being resolved.
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

TRAP_EXPORT void* malloc(size_t n) {
    noteAllocation("malloc");
    return __libc_malloc(n);
}
TRAP_EXPORT void free(void* p) {
    noteFree(p);
    // free(nullptr) releases nothing and is not a violation.
    if (p) noteAllocation("free");
    __libc_free(p);
}
TRAP_EXPORT void* calloc(size_t a, size_t b) {
    noteAllocation("calloc");
    return __libc_calloc(a, b);
}
TRAP_EXPORT void* realloc(void* p, size_t n) {
    // One call counts once, even if it both allocates a new block and releases the old one.
    noteAllocation("realloc");
    return __libc_realloc(p, n);
}
TRAP_EXPORT void* memalign(size_t a, size_t n) {
    noteAllocation("memalign");
    return __libc_memalign(a, n);
}
TRAP_EXPORT void* aligned_alloc(size_t a, size_t n) {
    noteAllocation("aligned_alloc");
    return __libc_memalign(a, n);
}
TRAP_EXPORT int posix_memalign(void** p, size_t a, size_t n) {
    noteAllocation("posix_memalign");
    void* q = __libc_memalign(a, n);
    // posix_memalign reports failure through its return value; *p is left untouched then.
    if (!q) return ENOMEM;
    *p = q;
    return 0;
}

namespace {
// Goes straight to __libc_malloc, not to the malloc above, so that one new is counted once and
// under its own name.
void* newOrThrow(size_t n, const char* what) {
    noteAllocation(what);
    // A zero-size new must still return a non-null pointer, so it asks for one byte.
    void* p = __libc_malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
void* alignedNewOrThrow(size_t n, std::align_val_t al, const char* what) {
    noteAllocation(what);
    void* p = __libc_memalign(static_cast<size_t>(al), n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
// Serves the plain, array, sized and aligned deletes alike: blocks from __libc_malloc and
// __libc_memalign both go back through __libc_free, which needs neither size nor alignment.
void deleteNoted(void* p) {
    noteFree(p);
    if (p) noteAllocation("operator delete");
    __libc_free(p);
}
} // namespace

// Without extern "C", unlike TRAP_EXPORT, because the replaced operators must keep their C++
// linkage.
#define TRAP_CXX_EXPORT __attribute__((visibility("default")))
TRAP_CXX_EXPORT void* operator new(size_t n) { return newOrThrow(n, "operator new"); }
TRAP_CXX_EXPORT void* operator new[](size_t n) { return newOrThrow(n, "operator new[]"); }
// Passes a null result on instead of throwing, as the nothrow form promises.
TRAP_CXX_EXPORT void* operator new(size_t n, const std::nothrow_t&) noexcept {
    noteAllocation("operator new(nothrow)");
    return __libc_malloc(n ? n : 1);
}
TRAP_CXX_EXPORT void* operator new[](size_t n, const std::nothrow_t&) noexcept {
    noteAllocation("operator new[](nothrow)");
    return __libc_malloc(n ? n : 1);
}
TRAP_CXX_EXPORT void* operator new(size_t n, std::align_val_t a) {
    return alignedNewOrThrow(n, a, "operator new(aligned)");
}
TRAP_CXX_EXPORT void* operator new[](size_t n, std::align_val_t a) {
    return alignedNewOrThrow(n, a, "operator new[](aligned)");
}
TRAP_CXX_EXPORT void operator delete(void* p) noexcept { deleteNoted(p); }
TRAP_CXX_EXPORT void operator delete[](void* p) noexcept { deleteNoted(p); }
TRAP_CXX_EXPORT void operator delete(void* p, size_t) noexcept { deleteNoted(p); }
TRAP_CXX_EXPORT void operator delete[](void* p, size_t) noexcept { deleteNoted(p); }
TRAP_CXX_EXPORT void operator delete(void* p, std::align_val_t) noexcept { deleteNoted(p); }
TRAP_CXX_EXPORT void operator delete[](void* p, std::align_val_t) noexcept { deleteNoted(p); }
TRAP_CXX_EXPORT void operator delete(void* p, size_t, std::align_val_t) noexcept { deleteNoted(p); }
TRAP_CXX_EXPORT void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    deleteNoted(p);
}
TRAP_CXX_EXPORT void operator delete(void* p, const std::nothrow_t&) noexcept { deleteNoted(p); }
TRAP_CXX_EXPORT void operator delete[](void* p, const std::nothrow_t&) noexcept { deleteNoted(p); }

// Blocking calls: forwarded to the next definition, looked up on the first call (outside
// any audio scope: the harness warms every one of them up before trapping).
namespace {
// RTLD_NEXT searches the objects after this one, so the lookup finds the real function and not the
// wrapper calling it. Threads racing on a first call both look it up and store the same address,
// so no lock is needed.
template <typename Fn> Fn nextFn(std::atomic<void*>& slot, const char* name) {
    void* f = slot.load(std::memory_order_acquire);
    if (!f) {
        f = dlsym(RTLD_NEXT, name);
        slot.store(f, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(f);
}
// The slot is a static local of the wrapper, so each wrapper has its own. It is
// constant-initialised and therefore needs no initialisation guard, which could itself block.
#define TRAP_NEXT(var, type, name)                                                                 \
    static std::atomic<void*> slot_##var{nullptr};                                                 \
    const auto var = nextFn<type>(slot_##var, name)
} // namespace

TRAP_EXPORT int pthread_mutex_lock(pthread_mutex_t* m) {
    TRAP_NEXT(realLock, int (*)(pthread_mutex_t*), "pthread_mutex_lock");
    if (tInAudio <= 0) {
        const int rc = realLock(m);
        // One hold per thread is timed: an allowed mutex taken while another is already being
        // timed is left out. A failed lock starts no timing.
        if (rc == 0 && !tHeld && isAllowed(m)) {
            tHeld = m;
            tHoldStartNs = nowNs();
        }
        return rc;
    }
    if (!isAllowed(m)) {
        // Counted before the call, so the violation is on record even if the lock is never
        // obtained.
        noteBlocking("pthread_mutex_lock");
        return realLock(m);
    }
    // The one wait the audio thread may make: time it when the lock is taken.
    TRAP_NEXT(realTry, int (*)(pthread_mutex_t*), "pthread_mutex_trylock");
    // An uncontended lock succeeds here and is not counted as a wait.
    if (realTry(m) == 0) return 0;
    const uint64_t t0 = nowNs();
    const int rc = realLock(m);
    gAllowedWaits.fetch_add(1, std::memory_order_relaxed);
    // The time runs from the failed try to the return of the real lock: a t0 of 1000 and a return
    // at 4500 offer 3500 ns as the new maximum.
    raiseMax(gLongestWaitNs, nowNs() - t0);
    return rc;
}

TRAP_EXPORT int pthread_mutex_unlock(pthread_mutex_t* m) {
    TRAP_NEXT(realUnlock, int (*)(pthread_mutex_t*), "pthread_mutex_unlock");
    // Matches the lock whose timing began on this thread. Taken at 2000 and released at 9000, it
    // offers 7000 ns. This happens before the real unlock, so the figure is stored before a
    // waiting thread can get the mutex.
    if (tHeld == m && tInAudio <= 0) {
        raiseMax(gLongestOtherHoldNs, nowNs() - tHoldStartNs);
        tHeld = nullptr;
    }
    return realUnlock(m);
}

TRAP_EXPORT int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) {
    TRAP_NEXT(real, int (*)(pthread_cond_t*, pthread_mutex_t*), "pthread_cond_wait");
    // The allowed list is not consulted: a condition wait counts even with an allowed mutex.
    noteBlocking("pthread_cond_wait");
    return real(c, m);
}
TRAP_EXPORT int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m,
                                       const struct timespec* t) {
    TRAP_NEXT(real, int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*),
              "pthread_cond_timedwait");
    noteBlocking("pthread_cond_timedwait");
    return real(c, m, t);
}
TRAP_EXPORT int pthread_join(pthread_t t, void** r) {
    TRAP_NEXT(real, int (*)(pthread_t, void**), "pthread_join");
    noteBlocking("pthread_join");
    return real(t, r);
}
// Nothing runs after the real call in these forwarders, so its result and errno reach the caller
// unchanged.
TRAP_EXPORT int nanosleep(const struct timespec* a, struct timespec* b) {
    TRAP_NEXT(real, int (*)(const struct timespec*, struct timespec*), "nanosleep");
    noteBlocking("nanosleep");
    return real(a, b);
}
TRAP_EXPORT int clock_nanosleep(clockid_t c, int f, const struct timespec* a, struct timespec* b) {
    TRAP_NEXT(real, int (*)(clockid_t, int, const struct timespec*, struct timespec*),
              "clock_nanosleep");
    noteBlocking("clock_nanosleep");
    return real(c, f, a, b);
}
TRAP_EXPORT int usleep(useconds_t u) {
    TRAP_NEXT(real, int (*)(useconds_t), "usleep");
    noteBlocking("usleep");
    return real(u);
}
// Counted although it returns soon, since it gives up the processor.
TRAP_EXPORT int sched_yield() {
    TRAP_NEXT(real, int (*)(), "sched_yield");
    noteBlocking("sched_yield");
    return real();
}
TRAP_EXPORT int sem_wait(sem_t* s) {
    TRAP_NEXT(real, int (*)(sem_t*), "sem_wait");
    noteBlocking("sem_wait");
    return real(s);
}
// Counts whatever the descriptor, including a non-blocking one.
TRAP_EXPORT ssize_t read(int fd, void* buf, size_t n) {
    TRAP_NEXT(real, ssize_t(*)(int, void*, size_t), "read");
    noteBlocking("read");
    return real(fd, buf, n);
}
TRAP_EXPORT ssize_t write(int fd, const void* buf, size_t n) {
    TRAP_NEXT(real, ssize_t(*)(int, const void*, size_t), "write");
    noteBlocking("write");
    return real(fd, buf, n);
}
// A zero timeout counts too.
TRAP_EXPORT int poll(struct pollfd* f, nfds_t n, int t) {
    TRAP_NEXT(real, int (*)(struct pollfd*, nfds_t, int), "poll");
    noteBlocking("poll");
    return real(f, n, t);
}

namespace {
// Resolve every forwarder before main, so no first call happens inside an audio scope.
__attribute__((constructor)) void warmUpForwarders() {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&m);
    pthread_mutex_unlock(&m);
    testsupport::trapAllowMutex(&m); // takes the timed path once, so trylock is resolved too
    // Raises the depth by hand so that the next lock takes the audio path. Nobody else holds m, so
    // the trylock succeeds and no wait is recorded.
    ++tInAudio;
    pthread_mutex_lock(&m);
    --tInAudio;
    pthread_mutex_unlock(&m);
    // m lives on this stack frame; its address must leave the list before another mutex can occupy
    // it.
    testsupport::trapClearAllowedMutexes();
    // The calls on descriptor -1 below fail and set errno, which is put back afterwards.
    const int saved = errno;
    // Zero durations and a zero timeout make these calls return without a real wait.
    timespec zero{0, 0};
    nanosleep(&zero, nullptr);
    clock_nanosleep(CLOCK_MONOTONIC, 0, &zero, nullptr);
    sched_yield();
    poll(nullptr, 0, 0);
    (void)write(-1, nullptr, 0);
    (void)read(-1, nullptr, 0);
    errno = saved;
    // The lookup inside the raised depth may have allocated, so the counters are cleared before
    // the tests begin.
    testsupport::trapReset();
}
} // namespace
#endif
