// SPDX-License-Identifier: Apache-2.0
// The empty-password CHAP test on arbitrary CHAP_PASSWORD and CHAP_CHALLENGE
// values, plus a property: a response built the way a NAS builds it for an
// empty password is always recognised, and a changed one never is.
//
// Input: byte 0 says where the rest splits into password and challenge.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

#include "base/chap.hpp"
#include "check.hpp"

namespace {

std::string hexText(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string text;
  for (const char c : bytes) {
    text.push_back(digits[static_cast<unsigned char>(c) >> 4]);
    text.push_back(digits[static_cast<unsigned char>(c) & 15]);
  }
  return text;
}

bool isLowerHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = rest.size() * data[0] / 255;
  const std::string_view password = rest.substr(0, split);
  const std::string_view challenge = rest.substr(split);

  // Arbitrary values: a match needs both values and 32 lower-case hex digits.
  const bool isEmpty = isEmptyChapResponse(password, challenge);
  if (isEmpty) {
    check(!password.empty() && !challenge.empty());
    std::string_view digits = password.starts_with("0x") ? password.substr(2) : password;
    check(digits.size() >= 32);
    for (const char c : digits.substr(digits.size() - 32)) check(isLowerHex(c));
  }

  // Built values: identifier from byte 0, challenge octets from the input.
  if (challenge.empty()) return 0;
  const auto id = static_cast<unsigned char>(data[0]);
  std::string octets(1, static_cast<char>(id));
  octets.append(challenge);
  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(octets.data()), octets.size(), digest);
  const std::string response = hexText(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest), false);
  const bool prefixed = id & 1;
  const std::string chapPassword = (prefixed ? "0x" : "") + hexText(octets.substr(0, 1), id & 2) + response;
  std::string chapChallenge = (id & 4 ? "0x" : "") + hexText(challenge, id & 8);
  check(isEmptyChapResponse(chapPassword, chapChallenge));
  // An odd last digit is ignored.
  check(isEmptyChapResponse(chapPassword, chapChallenge + "f"));
  // Any change to the response digits breaks the match.
  std::string changed = chapPassword;
  const std::size_t at = changed.size() - 1 - (password.size() % 32);
  changed[at] = changed[at] == '0' ? '1' : '0';
  check(!isEmptyChapResponse(changed, chapChallenge));
  return 0;
}
