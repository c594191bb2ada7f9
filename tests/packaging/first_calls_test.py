"""scripts/first_calls.c, which finds the functions a start runs for the
release link's order, on a small program of the shapes it meets: threads that
enter one function together, a forked child that must run free of its
breakpoints, a vfork child that runs in the parent's memory until it execs,
and code that runs only after the window.

    first_calls_test.py <source folder>
"""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv.pop(1) if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")

PROGRAM = r"""
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#define STEP __attribute__((noinline, noipa))
static pthread_barrier_t together;
STEP void first(void) {}
STEP void second(void) {}
STEP int shared(int n) { return n + 1; }
STEP void in_forked_child(void) {}
STEP void in_vfork_child(void) {}
STEP void after_window(void) {}

static void* worker(void* arg) {
  pthread_barrier_wait(&together);
  for (int i = 0; i < 1000; i++) arg = (void*)(long)shared((int)(long)arg);
  return arg;
}

int main(int argc, char** argv) {
  (void)argc;
  first();
  second();
  pthread_t threads[8];
  pthread_barrier_init(&together, NULL, 8);
  for (int i = 0; i < 8; i++) pthread_create(&threads[i], NULL, worker, NULL);
  for (int i = 0; i < 8; i++) pthread_join(threads[i], NULL);
  pid_t child = fork();
  if (child == 0) {
    in_forked_child();
    _exit(7);
  }
  int status;
  waitpid(child, &status, 0);
  FILE* out = fopen(argv[1], "w");
  fprintf(out, "forked child: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
  child = vfork();
  if (child == 0) {
    in_vfork_child();
    execl("/bin/true", "true", (char*)NULL);
    _exit(127);
  }
  waitpid(child, &status, 0);
  fprintf(out, "vfork child: %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
  fclose(out);
  sleep(30);
  after_window();
  return 0;
}
"""


class FirstCallsTest(unittest.TestCase):
    def test_functions_are_noted_once_in_the_order_first_entered(self):
        with tempfile.TemporaryDirectory() as tmp:
            tracer, program = os.path.join(tmp, "first_calls"), os.path.join(tmp, "program")
            subprocess.run(["cc", "-O2", "-o", tracer, os.path.join(SOURCE, "scripts", "first_calls.c")], check=True)
            with open(program + ".c", "w") as f:
                f.write(PROGRAM)
            subprocess.run(["cc", "-O1", "-pthread", "-o", program, program + ".c"], check=True)
            names = {}
            nm = subprocess.run(["nm", "--defined-only", program], check=True, capture_output=True, text=True).stdout
            for line in nm.splitlines():
                address, kind, name = line.split()
                if kind in "tT":
                    names[int(address, 16)] = name
            with open(os.path.join(tmp, "addresses"), "w") as f:
                f.writelines(f"{address:x}\n" for address in names)
            report, hits = os.path.join(tmp, "report"), os.path.join(tmp, "hits")
            run = subprocess.run([tracer, os.path.join(tmp, "addresses"), "2", hits, program, report],
                                 capture_output=True, text=True, timeout=60)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertNotIn("ended early", run.stderr)
            with open(hits) as f:
                entered = [names[int(line, 16)] for line in f]
            with open(report) as f:
                children = f.read()

        self.assertEqual(len(entered), len(set(entered)), entered)
        run_ones = [name for name in entered if name in ("main", "first", "second", "shared", "in_vfork_child")]
        self.assertEqual(run_ones, ["main", "first", "second", "shared", "in_vfork_child"])
        # The forked child ran its own copy, cleaned of breakpoints: its call
        # is not the parent's and it ended as it meant to.
        self.assertNotIn("in_forked_child", entered)
        self.assertIn("forked child: 7", children)
        self.assertIn("vfork child: 0", children)
        self.assertNotIn("after_window", entered)


if __name__ == "__main__":
    unittest.main()
