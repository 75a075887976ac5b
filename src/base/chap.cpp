// SPDX-License-Identifier: Apache-2.0
#include "base/chap.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "base/environment.hpp"
#include "base/report.hpp"

// The one-shot MD5() needs no provider or configuration, unlike EVP, so the
// check costs nothing measurable at start-up.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace {

void removeHexPrefix(std::string_view& text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A pair that is not two hex digits decodes to 0; an odd last digit is dropped.
std::vector<unsigned char> decodeHexPairs(std::string_view chapBuf) {
  std::vector<unsigned char> bytes(chapBuf.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::string_view str = chapBuf.substr(2 * i, 2);
    const int high = hexDigitValue(str[0]);
    const int low = hexDigitValue(str[1]);
    const int cc = (high < 0 || low < 0) ? 0 : high * 16 + low;
    bytes[i] = static_cast<unsigned char>(cc);
  }
  return bytes;
}

}  // namespace

bool isEmptyChapResponse(std::string_view chapPassword, std::string_view chapChallenge) {
  if (chapPassword.empty() || chapChallenge.empty()) {
    trace::chapScreen(trace::ChapVerdict::noValues, {}, 0);
    return false;
  }
  removeHexPrefix(chapPassword);
  removeHexPrefix(chapChallenge);

  // Too short to carry a 16-octet response: let the back end decide.
  if (chapPassword.size() < 32) {
    trace::chapScreen(trace::ChapVerdict::tooShort, {}, 0);
    return false;
  }
  const std::string_view chapPwd = chapPassword.substr(chapPassword.size() - 32);
  const std::string_view chapId = chapPassword.substr(0, 2);

  // Identifier, then the candidate password's hex text (empty), then the challenge.
  std::string chapBuf;
  chapBuf.reserve(chapId.size() + chapChallenge.size());
  chapBuf.append(chapId).append(chapChallenge);
  const std::vector<unsigned char> bytes = decodeHexPairs(chapBuf);

  unsigned char digest[MD5_DIGEST_LENGTH];
  MD5(bytes.data(), bytes.size(), digest);
  static constexpr char hexDigits[] = "0123456789abcdef";
  char digestHex[2 * MD5_DIGEST_LENGTH];
  for (int i = 0; i < MD5_DIGEST_LENGTH; ++i) {
    digestHex[2 * i] = hexDigits[digest[i] >> 4];
    digestHex[2 * i + 1] = hexDigits[digest[i] & 0x0F];
  }
  const bool isEmpty = chapPwd == std::string_view(digestHex, sizeof digestHex);
  trace::chapScreen(isEmpty ? trace::ChapVerdict::emptyPassword : trace::ChapVerdict::otherPassword, chapId,
                    chapChallenge.size());
  return isEmpty;
}

bool isEmptyChapPassword() {
  return isEmptyChapResponse(environmentValue("CHAP_PASSWORD"), environmentValue("CHAP_CHALLENGE"));
}
