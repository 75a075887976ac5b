// radbridge: hands one RADIUS event to the back end's administration API.
// Started once per event by the RADIUS server; the exit status is the answer.

#include <unistd.h>

#include <string>
#include <string_view>

#include "run.hpp"

namespace {

constexpr std::string_view usageLine = "usage: radbridge MODE STATUS SIP USER-NAME\n";
constexpr std::string_view helpText =
    "usage: radbridge MODE STATUS SIP USER-NAME\n"
    "Posts one RADIUS event to http://localhost:7080/velmarion/api/admin.\n"
    "Mode \"radreq\" refuses an empty CHAP password (CHAP_PASSWORD, CHAP_CHALLENGE)\n"
    "and prints a reply beginning \"Tmp-String-\". Exit status: 0 done, 1 refused or\n"
    "failed, 2 bad usage.\n";
constexpr std::string_view versionText = "radbridge " RADBRIDGE_VERSION "\n";

// Usage and help texts are best effort: the status carries the outcome.
void writeText(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

[[noreturn]] void answerUsage(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    writeText(STDOUT_FILENO, helpText);
    _exit(0);
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    writeText(STDOUT_FILENO, versionText);
    _exit(0);
  }
  writeText(STDERR_FILENO, usageLine);
  _exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) answerUsage(argc, argv);
  runEvent(argv + 1);
}
