// SPDX-License-Identifier: Apache-2.0
// A stand-in for the authentication back end, for demos and tests: listens on
// loopback port 7080 (IPv4 and IPv6, and refuses to start without both),
// prints every form it receives, and grants "radreq" events for the users it
// knows.
//
//   radbridge-sample-backend [--port N] [--user NAME:PASSWORD]...
//                            [--delay-ms N] [--drop-every N] [--drop-user NAME]
//                            [--quiet] [--log-requests FILE] [--redirect CODE:URL]
//
// Known users get the reply `Tmp-String-0 = "PASSWORD"` (" and \ in it
// escaped with a backslash), which a RADIUS server can use as the known-good
// password; others get "unknown user".
// Every other mode gets "ok". --log-requests appends each request's raw
// bytes to FILE as "SIZE DROPPED\n" + bytes + "\n" (DROPPED is 1 for a
// connection that --drop-every or --drop-user closed unanswered), for tests
// that check what arrived byte for byte. --drop-user closes unanswered every
// request whose User-Name is NAME: a record the back end never takes. --redirect answers every request with a redirect
// (301, 302, 303, 307 or 308) to URL instead, for showing and testing the
// paths radbridge hands to its follow-up program.

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

struct Settings {
  unsigned short port = 7080;
  std::map<std::string, std::string> users;
  int delayMs = 0;
  int dropEvery = 0;
  std::string dropUser;
  bool quiet = false;
  std::FILE* requestLog = nullptr;
  unsigned redirectCode = 0;
  std::string redirectURL;
};

std::mutex outputMutex;
std::atomic<unsigned long> connectionCount{0};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string formDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::map<std::string, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view pair = body.substr(0, amp);
    const std::size_t eq = pair.find('=');
    fields[formDecode(pair.substr(0, eq))] = eq == std::string_view::npos ? "" : formDecode(pair.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  return fields;
}

std::string replyFor(const Settings& settings, const std::map<std::string, std::string>& fields) {
  const auto mode = fields.find("mode");
  if (mode == fields.end() || mode->second != "radreq") return "ok";
  const auto user = fields.find("User-Name");
  if (user == fields.end()) return "unknown user";
  const auto known = settings.users.find(user->second);
  if (known == settings.users.end()) return "unknown user";
  // Between quotes as FreeRADIUS parses a value: a " or \ unescaped would
  // end the value early, and what followed would be parsed as attributes.
  std::string reply = "Tmp-String-0 = \"";
  for (const char c : known->second) {
    if (c == '"' || c == '\\') reply += '\\';
    reply += c;
  }
  return reply + '"';
}

// The socket as Beast reads it, keeping a copy of every byte read.
struct RecordingStream {
  tcp::socket& socket;
  std::string& raw;

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    const std::size_t n = socket.read_some(buffers, ec);
    std::size_t left = n;
    for (auto it = asio::buffer_sequence_begin(buffers); left > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      const std::size_t taken = std::min(left, it->size());
      raw.append(static_cast<const char*>(it->data()), taken);
      left -= taken;
    }
    return n;
  }
  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

void serve(tcp::socket socket, const Settings& settings) {
  const unsigned long number = ++connectionCount;
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> request;
  boost::system::error_code ec;
  std::string raw;
  RecordingStream recorder{socket, raw};
  http::read(recorder, buffer, request, ec);
  if (ec) return;
  const auto fields = parseForm(request.body());
  const auto user = fields.find("User-Name");
  const bool drop = (settings.dropEvery > 0 && number % static_cast<unsigned long>(settings.dropEvery) == 0) ||
                    (!settings.dropUser.empty() && user != fields.end() && user->second == settings.dropUser);
  if (settings.requestLog) {
    std::lock_guard lock(outputMutex);
    std::fprintf(settings.requestLog, "%zu %d\n", raw.size(), drop ? 1 : 0);
    std::fwrite(raw.data(), 1, raw.size(), settings.requestLog);
    std::fputc('\n', settings.requestLog);
    std::fflush(settings.requestLog);
  }
  if (drop) return;

  if (!settings.quiet) {
    std::lock_guard lock(outputMutex);
    std::printf("back end received %s %s: %s\n", std::string(request.method_string()).c_str(),
                std::string(request.target()).c_str(), request.body().c_str());
    for (const auto& [key, value] : fields) std::printf("    %s = \"%s\"\n", key.c_str(), value.c_str());
    std::fflush(stdout);
  }
  if (settings.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(settings.delayMs));

  http::response<http::string_body> response(http::status::ok, 11);
  if (settings.redirectCode) {
    response.result(settings.redirectCode);
    response.set(http::field::location, settings.redirectURL);
  } else {
    response.set(http::field::content_type, "text/plain");
    response.body() = replyFor(settings, fields);
  }
  response.keep_alive(false);
  response.prepare_payload();
  http::write(socket, response, ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

void acceptLoop(tcp::acceptor& acceptor, const Settings& settings) {
  for (;;) {
    tcp::socket socket(acceptor.get_executor());
    boost::system::error_code ec;
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(serve, std::move(socket), std::cref(settings)).detach();
  }
}

bool listenOn(asio::io_context& ioc, std::vector<tcp::acceptor>& acceptors, const asio::ip::address& address,
              unsigned short port) {
  tcp::acceptor acceptor(ioc);
  const tcp::endpoint endpoint(address, port);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return false;
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ec);
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return false;
  acceptors.push_back(std::move(acceptor));
  return true;
}

bool isRedirectSetting(std::string_view entry) {
  for (const std::string_view code : {"301:", "302:", "303:", "307:", "308:"}) {
    if (entry.starts_with(code) && entry.size() > code.size()) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--port" && hasValue) {
      settings.port = static_cast<unsigned short>(std::atoi(argv[++i]));
    } else if (arg == "--user" && hasValue) {
      const std::string_view entry = argv[++i];
      const std::size_t colon = entry.find(':');
      settings.users[std::string(entry.substr(0, colon))] =
          colon == std::string_view::npos ? "" : std::string(entry.substr(colon + 1));
    } else if (arg == "--delay-ms" && hasValue) {
      settings.delayMs = std::atoi(argv[++i]);
    } else if (arg == "--drop-every" && hasValue) {
      settings.dropEvery = std::atoi(argv[++i]);
    } else if (arg == "--drop-user" && hasValue) {
      settings.dropUser = argv[++i];
    } else if (arg == "--quiet") {
      settings.quiet = true;
    } else if (arg == "--log-requests" && hasValue) {
      settings.requestLog = std::fopen(argv[++i], "ab");
      if (!settings.requestLog) {
        std::perror(argv[i]);
        return 1;
      }
    } else if (arg == "--redirect" && hasValue && isRedirectSetting(argv[i + 1])) {
      const std::string_view entry = argv[++i];
      settings.redirectCode = static_cast<unsigned>(std::atoi(argv[i]));
      settings.redirectURL = entry.substr(entry.find(':') + 1);
    } else {
      std::fprintf(stderr,
                   "usage: radbridge-sample-backend [--port N] [--user NAME:PASSWORD]... [--delay-ms N] "
                   "[--drop-every N] [--drop-user NAME] [--quiet] [--log-requests FILE] [--redirect CODE:URL]\n");
      return 2;
    }
  }
  if (settings.users.empty()) settings.users["alice"] = "wonderland";

  asio::io_context ioc;
  std::vector<tcp::acceptor> acceptors;
  acceptors.reserve(2);
  const bool v4 = listenOn(ioc, acceptors, asio::ip::address_v4::loopback(), settings.port);
  const bool v6 = listenOn(ioc, acceptors, asio::ip::address_v6::loopback(), settings.port);
  // radbridge tries 127.0.0.1, then ::1: an address left free is one that
  // another local user could take and answer logins on.
  if (!v4 || !v6) {
    std::fprintf(stderr,
                 "radbridge-sample-backend: cannot listen on %s port %u; refusing to hold only one of the two\n",
                 !v4 && !v6 ? "either loopback address"
                 : !v4      ? "127.0.0.1"
                            : "[::1]",
                 settings.port);
    return 1;
  }
  if (!settings.quiet) {
    std::printf("back end listening on loopback port %u\n", settings.port);
    std::fflush(stdout);
  }
  std::vector<std::thread> loops;
  for (auto& acceptor : acceptors) loops.emplace_back(acceptLoop, std::ref(acceptor), std::cref(settings));
  for (auto& loop : loops) loop.join();
}
