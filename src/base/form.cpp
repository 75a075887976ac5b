// SPDX-License-Identifier: Apache-2.0
#include "base/form.hpp"

namespace {

// Builds the form body in one pass: encodeForm joins the pairs, and appendEscaped escapes key and
// value alike, so a literal "&" or "=" is always a separator.
bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendEscaped(std::string& out, const std::string& text) {
  static constexpr char hexDigits[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Unsigned, byte 0xE9 shifts to 0x0E and gives %E9; a negative char would index outside
    // hexDigits.
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hexDigits[c >> 4]);
      out.push_back(hexDigits[c & 0x0F]);
    }
  }
}

}  // namespace

std::string encodeForm(const RequestForm& requestForm) {
  std::string body;
  for (const auto& [key, values] : requestForm) {
    for (const auto& value : values) {
      if (!body.empty()) body.push_back('&');
      appendEscaped(body, key);
      body.push_back('=');
      appendEscaped(body, value);
    }
  }
  return body;
}
