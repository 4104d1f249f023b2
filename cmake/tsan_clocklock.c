// Linked into every executable of the ThreadSanitizer build only.
//
// libstdc++ implements std::timed_mutex::try_lock_for/try_lock_until with
// pthread_mutex_clocklock(CLOCK_MONOTONIC), which the ThreadSanitizer runtime
// (GCC 12's and LLVM 16's alike) does not intercept. It then never sees the
// lock taken, reports "unlock of an unlocked mutex" at the unlock, and would
// report races on everything the mutex guards. This definition takes the place
// of the C library's and waits through pthread_mutex_timedlock, which the
// runtime does intercept, with the deadline moved onto the real-time clock.
// Only the clock of the deadline changes; a clock step during a test could
// lengthen or shorten one wait slice, which no test depends on.
#include <errno.h>
#include <pthread.h>
#include <time.h>

int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock_id,
                            const struct timespec* deadline) {
  if (clock_id == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, deadline);
  if (clock_id != CLOCK_MONOTONIC || deadline->tv_nsec < 0 || deadline->tv_nsec >= 1000000000L) {
    return EINVAL;
  }
  struct timespec now_monotonic;
  struct timespec now_real;
  clock_gettime(CLOCK_MONOTONIC, &now_monotonic);
  clock_gettime(CLOCK_REALTIME, &now_real);
  long long left_ns = (long long)(deadline->tv_sec - now_monotonic.tv_sec) * 1000000000LL +
                      (deadline->tv_nsec - now_monotonic.tv_nsec);
  if (left_ns < 0) left_ns = 0;  // a past deadline still takes a free mutex
  long long real_ns = (long long)now_real.tv_nsec + left_ns % 1000000000LL;
  struct timespec real_deadline;
  real_deadline.tv_sec = now_real.tv_sec + (time_t)(left_ns / 1000000000LL) +
                         (time_t)(real_ns / 1000000000LL);
  real_deadline.tv_nsec = (long)(real_ns % 1000000000LL);
  return pthread_mutex_timedlock(mutex, &real_deadline);
}
