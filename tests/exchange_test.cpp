// SPDX-License-Identifier: Apache-2.0
// The rest of the exchange as data: redirects (on the back end's port, on
// other ports and to https), gzip, informational answers, the header budget
// and the proxy rule. Each row gives the run, what every listener answers,
// and exactly what every connection must carry.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness.hpp"
#include "tls_server.hpp"
#include "wire_case.hpp"

using namespace harness;

namespace {

const std::string reply = "Tmp-String-0 = \"secret\"";
const std::string firstPost = expectedPost(radreqBody);

BackendOptions on7080(std::vector<Answer> answers) { return {Listen::ipv4, 7080, std::move(answers)}; }

// A radreq run whose final answer carries `reply`: printed, status 0.
WireCase granted(const std::string& name, std::vector<Answer> answers, std::vector<ExpectedRequest> requests) {
  return {.name = name,
          .args = radreqArgs,
          .backend = on7080(std::move(answers)),
          .requests = std::move(requests),
          .status = 0,
          .out = reply + "\n"};
}

// A radreq run that fails in the exchange: nothing printed, status 1, and
// the trace gives `reason`.
WireCase failed(const std::string& name, std::vector<Answer> answers, std::vector<ExpectedRequest> requests,
                std::string reason) {
  return {.name = name,
          .args = radreqArgs,
          .backend = on7080(std::move(answers)),
          .requests = std::move(requests),
          .status = 1,
          .reason = std::move(reason)};
}

const std::string overBudget = "header block over the 10485760-byte budget";
const std::string gzipCorrupt = "gzip data corrupt";
const std::string gzipCut = "gzip data ended inside a member";

// The zlib format ("deflate" content coding), for a coding that is not gzip.
std::string zlibDeflate(const std::string& text) {
  uLongf size = compressBound(text.size());
  std::string out(size, '\0');
  if (compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()), text.size()) !=
      Z_OK) {
    throw std::runtime_error("compress");
  }
  out.resize(size);
  return out;
}

std::string withContentEncoding(const std::string& coding, const std::string& body) {
  return crlf("HTTP/1.1 200 OK\nContent-Encoding: " + coding + "\nContent-Length: " + std::to_string(body.size()) +
              "\n\n") +
         body;
}

// Chunked framing with chunks of the given sizes, used in turn, declared in
// a field of that name.
std::string chunked(const std::string& head, const std::string& data, const std::vector<std::size_t>& sizes,
                    const std::string& fieldName = "Transfer-Encoding") {
  std::string out = crlf(head + fieldName + ": chunked\n\n");
  std::size_t at = 0;
  for (std::size_t i = 0; at < data.size(); ++i) {
    const std::size_t size = std::min(sizes[i % sizes.size()], data.size() - at);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%zx\r\n", size);
    out += hex + data.substr(at, size) + "\r\n";
    at += size;
  }
  return out + "0\r\n\r\n";
}

// Text that does not compress to nothing, so the gzip data spans many reads.
std::string bulkText(std::size_t size) {
  std::string text = "Tmp-String-0 = \"";
  unsigned state = 12345;
  while (text.size() < size) {
    state = state * 1103515245 + 12345;
    text.push_back(static_cast<char>('a' + (state >> 16) % 26));
  }
  return text + "\"";
}

// The header budget: 10,485,760 bytes from the first byte of the first status
// line to the CRLF that ends the last header, shared by the informational
// answers and the final one.
constexpr std::size_t headerLimit = 10485760;
// As `field` below: one field takes all the filler.
constexpr std::size_t wholeFiller = std::numeric_limits<std::size_t>::max();

// A status line and header fields of exactly `size` bytes, empty line
// included; `fields` (each ending in "\n") go last. The filler before them is
// lines of at most 8 KiB; with `field` set it begins with one Set-Cookie line
// of `field` bytes, CRLF included (all the filler, when that is less).
std::string headOfSize(const std::string& statusLine, std::size_t size, const std::string& fields = "",
                       std::size_t field = 0) {
  std::string head = statusLine + "\r\n";
  const std::string tail = crlf(fields) + "\r\n";
  if (size < head.size() + tail.size()) throw std::logic_error("head too small");
  std::size_t filler = size - head.size() - tail.size();
  head.reserve(size);
  if (field > 0) {
    const std::string name = "Set-Cookie: a=";
    const std::size_t line = std::min(field, filler);
    if (line < name.size() + 3) throw std::logic_error("field line too short");
    head += name + std::string(line - name.size() - 2, 'b') + "\r\n";
    filler -= line;
  }
  while (filler > 0) {
    const std::size_t line = filler <= 8192 ? filler : 4096;
    if (line < 9) throw std::logic_error("filler line too short");
    head += "X-Fill:" + std::string(line - 9, 'a') + "\r\n";
    filler -= line;
  }
  head += tail;
  if (head.size() != size) throw std::logic_error("head size");
  return head;
}

// ---------------------------------------------------------------------------
// Redirects on the back end's own port.

std::vector<WireCase> redirectCases() {
  std::vector<WireCase> cases;
  // 301, 302 and 303 turn the POST into a GET without body; nothing is added.
  for (const int code : {301, 302, 303}) {
    cases.push_back(granted("code_" + std::to_string(code) + "_follows_with_get",
                            {{.bytes = redirect(code, "/next?step=2")}, {.bytes = ok(reply)}},
                            {firstPost, expectedGet("/next?step=2", "localhost:7080")}));
  }
  // 307 and 308 send the same POST, body and all, to the new place.
  for (const int code : {307, 308}) {
    cases.push_back(granted("code_" + std::to_string(code) + "_reposts_the_form",
                            {{.bytes = redirect(code, "/next?step=2")}, {.bytes = ok(reply)}},
                            {firstPost, expectedPost(radreqBody, "/next?step=2")}));
  }

  // Location resolved against the current URL, RFC 3986 section 5.
  struct Resolution {
    const char* name;
    std::string location;
    std::string target;
    std::string host = "localhost:7080";
  };
  const std::vector<Resolution> resolutions = {
      {.name = "relative_path", .location = "next", .target = "/velmarion/api/next"},
      {.name = "relative_dot_dot", .location = "../v2/admin", .target = "/velmarion/v2/admin"},
      {.name = "relative_dot_dot_alone", .location = "..", .target = "/velmarion/"},
      {.name = "relative_dot_slash", .location = "./", .target = "/velmarion/api/"},
      {.name = "query_only", .location = "?page=2", .target = "/velmarion/api/admin?page=2"},
      {.name = "empty_query_only", .location = "?", .target = "/velmarion/api/admin?"},
      {.name = "fragment_only", .location = "#top", .target = "/velmarion/api/admin"},
      {.name = "absolute_path", .location = "/other/place", .target = "/other/place"},
      {.name = "absolute_path_dot_segments", .location = "/a/./b/../c", .target = "/a/c"},
      {.name = "root", .location = "/", .target = "/"},
      {.name = "fragment_dropped", .location = "/next?x=1#top", .target = "/next?x=1"},
      {.name = "percent_escapes_kept", .location = "/p%20q?x=%41&y", .target = "/p%20q?x=%41&y"},
      {.name = "network_path", .location = "//localhost:7080/network-path", .target = "/network-path"},
      {.name = "absolute_url", .location = "http://localhost:7080/absolute", .target = "/absolute"},
      {.name = "absolute_url_without_path", .location = "http://localhost:7080", .target = "/"},
      {.name = "absolute_url_upper_case",
       .location = "HTTP://LOCALHOST:7080/Upper",
       .target = "/Upper",
       .host = "LOCALHOST:7080"},
  };
  for (const auto& r : resolutions) {
    cases.push_back(granted(std::string("location_") + r.name,
                            {{.bytes = redirect(302, r.location)}, {.bytes = ok(reply)}},
                            {firstPost, expectedGet(r.target, r.host)}));
  }
  cases.push_back(granted(
      "location_blanks_around_value_ignored",
      {{.bytes = crlf("HTTP/1.1 302 Found\nLocation: \t /trimmed \t \nContent-Length: 0\n\n")}, {.bytes = ok(reply)}},
      {firstPost, expectedGet("/trimmed", "localhost:7080")}));

  // The redirect answer's body is never read: these bodies never end, and
  // the next request goes out all the same.
  cases.push_back(
      granted("redirect_body_not_read_content_length",
              {{.bytes = crlf("HTTP/1.1 302 Found\nLocation: /next\nContent-Length: 100000\n\n") + "only a few bytes",
                .then = Then::hold},
               {.bytes = ok(reply)}},
              {firstPost, expectedGet("/next", "localhost:7080")}));
  cases.push_back(granted(
      "redirect_body_not_read_chunked",
      {{.bytes = crlf("HTTP/1.1 307 Temporary Redirect\nLocation: /next\nTransfer-Encoding: chunked\n\n5\nhello\n"),
        .then = Then::hold},
       {.bytes = ok(reply)}},
      {firstPost, expectedPost(radreqBody, "/next")}));
  cases.push_back(
      granted("redirect_body_not_read_until_close",
              {{.bytes = crlf("HTTP/1.1 301 Moved Permanently\nLocation: /next\n\n") + "a body that never ends",
                .then = Then::hold},
               {.bytes = ok(reply)}},
              {firstPost, expectedGet("/next", "localhost:7080")}));

  // At most 10 requests in all, each on a new connection.
  {
    std::vector<Answer> answers;
    std::vector<ExpectedRequest> requests{firstPost};
    for (int hop = 1; hop <= 9; ++hop) {
      answers.push_back({.bytes = redirect(302, "/hop" + std::to_string(hop))});
      requests.push_back(expectedGet("/hop" + std::to_string(hop), "localhost:7080"));
    }
    answers.push_back({.bytes = ok(reply)});
    cases.push_back(granted("nine_redirects_then_answer", answers, requests));
    cases.push_back(failed(
        "ten_redirects", {{.bytes = redirect(302, "/hop")}},
        [] {
          std::vector<ExpectedRequest> ten{firstPost};
          for (int i = 1; i < 10; ++i) ten.push_back(expectedGet("/hop", "localhost:7080"));
          return ten;
        }(),
        "a redirect after 10 requests"));
  }
  {
    std::vector<Answer> answers(9, Answer{.bytes = redirect(307, "/again")});
    answers.push_back({.bytes = ok(reply)});
    std::vector<ExpectedRequest> requests{firstPost};
    for (int i = 1; i < 10; ++i) requests.push_back(expectedPost(radreqBody, "/again"));
    cases.push_back(granted("nine_307_then_answer", answers, requests));
    cases.push_back(failed("ten_307", {{.bytes = redirect(307, "/again")}}, requests, "a redirect after 10 requests"));
  }
  // Once a GET, always a GET: 307 and 308 keep the method they find.
  cases.push_back(granted("mixed_chain_post_post_get_get",
                          {{.bytes = redirect(307, "/b")},
                           {.bytes = redirect(302, "/c")},
                           {.bytes = redirect(308, "/d")},
                           {.bytes = ok(reply)}},
                          {firstPost, expectedPost(radreqBody, "/b"), expectedGet("/c", "localhost:7080"),
                           expectedGet("/d", "localhost:7080")}));
  // Each Location is resolved against the URL of the answer that gave it.
  cases.push_back(granted("chain_resolves_against_the_latest_url",
                          {{.bytes = redirect(303, "/x/y/z")},
                           {.bytes = redirect(302, "../w?q")},
                           {.bytes = redirect(302, "?r")},
                           {.bytes = ok(reply)}},
                          {firstPost, expectedGet("/x/y/z", "localhost:7080"), expectedGet("/x/w?q", "localhost:7080"),
                           expectedGet("/x/w?r", "localhost:7080")}));

  // Location missing: 301-303 fail, 307 and 308 are the final answer.
  for (const int code : {301, 302, 303}) {
    cases.push_back(failed(
        "code_" + std::to_string(code) + "_without_location",
        {{.bytes = crlf("HTTP/1.1 " + std::to_string(code) + " " + reasonPhrase(code) + "\nContent-Length: 0\n\n")},
         {.bytes = ok(reply)}},
        {firstPost}, "Location missing on a " + std::to_string(code) + " answer"));
  }
  cases.push_back(failed(
      "code_301_with_empty_location",
      {{.bytes = crlf("HTTP/1.1 301 Moved Permanently\nLocation: \nContent-Length: 0\n\n")}, {.bytes = ok(reply)}},
      {firstPost}, "Location missing on a 301 answer"));
  for (const int code : {307, 308}) {
    cases.push_back(granted("code_" + std::to_string(code) + "_without_location_is_final",
                            {{.bytes = crlf("HTTP/1.1 " + std::to_string(code) + " " + reasonPhrase(code) +
                                            "\nContent-Length: " + std::to_string(reply.size()) + "\n\n") +
                                       reply},
                             {.bytes = ok("Tmp-String-not this one")}},
                            {firstPost}));
  }
  cases.push_back(granted(
      "code_307_with_empty_location_is_final",
      {{.bytes =
            crlf("HTTP/1.1 307 Temporary Redirect\nLocation:\nTransfer-Encoding: chunked\n\n5\nTmp-S\n12\ntring-0 = "
                 "\"secret\"\n0\n\n")},
       {.bytes = ok("Tmp-String-not this one")}},
      {firstPost}));

  // A Location that does not parse, has no host or names another scheme:
  // the run fails and nothing more is sent.
  const std::string unparsable = "not a URI reference";
  const std::string noHost = "no host";
  const std::string otherScheme = "scheme is neither http nor https";
  const std::vector<std::array<std::string, 3>> unusable = {
      {"unparsable_bracket", "http://[::1", unparsable},
      {"unparsable_blank", "/a b", unparsable},
      {"unparsable_raw_utf8", "/caf\xc3\xa9", unparsable},
      {"unparsable_backslash", "/a\\b", unparsable},
      {"unparsable_port", "http://localhost:7o80/", unparsable},
      {"port_out_of_range", "http://localhost:99999/", "port out of range"},
      {"port_zero", "http://localhost:0/", "port out of range"},
      {"empty_host", "http:///no-host", noHost},
      {"empty_host_with_port", "http://:7080/", noHost},
      // Resolution is strict: a reference with a scheme is never relative.
      {"same_scheme_without_host", "http:next", noHost},
      {"scheme_ftp", "ftp://localhost:7080/file", otherScheme},
      {"scheme_ftp_alone", "ftp:", otherScheme},
      {"scheme_file", "file:///etc/passwd", otherScheme},
      {"scheme_mailto", "mailto:admin@example.com", otherScheme},
      {"scheme_ws", "ws://localhost:7080/socket", otherScheme},
  };
  for (const int code : {301, 307}) {
    for (const auto& [name, location, why] : unusable) {
      cases.push_back(failed("code_" + std::to_string(code) + "_location_" + name,
                             {{.bytes = redirect(code, location)}, {.bytes = ok(reply)}}, {firstPost},
                             "Location of the " + std::to_string(code) + " answer unusable: " + why));
    }
  }
  return cases;
}

// ---------------------------------------------------------------------------
// gzip and other codings.

std::vector<WireCase> codingCases() {
  std::vector<WireCase> cases;
  const std::string gz = gzip(reply);
  for (const std::string coding : {"gzip", "GZIP", "GZip", "gZiP"}) {
    cases.push_back(granted("gzip_named_" + coding, {{.bytes = withContentEncoding(coding, gz)}}, {firstPost}));
  }
  cases.push_back(
      granted("gzip_with_blanks_around_name", {{.bytes = withContentEncoding(" \tgzip \t", gz)}}, {firstPost}));
  cases.push_back(granted("gzip_read_to_close", {{.bytes = crlf("HTTP/1.1 200 OK\nContent-Encoding: gzip\n\n") + gz}},
                          {firstPost}));
  // Chunk boundaries fall inside the gzip header, the deflate data and the
  // trailer.
  for (const std::size_t size : {1, 2, 3, 7, 11}) {
    cases.push_back(granted("gzip_chunked_by_" + std::to_string(size),
                            {{.bytes = chunked("HTTP/1.1 200 OK\nContent-Encoding: gzip\n", gz, {size})}},
                            {firstPost}));
  }
  cases.push_back(granted("gzip_chunked_uneven",
                          {{.bytes = chunked("HTTP/1.1 200 OK\nContent-Encoding: gzip\n", gz, {5, 1, 9, 2})}},
                          {firstPost}));
  // Concatenated members, whole and split across chunks.
  const std::string twoMembers = gzip("Tmp-String-0 = ") + gzip("\"secret\"");
  cases.push_back(granted("gzip_two_members", {{.bytes = withContentEncoding("gzip", twoMembers)}}, {firstPost}));
  cases.push_back(granted("gzip_two_members_chunked",
                          {{.bytes = chunked("HTTP/1.1 200 OK\nContent-Encoding: gzip\n", twoMembers, {3, 17})}},
                          {firstPost}));
  cases.push_back(granted(
      "gzip_three_members_one_empty",
      {{.bytes = withContentEncoding("gzip", gzip("Tmp-String-0 = ") + gzip("") + gzip("\"secret\""))}}, {firstPost}));
  // An empty gzip member and an empty body under gzip are both an empty
  // reply, not a failure (radreq would refuse the empty reply, so acct).
  cases.push_back({.name = "gzip_empty_member",
                   .args = acctArgs,
                   .backend = on7080({{.bytes = withContentEncoding("gzip", gzip(""))}}),
                   .requests = {expectedPost(acctBody)},
                   .status = 0});
  cases.push_back({.name = "gzip_named_with_empty_body",
                   .args = acctArgs,
                   .backend = on7080({{.bytes = withContentEncoding("gzip", "")}}),
                   .requests = {expectedPost(acctBody)},
                   .status = 0});

  // Corrupt and cut-short gzip data fails the run.
  auto flipped = [&](std::size_t from_end) {
    std::string bad = gz;
    bad[bad.size() - from_end] = static_cast<char>(bad[bad.size() - from_end] ^ 0x01);
    return bad;
  };
  std::string badMagic = gz;
  badMagic[0] = '\x1e';
  std::string badData = gz;
  badData[gz.size() / 2] = static_cast<char>(badData[gz.size() / 2] ^ 0xff);
  // The framing is whole in every case: the fault is in the gzip data.
  const std::vector<std::array<std::string, 3>> broken = {
      {"corrupt_crc", flipped(8), gzipCorrupt},
      {"corrupt_length", flipped(4), gzipCorrupt},
      {"corrupt_magic", badMagic, gzipCorrupt},
      {"corrupt_data", badData, gzipCorrupt},
      {"corrupt_not_gzip_at_all", reply, gzipCorrupt},
      {"corrupt_trailing_garbage", gz + "garbage", gzipCorrupt},
      {"truncated_last_byte", gz.substr(0, gz.size() - 1), gzipCut},
      {"truncated_trailer", gz.substr(0, gz.size() - 8), gzipCut},
      {"truncated_half", gz.substr(0, gz.size() / 2), gzipCut},
      {"truncated_header", gz.substr(0, 5), gzipCut},
      {"truncated_second_member", gz + gzip(reply).substr(0, 12), gzipCut},
  };
  // The same when the body is discarded (acct): it is still decoded to its end.
  auto framings = [](const std::string& data) -> std::vector<std::pair<std::string, std::string>> {
    return {{"", withContentEncoding("gzip", data)},
            {"_chunked", chunked("HTTP/1.1 200 OK\nContent-Encoding: gzip\n", data, {4})},
            {"_read_to_close", crlf("HTTP/1.1 200 OK\nContent-Encoding: gzip\n\n") + data}};
  };
  for (const auto& [name, data, why] : broken) {
    for (const auto& [framing, answer] : framings(data)) {
      cases.push_back(failed("gzip_" + name + framing, {{.bytes = answer}}, {firstPost}, why));
      cases.push_back({.name = "gzip_" + name + framing + "_discarded",
                       .args = acctArgs,
                       .backend = on7080({{.bytes = answer}}),
                       .requests = {expectedPost(acctBody)},
                       .status = 1,
                       .reason = why});
    }
  }
  // Whole gzip bodies of many reads, discarded in every framing.
  const std::string manyReads = gzip(bulkText(300000)) + gzip("") + gzip(bulkText(1000));
  for (const auto& [framing, answer] : framings(manyReads)) {
    cases.push_back({.name = "gzip_discarded" + framing,
                     .args = acctArgs,
                     .backend = on7080({{.bytes = answer}}),
                     .requests = {expectedPost(acctBody)},
                     .status = 0});
  }

  // Other codings reach the reply exactly as received.
  const std::string raw = "Tmp-String-" + std::string("\x1f\x8b\x08\x00\xff raw bytes \x80", 17);
  for (const std::string coding : {"br", "deflate", "identity", "compress", "x-unknown", "gzip, br"}) {
    std::string name = "coding_passed_as_is_" + coding;
    for (char& c : name) {
      if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    }
    cases.push_back({.name = name,
                     .args = radreqArgs,
                     .backend = on7080({{.bytes = withContentEncoding(coding, raw)}}),
                     .requests = {firstPost},
                     .status = 0,
                     .out = raw + "\n"});
  }
  const std::string deflated = "Tmp-String-" + zlibDeflate(reply);
  cases.push_back({.name = "coding_deflate_data_not_inflated",
                   .args = radreqArgs,
                   .backend = on7080({{.bytes = withContentEncoding("deflate", deflated)}}),
                   .requests = {firstPost},
                   .status = 0,
                   .out = deflated + "\n"});
  return cases;
}

// ---------------------------------------------------------------------------
// Field names: the ones that frame the body, redirect or code it count in any
// letter case; a name that only looks like one of them is just another field.

std::vector<WireCase> fieldNameCases() {
  std::vector<WireCase> cases;
  // A field name as a test name: "Content-Length" -> "Content_Length".
  const auto label = [](std::string name) {
    for (char& c : name) {
      if (c == '-') c = '_';
    }
    return name;
  };
  const std::string length = std::to_string(reply.size());
  // Read to the close, these answers would give a reply with "EXTRA" after it.
  for (const std::string name : {"content-length", "CONTENT-LENGTH", "cOnTeNt-LeNgTh"}) {
    cases.push_back(granted("length_named_" + label(name),
                            {{.bytes = crlf("HTTP/1.1 200 OK\n" + name + ": " + length + "\n\n") + reply + "EXTRA"}},
                            {firstPost}));
  }
  for (const std::string name : {"transfer-encoding", "TRANSFER-ENCODING"}) {
    cases.push_back(granted("chunked_named_" + label(name),
                            {{.bytes = chunked("HTTP/1.1 200 OK\n", reply, {5, 18}, name)}}, {firstPost}));
  }
  for (const std::string name : {"location", "LOCATION", "lOcAtIoN"}) {
    cases.push_back(granted(
        "redirect_named_" + name,
        {{.bytes = crlf("HTTP/1.1 302 Found\n" + name + ": /next\nContent-Length: 0\n\n")}, {.bytes = ok(reply)}},
        {firstPost, expectedGet("/next", "localhost:7080")}));
  }
  cases.push_back(granted("coding_named_content_encoding",
                          {{.bytes = crlf("HTTP/1.1 200 OK\ncontent-encoding: gzip\n\n") + gzip(reply)}}, {firstPost}));
  // Look-alikes: the body is read to the close, whole, and not decoded; a
  // 302 has no Location.
  for (const std::string name :
       {"Content-Lengths", "Content_Length", "Content-Lengt", "XContent-Length", "Content-Length-"}) {
    cases.push_back(granted("not_a_length_" + label(name),
                            {{.bytes = crlf("HTTP/1.1 200 OK\n" + name + ": 3\n\n") + reply}}, {firstPost}));
  }
  cases.push_back(
      granted("not_a_coding_Content_Encodings",
              {{.bytes = crlf("HTTP/1.1 200 OK\nContent-Encodings: gzip\nContent-Length: " + length + "\n\n") + reply}},
              {firstPost}));
  for (const std::string name : {"Locations", "Locatio", "Location_", "Content-Location"}) {
    cases.push_back(failed(
        "not_a_location_" + label(name),
        {{.bytes = crlf("HTTP/1.1 302 Found\n" + name + ": /next\nContent-Length: 0\n\n")}, {.bytes = ok(reply)}},
        {firstPost}, "Location missing on a 302 answer"));
  }
  return cases;
}

// ---------------------------------------------------------------------------
// Informational answers.

std::vector<WireCase> informationalCases() {
  std::vector<WireCase> cases;
  cases.push_back(
      granted("continue_before_answer", {{.bytes = crlf("HTTP/1.1 100 Continue\n\n") + ok(reply)}}, {firstPost}));
  cases.push_back(
      granted("early_hints_before_answer",
              {{.bytes = crlf("HTTP/1.1 103 Early Hints\nLink: </style.css>; rel=preload; as=style\n\n") + ok(reply)}},
              {firstPost}));
  cases.push_back(granted(
      "several_informational_before_answer",
      {{.bytes = crlf("HTTP/1.1 100 Continue\n\nHTTP/1.1 102 Processing\n\nHTTP/1.1 103 Early Hints\nLink: </a>\n\n"
                      "HTTP/1.1 199 Whatever\nX-Info: 1\n\n") +
                 ok(reply)}},
      {firstPost}));
  cases.push_back(granted("continue_then_chunked_gzip",
                          {{.bytes = crlf("HTTP/1.1 100 Continue\n\n") +
                                     chunked("HTTP/1.1 200 OK\nContent-Encoding: gzip\n", gzip(reply), {6})}},
                          {firstPost}));
  cases.push_back(granted("continue_before_redirect_and_answer",
                          {{.bytes = crlf("HTTP/1.1 100 Continue\n\n") + redirect(302, "/next")},
                           {.bytes = crlf("HTTP/1.1 103 Early Hints\n\n") + ok(reply)}},
                          {firstPost, expectedGet("/next", "localhost:7080")}));
  cases.push_back(failed("closed_after_continue", {{.bytes = crlf("HTTP/1.1 100 Continue\n\n")}}, {firstPost},
                         "connection closed before the status line"));
  cases.push_back(failed("closed_inside_answer_after_continue",
                         {{.bytes = crlf("HTTP/1.1 100 Continue\n\nHTTP/1.1 200 OK\nContent-Le")}}, {firstPost},
                         "connection closed inside the header"));
  // 101 is the final answer: it has no body, so what follows it is not the
  // reply (radreq refuses the empty reply; acct succeeds).
  cases.push_back(
      failed("switching_protocols_is_final_with_empty_reply",
             {{.bytes = crlf("HTTP/1.1 101 Switching Protocols\nUpgrade: x\nConnection: upgrade\n\n") + reply}},
             {firstPost}, "reply refused: empty"));
  cases.push_back(
      {.name = "switching_protocols_is_final",
       .args = acctArgs,
       .backend = on7080({{.bytes = crlf("HTTP/1.1 101 Switching Protocols\nUpgrade: x\n\n"), .then = Then::hold}}),
       .requests = {expectedPost(acctBody)},
       .status = 0});
  return cases;
}

// ---------------------------------------------------------------------------
tls::Connection tlsRequest(const std::string& request, const std::string& serverName = "localhost") {
  return {true, serverName, request};
}
// The handshake failed: nothing of HTTP reached the server.
tls::Connection tlsRefused(const std::string& serverName = "localhost") { return {false, serverName, ""}; }

std::vector<ChainCase> otherPortCases() {
  std::vector<ChainCase> cases;
  auto toOtherPort = [&](const std::string& name, int code, const std::string& location, Listener other,
                         std::vector<ExpectedRequest> requests = {}) {
    if (requests.empty()) requests = {firstPost};
    cases.push_back({.wire = granted(name, {{.bytes = redirect(code, location)}}, std::move(requests)),
                     .others = {std::move(other)}});
  };
  toOtherPort("absolute_location_other_port", 302, "http://localhost:7081/other",
              {{Listen::ipv4, 7081, {{.bytes = ok(reply)}}}, {expectedGet("/other", "localhost:7081")}});
  toOtherPort(
      "absolute_location_other_port_307", 307, "http://localhost:7081/other?x=1",
      {{Listen::ipv4, 7081, {{.bytes = ok(reply)}}}, {expectedPost(radreqBody, "/other?x=1", "localhost:7081")}});
  toOtherPort("absolute_location_ipv4_literal", 301, "http://127.0.0.1:7081/v4",
              {{Listen::ipv4, 7081, {{.bytes = ok(reply)}}}, {expectedGet("/v4", "127.0.0.1:7081")}});
  toOtherPort("absolute_location_ipv6_literal", 303, "http://[::1]:7081/v6",
              {{Listen::ipv6, 7081, {{.bytes = ok(reply)}}}, {expectedGet("/v6", "[::1]:7081")}});
  // The next relative Location keeps the host as written, not expanded.
  toOtherPort("relative_location_after_ipv6_literal", 302, "http://[::1]:7081/v6/a",
              {{Listen::ipv6, 7081, {{.bytes = redirect(302, "b")}, {.bytes = ok(reply)}}},
               {expectedGet("/v6/a", "[::1]:7081"), expectedGet("/v6/b", "[::1]:7081")}});
  toOtherPort("relative_location_after_upper_case_host", 302, "http://LocalHost:7081/a",
              {{Listen::ipv4, 7081, {{.bytes = redirect(302, "b")}, {.bytes = ok(reply)}}},
               {expectedGet("/a", "LocalHost:7081"), expectedGet("/b", "LocalHost:7081")}});
  toOtherPort("network_path_location_other_port", 302, "//127.0.0.1:7081/net",
              {{Listen::ipv4, 7081, {{.bytes = ok(reply)}}}, {expectedGet("/net", "127.0.0.1:7081")}});
  toOtherPort("absolute_location_default_port", 302, "http://localhost/default",
              {{Listen::ipv4, 80, {{.bytes = ok(reply)}}}, {expectedGet("/default", "localhost")}});
  toOtherPort("absolute_location_port_written_out", 302, "http://localhost:80/written",
              {{Listen::ipv4, 80, {{.bytes = ok(reply)}}}, {expectedGet("/written", "localhost:80")}});
  // Userinfo is never sent: no Authorization header, not in Host.
  toOtherPort("userinfo_in_location_ignored", 307, "http://user:secret@localhost:7081/u",
              {{Listen::ipv4, 7081, {{.bytes = ok(reply)}}}, {expectedPost(radreqBody, "/u", "localhost:7081")}});
  // localhost: 127.0.0.1 first, then ::1.
  cases.push_back({.wire = granted("localhost_tries_ipv4_first",
                                   {{.bytes = redirect(302, "http://localhost:7081/first")}}, {firstPost}),
                   .others = {{{Listen::ipv4, 7081, {{.bytes = ok(reply)}}}, {expectedGet("/first", "localhost:7081")}},
                              {{Listen::ipv6, 7081, {{.bytes = ok("Tmp-String-wrong family")}}}, {}}}});
  toOtherPort("localhost_falls_back_to_ipv6", 302, "http://localhost:7081/second",
              {{Listen::ipv6, 7081, {{.bytes = ok(reply)}}}, {expectedGet("/second", "localhost:7081")}});
  // A chain across ports; each Location is resolved against the latest URL.
  cases.push_back(
      {.wire = granted("chain_across_ports",
                       {{.bytes = redirect(302, "http://localhost:7081/a/b")}, {.bytes = ok("Tmp-String-no")}},
                       {firstPost}),
       .others = {{{Listen::ipv4,
                    7081,
                    {{.bytes = redirect(307, "c?d")}, {.bytes = redirect(308, "http://localhost:7082/e")}}},
                   {expectedGet("/a/b", "localhost:7081"), expectedGet("/a/c?d", "localhost:7081")}},
                  {{Listen::ipv4, 7082, {{.bytes = ok(reply)}}}, {expectedGet("/e", "localhost:7082")}}}});
  cases.push_back(
      {.wire = granted("chain_back_to_the_back_end",
                       {{.bytes = redirect(307, "http://127.0.0.1:7081/")}, {.bytes = ok(reply)}},
                       {firstPost, expectedPost(radreqBody, "/velmarion/api/admin", "localhost:7080")}),
       .others = {{{Listen::ipv4, 7081, {{.bytes = redirect(308, "http://localhost:7080/velmarion/api/admin")}}},
                   {expectedPost(radreqBody, "/", "127.0.0.1:7081")}}}});
  cases.push_back(
      {.wire =
           failed("redirect_to_port_nobody_listens_on", {{.bytes = redirect(302, "http://localhost:7081/")}},
                  {firstPost}, "no connection: 127.0.0.1:7081 (Connection refused), [::1]:7081 (Connection refused)"),
       .others = {{{Listen::none, 7081, {}}, {}}}});
  return cases;
}

std::vector<ChainCase> httpsCases() {
  std::vector<ChainCase> cases;
  auto viaTls = [&](WireCase wire, std::vector<tls::Answer> answers, std::vector<tls::Connection> connections,
                    tls::Cert cert = tls::Cert::trusted, Trust trust = Trust::caFile, unsigned short port = 7443) {
    cases.push_back({.wire = std::move(wire),
                     .tls = {{{Listen::both, port, cert, std::move(answers)}, std::move(connections)}},
                     .trust = trust});
  };
  viaTls(granted("https_target_get", {{.bytes = redirect(302, "https://localhost:7443/secure")}}, {firstPost}),
         {{.bytes = ok(reply)}}, {tlsRequest(expectedGet("/secure", "localhost:7443"))});
  viaTls(granted("https_target_post", {{.bytes = redirect(307, "https://localhost:7443/secure")}}, {firstPost}),
         {{.bytes = ok(reply)}}, {tlsRequest(expectedPost(radreqBody, "/secure", "localhost:7443"))});
  viaTls(granted("https_target_ipv4_literal", {{.bytes = redirect(308, "https://127.0.0.1:7443/ip")}}, {firstPost}),
         {{.bytes = ok(reply)}}, {tlsRequest(expectedPost(radreqBody, "/ip", "127.0.0.1:7443"), "")});
  viaTls(granted("https_target_ipv6_literal", {{.bytes = redirect(301, "https://[::1]:7443/ip6")}}, {firstPost}),
         {{.bytes = ok(reply)}}, {tlsRequest(expectedGet("/ip6", "[::1]:7443"), "")});
  viaTls(granted("https_target_default_port", {{.bytes = redirect(302, "https://localhost/default")}}, {firstPost}),
         {{.bytes = ok(reply)}}, {tlsRequest(expectedGet("/default", "localhost"))}, tls::Cert::trusted, Trust::caFile,
         443);
  viaTls(granted("https_trust_from_cert_dir", {{.bytes = redirect(302, "https://localhost:7443/dir")}}, {firstPost}),
         {{.bytes = ok(reply)}}, {tlsRequest(expectedGet("/dir", "localhost:7443"))}, tls::Cert::trusted, Trust::caDir);
  viaTls(granted("https_gzip_answer", {{.bytes = redirect(302, "https://localhost:7443/gz")}}, {firstPost}),
         {{.bytes = chunked("HTTP/1.1 200 OK\nContent-Encoding: GZIP\n", gzip(reply), {3})}},
         {tlsRequest(expectedGet("/gz", "localhost:7443"))});
  viaTls(granted("https_read_to_close_with_close_notify", {{.bytes = redirect(302, "https://localhost:7443/r")}},
                 {firstPost}),
         {{crlf("HTTP/1.1 200 OK\n\n") + reply, true}}, {tlsRequest(expectedGet("/r", "localhost:7443"))});
  viaTls(granted("https_content_length_without_close_notify", {{.bytes = redirect(302, "https://localhost:7443/r")}},
                 {firstPost}),
         {{ok(reply), false}}, {tlsRequest(expectedGet("/r", "localhost:7443"))});
  // Without close_notify a read-to-close body may have been cut short.
  viaTls(failed("https_read_to_close_without_close_notify", {{.bytes = redirect(302, "https://localhost:7443/r")}},
                {firstPost}, "TLS connection closed without close_notify"),
         {{crlf("HTTP/1.1 200 OK\n\n") + reply, false}}, {tlsRequest(expectedGet("/r", "localhost:7443"))});
  // Redirects onward from the TLS server: relative stays on https, absolute
  // http goes back to plain TCP.
  viaTls(granted("https_relative_redirect_stays_https", {{.bytes = redirect(307, "https://localhost:7443/one")}},
                 {firstPost}),
         {{.bytes = redirect(307, "two")}, {.bytes = ok(reply)}},
         {tlsRequest(expectedPost(radreqBody, "/one", "localhost:7443")),
          tlsRequest(expectedPost(radreqBody, "/two", "localhost:7443"))});
  viaTls(granted("https_redirect_back_to_http",
                 {{.bytes = redirect(302, "https://localhost:7443/one")}, {.bytes = ok(reply)}},
                 {firstPost, expectedGet("/back", "localhost:7080")}),
         {{.bytes = redirect(301, "http://localhost:7080/back")}}, {tlsRequest(expectedGet("/one", "localhost:7443"))});
  // https reached after plain redirects (the plain follow-up hands the
  // chain on to the TLS one at that hop): the method and the count go on.
  viaTls(granted("http_redirect_then_https",
                 {{.bytes = redirect(302, "/next")}, {.bytes = redirect(302, "https://localhost:7443/s")}},
                 {firstPost, expectedGet("/next", "localhost:7080")}),
         {{.bytes = ok(reply)}}, {tlsRequest(expectedGet("/s", "localhost:7443"))});
  viaTls(granted("http_307_then_https_307",
                 {{.bytes = redirect(307, "/next")}, {.bytes = redirect(307, "HTTPS://localhost:7443/s")}},
                 {firstPost, expectedPost(radreqBody, "/next")}),
         {{.bytes = ok(reply)}}, {tlsRequest(expectedPost(radreqBody, "/s", "localhost:7443"))});
  {
    // Nine requests on http, the tenth on https: its redirect is one too many.
    std::vector<Answer> answers(8, Answer{.bytes = redirect(302, "/hop")});
    answers.push_back({.bytes = redirect(302, "https://localhost:7443/hop")});
    std::vector<ExpectedRequest> requests{firstPost};
    for (int i = 1; i < 9; ++i) requests.push_back(expectedGet("/hop", "localhost:7080"));
    viaTls(failed("http_redirects_then_https_over_the_limit", answers, requests, "a redirect after 10 requests"),
           {{.bytes = redirect(302, "/again")}}, {tlsRequest(expectedGet("/hop", "localhost:7443"))});
  }

  // One header field of any size, within the budget, over TLS as over TCP.
  struct LargeHead {
    const char* name;
    std::size_t size;   // of the final answer's head
    std::size_t field;  // its largest field, as headOfSize takes it
    int status;
  };
  for (const LargeHead& head :
       {LargeHead{"https_one_100_kib_field_accepted", 1 << 20, 100 << 10, 0},
        LargeHead{"https_one_5_mib_field_accepted", 6 << 20, 5 << 20, 0},
        LargeHead{"https_one_field_filling_exactly_the_limit_accepted", headerLimit, wholeFiller, 0},
        LargeHead{"https_one_field_one_byte_over_refused", headerLimit + 1, wholeFiller, 1}}) {
    const std::vector<Answer> answers{{.bytes = redirect(302, "https://localhost:7443/large")}};
    viaTls(head.status == 0 ? granted(head.name, answers, {firstPost})
                            : failed(head.name, answers, {firstPost}, overBudget),
           {}, {tlsRequest(expectedGet("/large", "localhost:7443"))});
    cases.back().build = [head](ChainCase& c) {
      c.tls[0].options.answers = {
          {.bytes = headOfSize("HTTP/1.1 200 OK", head.size, "Content-Length: " + std::to_string(reply.size()) + "\n",
                               head.field) +
                    reply}};
    };
  }
  // Outside radreq the body is read, checked and dropped, over TLS too.
  const std::string gzipped = gzip(bulkText(100000));
  std::string badCrc = gzipped;
  badCrc[badCrc.size() - 8] = static_cast<char>(badCrc[badCrc.size() - 8] ^ 0x01);
  struct Discarded {
    const char* name;
    std::string data;
    int status;
    std::string reason;
  };
  for (const Discarded& body :
       {Discarded{"https_acct_gzip_body_discarded", gzipped, 0, ""},
        Discarded{"https_acct_corrupt_gzip_body_refused", badCrc, 1, gzipCorrupt},
        Discarded{"https_acct_cut_gzip_body_refused", gzipped.substr(0, gzipped.size() / 2), 1, gzipCut}}) {
    viaTls({.name = body.name,
            .args = acctArgs,
            .backend = on7080({{.bytes = redirect(307, "https://localhost:7443/acct")}}),
            .requests = {expectedPost(acctBody)},
            .status = body.status,
            .reason = body.reason},
           {{.bytes = chunked("HTTP/1.1 200 OK\nContent-Encoding: gzip\n", body.data, {4093})}},
           {tlsRequest(expectedPost(acctBody, "/acct", "localhost:7443"))});
  }

  // Nothing goes over a connection whose certificate is not trusted for the
  // name: the handshake fails and the server sees no HTTP bytes.
  viaTls(failed("https_untrusted_certificate", {{.bytes = redirect(307, "https://localhost:7443/secure")}}, {firstPost},
                "certificate not trusted for localhost"),
         {{.bytes = ok(reply)}}, {tlsRefused()}, tls::Cert::untrusted);
  viaTls(failed("https_untrusted_certificate_ipv4_literal", {{.bytes = redirect(307, "https://127.0.0.1:7443/secure")}},
                {firstPost}, "certificate not trusted for 127.0.0.1"),
         {{.bytes = ok(reply)}}, {tlsRefused("")}, tls::Cert::untrusted);
  viaTls(failed("https_certificate_for_another_name", {{.bytes = redirect(307, "https://localhost:7443/secure")}},
                {firstPost}, "certificate not trusted for localhost: hostname mismatch"),
         {{.bytes = ok(reply)}}, {tlsRefused()}, tls::Cert::otherName);
  viaTls(failed("https_certificate_without_the_address", {{.bytes = redirect(307, "https://127.0.0.1:7443/secure")}},
                {firstPost}, "certificate not trusted for 127.0.0.1: IP address mismatch"),
         {{.bytes = ok(reply)}}, {tlsRefused("")}, tls::Cert::otherName);
  viaTls(failed("https_test_ca_not_handed_over", {{.bytes = redirect(307, "https://localhost:7443/secure")}},
                {firstPost}, "certificate not trusted for localhost"),
         {{.bytes = ok(reply)}}, {tlsRefused()}, tls::Cert::trusted, Trust::systemOnly);
  // A plain HTTP server where TLS was expected.
  cases.push_back(
      {.wire = failed("https_target_speaks_plain_http", {{.bytes = redirect(302, "https://localhost:7081/")}},
                      {firstPost}, "TLS handshake with localhost:7081 failed"),
       .others = {{{Listen::ipv4, 7081, {{ok(reply), Then::close, false}}}, {""}}}});
  cases.push_back(
      {.wire = failed("https_nobody_listening", {{.bytes = redirect(302, "https://localhost:7443/")}}, {firstPost},
                      "no connection: 127.0.0.1:7443 (Connection refused), [::1]:7443 (Connection refused)")});
  return cases;
}

// The proxy rule. A proxy listens on 3128 and must never see a connection.
std::vector<ChainCase> proxyCases() {
  const Listener proxy{{Listen::both, 3128, {{.bytes = ok("Tmp-String-from the proxy")}}}, {}};
  std::vector<ChainCase> cases;
  // `variable`: the setting the refusal names.
  auto refused = [&](const std::string& name, std::vector<std::string> env,
                     const std::string& variable = "HTTP_PROXY") {
    cases.push_back({.wire = {.name = "refused_" + name,
                              .args = radreqArgs,
                              .env = std::move(env),
                              .backend = on7080({{.bytes = ok(reply)}}),
                              .status = 1,
                              .reason = variable + " holds a usable proxy address under CGI"},
                     .others = {proxy}});
  };
  auto direct = [&](const std::string& name, std::vector<std::string> env) {
    cases.push_back({.wire = {.name = "direct_" + name,
                              .args = radreqArgs,
                              .env = std::move(env),
                              .backend = on7080({{.bytes = ok(reply)}}),
                              .requests = {firstPost},
                              .status = 0,
                              .out = reply + "\n"},
                     .others = {proxy}});
  };
  const std::string cgi = "REQUEST_METHOD=POST";
  // Usable as it stands: scheme http, https or socks5 (any letter case).
  refused("http_scheme", {"HTTP_PROXY=http://127.0.0.1:3128", cgi});
  refused("https_scheme", {"HTTP_PROXY=https://localhost:3128", cgi});
  refused("socks5_scheme", {"HTTP_PROXY=socks5://127.0.0.1:3128", cgi});
  refused("upper_case_scheme", {"HTTP_PROXY=HTTP://127.0.0.1:3128", cgi});
  refused("with_userinfo_and_path", {"HTTP_PROXY=http://user:pw@127.0.0.1:3128/path", cgi});
  // Usable once "http://" is put before it.
  refused("bare_host_and_port", {"HTTP_PROXY=proxy.example:3128", cgi});
  refused("bare_address_and_port", {"HTTP_PROXY=127.0.0.1:3128", cgi});
  refused("bare_localhost_and_port", {"HTTP_PROXY=localhost:3128", cgi});
  refused("bare_host", {"HTTP_PROXY=proxy", cgi});
  refused("other_scheme_that_parses_with_prefix", {"HTTP_PROXY=ftp://127.0.0.1:3128", cgi});
  // Lower-case name, and the first non-empty of the two.
  refused("lower_case_name", {"http_proxy=http://127.0.0.1:3128", cgi}, "http_proxy");
  refused("upper_empty_lower_set", {"HTTP_PROXY=", "http_proxy=127.0.0.1:3128", cgi}, "http_proxy");
  refused("upper_usable_lower_unusable", {"HTTP_PROXY=127.0.0.1:3128", "http_proxy=a b", cgi});
  refused("any_request_method", {"HTTP_PROXY=127.0.0.1:3128", "REQUEST_METHOD=x"});
  // Nothing exempts the loopback endpoint.
  refused("no_proxy_for_localhost",
          {"HTTP_PROXY=127.0.0.1:3128", "NO_PROXY=localhost,127.0.0.1,::1", "no_proxy=*", cgi});
  refused("https_proxy_also_set", {"HTTP_PROXY=127.0.0.1:3128", "HTTPS_PROXY=127.0.0.1:3128", cgi});

  // Not refused: the request goes straight to the back end.
  direct("no_request_method", {"HTTP_PROXY=http://127.0.0.1:3128", "http_proxy=http://127.0.0.1:3128"});
  direct("empty_request_method", {"HTTP_PROXY=http://127.0.0.1:3128", "REQUEST_METHOD="});
  direct("lower_case_name_no_request_method", {"http_proxy=127.0.0.1:3128"});
  direct("request_method_alone", {cgi});
  direct("both_names_empty", {"HTTP_PROXY=", "http_proxy=", cgi});
  direct("unusable_blank", {"HTTP_PROXY=not a url", cgi});
  direct("unusable_bracket", {"HTTP_PROXY=http://[::1", cgi});
  direct("unusable_percent", {"HTTP_PROXY=%zz", cgi});
  direct("unusable_colons", {"HTTP_PROXY=::::", cgi});
  direct("upper_unusable_lower_usable", {"HTTP_PROXY=a b", "http_proxy=http://127.0.0.1:3128", cgi});
  direct("https_proxy_alone", {"HTTPS_PROXY=http://127.0.0.1:3128", cgi});
  direct("https_proxy_lower_case_alone", {"https_proxy=http://127.0.0.1:3128", cgi});
  direct("all_proxy_alone", {"ALL_PROXY=http://127.0.0.1:3128", "all_proxy=socks5://127.0.0.1:3128", cgi});

  // Proxies never serve the redirects either.
  cases.push_back(
      {.wire = granted("redirects_never_proxied", {{.bytes = redirect(302, "http://localhost:7081/x")}}, {firstPost}),
       .others = {proxy, {{Listen::ipv4, 7081, {{.bytes = ok(reply)}}}, {expectedGet("/x", "localhost:7081")}}}});
  cases.back().wire.env = {"HTTP_PROXY=http://127.0.0.1:3128", "http_proxy=http://127.0.0.1:3128"};
  cases.push_back({.wire = granted("https_redirect_never_proxied",
                                   {{.bytes = redirect(302, "https://localhost:7443/x")}}, {firstPost}),
                   .others = {proxy},
                   .tls = {{{Listen::both, 7443, tls::Cert::trusted, {{.bytes = ok(reply)}}},
                            {tlsRequest(expectedGet("/x", "localhost:7443"))}}}});
  cases.back().wire.env = {"HTTPS_PROXY=http://127.0.0.1:3128", "https_proxy=127.0.0.1:3128", cgi};
  return cases;
}

}  // namespace

INSTANTIATE_TEST_SUITE_P(Redirects, WireTest, testing::ValuesIn(redirectCases()), wireCaseName);
INSTANTIATE_TEST_SUITE_P(Codings, WireTest, testing::ValuesIn(codingCases()), wireCaseName);
INSTANTIATE_TEST_SUITE_P(FieldNames, WireTest, testing::ValuesIn(fieldNameCases()), wireCaseName);
INSTANTIATE_TEST_SUITE_P(Informational, WireTest, testing::ValuesIn(informationalCases()), wireCaseName);
INSTANTIATE_TEST_SUITE_P(OtherPorts, ChainTest, testing::ValuesIn(otherPortCases()), chainCaseName);
INSTANTIATE_TEST_SUITE_P(Https, ChainTest, testing::ValuesIn(httpsCases()), chainCaseName);
INSTANTIATE_TEST_SUITE_P(Proxy, ChainTest, testing::ValuesIn(proxyCases()), chainCaseName);

// A body of some megabytes, decoded as it arrives across many reads and
// chunks. Outside the table so only this test process builds it.
TEST(Codings, LargeGzipBodyChunked) {
  const std::string big = bulkText(3 << 20);
  const std::string answer = chunked("HTTP/1.1 200 OK\nContent-Encoding: gzip\n", gzip(big), {65521, 4093});
  // Kept whole (its CRC checked at the end), then refused: far longer than
  // a reply the RADIUS server takes.
  for (const bool isTraced : {false, true}) {
    const harness::Command command{.args = radreqArgs};
    const BackendRun run = runWithBackend(on7080({{.bytes = answer}}), isTraced ? traced(command) : command);
    EXPECT_EQ(run.result.status, 1);
    EXPECT_EQ(run.result.out, "");
    ASSERT_EQ(run.requests.size(), 1U);
    EXPECT_EQ(run.requests[0], firstPost);
    if (!isTraced) continue;
    const std::string size = std::to_string(big.size());
    EXPECT_NE(run.result.err.find(", " + size + " bytes after gzip decoding, kept as the reply"), std::string::npos)
        << harness::visible(run.result.err);
    expectTraceOutcome(run.result, 1, "reply refused: " + size + " bytes, longer than the 1024");
  }
}

// ---------------------------------------------------------------------------
// A discarded body is read to its end and checked, but never held: under an
// address-space limit far below its decoded size an accounting run still
// succeeds or fails on the data alone, while radreq, which must hold the
// reply, cannot. Answers are built in the test, not the table.

namespace {

// The run needs under 8 MiB of address space; the body decodes to 512 MiB.
constexpr std::size_t addressSpaceLimit = 32 << 20;
constexpr std::size_t zeroMembers = 8;  // of 64 MiB each: 512 MiB decoded

enum class Framing { contentLength, chunked, readToClose };
enum class Damage {
  none,
  middleMemberCorrupt,  // deflate data of the fourth member
  lastCrcCorrupt,       // the very end of the data
  lastMemberCut,        // framing whole, the last member cut short
};

struct DiscardCase {
  std::string name;
  std::vector<std::string> args;
  Framing framing;
  Damage damage;
  int status;
  std::string reason{};  // as in WireCase
};

void PrintTo(const DiscardCase& c, std::ostream* os) { *os << c.name; }

class DiscardedBodyTest : public testing::TestWithParam<DiscardCase> {};

// Runs the case through `program` and checks all but stderr, left in `result`.
void runDiscarded(const DiscardCase& c, const std::string& program, Result& result) {
  // A reply line radreq would print, then zeros: a valid reply but for its size.
  std::vector<std::string> members{gzip("Tmp-String-0 = \"")};
  const std::string zeros = gzipZeros(std::size_t{64} << 20);
  for (std::size_t i = 0; i < zeroMembers; ++i) members.push_back(zeros);
  if (c.damage == Damage::middleMemberCorrupt) members[4][members[4].size() / 2] ^= 0x55;
  if (c.damage == Damage::lastCrcCorrupt) members.back()[members.back().size() - 8] ^= 0x01;
  if (c.damage == Damage::lastMemberCut) members.back().resize(members.back().size() / 2);
  std::string data;
  for (const std::string& member : members) data += member;

  std::string answer;
  switch (c.framing) {
    case Framing::contentLength:
      answer = withContentEncoding("gzip", data);
      break;
    case Framing::chunked:
      answer = chunked("HTTP/1.1 200 OK\nContent-Encoding: gzip\n", data, {65536, 777});
      break;
    case Framing::readToClose:
      answer = crlf("HTTP/1.1 200 OK\nContent-Encoding: gzip\n\n") + data;
      break;
  }
  harness::Command command{.args = c.args};
  command.program = program;
  command.wrapper = {"prlimit", "--as=" + std::to_string(addressSpaceLimit), "--"};
  const BackendRun run = runWithBackend(on7080({{.bytes = answer}}), command);
  result = run.result;
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.signal, 0);
  EXPECT_EQ(run.result.status, c.status);
  EXPECT_EQ(run.result.out, "");
  ASSERT_EQ(run.requests.size(), 1U);
  expectRequest(run.requests[0], formPost(c.args));
}

// AddressSanitizer maps terabytes of shadow memory at start: no
// address-space limit leaves it room.
TEST_P(DiscardedBodyTest, Exchange) {
  if (isSanitizedBuild) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  Result result;
  runDiscarded(GetParam(), RADBRIDGE_BINARY, result);
  EXPECT_EQ(result.err, "");
}

TEST_P(DiscardedBodyTest, Traced) {
  if (isSanitizedBuild) GTEST_SKIP() << "no address-space limit under AddressSanitizer";
  Result result;
  runDiscarded(GetParam(), RADBRIDGE_TRACE, result);
  expectTraceOutcome(result, GetParam().status, GetParam().reason);
}

const std::vector<DiscardCase> discardCases = {
    {.name = "acct_content_length",
     .args = acctArgs,
     .framing = Framing::contentLength,
     .damage = Damage::none,
     .status = 0},
    {.name = "acct_chunked", .args = acctArgs, .framing = Framing::chunked, .damage = Damage::none, .status = 0},
    {.name = "acct_read_to_close",
     .args = acctArgs,
     .framing = Framing::readToClose,
     .damage = Damage::none,
     .status = 0},
    // Held whole, the reply does not fit.
    {.name = "radreq_cannot_hold_it",
     .args = radreqArgs,
     .framing = Framing::contentLength,
     .damage = Damage::none,
     .status = 1,
     .reason = "out of memory"},
    {.name = "acct_middle_member_corrupt",
     .args = acctArgs,
     .framing = Framing::contentLength,
     .damage = Damage::middleMemberCorrupt,
     .status = 1,
     .reason = gzipCorrupt},
    {.name = "acct_last_crc_corrupt",
     .args = acctArgs,
     .framing = Framing::chunked,
     .damage = Damage::lastCrcCorrupt,
     .status = 1,
     .reason = gzipCorrupt},
    {.name = "acct_last_crc_corrupt_read_to_close",
     .args = acctArgs,
     .framing = Framing::readToClose,
     .damage = Damage::lastCrcCorrupt,
     .status = 1,
     .reason = gzipCorrupt},
    {.name = "acct_last_member_cut",
     .args = acctArgs,
     .framing = Framing::contentLength,
     .damage = Damage::lastMemberCut,
     .status = 1,
     .reason = gzipCut},
    {.name = "acct_last_member_cut_chunked",
     .args = acctArgs,
     .framing = Framing::chunked,
     .damage = Damage::lastMemberCut,
     .status = 1,
     .reason = gzipCut},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(DiscardedBody, DiscardedBodyTest, testing::ValuesIn(discardCases),
                         [](const testing::TestParamInfo<DiscardCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// The header budget (see headerLimit), however the heads are split into
// fields. Answers are built in the test, not the table, so each test process
// holds only its own.

namespace {

struct HeaderBudgetCase {
  std::string name;
  std::vector<std::size_t> informational{};  // sizes of 100 Continue heads
  std::size_t final;                         // size of the final answer's head
  int status;
  std::size_t field = 0;  // each head's largest field, as headOfSize takes it
};

void PrintTo(const HeaderBudgetCase& c, std::ostream* os) { *os << c.name; }

class HeaderBudgetTest : public testing::TestWithParam<HeaderBudgetCase> {};

// Runs the case through `program` and checks all but stderr, left in `result`.
void runHeaderBudget(const HeaderBudgetCase& c, const std::string& program, Result& result) {
  std::string answer;
  for (const std::size_t size : c.informational) answer += headOfSize("HTTP/1.1 100 Continue", size, "", c.field);
  answer +=
      headOfSize("HTTP/1.1 200 OK", c.final, "Content-Length: " + std::to_string(reply.size()) + "\n", c.field) + reply;
  harness::Command command{.args = radreqArgs};
  command.program = program;
  const BackendRun run = runWithBackend(on7080({{.bytes = answer}}), command);
  result = run.result;
  EXPECT_FALSE(run.result.timedOut);
  EXPECT_EQ(run.result.status, c.status);
  EXPECT_EQ(run.result.out, c.status == 0 ? reply + "\n" : "");
  ASSERT_EQ(run.requests.size(), 1U);
  EXPECT_EQ(run.requests[0], firstPost);
}

TEST_P(HeaderBudgetTest, Exchange) {
  Result result;
  runHeaderBudget(GetParam(), RADBRIDGE_BINARY, result);
  EXPECT_EQ(result.err, "");
}

// Every refusal here is the budget's.
TEST_P(HeaderBudgetTest, Traced) {
  Result result;
  runHeaderBudget(GetParam(), RADBRIDGE_TRACE, result);
  expectTraceOutcome(result, GetParam().status, GetParam().status == 1 ? overBudget : "");
}

constexpr std::size_t continueSize = 25;  // "HTTP/1.1 100 Continue\r\n\r\n"

const std::vector<HeaderBudgetCase> headerBudgetCases = {
    {.name = "nine_mib_accepted", .final = 9 << 20, .status = 0},
    {.name = "exactly_the_limit_accepted", .final = headerLimit, .status = 0},
    {.name = "one_byte_over_refused", .final = headerLimit + 1, .status = 1},
    {.name = "ten_mib_and_then_some_refused", .final = headerLimit + 4096, .status = 1},
    {.name = "small_head_accepted", .final = 64, .status = 0},
    // Informational heads count against the same budget.
    {.name = "continue_and_final_exactly_the_limit",
     .informational = {continueSize},
     .final = headerLimit - continueSize,
     .status = 0},
    {.name = "continue_and_final_one_over",
     .informational = {continueSize},
     .final = headerLimit - continueSize + 1,
     .status = 1},
    {.name = "two_large_informational_exactly_the_limit",
     .informational = {4 << 20, 4 << 20},
     .final = headerLimit - (8 << 20),
     .status = 0},
    {.name = "two_large_informational_one_over",
     .informational = {4 << 20, 4 << 20},
     .final = headerLimit - (8 << 20) + 1,
     .status = 1},
    {.name = "informational_alone_one_over", .informational = {headerLimit + 1}, .final = 64, .status = 1},
    {.name = "informational_alone_exactly_the_limit", .informational = {headerLimit}, .final = 64, .status = 1},
    {.name = "informational_leaves_too_little", .informational = {headerLimit - 63}, .final = 64, .status = 1},
    // One field of any size: only the budget limits it.
    {.name = "one_100_kib_field_accepted", .final = 1 << 20, .status = 0, .field = 100 << 10},
    {.name = "one_5_mib_field_accepted", .final = 6 << 20, .status = 0, .field = 5 << 20},
    {.name = "one_field_filling_exactly_the_limit_accepted", .final = headerLimit, .status = 0, .field = wholeFiller},
    {.name = "one_field_one_byte_over_refused", .final = headerLimit + 1, .status = 1, .field = wholeFiller},
    {.name = "continue_with_one_5_mib_field_then_final_accepted",
     .informational = {5 << 20},
     .final = 64,
     .status = 0,
     .field = wholeFiller},
    {.name = "continue_with_one_5_mib_field_then_final_one_over",
     .informational = {5 << 20},
     .final = headerLimit - (5 << 20) + 1,
     .status = 1,
     .field = wholeFiller},
};

}  // namespace

INSTANTIATE_TEST_SUITE_P(HeaderBudget, HeaderBudgetTest, testing::ValuesIn(headerBudgetCases),
                         [](const testing::TestParamInfo<HeaderBudgetCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// "localhost" never goes to the hosts file or DNS: with a hosts file that
// sends it elsewhere, the back end on 127.0.0.1 is still reached.

// Gives this test process a hosts file of its own (in a mount namespace of
// its own, so nothing outside it is touched) and checks that a lookup now
// sees it. The file is removed when the test ends.
class HostsFile {
 public:
  explicit HostsFile(const std::string& content) {
    EXPECT_EQ(unshare(CLONE_NEWNS), 0) << "unshare(CLONE_NEWNS)";
    EXPECT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    const int fd = mkstemp(path_);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    EXPECT_EQ(mount(path_, "/etc/hosts", nullptr, MS_BIND, nullptr), 0);
  }
  ~HostsFile() {
    umount("/etc/hosts");
    std::remove(path_);
  }
  HostsFile(const HostsFile&) = delete;
  HostsFile& operator=(const HostsFile&) = delete;

  // What the system's resolver makes of `name` (IPv4).
  static std::string lookUp(const std::string& name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return "";
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    return text;
  }

 private:
  char path_[32] = "/tmp/radbridge-hosts-XXXXXX";
};

TEST(Loopback, LocalhostIsNeverLookedUp) {
  const HostsFile hosts("127.0.0.9 localhost\n");
  // A lookup would now give 127.0.0.9, where nothing listens.
  ASSERT_EQ(HostsFile::lookUp("localhost"), "127.0.0.9");

  const BackendRun run = runWithBackend(
      on7080({{.bytes = redirect(302, "http://localhost:7080/again")}, {.bytes = ok(reply)}}), {.args = radreqArgs});
  EXPECT_EQ(run.result.status, 0);
  EXPECT_EQ(run.result.out, reply + "\n");
  ASSERT_EQ(run.requests.size(), 2U);
  EXPECT_EQ(run.requests[1], expectedGet("/again", "localhost:7080"));
}

// An IPvFuture literal names no address: it fails the run and is never
// handed to the resolver as a name (which here would lead to a listener).
TEST(Loopback, IPvFutureLocationIsNeverLookedUp) {
  const HostsFile hosts("127.0.0.1 v1.x\n");
  ASSERT_EQ(HostsFile::lookUp("v1.x"), "127.0.0.1");
  ScriptedBackend lure({Listen::ipv4, 80, {{.bytes = ok(reply)}}});
  const BackendRun run = runWithBackend(on7080({{.bytes = redirect(302, "http://[v1.x]/")}}), {.args = radreqArgs});
  EXPECT_TRUE(lure.stop().empty()) << "the IPvFuture host was looked up and connected to";
  EXPECT_EQ(run.result.status, 1);
  EXPECT_EQ(run.result.out, "");
  ASSERT_EQ(run.requests.size(), 1U);
}

// radbridge-trace names the TLS session it went on with: version, the peer's
// subject and the verification verdict.
TEST(Trace, NamesTheVerifiedTlsPeer) {
  tls::ScriptedServer server({Listen::both, 7443, tls::Cert::trusted, {{.bytes = ok(reply)}}});
  const BackendRun run = runWithBackend(on7080({{.bytes = redirect(302, "https://localhost:7443/secure")}}),
                                        traced({.args = radreqArgs, .env = {"SSL_CERT_FILE=" + tls::caFile()}}));
  EXPECT_EQ(server.stop().size(), 1U);
  EXPECT_EQ(run.result.status, 0);
  EXPECT_NE(run.result.err.find("radbridge-trace: TLS: TLSv1.3, peer certificate \"/O=radbridge tests/CN=localhost\", "
                                "verification: ok\n"),
            std::string::npos)
      << visible(run.result.err);
}
