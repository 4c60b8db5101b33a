/* A decoder that fails on one file, for the tests of crash isolation: preloaded (LD_PRELOAD) into
 * a program and its children, it stops any process that opens a file whose name contains
 * TREVANE_FAULT_MARKER, as a decoder crashing or looping on that file would. TREVANE_FAULT says
 * how: "crash" (SIGSEGV, the default) or "hang" (sleeps for good). With TREVANE_FAULT_WHERE=workers
 * only develop workers are touched; otherwise every process is, the application included. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef FILE* (*fopen_fn)(const char*, const char*);

static int is_worker(void) {
  static int worker = -1;
  if (worker >= 0) return worker;
  char cmdline[512] = {0};
  FILE* f = ((fopen_fn)dlsym(RTLD_NEXT, "fopen"))("/proc/self/cmdline", "r");
  size_t n = 0;
  if (f) {
    n = fread(cmdline, 1, sizeof cmdline - 1, f);
    fclose(f);
  }
  /* argv[1], after argv[0]'s terminating zero */
  const size_t first = strnlen(cmdline, n);
  worker = first + 1 < n && strcmp(cmdline + first + 1, "--develop-worker") == 0;
  return worker;
}

static void maybe_fail(const char* path) {
  const char* marker = getenv("TREVANE_FAULT_MARKER");
  if (!path || !marker || !*marker || !strstr(path, marker)) return;
  const char* where = getenv("TREVANE_FAULT_WHERE");
  if (where && strcmp(where, "workers") == 0 && !is_worker()) return;
  const char* fault = getenv("TREVANE_FAULT");
  if (fault && strcmp(fault, "hang") == 0)
    for (;;) sleep(1000);
  raise(SIGSEGV);
}

#define MODE_ARG(flags, mode)              \
  mode_t mode = 0;                         \
  if ((flags) & (O_CREAT | __O_TMPFILE)) { \
    va_list args;                          \
    va_start(args, flags);                 \
    mode = (mode_t)va_arg(args, int);      \
    va_end(args);                          \
  }

int open(const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  maybe_fail(path);
  return ((open_fn)dlsym(RTLD_NEXT, "open"))(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  maybe_fail(path);
  return ((open_fn)dlsym(RTLD_NEXT, "open64"))(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  maybe_fail(path);
  return ((openat_fn)dlsym(RTLD_NEXT, "openat"))(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
  MODE_ARG(flags, mode);
  maybe_fail(path);
  return ((openat_fn)dlsym(RTLD_NEXT, "openat64"))(dir, path, flags, mode);
}

/* What a fortified build calls for an open whose flags are not constant. */
int __open_2(const char* path, int flags) {
  maybe_fail(path);
  return ((open_fn)dlsym(RTLD_NEXT, "__open_2"))(path, flags);
}

int __open64_2(const char* path, int flags) {
  maybe_fail(path);
  return ((open_fn)dlsym(RTLD_NEXT, "__open64_2"))(path, flags);
}

FILE* fopen(const char* path, const char* how) {
  maybe_fail(path);
  return ((fopen_fn)dlsym(RTLD_NEXT, "fopen"))(path, how);
}

FILE* fopen64(const char* path, const char* how) {
  maybe_fail(path);
  return ((fopen_fn)dlsym(RTLD_NEXT, "fopen64"))(path, how);
}
