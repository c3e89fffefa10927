// Giving freed heap memory back to the system after large work.
//
// malloc keeps what a program frees for its next allocations, in the arena
// of the thread that freed it; after one large agent answer that is hundreds
// of megabytes that nothing asks for again soon. Code that has just let go
// of large buffers tells how much it freed, NoteFreedMemory on a busy road
// (a reader that gave back a large line buffer) and ReleaseFreedMemory where
// large work has just ended (a finished turn, a stopped agent): once the
// sizes told since the last release reach kReleaseFreedThreshold, the latter
// gives the free memory of every arena back to the system. That is a walk
// of the whole heap under the arenas' locks: never on a hot path.
//
//   line = std::string();                  // in the reader: cheap
//   base::NoteFreedMemory(capacity);
//   ...
//   turn.reset();                          // the turn's events are gone
//   base::ReleaseFreedMemory(turn_bytes);  // trims once enough was freed
//
// Thread-safety: thread-safe; concurrent calls trim at most once for what
// they told together.
#pragma once

#include <cstddef>

namespace velmora::base {

inline constexpr size_t kReleaseFreedThreshold = size_t{8} << 20;
// Allocations of at least this size get a mapping of their own.
inline constexpr size_t kOwnMappingBytes = size_t{1} << 20;
// The free space at the top of an arena beyond which malloc gives it back
// (its own default).
inline constexpr size_t kTopTrimBytes = size_t{128} << 10;

// Once, at the start of a program, before its threads: every allocation of
// kOwnMappingBytes or more gets a mapping of its own, which goes back to the
// system the moment it is freed. Left to itself malloc raises that bound to
// the largest block freed so far (up to 32 MiB), and with it the free space
// it keeps at the top of each thread's arena (up to 64 MiB), which a trim
// does not return: after one large answer every later large buffer would
// stay resident once freed. Both bounds are fixed, kOwnMappingBytes and
// kTopTrimBytes, also when a large block was freed before the call.
void SetUpMemoryRelease();

// Notes `freed_bytes` just freed, for the next ReleaseFreedMemory; a single
// atomic addition.
void NoteFreedMemory(size_t freed_bytes);

// Notes `freed_bytes` just freed; gives free memory back to the system when
// the bytes noted since the last release reach kReleaseFreedThreshold. True
// when it did.
bool ReleaseFreedMemory(size_t freed_bytes = 0);

}  // namespace velmora::base
