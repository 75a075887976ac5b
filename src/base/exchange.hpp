// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/continuation.hpp"
#include "base/form.hpp"
#include "base/plain_socket.hpp"
#include "base/round_trip.hpp"
#include "base/target.hpp"

// Posts the request form to the back-end API and returns the whole body of
// its final answer (empty when `mode` discards it); a rare path goes on by
// `paths`. Returns only on success: every failure ends the run with status 1.
std::string postAPI(const RequestForm& requestForm, Mode mode, const RarePaths& paths);

// The event's first request, to the back end itself (whoever else holds its
// address is not believed): the final answer's body, or nothing when the
// answer is a redirect to follow, which `next` then stands at.
std::optional<std::string> requestBackend(Continuation& next);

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
