// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/answer.hpp"
#include "base/continuation.hpp"
#include "base/form.hpp"
#include "base/plain_socket.hpp"
#include "base/round_trip.hpp"

// How a program goes on at the rare paths (a proxy setting to judge, a
// redirect to follow, an https hop): chosen in its main and handed down, so
// that the entry file states the whole program.
struct RarePaths {
  // Carries the event on from where `next` stands and returns the final
  // answer's body.
  std::string (*continueEvent)(const Continuation& next, const RarePaths& paths);
  // The request to an https `target`, the hop of the redirect chain that
  // `hop` describes (its form and body use included). None in radbridge,
  // which follows no chain itself.
  RoundTripResult (*roundTripTLS)(boost::asio::io_context& ioc, const RequestTarget& target, bool isPost,
                                  const Continuation& hop);
};

// Posts the request form to the back-end API and returns the whole body of
// its final answer (empty when `use` discards it); a rare path goes on by
// `paths`. Returns only on success: every failure ends the run with status 1.
std::string postAPI(const RequestForm& requestForm, BodyUse use, const RarePaths& paths);

// Name resolution and the TCP connection of one request share this limit.
inline constexpr auto connectLimit = std::chrono::seconds(30);

// The addresses of a target that needs no resolver: "localhost" (in any
// letter case), which never goes to DNS or the hosts file, and IP literals.
std::optional<std::vector<boost::asio::ip::tcp::endpoint>> literalEndpoints(const RequestTarget& target);

// One request over plain TCP to the first of `endpoints` that accepts (and,
// with PeerCheck::backendOwner, is held by the back end).
RoundTripResult roundTripPlain(const RequestTarget& target,
                               const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                               std::chrono::steady_clock::time_point deadline, PeerCheck check, bool isPost,
                               const std::string& form, BodyUse use);
