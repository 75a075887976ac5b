// SPDX-License-Identifier: Apache-2.0
// The handoff as the follow-ups read it: every part checked, one spelling
// per value, so that nothing but what radbridge writes passes.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "handoff/handoff.hpp"

namespace {

// A number has to fill the whole text and lie from low to high, ends included. "7x" leaves a
// character unread, "007" has leading zeros, and a value too large for Number is an error from
// from_chars; each gives nothing.
template <class Number>
std::optional<Number> parseNumber(std::string_view text, Number low, Number high) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  // No sign, no leading zeros: one spelling per value.
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  return value;
}

// Takes one "LENGTH:BYTES\n" field off the front of `rest`.
std::optional<std::string> takeField(std::string_view& rest) {
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  // A length above what is left is refused at once, so the sums below cannot overflow. With "0:\n"
  // one byte follows the colon, which is just enough for an empty value and its newline.
  const auto size = parseNumber<std::size_t>(rest.substr(0, colon), 0, rest.size());
  if (!size || rest.size() - colon - 1 < *size + 1 || rest[colon + 1 + *size] != '\n') return std::nullopt;
  std::string value(rest.substr(colon + 1, *size));
  rest.remove_prefix(colon + 1 + *size + 1);
  return value;
}

// Gives the full contents or nothing. The explicit offset makes the result independent of the file
// position, which the inherited descriptor shares with the one written to before the exec.
std::optional<std::string> readWhole(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  // Checked before the string is sized, so an oversized file costs no memory here.
  if (status.st_size < 0 || static_cast<std::uint64_t>(status.st_size) > maxHandoffStateBytes) return std::nullopt;
  std::string data(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t got = pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    // A signal can interrupt the call before it reads a byte; the same stretch is then asked for
    // again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return data;
}

}  // namespace

// The words are checked first, then the numbers, then how they fit together, and the descriptor is
// read last. The result is built once nothing can fail, so no half-filled state gets out.
std::optional<Continuation> readHandoff(int argc, char** argv) {
  if (argc != 8 || std::strcmp(argv[1], handoffVersion) != 0) return std::nullopt;
  const std::string_view stage = argv[2];
  const std::string_view mode = argv[3];
  const std::string_view method = argv[5];
  const bool isRedirect = stage == "redirect";
  if (!isRedirect && stage != "proxy") return std::nullopt;
  if (mode != "authentication" && mode != "other") return std::nullopt;
  if (method != "POST" && method != "GET") return std::nullopt;
  const auto requests = parseNumber<int>(argv[4], 0, maxRequests);
  const auto status = parseNumber<unsigned>(argv[6], 0, 999);
  // Below 3 are stdin, stdout and stderr, which must not be read as the state or closed.
  const auto fd = parseNumber<int>(argv[7], 3, 1 << 20);
  if (!requests || !status || !fd) return std::nullopt;

  // A proxy judgement comes before any request; a redirect after at least one.
  if (isRedirect ? (*requests < 1 || !isRedirectStatus(*status))
                 : (*requests != 0 || *status != 0 || method != "POST")) {
    return std::nullopt;
  }

  const auto payload = readWhole(*fd);
  close(*fd);
  if (!payload) return std::nullopt;
  std::string_view rest = *payload;
  auto baseURL = takeField(rest);
  // Each field is taken only if the one before it was there, so `form` stands for all three.
  // takeField copies the bytes out, so the values do not depend on `payload`.
  auto location = baseURL ? takeField(rest) : std::nullopt;
  auto form = location ? takeField(rest) : std::nullopt;
  if (!form || !rest.empty()) return std::nullopt;
  const bool hasTarget = !baseURL->empty() && !location->empty();
  const bool hasNoTarget = baseURL->empty() && location->empty();
  // With one of the two empty and the other not, both flags are false and either stage is refused.
  if (isRedirect ? !hasTarget : !hasNoTarget) return std::nullopt;

  Continuation next;
  next.mode = mode == "authentication" ? Mode::authentication : Mode::other;
  next.form = std::move(*form);
  // For "proxy" the stage stays as a new Continuation has it, since the checks above leave no
  // request count, status or target to carry over.
  if (isRedirect) {
    next.stage = RedirectStage{*requests, method == "POST", *status, std::move(*baseURL), std::move(*location)};
  }
  return next;
}
