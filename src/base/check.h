// Checks of invariants that hold by construction, for the test and sanitizer
// builds.
//
//   VM_DCHECK(queue.Size() < capacity);
//
// With VELMORA_DCHECK on (the tree's normal build, which `make test` uses,
// and the sanitizer builds; see the top-level CMakeLists.txt) a false
// condition prints the condition and where it failed and aborts. Off (a
// release build) the condition is compiled but never evaluated, so it must
// have no effect the program relies on.
//
// Not for outside input or anything that can fail at run time: those are
// errors the caller handles.
#pragma once

#if defined(VELMORA_DCHECK) && VELMORA_DCHECK
#define VM_DCHECK_IS_ON 1
#else
#define VM_DCHECK_IS_ON 0
#endif

namespace velmora::base::internal {
// Prints the failed condition to stderr and aborts.
[[noreturn]] void DCheckFailed(const char* condition, const char* file, int line);
}  // namespace velmora::base::internal

#if VM_DCHECK_IS_ON
#define VM_DCHECK(condition)          \
  ((condition) ? static_cast<void>(0) \
               : ::velmora::base::internal::DCheckFailed(#condition, __FILE__, __LINE__))
#else
#define VM_DCHECK(condition) static_cast<void>(sizeof(!(condition)))
#endif
