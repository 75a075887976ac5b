// SPDX-License-Identifier: Apache-2.0
#include "handoff.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <string_view>

namespace {

// The byte count goes in front, so a value may itself hold ":" or a newline without ending its
// field early: "a:b" becomes "3:a:b\n", and an empty value "0:\n".
void appendField(std::string& out, const std::string& value) {
  out.append(std::to_string(value.size())).append(":").append(value).append("\n");
}

// The whole text must be one decimal number within low and high, both included. from_chars skips
// no blanks and takes no "+"; it stops at the first character that does not fit, so "12a" fails
// the end check, and a number too large for the type comes back as an error.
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
  // The cap at rest.size() also keeps *size + 1 below from wrapping around. For "3:abc\n" the
  // colon is at 1, four bytes follow it, the newline is at index 5 and six bytes are removed.
  const auto size = parseNumber<std::size_t>(rest.substr(0, colon), 0, rest.size());
  if (!size || rest.size() - colon - 1 < *size + 1 || rest[colon + 1 + *size] != '\n') return std::nullopt;
  std::string value(rest.substr(colon + 1, *size));
  rest.remove_prefix(colon + 1 + *size + 1);
  return value;
}

// Needs a descriptor with a size known beforehand, which a memory file has and a pipe does not.
// pread takes its offset from `done`, so reading starts at byte 0 wherever the writer left the
// shared file position.
std::optional<std::string> readWhole(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  std::string data(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t got = pread(fd, data.data() + done, data.size() - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    // Zero here means the file ended before the size fstat gave; a partial state is refused.
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return data;
}

bool isRedirectCode(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

// readHandoff picks these up by position, from argv[1] to argv[7], so the order and spellings must
// change in both together. A kept redirect after one POST answered 302, with descriptor 5, ends in
// "redirect keep 1 POST 302 5".
std::vector<std::string> handoffArguments(const Continuation& next, int fd) {
  return {handoffVersion,
          next.stage == Continuation::Stage::redirect ? "redirect" : "proxy",
          next.use == BodyUse::keep ? "keep" : "discard",
          std::to_string(next.requestsMade),
          next.lastWasPost ? "POST" : "GET",
          std::to_string(next.status),
          std::to_string(fd)};
}

// The fields carry no names: readHandoff takes them back in this same order.
std::string handoffPayload(const Continuation& next) {
  std::string payload;
  appendField(payload, next.baseURL);
  appendField(payload, next.location);
  appendField(payload, next.form);
  return payload;
}

std::optional<Continuation> readHandoff(int argc, char** argv) {
  if (argc != 8 || std::strcmp(argv[1], handoffVersion) != 0) return std::nullopt;
  // "proxy", "keep" and "POST" assign nothing below, so they rely on the values a new Continuation
  // starts with.
  Continuation next;
  const std::string_view stage = argv[2];
  const std::string_view use = argv[3];
  const std::string_view method = argv[5];
  if (stage == "redirect") {
    next.stage = Continuation::Stage::redirect;
  } else if (stage != "proxy") {
    return std::nullopt;
  }
  if (use == "discard") {
    next.use = BodyUse::discard;
  } else if (use != "keep") {
    return std::nullopt;
  }
  if (method == "GET") {
    next.lastWasPost = false;
  } else if (method != "POST") {
    return std::nullopt;
  }
  const auto requests = parseNumber<int>(argv[4], 0, 10);
  const auto status = parseNumber<unsigned>(argv[6], 0, 999);
  // Starting at 3 keeps the standard streams from being taken for the state and closed.
  const auto fd = parseNumber<int>(argv[7], 3, 1 << 20);
  if (!requests || !status || !fd) return std::nullopt;
  next.requestsMade = *requests;
  next.status = *status;

  // A proxy judgement comes before any request; a redirect after at least one.
  const bool isRedirect = next.stage == Continuation::Stage::redirect;
  if (isRedirect ? (next.requestsMade < 1 || !isRedirectCode(next.status))
                 : (next.requestsMade != 0 || next.status != 0 || !next.lastWasPost)) {
    return std::nullopt;
  }

  const auto payload = readWhole(*fd);
  // Closed whether or not the read succeeded; from here on the state is in `payload`, which `rest`
  // merely views.
  close(*fd);
  if (!payload) return std::nullopt;
  std::string_view rest = *payload;
  auto baseURL = takeField(rest);
  // One failed field leaves those after it empty too, so testing `form` covers all three. Bytes
  // left over after the third refuse the handoff.
  auto location = baseURL ? takeField(rest) : std::nullopt;
  auto form = location ? takeField(rest) : std::nullopt;
  if (!form || !rest.empty()) return std::nullopt;
  const bool hasTarget = !baseURL->empty() && !location->empty();
  const bool hasNoTarget = baseURL->empty() && location->empty();
  if (isRedirect ? !hasTarget : !hasNoTarget) return std::nullopt;
  next.baseURL = std::move(*baseURL);
  next.location = std::move(*location);
  next.form = std::move(*form);
  return next;
}
