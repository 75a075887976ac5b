// SPDX-License-Identifier: Apache-2.0
/* Runs a command once and prints its peak RSS in KiB and its page faults,
 * "MAXRSS_KIB MINOR_FAULTS MAJOR_FAULTS", from wait4's resource usage.
 *
 *   radbridge-bench-peak PROGRAM [ARG...]
 *
 * The child is started with vfork, so until its exec it borrows this small
 * static program's memory: it faults in nothing of its own before the exec,
 * and the peak RSS the kernel carries over an exec (that of the memory left
 * behind) is this program's, below any command measured. GNU time forks a
 * full copy of itself, which adds its own faults and can set the peak.
 * Standard output of the command goes to /dev/null; a command that fails
 * (non-zero status or a signal) ends with status 1. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

int main(int argc, char **argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s PROGRAM [ARG...]\n", argv[0]);
    return 2;
  }
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return 1;
  const pid_t pid = vfork();
  if (pid < 0) return 1;
  if (pid == 0) {
    if (dup2(devNull, STDOUT_FILENO) < 0) _exit(127);
    execve(argv[1], argv + 1, environ);
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  if (wait4(pid, &status, 0, &usage) != pid) return 1;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s: %s failed (status %d)\n", argv[0], argv[1], status);
    return 1;
  }
  printf("%ld %ld %ld\n", usage.ru_maxrss, usage.ru_minflt, usage.ru_majflt);
  return 0;
}
