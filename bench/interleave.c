// SPDX-License-Identifier: Apache-2.0
/* Times whole runs of several commands, taking turns run by run, and prints
 * each command's median wall time. hyperfine times one command after the
 * other, so on a shared machine a change of load between them skews their
 * ratios; taking turns puts every command under the same load.
 *
 *   radbridge-bench-interleave RUNS NAME=PROGRAM [ARG...] [-- NAME=PROGRAM [ARG...]]...
 *
 * Standard output of the commands goes to /dev/null; a command that fails
 * (non-zero status or a signal) ends the measurement with status 1. Output:
 * one line per command, "NAME MEDIAN_MS", in the order given. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char **environ;

enum { maxCommands = 16, warmUpRounds = 20 };

static int compare(const void *a, const void *b) {
  const double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s RUNS NAME=PROGRAM [ARG...] [-- NAME=PROGRAM [ARG...]]...\n", argv[0]);
    return 2;
  }
  const int runs = atoi(argv[1]);
  char **commands[maxCommands];
  const char *names[maxCommands];
  int count = 0;
  for (int i = 2; i < argc && count < maxCommands; ++i) {
    char *equals = strchr(argv[i], '=');
    if (!equals) {
      fprintf(stderr, "interleave: NAME=PROGRAM expected, got %s\n", argv[i]);
      return 2;
    }
    *equals = '\0';
    names[count] = argv[i];
    argv[i] = equals + 1;
    commands[count++] = &argv[i];
    while (i + 1 < argc && strcmp(argv[i + 1], "--") != 0) ++i;
    if (i + 1 < argc) argv[++i] = NULL;
  }
  double *times = malloc(sizeof(double) * (size_t)runs * (size_t)count);
  if (runs < 1 || !times) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  int order[maxCommands];
  for (int c = 0; c < count; ++c) order[c] = c;
  unsigned state = 2463534242u; /* fixed: the same orders in every run */
  for (int round = -warmUpRounds; round < runs; ++round) {
    /* Each round in an order of its own, so that every command follows
     * every other alike: a run pays for what ran just before it (a big
     * program evicts the caches), and rounds that only start one command
     * further on keep the same one after it almost every time. */
    for (int i = count - 1; i > 0; --i) {
      state ^= state << 13, state ^= state >> 17, state ^= state << 5;
      const int j = (int)(state % (unsigned)(i + 1)), t = order[i];
      order[i] = order[j], order[j] = t;
    }
    for (int turn = 0; turn < count; ++turn) {
      const int c = order[turn];
      struct timespec start, end;
      pid_t pid;
      int status;
      clock_gettime(CLOCK_MONOTONIC, &start);
      if (posix_spawn(&pid, commands[c][0], &actions, NULL, commands[c], environ) != 0 ||
          waitpid(pid, &status, 0) != pid) {
        perror(commands[c][0]);
        return 1;
      }
      clock_gettime(CLOCK_MONOTONIC, &end);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "interleave: %s failed\n", names[c]);
        return 1;
      }
      if (round >= 0)
        times[c * runs + round] =
            (double)(end.tv_sec - start.tv_sec) * 1e3 + (double)(end.tv_nsec - start.tv_nsec) / 1e6;
    }
  }
  for (int c = 0; c < count; ++c) {
    qsort(times + c * runs, (size_t)runs, sizeof(double), compare);
    printf("%s %.4f\n", names[c], times[c * runs + runs / 2]);
  }
  return 0;
}
