#include "run.hpp"

#include <new>
#include <string>
#include <string_view>

#include "chap.hpp"
#include "exchange.hpp"
#include "failure.hpp"
#include "form.hpp"
#include "reply.hpp"
#include "trace.hpp"

namespace {

[[noreturn]] void runChecked(char** argv) {
  trace::arguments(argv);
  RequestForm request;
  request["mode"].emplace_back(argv[0]);
  request["status"].emplace_back(argv[1]);
  request["sip"].emplace_back(argv[2]);
  request["User-Name"].emplace_back(argv[3]);
  request["client_ua"].emplace_back();

  const bool isAuthentication = std::string_view(argv[0]) == "radreq";
  // A CHAP request answered with an empty password never reaches the back end.
  if (isAuthentication && isEmptyChapPassword()) failRun("CHAP response is the one an empty password gives");
  std::string response = postAPI(request, isAuthentication ? BodyUse::keep : BodyUse::discard);
  if (isAuthentication) writeReplyLine(response);
  finishRun();
}

}  // namespace

void runEvent(char** arguments) {
  restoreSigpipe();
  try {
    runChecked(arguments);
  } catch (const std::bad_alloc&) {
    // A reply larger than memory, mostly: a failure like any other.
    failRun("out of memory");
  } catch (const std::exception& error) {
    failRun(error.what());
  } catch (...) {
    failRun("unexpected failure");
  }
}
