// SPDX-License-Identifier: Apache-2.0
#include "base/backend_user.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace {

// Finds the uid that backendUserFile names, a uid's name and the lowest login uid, all out of
// files that root alone can change. The three public functions read through readRootsFile, which
// opens by openRootsFile's walk from / and returns a file whole or not at all. The parsers cut
// views out of that content without copying, so it has to outlive them. A failure comes back as an
// empty result: namedBackendUser passes the reason on in `why`, while userName and loginUidMin
// drop it.
constexpr std::size_t maxFileSize = 1 << 20;  // /etc/passwd of a large site fits

bool isRootsAlone(const struct stat& info) { return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0; }

// Opens an absolute path one component at a time, without following links,
// refusing any directory or file that someone but root could change. Returns
// the open file, or -1 with `why` set (empty when it does not exist).
int openRootsFile(std::string_view path, std::string& why) {
  int directory = open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    why = "/ cannot be opened";
    return -1;
  }
  std::string walked;
  std::string_view rest = path.substr(1);
  for (;;) {
    struct stat info {};
    // Judged through the open descriptor before a name is looked up in it, so the directory
    // checked is the one openat then uses.
    if (fstat(directory, &info) != 0 || !isRootsAlone(info)) {
      close(directory);
      why = (walked.empty() ? std::string("/") : walked) + " is not root's alone";
      return -1;
    }
    const std::size_t slash = rest.find('/');
    const std::string name(rest.substr(0, slash));
    walked += "/" + name;
    const bool isLast = slash == std::string_view::npos;
    // O_NONBLOCK keeps a FIFO of that name from blocking the open; the S_ISREG test below then
    // refuses it.
    const int next = openat(directory, name.c_str(),
                            (isLast ? O_RDONLY | O_NONBLOCK : O_PATH | O_DIRECTORY) | O_NOFOLLOW | O_CLOEXEC);
    // Saved first, since close may change errno.
    const int error = errno;
    close(directory);
    if (next < 0) {
      // A directory missing on the way counts as a missing file too, and leaves `why` as it was.
      if (error != ENOENT) why = walked + ": " + std::strerror(error);
      return -1;
    }
    if (isLast) {
      struct stat info {};
      if (fstat(next, &info) != 0 || !S_ISREG(info.st_mode) || !isRootsAlone(info)) {
        close(next);
        why = walked + " is not a regular file of root's alone";
        return -1;
      }
      return next;
    }
    directory = next;
    rest = rest.substr(slash + 1);
  }
}

std::optional<std::string> readRootsFile(std::string_view path, std::string& why) {
  const int fd = openRootsFile(path, why);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[4096];
  for (;;) {
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // Testing got <= 0 first keeps a negative count out of the cast. Content past the limit is
    // refused, not cut short, while exactly maxFileSize bytes still pass.
    if (got <= 0 || content.size() + static_cast<std::size_t>(got) > maxFileSize) {
      if (got != 0) why = std::string(path) + " cannot be read whole";
      close(fd);
      return got == 0 ? std::optional<std::string>(std::move(content)) : std::nullopt;
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

std::optional<uid_t> numericUid(std::string_view text) {
  uid_t uid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), uid);
  // The digits must fill the text: "12x" stops early, "-1" does not parse as unsigned, and a
  // number too large for uid_t is an error.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return uid;
}

// Field `index` (0: name, 2: uid) of a passwd line.
std::string_view passwdField(std::string_view line, int index) {
  // With index 2, "bob:x:1001:..." loses "bob:" and "x:" and yields "1001". Too few colons give an
  // empty field, which numericUid rejects.
  for (int i = 0; i < index; ++i) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {};
    line.remove_prefix(colon + 1);
  }
  return line.substr(0, line.find(':'));
}

// Calls `match` with each line of /etc/passwd until it returns true.
template <typename Match>
bool forEachPasswdLine(std::string& why, Match match) {
  const auto passwd = readRootsFile("/etc/passwd", why);
  if (!passwd) return false;
  std::string_view rest = *passwd;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    // The line points into `passwd`, which is gone on return, so a match that keeps text must copy
    // it, as userName does.
    if (match(rest.substr(0, end))) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

NamedBackendUser namedBackendUser() {
  NamedBackendUser named;
  const auto content = readRootsFile(backendUserFile, named.why);
  if (!content) return named;
  // The first line that is neither blank nor a comment.
  std::string_view rest = *content, name;
  while (!rest.empty() && name.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = trimmed(rest.substr(0, end));
    if (!line.empty() && line.front() != '#') name = line;
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  if (name.empty()) {
    named.why = std::string(backendUserFile) + " names no user";
    return named;
  }
  // A number is taken as the uid at once, without asking whether /etc/passwd has it.
  if ((named.uid = numericUid(name))) return named;
  forEachPasswdLine(named.why, [&](std::string_view line) {
    if (passwdField(line, 0) != name) return false;
    named.uid = numericUid(passwdField(line, 2));
    return true;
  });
  // A reason left by reading /etc/passwd is kept.
  if (!named.uid && named.why.empty()) {
    named.why = std::string(backendUserFile) + " names " + std::string(name) + ", who is not in /etc/passwd";
  }
  return named;
}

std::optional<std::string> userName(uid_t uid) {
  std::optional<std::string> name;
  std::string why;
  forEachPasswdLine(why, [&](std::string_view line) {
    // An unreadable uid is an empty optional, equal to no uid, so such lines are passed over; of
    // several names for one uid the first wins.
    if (numericUid(passwdField(line, 2)) != uid) return false;
    name = std::string(passwdField(line, 0));
    return true;
  });
  return name;
}

uid_t loginUidMin() {
  std::string why;
  const auto defs = readRootsFile("/etc/login.defs", why);
  std::string_view rest = defs ? std::string_view(*defs) : std::string_view();
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = trimmed(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    constexpr std::string_view key = "UID_MIN";
    // The blank after the key keeps out longer names that begin with UID_MIN; the size test guards
    // the index.
    if (!line.starts_with(key) || line.size() == key.size() || (line[key.size()] != ' ' && line[key.size()] != '\t')) {
      continue;
    }
    if (const auto uid = numericUid(trimmed(line.substr(key.size())))) return *uid;
  }
  return 1000;
}
