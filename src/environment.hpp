#pragma once

#include <cstdlib>
#include <string_view>

// A variable that is not set reads as empty.
inline std::string_view environmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}
