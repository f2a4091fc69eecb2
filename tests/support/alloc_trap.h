#pragma once
// The audio-thread trap: while a thread is inside an AudioThreadScope, every allocation,
// every free and (in the plain build) every blocking call it makes is counted as a
// violation. The one wait allowed there, on the instance's audioMutex, is timed instead.
//
// Three forms are linked, chosen by the build: interposed malloc/free/new/delete and
// blocking calls (plain build), the sanitizer allocator hooks (ASan/TSan builds, which own
// malloc), and a no-op (the valgrind run, where valgrind owns malloc).
#include <cstdint>
#include <string>

namespace testsupport {

struct AudioThreadScope {
    AudioThreadScope();
    ~AudioThreadScope();
    AudioThreadScope(const AudioThreadScope&) = delete;
    AudioThreadScope& operator=(const AudioThreadScope&) = delete;
};

bool allocationTrapInstalled();
bool blockingTrapInstalled();

struct TrapReport {
    uint64_t allocations = 0; // malloc, calloc, realloc, new and their frees
    uint64_t blockingCalls = 0;
    std::string first; // what the first violation was
};

void trapReset();
TrapReport trapReport();

// Waits on this mutex inside the scope are allowed and timed (plain build only).
void trapAllowMutex(const void* mutex);
void trapClearAllowedMutexes();
uint64_t trapLongestAllowedWaitNs();
uint64_t trapAllowedWaits();
// The longest time any other thread held an allowed mutex: the worst wait an audio callback
// could have met (plain build only).
uint64_t trapLongestOtherHoldNs();

// Watches one pointer: trapWatchedFreed() turns true once free or delete releases it (any
// thread, any scope). Needs an installed allocation trap.
void trapWatchFree(const void* p);
bool trapWatchedFreed();

} // namespace testsupport
