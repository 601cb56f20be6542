#pragma once
// Clang's thread-safety annotations (-Wthread-safety), as Abseil spells them:
// a field says which mutex guards it (GUARDED_BY), a function which it needs
// held (REQUIRES) or must not hold (EXCLUDES), a lock type what it takes and
// gives back (ACQUIRE, RELEASE). Compilers without the attributes see nothing.

#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(guarded_by)
#define LUMIVAR_THREAD_ANNOTATION(x) __attribute__((x))
#endif
#endif
#ifndef LUMIVAR_THREAD_ANNOTATION
#define LUMIVAR_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) LUMIVAR_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY LUMIVAR_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) LUMIVAR_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) LUMIVAR_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) LUMIVAR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) LUMIVAR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) LUMIVAR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) LUMIVAR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) LUMIVAR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LUMIVAR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LUMIVAR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) LUMIVAR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) LUMIVAR_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) LUMIVAR_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS LUMIVAR_THREAD_ANNOTATION(no_thread_safety_analysis)
