// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

// Writes all of `bytes` to `fd`, continuing after partial writes and EINTR,
// and waiting on a non-blocking `fd` until it takes more. False at the first
// other failure (errno says which), for callers who fail in their own words
// (the reply line ends the run) or to whom a lost write is not fatal.
bool writeAll(int fd, std::string_view bytes);
