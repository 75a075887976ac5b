// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/target.hpp"

// Resolves a Location value against the current target's URL (RFC 3986
// section 5); nothing when the result is not a usable http or https target,
// with `why` saying what is wrong with it.
std::optional<RequestTarget> resolveLocation(const RequestTarget& current, std::string_view location, std::string& why);

// A proxy setting that parses as a URL, as it stands with scheme http, https
// or socks5, or once "http://" is put before it.
bool isUsableProxyValue(std::string_view value);
