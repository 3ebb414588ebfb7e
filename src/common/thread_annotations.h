// Clang's thread-safety attributes, so that which mutex guards which member is
// written in the code and checked by the compiler (-Wthread-safety), not in prose.
// They are empty for compilers without the analysis (g++ builds the product).
#pragma once

#if defined(__clang__)
#define PEXOLAN_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define PEXOLAN_THREAD_ATTRIBUTE(x)
#endif

// A type whose objects are locks (a mutex).
#define CAPABILITY(x) PEXOLAN_THREAD_ATTRIBUTE(capability(x))
// A type whose objects hold a lock for their lifetime (a guard).
#define SCOPED_CAPABILITY PEXOLAN_THREAD_ATTRIBUTE(scoped_lockable)
// A member read or written only with the named mutex held.
#define GUARDED_BY(x) PEXOLAN_THREAD_ATTRIBUTE(guarded_by(x))
// A pointer whose target is reached only with the named mutex held.
#define PT_GUARDED_BY(x) PEXOLAN_THREAD_ATTRIBUTE(pt_guarded_by(x))
// A function called only with the named mutexes held (or, EXCLUDES, not held).
#define REQUIRES(...) PEXOLAN_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) PEXOLAN_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
// A function that takes (or gives back) the named mutexes, or its own object's.
#define ACQUIRE(...) PEXOLAN_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) PEXOLAN_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) PEXOLAN_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// A function that gives back the named mutex it was handed.
#define RETURN_CAPABILITY(x) PEXOLAN_THREAD_ATTRIBUTE(lock_returned(x))
// A function the analysis does not follow (one that hands a held lock on, for
// example); each use says why beside it.
#define NO_THREAD_SAFETY_ANALYSIS PEXOLAN_THREAD_ATTRIBUTE(no_thread_safety_analysis)
