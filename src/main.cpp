// radbridge: hands one RADIUS event to the back end's administration API.
// Started once per event by the RADIUS server; the exit status is the answer.

#include <csignal>
#include <cerrno>
#include <string>
#include <string_view>

#include "chap.hpp"
#include "exchange.hpp"
#include "form.hpp"
#include "process.hpp"

namespace {

constexpr std::string_view usageLine = "usage: radbridge MODE STATUS SIP USER-NAME\n";
constexpr std::string_view helpText =
    "usage: radbridge MODE STATUS SIP USER-NAME\n"
    "Posts one RADIUS event to http://localhost:7080/velmarion/api/admin.\n"
    "Mode \"radreq\" refuses an empty CHAP password (CHAP_PASSWORD, CHAP_CHALLENGE)\n"
    "and prints a reply beginning \"Tmp-String-\". Exit status: 0 done, 1 refused or\n"
    "failed, 2 bad usage.\n";
constexpr std::string_view versionText = "radbridge " RADBRIDGE_VERSION "\n";

// One write(2) per text, continued after a partial write. A failed write is
// not reported; a reader that has gone ends the process by SIGPIPE.
void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

[[noreturn]] void answerUsage(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "--help") {
    writeAll(STDOUT_FILENO, helpText);
    endRun(0);
  }
  if (argc == 2 && std::string_view(argv[1]) == "--version") {
    writeAll(STDOUT_FILENO, versionText);
    endRun(0);
  }
  writeAll(STDERR_FILENO, usageLine);
  endRun(2);
}

// A CHAP request answered with an empty password never reaches the back end.
void screenEmptyPassword() {
  if (isEmptyChapPassword()) endRun(1);
}

// Only a reply beginning "Tmp-String-" grants the request; it goes to the
// RADIUS server untouched, with one line feed after it.
void handleReply(std::string& response) {
  constexpr std::string_view replyPrefix = "Tmp-String-";
  if (!std::string_view(response).starts_with(replyPrefix)) endRun(1);
  response.push_back('\n');
  writeAll(STDOUT_FILENO, response);
}

[[noreturn]] void run(char** argv) {
  RequestForm request;
  request["mode"].emplace_back(argv[1]);
  request["status"].emplace_back(argv[2]);
  request["sip"].emplace_back(argv[3]);
  request["User-Name"].emplace_back(argv[4]);
  request["client_ua"].emplace_back();

  const bool isAuthentication = std::string_view(argv[1]) == "radreq";
  if (isAuthentication) screenEmptyPassword();
  std::string response = postAPI(request, isAuthentication ? BodyUse::keep : BodyUse::discard);
  if (isAuthentication) handleReply(response);
  endRun(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) answerUsage(argc, argv);
  // An exec'ing parent may leave SIGPIPE ignored; a reader that went away
  // must still end the run by the signal rather than by a silent status 0.
  std::signal(SIGPIPE, SIG_DFL);
  try {
    run(argv);
  } catch (...) {
    // Out of memory, mostly: a failure like any other.
    endRun(1);
  }
}
