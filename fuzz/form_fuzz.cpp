// SPDX-License-Identifier: Apache-2.0
// The form encoding on arbitrary keys and values: the output uses only the
// unreserved characters, "+", "%XX", "&" and "=", and decodes back to exactly
// the keys and values put in, keys in byte order, values in the order added.
//
// Input: fields separated by 0x00, taken in turn as key and value.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/form.hpp"
#include "check.hpp"

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower-case digits are never written
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      check(i + 2 < text.size());
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      check(high >= 0 && low >= 0);
      const auto byte = static_cast<unsigned char>(high * 16 + low);
      // Escaped only when it has to be.
      check(!isUnreserved(byte) && byte != ' ');
      out.push_back(static_cast<char>(byte));
      i += 2;
    } else {
      check(isUnreserved(static_cast<unsigned char>(c)));
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> fields;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const std::size_t end = rest.find('\0');
    fields.emplace_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  RequestForm form;
  for (std::size_t i = 0; i < fields.size(); i += 2) {
    form[fields[i]].push_back(i + 1 < fields.size() ? fields[i + 1] : std::string());
  }

  const std::string body = encodeForm(form);
  for (const char c : body) {
    check(isUnreserved(static_cast<unsigned char>(c)) || c == '+' || c == '%' || c == '&' || c == '=');
  }

  std::vector<std::pair<std::string, std::string>> expected;
  for (const auto& [key, values] : form) {
    for (const auto& value : values) expected.emplace_back(key, value);
  }
  std::vector<std::pair<std::string, std::string>> decoded;
  std::string_view pairs(body);
  while (!expected.empty()) {
    const std::size_t amp = pairs.find('&');
    const std::string_view pair = pairs.substr(0, amp);
    const std::size_t eq = pair.find('=');
    check(eq != std::string_view::npos);
    decoded.emplace_back(decode(pair.substr(0, eq)), decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    pairs.remove_prefix(amp + 1);
  }
  check(decoded == expected);
  if (expected.empty()) check(body.empty());
  return 0;
}
