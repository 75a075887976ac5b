// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

// Writes all of `bytes` to `fd`, continuing after partial writes and EINTR.
// False at the first other failure (errno says which), for callers to whom a
// lost write is not fatal or who fail in their own words. (The reply line
// has a stricter writer of its own: it also waits on a non-blocking stdout.)
bool writeAll(int fd, std::string_view bytes);
