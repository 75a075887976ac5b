// SPDX-License-Identifier: Apache-2.0
#pragma once

#include <string>

// Where one request goes, taken apart the way the connection and the request
// line need it.
struct RequestTarget {
  std::string baseURL;  // absolute, as written: the base for resolving the next Location
  bool isHTTPS = false;
  std::string host;  // for connecting: no brackets around IPv6
  unsigned short port = 0;
  std::string hostHeader;  // host and port as written in the URL
  std::string originForm;  // path and query, for the request line
};

// The back end's API: the one target radbridge itself ever connects to.
inline RequestTarget backendTarget() {
  return {
      "http://localhost:7080/velmarion/api/admin", false, "localhost", 7080, "localhost:7080", "/velmarion/api/admin"};
}
