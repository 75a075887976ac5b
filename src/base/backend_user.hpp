// SPDX-License-Identifier: Apache-2.0
#pragma once

// Whom radbridge believes when it answers for the back end: root always, and
// the back end's own service user when the administrator has named it in
// backendUserFile. Nobody else, so that no other account (a login user, a
// daemon that handles outside input, nobody) can take port 7080 while the
// back end is down and answer logins.

#include <sys/types.h>

#include <optional>
#include <string>

inline constexpr char backendUserFile[] = "/etc/radbridge/backend-user";

// The named user, or why there is none to trust: `why` is empty when the
// file is simply not there.
struct NamedBackendUser {
  std::optional<uid_t> uid;
  std::string why;
};

// Reads backendUserFile: one line, a user name from /etc/passwd or a numeric
// uid. Believed only when it and every directory above it are root's and
// writable by no one else.
NamedBackendUser namedBackendUser();

// A user's name from /etc/passwd (read directly: the static radbridge has
// no NSS), or nothing.
std::optional<std::string> userName(uid_t uid);

// The first uid of login users: UID_MIN in /etc/login.defs, or 1000 (its
// default) when that file, of root's alone, does not set it. A named user
// at or above it, or nobody, is still believed: only radbridge-trace asks,
// to say that another may hold that account.
uid_t loginUidMin();
