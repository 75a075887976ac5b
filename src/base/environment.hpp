// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <cstdlib>
#include <string_view>

// A variable that is not set reads as empty.
inline std::string_view environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

// The HTTP proxy setting in force: HTTP_PROXY, else http_proxy, the first
// that is not empty. `name` is empty when neither is set.
struct ProxySetting {
  const char* name = "";
  std::string_view value;
};
inline ProxySetting proxySetting() {
  for (const char* name : {"HTTP_PROXY", "http_proxy"}) {
    if (const std::string_view value = environmentValue(name); !value.empty()) return {name, value};
  }
  return {};
}
