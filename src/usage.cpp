/*
 * Answers help, version and misuse with direct writes, then leaves by _exit, so no exit handlers
 * run.
 */
#include "usage.hpp"

#include <unistd.h>

#include <cerrno>

void writeText(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    // Any other error drops the rest silently; the callers' exit status stays the same.
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void answerHelpOrVersion(int argc, char** argv, std::string_view help, std::string_view version) {
  // Only a lone option is answered: "--help" beside other arguments returns to the caller.
  if (argc != 2) return;
  const std::string_view argument = argv[1];
  if (argument == "--help") {
    writeText(STDOUT_FILENO, help);
    _exit(0);
  }
  if (argument == "--version") {
    writeText(STDOUT_FILENO, version);
    _exit(0);
  }
}

void refuseUsage(std::string_view usageLine) {
  writeText(STDERR_FILENO, usageLine);
  _exit(2);
}
