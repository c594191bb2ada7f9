// first_calls <addresses> <seconds> <out> <program> [args...]: starts the
// program under ptrace with a breakpoint on the first byte of each function
// named in <addresses> (hex offsets from the program's load address, one a
// line), and writes to <out> the offsets of the functions its threads entered
// in the first <seconds>, in the order they were first entered. Each
// breakpoint is taken out at its first hit, so the program runs at nearly its
// own pace. After the window the program is sent SIGTERM and waited for.
// Children it forks lose their breakpoints and go free; vfork children share
// the parent's memory and are followed until they exec.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/time.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

struct breakpoint {
  uint64_t offset;
  unsigned char original;
  int armed;
};

static struct breakpoint* points;
static size_t point_count;
static uint64_t load_base;

static int by_offset(const void* a, const void* b) {
  uint64_t x = ((const struct breakpoint*)a)->offset, y = ((const struct breakpoint*)b)->offset;
  return x < y ? -1 : x > y;
}

static struct breakpoint* find_point(uint64_t offset) {
  struct breakpoint key = {.offset = offset};
  return bsearch(&key, points, point_count, sizeof key, by_offset);
}

static void read_points(const char* path) {
  FILE* in = fopen(path, "r");
  if (!in) {
    perror(path);
    exit(2);
  }
  size_t capacity = 1 << 16;
  points = malloc(capacity * sizeof *points);
  unsigned long long offset;
  while (fscanf(in, "%llx", &offset) == 1) {
    if (point_count == capacity) points = realloc(points, (capacity *= 2) * sizeof *points);
    points[point_count++] = (struct breakpoint){.offset = offset};
  }
  fclose(in);
  qsort(points, point_count, sizeof *points, by_offset);
  size_t kept = 0;
  for (size_t i = 0; i < point_count; i++) {
    if (kept == 0 || points[kept - 1].offset != points[i].offset) points[kept++] = points[i];
  }
  point_count = kept;
}

// The start of the program's first mapping: its load address, as a PIE's
// first segment starts at 0.
static uint64_t find_load_base(pid_t pid) {
  char path[64], exe[4096], line[8192];
  snprintf(path, sizeof path, "/proc/%d/exe", pid);
  ssize_t n = readlink(path, exe, sizeof exe - 1);
  if (n < 0) return 0;
  exe[n] = 0;
  snprintf(path, sizeof path, "/proc/%d/maps", pid);
  FILE* maps = fopen(path, "r");
  uint64_t base = 0;
  while (maps && fgets(line, sizeof line, maps)) {
    unsigned long long start, offset;
    char file[4096] = "";
    if (sscanf(line, "%llx-%*x %*s %llx %*s %*s %4095s", &start, &offset, file) >= 2 && strcmp(file, exe) == 0 &&
        offset == 0) {
      base = start;
      break;
    }
  }
  if (maps) fclose(maps);
  return base;
}

static int open_memory(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/mem", pid);
  return open(path, O_RDWR);
}

static void put_byte(int mem, uint64_t address, unsigned char byte) {
  if (pwrite(mem, &byte, 1, (off_t)address) != 1) {
    fprintf(stderr, "first_calls: writing at %llx: %s\n", (unsigned long long)address, strerror(errno));
  }
}

// Every breakpoint that is still set, set (int3) or taken out (original
// byte) in one address space; the span between the first and last is read and
// written whole.
static void write_points(pid_t pid, int set) {
  if (point_count == 0) return;
  uint64_t first = points[0].offset, last = points[point_count - 1].offset;
  size_t length = last - first + 1;
  unsigned char* text = malloc(length);
  int mem = open_memory(pid);
  if (mem < 0 || pread(mem, text, length, (off_t)(load_base + first)) != (ssize_t)length) {
    fprintf(stderr, "first_calls: reading the text of %d: %s\n", pid, strerror(errno));
    exit(2);
  }
  for (size_t i = 0; i < point_count; i++) {
    struct breakpoint* p = &points[i];
    if (set) {
      p->original = text[p->offset - first];
      p->armed = 1;
      text[p->offset - first] = 0xcc;
    } else if (p->armed) {
      text[p->offset - first] = p->original;
    }
  }
  if (pwrite(mem, text, length, (off_t)(load_base + first)) != (ssize_t)length) {
    fprintf(stderr, "first_calls: writing the text of %d: %s\n", pid, strerror(errno));
    exit(2);
  }
  close(mem);
  free(text);
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec + t.tv_nsec / 1e9;
}

enum kind { UNKNOWN, FOLLOWED, STOPPED_EARLY };
static struct {
  pid_t pid;
  enum kind kind;
} children[4096];
static size_t child_count;

static enum kind kind_of(pid_t pid) {
  for (size_t i = 0; i < child_count; i++) {
    if (children[i].pid == pid) return children[i].kind;
  }
  return UNKNOWN;
}

static void forget(pid_t pid) {
  for (size_t i = 0; i < child_count; i++) {
    if (children[i].pid == pid) children[i] = children[--child_count];
  }
}

static void remember(pid_t pid, enum kind kind) {
  forget(pid);
  if (child_count < sizeof children / sizeof children[0]) children[child_count++] = (typeof(children[0])){pid, kind};
}

static pid_t thread_group(pid_t tid) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/status", tid);
  FILE* s = fopen(path, "r");
  int group = 0;
  while (s && fgets(line, sizeof line, s)) {
    if (sscanf(line, "Tgid: %d", &group) == 1) break;
  }
  if (s) fclose(s);
  return group;
}

static void on_alarm(int signal) { (void)signal; }

int main(int argc, char** argv) {
  if (argc < 5) {
    fprintf(stderr, "usage: first_calls <addresses> <seconds> <out> <program> [args...]\n");
    return 2;
  }
  read_points(argv[1]);
  double window = atof(argv[2]);
  FILE* out = fopen(argv[3], "w");
  if (!out) {
    perror(argv[3]);
    return 2;
  }

  pid_t root = fork();
  if (root == 0) {
    ptrace(PTRACE_TRACEME, 0, 0, 0);
    execv(argv[4], argv + 4);
    perror(argv[4]);
    _exit(127);
  }
  int status;
  if (waitpid(root, &status, 0) != root || !WIFSTOPPED(status)) {
    fprintf(stderr, "first_calls: %s did not start\n", argv[4]);
    return 2;
  }
  double begin = now();
  ptrace(PTRACE_SETOPTIONS, root, 0,
         PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL);
  load_base = find_load_base(root);
  write_points(root, 1);
  int root_mem = open_memory(root);
  ptrace(PTRACE_CONT, root, 0, 0);

  // A wait that a timer interrupts, so the window ends even while nothing stops.
  struct sigaction alarm_action = {.sa_handler = on_alarm};
  sigaction(SIGALRM, &alarm_action, NULL);
  struct itimerval tick = {{0, 50000}, {0, 50000}};
  setitimer(ITIMER_REAL, &tick, NULL);

  size_t hits = 0;
  int recording = 1;
  for (;;) {
    if (recording && now() - begin >= window) {
      recording = 0;
      kill(root, SIGTERM);
    }
    pid_t tid = waitpid(-1, &status, __WALL);
    if (tid < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (tid == root) {
        if (recording) {
          fprintf(stderr, "first_calls: the program ended early (%s %d)\n", WIFEXITED(status) ? "status" : "signal",
                  WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
        }
        break;
      }
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    int event = status >> 16, stop = WSTOPSIG(status), deliver = 0;
    if (event == PTRACE_EVENT_FORK || event == PTRACE_EVENT_VFORK || event == PTRACE_EVENT_CLONE) {
      unsigned long child;
      ptrace(PTRACE_GETEVENTMSG, tid, 0, &child);
      if (event == PTRACE_EVENT_VFORK) {
        // Runs in our memory until it execs: followed till then.
        int early = kind_of(child) == STOPPED_EARLY;
        remember(child, FOLLOWED);
        if (early) ptrace(PTRACE_CONT, child, 0, 0);
      } else if (event == PTRACE_EVENT_FORK || thread_group(child) == (pid_t)child) {
        // Its own copy of the text: cleaned, then free. Its first stop may
        // already have been seen.
        if (kind_of(child) != STOPPED_EARLY) waitpid(child, &status, __WALL);
        forget(child);
        write_points(child, 0);
        ptrace(PTRACE_DETACH, child, 0, 0);
      }
    } else if (event == PTRACE_EVENT_EXEC) {
      if (tid != root) {
        forget(tid);
        ptrace(PTRACE_DETACH, tid, 0, 0);
        continue;
      }
    } else if (event == 0 && stop == SIGTRAP) {
      struct user_regs_struct regs;
      ptrace(PTRACE_GETREGS, tid, 0, &regs);
      struct breakpoint* p = regs.rip > load_base ? find_point(regs.rip - 1 - load_base) : NULL;
      // Two threads can reach one breakpoint together: the second one's trap
      // comes after the first one's took it out, and it runs on as it is.
      if (p) {
        regs.rip -= 1;
        ptrace(PTRACE_SETREGS, tid, 0, &regs);
      }
      if (p && p->armed) {
        p->armed = 0;
        put_byte(root_mem, load_base + p->offset, p->original);
        if (recording) {
          fprintf(out, "%llx\n", (unsigned long long)p->offset);
          hits++;
        }
      } else if (!p) {
        deliver = stop;
      }
    } else if (event == 0 && stop == SIGSTOP) {
      // A new thread or child starts stopped. A new process whose creation
      // has not been reported yet waits here until it is.
      pid_t group = thread_group(tid);
      if (group == tid && tid != root && kind_of(tid) != FOLLOWED) {
        remember(tid, STOPPED_EARLY);
        continue;
      }
    } else if (event == 0) {
      deliver = stop;
    }
    ptrace(PTRACE_CONT, tid, 0, deliver);
  }
  fclose(out);
  fprintf(stderr, "first_calls: %zu of %zu functions entered in %.1f s\n", hits, point_count, window);
  return 0;
}
