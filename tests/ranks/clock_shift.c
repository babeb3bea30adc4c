/* Preloaded into a test process to move its wall clock: CLOCK_REALTIME
 * readings gain KOVRA_TEST_CLOCK_SHIFT_NS nanoseconds (may be negative),
 * as if the machine's clock were set that far off; the monotonic clock is
 * left alone, as it is when a wall clock is set. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdint.h>
#include <stdlib.h>
#include <time.h>

typedef int (*ClockGettime)(clockid_t, struct timespec*);

int clock_gettime(clockid_t clock, struct timespec* ts) {
  static ClockGettime real = NULL;
  static int64_t shift = 0;
  static int ready = 0;
  if (!ready) {
    real = (ClockGettime)dlsym(RTLD_NEXT, "clock_gettime");
    const char* text = getenv("KOVRA_TEST_CLOCK_SHIFT_NS");
    shift = text != NULL ? strtoll(text, NULL, 10) : 0;
    ready = 1;
  }
  const int result = real(clock, ts);
  if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) && shift != 0) {
    int64_t ns = (int64_t)ts->tv_sec * 1000000000 + ts->tv_nsec + shift;
    ts->tv_sec = (time_t)(ns / 1000000000);
    ts->tv_nsec = (long)(ns % 1000000000);
    if (ts->tv_nsec < 0) {
      ts->tv_nsec += 1000000000;
      ts->tv_sec -= 1;
    }
  }
  return result;
}
