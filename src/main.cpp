// radbridge: hands one RADIUS event to the back end's administration API.
// Started once per event by the RADIUS server; the exit status is the answer.

#include <unistd.h>

#include <string>
#include <string_view>

#include "chap.hpp"
#include "exchange.hpp"
#include "failure.hpp"
#include "form.hpp"
#include "reply.hpp"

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

[[noreturn]] void run(char** argv) {
  RequestForm request;
  request["mode"].emplace_back(argv[1]);
  request["status"].emplace_back(argv[2]);
  request["sip"].emplace_back(argv[3]);
  request["User-Name"].emplace_back(argv[4]);
  request["client_ua"].emplace_back();

  const bool isAuthentication = std::string_view(argv[1]) == "radreq";
  // A CHAP request answered with an empty password never reaches the back end.
  if (isAuthentication && isEmptyChapPassword()) failRun("CHAP response is the one an empty password gives");
  std::string response = postAPI(request, isAuthentication ? BodyUse::keep : BodyUse::discard);
  if (isAuthentication) writeReplyLine(response);
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) answerUsage(argc, argv);
  restoreSigpipe();
  try {
    run(argv);
  } catch (const std::exception& error) {
    // Out of memory, mostly: a failure like any other (and the reason is
    // passed on without allocating).
    failRun(error.what());
  } catch (...) {
    failRun("unexpected failure");
  }
}
