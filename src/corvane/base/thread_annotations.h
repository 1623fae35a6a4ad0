// Attributes for clang's thread-safety analysis (-Wthread-safety).
//
// They name which mutex guards a field (GUARDED_BY), which a function needs
// held on entry (REQUIRES) or must not hold (EXCLUDES), and which a function
// takes or gives up (ACQUIRE, RELEASE). The clang build checks every access
// against them; other compilers see nothing. base/mutex.h holds the
// annotated mutexes they refer to.
#pragma once

#if defined(__clang__)
#define CORVANE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define CORVANE_THREAD_ANNOTATION(x)
#endif

// A class that is a lock (Mutex, SharedMutex).
#define CAPABILITY(x) CORVANE_THREAD_ANNOTATION(capability(x))
// A class whose objects hold a lock for their lifetime (MutexLock).
#define SCOPED_CAPABILITY CORVANE_THREAD_ANNOTATION(scoped_lockable)

// A field read or written only with the lock held (shared for reads).
#define GUARDED_BY(x) CORVANE_THREAD_ANNOTATION(guarded_by(x))
// A pointer whose pointee is read or written only with the lock held.
#define PT_GUARDED_BY(x) CORVANE_THREAD_ANNOTATION(pt_guarded_by(x))

// The caller holds the lock exclusively / at least shared.
#define REQUIRES(...) CORVANE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) CORVANE_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it).
#define EXCLUDES(...) CORVANE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// The function returns with the lock held / having given it up.
#define ACQUIRE(...) CORVANE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) CORVANE_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) CORVANE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) CORVANE_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// The function takes the lock when it returns the given value.
#define TRY_ACQUIRE(...) CORVANE_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// The function checks (at run time, or not at all) that the lock is held;
// the analysis takes it as held from there on.
#define ASSERT_CAPABILITY(x) CORVANE_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) CORVANE_THREAD_ANNOTATION(assert_shared_capability(x))
// The function returns a reference to the given lock.
#define RETURN_CAPABILITY(x) CORVANE_THREAD_ANNOTATION(lock_returned(x))

// The function is not checked: for locking the analysis cannot follow
// (a lock handed to another thread). Each use says why.
#define NO_THREAD_SAFETY_ANALYSIS CORVANE_THREAD_ANNOTATION(no_thread_safety_analysis)
