// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string_view>

// True when CHAP_PASSWORD holds the response that an empty password gives for
// CHAP_CHALLENGE (RFC 1994 over RFC 2865 attributes, passed as hex text).
bool isEmptyChapPassword();

// The same test on given values, for callers that do not read the environment.
bool isEmptyChapResponse(std::string_view chapPassword, std::string_view chapChallenge);
