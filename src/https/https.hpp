// SPDX-License-Identifier: Apache-2.0
#pragma once

// The https round trip in this process (https.cpp), for the programs that
// load OpenSSL's TLS library: radbridge-followup-tls and radbridge-trace.

#include <boost/asio/io_context.hpp>
#include <string>

#include "base/answer.hpp"
#include "base/round_trip.hpp"
#include "base/target.hpp"

RoundTripResult roundTripOverTLS(boost::asio::io_context& ioc, const RequestTarget& target, bool isPost, BodyUse use,
                                 const std::string& form);
