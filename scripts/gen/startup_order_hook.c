// Linked into the instrumented build of scripts/gen/startup_order.py: every function that runs is
// written once, as its place in the executable, to $TOVAN_ORDER_OUT/<pid>.txt, in the order first run.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/types.h>
#include <unistd.h>

#define SLOTS (1u << 20)

static uintptr_t seen[SLOTS];
static int out_fd = -2;
static uintptr_t base;

__attribute__((no_instrument_function)) static void open_out(void) {
  const char* dir = getenv("TOVAN_ORDER_OUT");
  if (dir == NULL) {
    out_fd = -1;
    return;
  }
  char path[4096];
  snprintf(path, sizeof path, "%s/%d.txt", dir, (int)getpid());
  Dl_info info;
  if (dladdr((void*)&open_out, &info) != 0) base = (uintptr_t)info.dli_fbase;
  out_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out_fd < 0) return;
  // The first line names the run: "# desktop_startup --child 3".
  char args[1024];
  const int cmdline = open("/proc/self/cmdline", O_RDONLY | O_CLOEXEC);
  ssize_t size = cmdline < 0 ? 0 : read(cmdline, args, sizeof args - 1);
  if (cmdline >= 0) close(cmdline);
  if (size < 0) size = 0;
  for (ssize_t i = 0; i < size; ++i) {
    if (args[i] == '\0') args[i] = ' ';
  }
  args[size] = '\n';
  (void)!write(out_fd, "# ", 2);
  (void)!write(out_fd, args, (size_t)size + 1);
}

__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* fn, void* caller) {
  (void)caller;
  const uintptr_t f = (uintptr_t)fn;
  uint32_t h = (uint32_t)((f * 0x9E3779B97F4A7C15ull) >> 40) & (SLOTS - 1);
  for (;;) {
    uintptr_t expected = __atomic_load_n(&seen[h], __ATOMIC_RELAXED);
    if (expected == f) return;
    if (expected == 0) {
      if (__atomic_compare_exchange_n(&seen[h], &expected, f, 0, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) break;
      if (expected == f) return;
      continue;
    }
    h = (h + 1) & (SLOTS - 1);
  }
  // The first function runs before any thread starts, so the file opens once.
  if (out_fd == -2) open_out();
  if (out_fd < 0) return;
  char line[32];
  const int n = snprintf(line, sizeof line, "%lx\n", (unsigned long)(f - base));
  (void)!write(out_fd, line, (size_t)n);
}

__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void* fn, void* caller) {
  (void)fn;
  (void)caller;
}
