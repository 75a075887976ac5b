// SPDX-License-Identifier: Apache-2.0
#include "base/text.hpp"

// Turns durations and endpoints into short text for messages, working in whole milliseconds.
std::string secondsText(std::chrono::steady_clock::duration duration, int decimals) {
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
  // Adding 1000 keeps leading zeros: 12,045 ms gives "1045", whose two digits after the first make
  // "12.04 s".
  const std::string fraction = std::to_string(1000 + millis % 1000).substr(1, static_cast<std::size_t>(decimals));
  return std::to_string(millis / 1000) + (fraction.empty() ? "" : "." + fraction) + " s";
}

std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string text;
  // Brackets keep an IPv6 address's colons apart from the port's.
  if (address.is_v6()) {
    text.append("[").append(address.to_string()).append("]");
  } else {
    text = address.to_string();
  }
  return text.append(":").append(std::to_string(endpoint.port()));
}
