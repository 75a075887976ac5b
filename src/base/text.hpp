// SPDX-License-Identifier: Apache-2.0
#pragma once

// A time and an address, as failures and the trace give them.

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <string>

// "12.3 s" (`decimals` 0 to 3, cut, not rounded).
std::string secondsText(std::chrono::steady_clock::duration duration, int decimals);

// "127.0.0.1:7080", "[::1]:7080".
std::string endpointText(const boost::asio::ip::tcp::endpoint& endpoint);
