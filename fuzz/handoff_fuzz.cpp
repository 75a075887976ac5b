// SPDX-License-Identifier: Apache-2.0
// The follow-ups' reading of the handoff, on arbitrary arguments and state.
//
// Input: the arguments after the program path, each ended by a NUL, then a
// second NUL, then the bytes of the state. An argument "FD" stands for the
// descriptor that holds the state. Whatever is accepted must be what
// radbridge would have written for it, byte for byte: one spelling per
// state, so nothing else can pass for a handoff.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "handoff/handoff.hpp"

// Last: its macro would rename Boost's own check() members.
#include "check.hpp"

namespace {

// A number naming a descriptor of the fuzzer's own, which the reader would
// read and close.
bool namesOtherDescriptor(std::string_view text, int ours) {
  int fd = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fd);
  return error == std::errc() && end == text.data() + text.size() && fd != ours && fcntl(fd, F_GETFD) != -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find(std::string_view("\0\0", 2));
  if (split == std::string_view::npos) return 0;
  const std::string_view payload = input.substr(split + 2);

  const int fd = memfd_create("handoff", 0);
  if (fd < 0) return 0;
  if (write(fd, payload.data(), payload.size()) != static_cast<ssize_t>(payload.size())) {
    close(fd);
    return 0;
  }
  std::vector<std::string> arguments{"radbridge-followup"};
  std::string_view rest = input.substr(0, split + 1);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    arguments.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  for (std::string& argument : arguments) {
    if (argument == "FD") argument = std::to_string(fd);
    if (namesOtherDescriptor(argument, fd)) {
      close(fd);
      return 0;
    }
  }
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  const auto next = readHandoff(static_cast<int>(arguments.size()), argv.data());
  if (next) {
    check(fcntl(fd, F_GETFD) == -1);  // read, then closed
    const std::vector<std::string> again = handoffArguments(*next, fd);
    check(std::vector<std::string>(arguments.begin() + 1, arguments.end()) == again);
    check(handoffPayload(*next) == payload);
  } else if (fcntl(fd, F_GETFD) != -1) {
    close(fd);
  }
  return 0;
}
