#include "http/client.hpp"

#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

#include <sstream>

#include "support/scripted_server.hpp"

namespace kelvo::client {
namespace {

using namespace std::chrono_literals;
using testing::run_bounded;
using testing::script;
using testing::scripted_server;
using testing::step;

const std::string agent = "user-agent: kelvo/" KELVO_VERSION "\r\n";

// Interim responses, as servers and proxies send them before the final one.
const std::string continue_100 = "HTTP/1.1 100 Continue\r\n\r\n";
const std::string early_hints_103 =
    "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\nLink: </a.js>; rel=preload\r\n\r\n";

// What a GET brought back: the head, the body pieces, and the failure that ended it.
struct outcome {
  unsigned status = 0;
  std::string reason;
  std::vector<std::string> pieces;
  std::string failure;  // of the request, or of the body stream
  bool cut_short = false;

  std::string body() const {
    std::string all;
    for (const auto& p : pieces) all += p;
    return all;
  }
  std::size_t largest_piece() const {
    std::size_t n = 0;
    for (const auto& p : pieces) n = std::max(n, p.size());
    return n;
  }
};

// The response of a GET of `url` or, without one, the next response that read_request finds.
asio::awaitable<outcome> fetch(connection conn, std::string url) {
  outcome out;
  try {
    std::optional<exchange> result;
    if (url.empty()) {
      result.emplace(co_await read_request(conn));
    } else {
      result.emplace(co_await get(conn, parse_url(url)));
    }
    out.status = result->head.result_int();
    out.reason = std::string(result->head.reason());
    while (auto piece = co_await result->body.next()) out.pieces.emplace_back(*piece);
    out.cut_short = result->body.cut_short();
  } catch (const failure& f) {
    out.failure = f.what();
  }
  co_return out;
}

// Waits until bytes are waiting on the connection (in its buffer or on its socket).
asio::awaitable<void> wait_for_bytes(connection conn) {
  if (conn->buffer.size() == 0) co_await conn->socket.async_wait(asio::socket_base::wait_read, asio::use_awaitable);
}

outcome fetch_once(const std::string& url) { return run_bounded(fetch(nullptr, url)); }

// A failure text of a table, its "{url}" replaced by the URL requested.
std::string at_url(std::string text, const std::string& url) {
  if (const auto at = text.find("{url}"); at != std::string::npos) text.replace(at, 5, url);
  return text;
}

std::string head_bytes(const http::request<http::string_body>& req) {
  std::ostringstream out;
  out << req;
  return out.str();
}

TEST(MaskedUrl, HidesOnlyAPassword) {
  struct {
    const char* url;
    std::string masked;
  } cases[] = {
      {"http://h:8080/a.mpd", "http://h:8080/a.mpd"},
      {"http://me@h/a.mpd", "http://me@h/a.mpd"},
      {"http://me:pw@h/a.mpd", "http://me:" + std::string(net::password_mask) + "@h/a.mpd"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(masked_url(c.url), c.masked) << c.url;
}

TEST(MakeRequest, WritesTheHeadByteForByte) {
  struct {
    http::verb method;
    const char* url;
    const char* head;
  } cases[] = {
      {http::verb::get, "http://example.com:8080", "GET / HTTP/1.1\r\nhost: example.com:8080\r\n"},
      {http::verb::get, "http://example.com", "GET / HTTP/1.1\r\nhost: example.com\r\n"},
      {http::verb::get, "http://example.com/a/b.mpd?x=1&y=2#frag",
       "GET /a/b.mpd?x=1&y=2 HTTP/1.1\r\nhost: example.com\r\n"},
      {http::verb::get, "http://example.com?q", "GET /?q HTTP/1.1\r\nhost: example.com\r\n"},
      {http::verb::get, "/local/seg-1.m4s", "GET /local/seg-1.m4s HTTP/1.1\r\nhost: localhost\r\n"},
      {http::verb::get, "http://example.com/a%20b", "GET /a%20b HTTP/1.1\r\nhost: example.com\r\n"},
      {http::verb::head, "http://10.0.0.1:80/s", "HEAD /s HTTP/1.1\r\nhost: 10.0.0.1:80\r\n"},
      {http::verb::get, "http://alice@example.com/", "GET / HTTP/1.1\r\nhost: example.com\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(head_bytes(make_request(c.method, parse_url(c.url))), c.head + agent + "\r\n") << c.url;
  }
  EXPECT_EQ(head_bytes(make_request(http::verb::get, parse_url("http://alice:s3cret@example.com/"))),
            "GET / HTTP/1.1\r\nhost: example.com\r\n" + agent +
                "authorization: Basic YWxpY2U6czNjcmV0\r\n\r\n");
  http::fields extra;
  extra.set("user-agent", "probe");
  extra.set("x-extra", "1");
  EXPECT_EQ(head_bytes(make_request(http::verb::get, parse_url("http://h/"), extra)),
            "GET / HTTP/1.1\r\nhost: h\r\nuser-agent: probe\r\nx-extra: 1\r\n\r\n");
  EXPECT_EQ(head_bytes(make_request(http::verb::post, parse_url("http://h/"), {}, "abc")),
            "POST / HTTP/1.1\r\nhost: h\r\n" + agent + "Content-Length: 3\r\n\r\nabc");
}

TEST(ParseUrl, EncodesWhatCannotStandInAUriAndRejectsTheRest) {
  struct {
    const char* text;
    const char* encoded;
  } cases[] = {
      {"http://h/a b.mpd", "http://h/a%20b.mpd"},
      {"http://h/100%", "http://h/100%25"},
      {"http://h/%zz%41", "http://h/%25zz%41"},
      {"http://[::1]:80/x[1]", "http://[::1]:80/x%5B1%5D"},
      {"http://h/p?q=\"a\"#f#g", "http://h/p?q=%22a%22#f%23g"},
      {"http://h/caf\xc3\xa9", "http://h/caf%C3%A9"},
      {"seg-$Number$.m4s", "seg-$Number$.m4s"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_url(c.text).buffer(), c.encoded) << c.text;

  struct {
    const char* text;
    const char* failure;
  } invalid[] = {
      {"http://alice:s3cret@[zz]/x", "Invalid URI http://alice:<password>@[zz]/x: mismatch"},
      {"http://alice:s3cret@h:8x/", "Invalid URI http://alice:<password>@h:8x/: bad port"},
      {"http://h:80:90/a", "Invalid URI http://h:80:90/a: bad port"},
  };
  for (const auto& c : invalid) {
    try {
      parse_url(c.text);
      ADD_FAILURE() << "parsed " << c.text;
    } catch (const failure& f) {
      EXPECT_EQ(std::string(f.what()), c.failure);
    }
  }
}

TEST(Get, SendsTheHeadAndReadsTheResponse) {
  scripted_server server({
      {step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello")},
  });
  auto got = fetch_once(server.url("/a/b.mpd?x=1"));
  EXPECT_EQ(got.failure, "");
  EXPECT_EQ(got.status, 200u);
  EXPECT_EQ(got.reason, "OK");
  EXPECT_EQ(got.body(), "hello");
  EXPECT_EQ(server.received(0), "GET /a/b.mpd?x=1 HTTP/1.1\r\nhost: 127.0.0.1:" +
                                    std::to_string(server.port()) + "\r\n" + agent + "\r\n");
  // A fresh connection closes once its body has been read.
  EXPECT_TRUE(server.wait_closed_by_client(0, 2s));
}

TEST(Get, ResponsesAndFaultsAsTheServerSendsThem) {
  const std::string body_100(100, 'b');
  struct {
    const char* name;
    script steps;
    unsigned status;
    std::string body;
    std::string failure;
    bool cut_short = false;  // the body ended at the end of stream before its framing's end
  } cases[] = {
      {"closed before the head", {step::close()}, 0, "", "Connection closed by remote host"},
      {"reset before the head", {step::reset()}, 0, "", "Connection closed by remote host"},
      {"head cut short",
       {step::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"), step::close()},
       0,
       "",
       "Connection closed by remote host before the end of the response head"},
      {"fixed length cut short",
       {step::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + body_100.substr(0, 40)),
        step::close()},
       200,
       body_100.substr(0, 40),
       "",
       true},
      {"version HTTP/2", {step::send("HTTP/2 200 OK\r\n\r\n")}, 0, "", "Malformed response version: HTTP/2"},
      {"version http/1.1", {step::send("http/1.1 200 OK\r\n\r\n")}, 0, "",
       "Malformed response version: http/1.1"},
      {"one word", {step::send("HTTP/1.1\r\n\r\n")}, 0, "", "Malformed response first line: HTTP/1.1"},
      {"one word then end of stream", {step::send("HTTP/2"), step::close()}, 0, "",
       "Malformed response first line: HTTP/2"},
      {"empty first line", {step::send("\r\nHTTP/1.1 200 OK\r\n\r\n")}, 0, "",
       "Malformed response first line: "},
      {"status code not a number", {step::send("HTTP/1.1 2xx OK\r\n\r\n")}, 0, "",
       "Malformed response status code: 2xx"},
      {"status code of four digits", {step::send("HTTP/1.1 2000 OK\r\n\r\n")}, 0, "",
       "Malformed response status code: 2000"},
      {"no reason phrase",
       {step::send("HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok")},
       200,
       "ok",
       ""},
      {"empty reason phrase",
       {step::send("HTTP/1.1 204 \r\n\r\n")},
       204,
       "",
       ""},
      {"line feeds only",
       {step::send("HTTP/1.1 200 OK\nContent-Length: 2\n\nok")},
       200,
       "ok",
       ""},
      {"HTTP/1.0 read until close",
       {step::send("HTTP/1.0 404 Not Found\r\nServer: x\r\n\r\nuntil"), step::pause(5ms),
        step::send(" the end"), step::close()},
       404,
       "until the end",
       ""},
      {"chunked",
       {step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n"),
        step::pause(5ms), step::send("6;ext=1\r\n world\r\n0\r\nTrailer: t\r\n\r\n")},
       200,
       "hello world",
       ""},
      {"chunked cut short",
       {step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"), step::close()},
       200,
       "hel",
       "",
       true},
      {"malformed chunk",
       {step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")},
       200,
       "",
       "Malformed response body of {url}: bad chunk"},
      {"reset inside the body",
       {step::send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"), step::pause(20ms),
        step::reset()},
       200,
       "0123456789",
       "Error while reading the response body of {url}: Connection reset by peer"},
      {"content-length not a number",
       {step::send("HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\nbody"), step::close()},
       0,
       "",
       "Malformed response head: the Content-Length of {url} is 12abc, which is neither a decimal number nor a "
       "list of equal ones"},
      {"malformed header",
       {step::send("HTTP/1.1 200 OK\r\nNo colon here\r\n\r\n")},
       0,
       "",
       "Malformed response head: bad field"},
      {"a final 101",
       {step::send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n")},
       0,
       "",
       "Unsupported status 101: the server switched protocols"},
      {"closed after an interim response",
       {step::send("HTTP/1.1 100 Continue\r\n\r\n"), step::close()},
       0,
       "",
       "Connection closed by remote host before the final response"},
      {"malformed interim response",
       {step::send("HTTP/1.1 103 Early Hints\r\nNo colon here\r\n\r\nHTTP/1.1 200 OK\r\n\r\n")},
       0,
       "",
       "Malformed response head: bad field"},
      {"content-length list of differing values",
       {step::send("HTTP/1.1 200 OK\r\nContent-Length: 5, 6\r\n\r\nhello")},
       0,
       "",
       "Malformed response head: differing Content-Length values"},
      {"content-length fields of differing values",
       {step::send("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello")},
       0,
       "",
       "Malformed response head: differing Content-Length values"},
      {"content-length beyond 64 bits",
       {step::send("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\nhello")},
       0,
       "",
       "Malformed response head: bad Content-Length"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.steps.insert(c.steps.begin(), step::await_request());
    scripted_server server({c.steps});
    auto got = fetch_once(server.url());
    EXPECT_EQ(got.failure, at_url(c.failure, server.url()));
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body(), c.body);
    EXPECT_EQ(got.cut_short, c.cut_short);
    // Whatever happened, the client closes the fresh connection that the server left open.
    if (c.steps.back().what == step::kind::send) {
      EXPECT_TRUE(server.wait_closed_by_client(0, 2s));
    }
  }
}

// The head limit holds for each head on its own, however its bytes arrive: whole, in pieces,
// or with its end in a later read than the rest.
TEST(Get, AHeadBeyondTheLimitIsRefusedHoweverItArrives) {
  const std::string too_long = "Response head too long: more than 65536 bytes";
  // A final head of exactly `size` bytes announcing the body "ok": fields of `field` bytes,
  // the last one taking the rest.
  const auto head_of = [](std::size_t size, std::size_t field) {
    const auto fill = [](std::size_t n) { return "X-Fill: " + std::string(n - 10, 'v') + "\r\n"; };
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
    const std::size_t fields_end = size - 2;  // where the blank line starts
    while (fields_end - head.size() > 2 * field) head += fill(field);
    return head + fill(fields_end - head.size()) + "\r\n";
  };
  // A 204 head of exactly 65536 bytes in lines ended by LF alone, nearly all of them lengths
  // that the client passes on renamed: the head it parses is twice as long as this one.
  std::string renamed_lengths = "HTTP/1.1 204 No Content\n";
  while (renamed_lengths.size() + 17 <= 65536 - 11) renamed_lengths += "Content-Length:x\n";
  renamed_lengths += "X-Fill:" + std::string(65536 - 9 - renamed_lengths.size(), 'v') + "\n\n";
  struct {
    const char* name;
    std::string head;
    std::string failure;
    unsigned status = 200;  // with the body "ok" when 200
  } heads[] = {
      {"a head of exactly 65536 bytes", head_of(65536, 70000), ""},
      {"a 204 head of exactly 65536 bytes that the client's rewriting doubles", renamed_lengths, "", 204},
      {"a head of 65537 bytes", head_of(65537, 70000), too_long},
      {"a head of 65537 bytes in short fields", head_of(65537, 100), too_long},
      {"a field value of 65534 bytes", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(65534, 'v') + "\r\n\r\n",
       too_long},
      {"an interim head too long", "HTTP/1.1 103 Early Hints\r\nLink: " + std::string(70000, 'l') + "\r\n\r\n",
       too_long},
      {"a status line too long", "HTTP/1.1 200 " + std::string(70000, 'r') + "\r\n\r\n", too_long},
      {"a status line that never ends", std::string(70000, 'A'), too_long},
  };
  ASSERT_EQ(heads[0].head.size(), 65536u);
  ASSERT_EQ(heads[1].head.size(), 65536u);
  ASSERT_EQ(heads[2].head.size(), 65537u);
  ASSERT_EQ(heads[3].head.size(), 65537u);
  for (const auto& h : heads) {
    const bool ok = h.failure.empty() && h.status == 200;
    const std::string response = h.head + (ok ? "ok" : "");
    std::vector<std::pair<const char*, script>> sendings = {
        {"whole", {step::send(response)}},
        // The first read cannot reach the limit; the second brings all the rest, end included.
        {"its end in a later read", {step::send(response.substr(0, response.size() - 60000)), step::pause(20ms),
                                     step::send(response.substr(response.size() - 60000))}},
    };
    script pieces;
    for (std::size_t at = 0; at < response.size(); at += 1000) pieces.push_back(step::send(response.substr(at, 1000)));
    sendings.emplace_back("in pieces of 1000 bytes", pieces);
    for (auto& [how, steps] : sendings) {
      SCOPED_TRACE(std::string(h.name) + ", " + how);
      steps.insert(steps.begin(), step::await_request());
      scripted_server server({steps});
      const auto got = fetch_once(server.url());
      EXPECT_EQ(got.failure, h.failure);
      EXPECT_EQ(got.status, h.failure.empty() ? h.status : 0u);
      EXPECT_EQ(got.body(), ok ? "ok" : "");
    }
  }
}

TEST(Get, BodyPiecesStayWithinTheirLimits) {
  const std::string big(100000, 'x');
  std::string chunked_big = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::ostringstream size;
  size << std::hex << big.size();
  chunked_big += size.str() + "\r\n" + big + "\r\n0\r\n\r\n";
  struct {
    const char* name;
    std::string response;
    std::size_t limit;
  } cases[] = {
      {"fixed length", "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + big, 32768},
      {"chunked", chunked_big, 32768},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n" + big, 4096},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_server server({{step::await_request(), step::send(c.response), step::close()}});
    auto got = fetch_once(server.url());
    EXPECT_EQ(got.failure, "");
    EXPECT_EQ(got.body(), big);
    EXPECT_LE(got.largest_piece(), c.limit);
    EXPECT_GT(got.largest_piece(), c.limit / 2);
  }
}

// Every response split in two at every byte position, the parts arriving separately.
TEST(Get, ResponsesSplitAtAnyByteReadTheSame) {
  struct {
    const char* name;
    std::string response;
    unsigned status;
    std::string body;
  } cases[] = {
      {"fixed length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", 200, "hello world"},
      {"chunked", "HTTP/1.1 206 Partial\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       206, "hello world"},
      // The last chunk first: the parser meets its line and the end of the body in separate
      // reads (after "0\r\n", after "0\r\n\r"), with and without a trailer field.
      {"empty chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 200, ""},
      {"empty chunked with a trailer", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nA: b\r\n\r\n", 200,
       ""},
      {"until close, no reason", "HTTP/1.0 200\nA: b\n\nhello world", 200, "hello world"},
      {"after interim responses",
       continue_100 + early_hints_103 + "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\nhello world", 200,
       "hello world"},
  };
  for (const auto& c : cases) {
    std::vector<script> scripts;
    for (std::size_t at = 1; at < c.response.size(); ++at) {
      scripts.push_back({step::await_request(), step::send(c.response.substr(0, at)), step::pause(1ms),
                         step::send(c.response.substr(at)), step::close()});
    }
    scripted_server server(scripts);
    auto results = run_bounded([&]() -> asio::awaitable<std::vector<outcome>> {
      std::vector<outcome> all;
      for (std::size_t i = 0; i < scripts.size(); ++i) all.push_back(co_await fetch(nullptr, server.url()));
      co_return all;
    }(), 30s);
    for (std::size_t i = 0; i < results.size(); ++i) {
      SCOPED_TRACE(std::string(c.name) + ", split at " + std::to_string(i + 1));
      EXPECT_EQ(results[i].failure, "");
      EXPECT_EQ(results[i].status, c.status);
      EXPECT_EQ(results[i].body(), c.body);
    }
  }
}

// Two responses on one kept connection, their bytes split at every position: the second
// response starts exactly where the first body ends. It answers no request, so the connection
// is no longer reusable; read_request, which sends none, reads it.
TEST(KeptConnection, ConsecutiveResponsesSplitAtAnyByte) {
  const std::string first = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none";
  const std::string second = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\ntwo\r\n0\r\n\r\n";
  const std::string both = first + second;
  for (std::size_t at = 1; at < both.size(); at += 3) {
    SCOPED_TRACE("split at " + std::to_string(at));
    scripted_server server({{step::await_request(), step::send(both.substr(0, at)), step::pause(1ms),
                             step::send(both.substr(at)), step::await_request()}});
    auto [a, b] = run_bounded([&]() -> asio::awaitable<std::pair<outcome, outcome>> {
      auto conn = co_await net::connect_uri(parse_url(server.url()));
      auto one = co_await fetch(conn, server.url("/1"));
      co_await wait_for_bytes(conn);
      EXPECT_FALSE(reusable(*conn));
      auto two = co_await fetch(conn, "");
      EXPECT_TRUE(conn->usable);
      EXPECT_TRUE(conn->socket.is_open());
      EXPECT_TRUE(reusable(*conn));
      co_return std::make_pair(one, two);
    }());
    EXPECT_EQ(a.failure, "");
    EXPECT_EQ(a.body(), "one");
    EXPECT_EQ(b.failure, "");
    EXPECT_EQ(b.body(), "two");
  }
}

TEST(KeptConnection, ABodyClosedEarlyIsDrainedBeforeTheNextRequest) {
  const std::string big(200000, 'x');
  scripted_server server({{step::await_request(),
                           step::send("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + big.substr(0, 1000)),
                           step::pause(10ms), step::send(big.substr(1000)), step::await_request(),
                           step::send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext")}});
  auto second = run_bounded([&]() -> asio::awaitable<outcome> {
    auto conn = co_await net::connect_uri(parse_url(server.url()));
    {
      auto result = co_await get(conn, parse_url(server.url("/big")));
      auto piece = co_await result.body.next();
      EXPECT_TRUE(piece.has_value());
      result.body.close();
      EXPECT_FALSE(result.body.open());
    }
    co_return co_await fetch(conn, server.url("/small"));
  }());
  EXPECT_EQ(second.failure, "");
  EXPECT_EQ(second.body(), "next");
  EXPECT_EQ(server.accepted(), 1u);
}

// The first of two requests on one kept connection.
enum class first_request { get, head, get_closed_early };

// Two requests on one kept connection: the first as `first` says, answered by `steps` on the
// server's first connection, then a GET of /2, which must get "two" without a failure, on the
// same socket (`connections` 1) or on a fresh one in its place (2).
struct kept_case {
  const char* name;
  first_request first;
  script steps;             // the first connection's, after the first request
  std::string first_body;   // what the first request's body gives
  bool out_of_step;         // bytes that answer no request come after the first response
  std::size_t connections;
  bool closed_after_first;  // the client closed the socket once the first body had ended
};

void expect_the_second_answered(const kept_case& c) {
  SCOPED_TRACE(c.name);
  script steps = c.steps;
  steps.insert(steps.begin(), step::await_request());
  const std::string two = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo";
  scripted_server server({steps, {step::await_request(), step::send(two)}});
  struct seen {
    outcome first, second;
    bool reusable = false, open_after_first = false, usable = false, open = false;
  };
  const seen got = run_bounded([&]() -> asio::awaitable<seen> {
    seen out;
    auto conn = co_await net::connect_uri(parse_url(server.url()));
    if (c.first == first_request::get) {
      out.first = co_await fetch(conn, server.url("/1"));
    } else if (c.first == first_request::head) {
      out.first.status = (co_await head(conn, parse_url(server.url("/1")))).result_int();
    } else {
      auto result = co_await get(conn, parse_url(server.url("/1")));
      out.first.status = result.head.result_int();
      if (auto piece = co_await result.body.next()) out.first.pieces.emplace_back(*piece);
      result.body.close();
    }
    out.open_after_first = conn->socket.is_open();
    if (c.out_of_step) co_await wait_for_bytes(conn);
    out.reusable = reusable(*conn);
    out.second = co_await fetch(conn, server.url("/2"));
    out.usable = conn->usable;
    out.open = conn->socket.is_open();
    co_return out;
  }(), 5s);
  EXPECT_EQ(got.first.failure, "");
  EXPECT_EQ(got.first.status, 200u);
  EXPECT_EQ(got.first.body(), c.first_body);
  EXPECT_EQ(got.open_after_first, !c.closed_after_first);
  EXPECT_EQ(got.reusable, c.connections == 1);
  EXPECT_EQ(got.second.failure, "");
  EXPECT_EQ(got.second.body(), "two");
  // The caller's connection serves on, whichever socket carried the second request.
  EXPECT_TRUE(got.usable);
  EXPECT_TRUE(got.open);
  EXPECT_EQ(server.accepted(), c.connections);
  const std::string first_line = c.first == first_request::head ? "HEAD /1 HTTP/1.1" : "GET /1 HTTP/1.1";
  EXPECT_EQ(server.request_lines(), (std::vector<std::string>{first_line, "GET /2 HTTP/1.1"}));
  if (c.connections == 2) {
    // The client closed the first socket (unless the server had closed it first).
    if (c.steps.back().what != step::kind::close) {
      EXPECT_TRUE(server.wait_closed_by_client(0, 2s));
    }
    EXPECT_EQ(server.received(1).rfind("GET /2 HTTP/1.1\r\n", 0), 0u);
  }
}

// Bytes that answer no request sent (an extra response, or bytes that are none) are never
// read as the next request's response: that request goes on a fresh socket.
TEST(KeptConnection, BytesOutOfStepAreNeverReadAsAResponse) {
  const std::string one = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none";
  const std::string stray = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nxyz";
  const std::string two = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo";
  const kept_case cases[] = {
      {"nothing after the body: the same socket", first_request::get,
       {step::send(one), step::await_request(), step::send(two)}, "one", false, 1, false},
      {"a stray response in the same send as the body", first_request::get,
       {step::send(one + stray), step::await_request()}, "one", true, 2, false},
      {"a stray response after a pause", first_request::get,
       {step::send(one), step::pause(20ms), step::send(stray), step::await_request()}, "one", true, 2, false},
      {"a stray response after a chunked body", first_request::get,
       {step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n0\r\n\r\n" + stray),
        step::await_request()},
       "one", true, 2, false},
      {"bytes that are no response, waiting before the next request", first_request::get,
       {step::send(one), step::pause(20ms), step::send("\r\n"), step::await_request()}, "one", true, 2, false},
      {"a body sent after the head of a HEAD response", first_request::head,
       {step::send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"), step::await_request()}, "", true, 2,
       false},
      {"a stray response after the rest of a body closed before its end", first_request::get_closed_early,
       {step::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345"), step::pause(20ms),
        step::send("67890" + stray), step::await_request()},
       "12345", true, 2, false},
  };
  for (const auto& c : cases) expect_the_second_answered(c);
}

// A response that ends the connection is the last on its socket: the client closes it once
// the body has ended (or been closed), whether the server closes its end or not, and the next
// request opens a fresh one.
TEST(KeptConnection, AResponseThatEndsTheConnectionIsTheLastOnItsSocket) {
  const std::string close_one = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 3\r\n\r\none";
  const kept_case cases[] = {
      {"Connection: close, then the server closes", first_request::get, {step::send(close_one), step::close()},
       "one", false, 2, true},
      {"Connection: close, the socket left open and unread", first_request::get, {step::send(close_one)}, "one",
       false, 2, true},
      {"close among other connection options, in capitals", first_request::get,
       {step::send("HTTP/1.1 200 OK\r\nconnection: TE, Close\r\nContent-Length: 3\r\n\r\none")}, "one", false,
       2, true},
      {"HTTP/1.0 without keep-alive", first_request::get,
       {step::send("HTTP/1.0 200 OK\r\nContent-Length: 3\r\n\r\none")}, "one", false, 2, true},
      {"HTTP/1.0 read until the server closes", first_request::get,
       {step::send("HTTP/1.0 200 OK\r\n\r\none"), step::close()}, "one", false, 2, true},
      {"HTTP/1.1 read until the server closes", first_request::get,
       {step::send("HTTP/1.1 200 OK\r\n\r\none"), step::close()}, "one", false, 2, true},
      {"Connection: close on a HEAD response", first_request::head,
       {step::send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1000\r\n\r\n")}, "", false, 2,
       true},
      {"Connection: close, the body closed before its end", first_request::get_closed_early,
       {step::send("HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 10\r\n\r\n12345")}, "12345", false,
       2, true},
      {"HTTP/1.0 with keep-alive: the same socket", first_request::get,
       {step::send("HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 3\r\n\r\none"),
        step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\ntwo")},
       "one", false, 1, false},
  };
  for (const auto& c : cases) expect_the_second_answered(c);
}

// Three GETs on one kept connection, whatever each of them ends with.
TEST(KeptConnection, AFailedRequestOrAServerCloseEndsItForGood) {
  const std::string closed_for_good = "Connection is closed: an earlier request on it failed";
  struct {
    const char* name;
    script steps;
    std::string first_body;
    std::string first_failure;
    std::string second_failure;
  } cases[] = {
      {"server closed after the exchange",
       {step::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"), step::close()},
       "ok", "", "Connection closed by remote host"},
      {"malformed status line", {step::send("HTTP/2 200 OK\r\n\r\n")}, "",
       "Malformed response version: HTTP/2", closed_for_good},
      {"malformed body", {step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n")}, "",
       "Malformed response body of {url}: bad chunk", closed_for_good},
      {"final 101", {step::send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n")}, "",
       "Unsupported status 101: the server switched protocols", closed_for_good},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.steps.insert(c.steps.begin(), step::await_request());
    scripted_server server({c.steps});
    auto [first, second, third] = run_bounded([&]() -> asio::awaitable<std::tuple<outcome, outcome, outcome>> {
      auto conn = co_await net::connect_uri(parse_url(server.url()));
      auto a = co_await fetch(conn, server.url());
      asio::steady_timer settle(co_await asio::this_coro::executor, 20ms);
      co_await settle.async_wait(asio::use_awaitable);
      auto b = co_await fetch(conn, server.url());
      auto c = co_await fetch(conn, server.url());
      EXPECT_FALSE(conn->usable);
      EXPECT_FALSE(conn->socket.is_open());
      co_return std::make_tuple(a, b, c);
    }());
    EXPECT_EQ(first.body(), c.first_body);
    EXPECT_EQ(first.failure, at_url(c.first_failure, server.url()));
    EXPECT_EQ(second.failure, c.second_failure);
    EXPECT_EQ(third.failure, closed_for_good);
    if (c.steps.back().what == step::kind::send) {
      EXPECT_TRUE(server.wait_closed_by_client(0, 2s));
    }
  }
}

// Interim responses before each final one, on one kept connection: each request gets its own
// final response and body, whether the interim heads come alone or in one burst with it.
TEST(InterimResponses, AreReadPastToTheFinalResponse) {
  const std::string interim = continue_100 + early_hints_103;
  scripted_server server({{step::await_request(), step::send(interim), step::pause(5ms),
                           step::send("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\none"),
                           step::await_request(),
                           step::send(interim + "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                "3\r\ntwo\r\n0\r\n\r\n"),
                           step::await_request(),
                           step::send(early_hints_103 + "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n"),
                           step::await_request(),
                           step::send(continue_100 + "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\nnone")}});
  run_bounded([&]() -> asio::awaitable<void> {
    auto conn = co_await net::connect_uri(parse_url(server.url()));
    const auto one = co_await fetch(conn, server.url("/1"));
    const auto two = co_await fetch(conn, server.url("/2"));
    const response sized = co_await head(conn, parse_url(server.url("/3")));
    const auto four = co_await fetch(conn, server.url("/4"));
    EXPECT_EQ(one.failure, "");
    EXPECT_EQ(one.status, 200u);
    EXPECT_EQ(one.body(), "one");
    EXPECT_EQ(two.failure, "");
    EXPECT_EQ(two.status, 200u);
    EXPECT_EQ(two.body(), "two");
    EXPECT_EQ(sized.result_int(), 200u);
    EXPECT_EQ(sized[http::field::content_length], "1000");
    EXPECT_EQ(sized.count("link"), 0u);  // the interim head's fields stay with it
    EXPECT_EQ(four.status, 404u);
    EXPECT_EQ(four.body(), "none");
    EXPECT_TRUE(conn->usable);
  }());
  EXPECT_EQ(server.accepted(), 1u);
}

TEST(InterimResponses, BeforeAHeadOnAFreshConnection) {
  scripted_server server({{step::await_request(),
                           step::send(continue_100 + "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")}});
  const response got = run_bounded(head(nullptr, parse_url(server.url("/seg-1.m4s"))), 5s);
  EXPECT_EQ(got.result_int(), 200u);
  EXPECT_EQ(got[http::field::content_length], "1000");
  EXPECT_TRUE(server.wait_closed_by_client(0, 2s));
}

// A long run of interim heads (more bytes than any one head may have) takes no more memory
// than one head does.
TEST(InterimResponses, AManyOfThemTakeNoMoreMemoryThanOne) {
  std::string many;
  for (int i = 0; i < 20000; ++i) many += continue_100;
  scripted_server server({{step::await_request(), step::send(many),
                           step::send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ndone")}});
  auto [got, capacity] = run_bounded([&]() -> asio::awaitable<std::pair<outcome, std::size_t>> {
    auto conn = co_await net::connect_uri(parse_url(server.url()));
    auto out = co_await fetch(conn, server.url());
    co_return std::make_pair(out, conn->buffer.capacity());
  }());
  EXPECT_EQ(got.failure, "");
  EXPECT_EQ(got.body(), "done");
  EXPECT_GT(many.size(), 4 * 65536u);
  EXPECT_LE(capacity, 4 * 65536u);
}

// Content-Length lists and repeated fields on a kept connection: the body ends where the one
// length says, and the next response is read from there.
TEST(ContentLength, IdenticalValuesCountAsOne) {
  const char* cases[] = {
      "Content-Length: 5, 5",
      "Content-Length: 5,5 , 005",
      "Content-Length: 5\r\nContent-Length: 5",
      "Content-Length: 5\r\nX-Other: y\r\ncontent-length: 5, 5",
  };
  for (const char* fields : cases) {
    SCOPED_TRACE(fields);
    scripted_server server({{step::await_request(),
                             step::send(std::string("HTTP/1.1 200 OK\r\n") + fields + "\r\n\r\nhello"),
                             step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nnext")}});
    run_bounded([&]() -> asio::awaitable<void> {
      auto conn = co_await net::connect_uri(parse_url(server.url()));
      auto first = co_await get(conn, parse_url(server.url("/1")));
      EXPECT_EQ(first.head.count(http::field::content_length), 1u);
      EXPECT_EQ(first.head[http::field::content_length], "5");
      EXPECT_EQ(first.body.content_length(), 5u);
      EXPECT_EQ(co_await read_all(first.body), "hello");
      const auto second = co_await fetch(conn, server.url("/2"));
      EXPECT_EQ(second.failure, "");
      EXPECT_EQ(second.body(), "next");
    }(), 5s);
  }
}

// A HEAD response frames no body: its Content-Length reaches the caller as sent, whatever it
// holds, except that a list of identical numbers is one number and differing ones a failure.
// A number beyond 64 bits in any field counts, whatever the order: all of them reach the
// caller in one field, so the first field alone never passes for the size.
TEST(ContentLength, OfAHeadResponseReachesTheCallerAsSent) {
  const std::string differing = "Malformed response head: differing Content-Length values";
  struct {
    const char* fields;
    std::vector<std::string> lengths;
    std::string failure;
  } cases[] = {
      {"Content-Length:  +9x ", {"+9x"}, ""},
      {"Content-Length: -5", {"-5"}, ""},
      {"Content-Length: 99999999999999999999999", {"99999999999999999999999"}, ""},
      {"Content-Length: 5, 99999999999999999999999", {"5, 99999999999999999999999"}, ""},
      {"Content-Length: 12\r\nContent-Length: x", {"12", "x"}, ""},
      {"Content-Length: 1000, 1000", {"1000"}, ""},
      {"Content-Length: 1000\r\nContent-Length: 1000", {"1000"}, ""},
      {"Content-Length: 5, 6", {}, differing},
      {"Content-Length: 1000\r\nContent-Length: 2000", {}, differing},
      {"Content-Length: 1000\r\nContent-Length: 99999999999999999999999", {"1000, 99999999999999999999999"}, ""},
      {"Content-Length: 99999999999999999999999\r\nContent-Length: 1000", {"99999999999999999999999, 1000"}, ""},
      {"Content-Length: 1000\r\nContent-Length: 2000\r\ncontent-length: 99999999999999999999999",
       {"1000, 2000, 99999999999999999999999"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    scripted_server server({{step::await_request(),
                             step::send(std::string("HTTP/1.1 200 OK\r\n") + c.fields + "\r\nETag: e\r\n\r\n")}});
    try {
      const response got = run_bounded(head(nullptr, parse_url(server.url())), 5s);
      std::vector<std::string> lengths;
      for (auto it = got.find(http::field::content_length); it != got.end() && it->name() == http::field::content_length; ++it) {
        lengths.emplace_back(it->value());
      }
      EXPECT_EQ(lengths, c.lengths);
      EXPECT_EQ(got[http::field::etag], "e");
      EXPECT_EQ(got.count("x-kelvo-unparsed-content-length"), 0U);
      EXPECT_EQ(c.failure, "");
    } catch (const failure& f) {
      EXPECT_EQ(std::string(f.what()), c.failure);
    }
  }
}

TEST(KeptConnection, NothingIsReadAfterTheServersEndOfStream) {
  // Two responses in one burst, the second read until the server closes.
  scripted_server server({{step::send("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.0 200\r\n\r\nrest"),
                           step::close()}});
  const auto got = run_bounded(
      [&]() -> asio::awaitable<std::vector<std::string>> {
        auto conn = co_await net::connect_uri(parse_url(server.url()));
        std::vector<std::string> out;
        for (int i = 0; i < 3; ++i) {
          try {
            auto result = co_await read_request(conn);
            out.push_back(co_await read_all(result.body));
          } catch (const failure& f) {
            out.push_back(f.what());
          }
        }
        co_return out;
      }(),
      5s);
  EXPECT_EQ(got, (std::vector<std::string>{"ok", "rest", "Connection closed by remote host"}));
}

TEST(KeptConnection, ARequestWhileABodyIsUnderWayFails) {
  scripted_server server({{step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345")}});
  auto failure = run_bounded([&]() -> asio::awaitable<std::string> {
    auto conn = co_await net::connect_uri(parse_url(server.url()));
    auto result = co_await get(conn, parse_url(server.url()));
    auto other = co_await fetch(conn, server.url());
    co_return other.failure;
  }());
  EXPECT_EQ(failure, "Connection busy: the previous response body has not been read to its end");
}

TEST(Head, ReturnsWithoutWaitingForTheAnnouncedBodyAndCloses) {
  scripted_server server({{step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n")}});
  auto head_of = run_bounded(head(nullptr, parse_url(server.url("/seg-1.m4s"))), 5s);
  EXPECT_EQ(head_of.result_int(), 200u);
  EXPECT_EQ(head_of[http::field::content_length], "1000");
  EXPECT_TRUE(server.wait_closed_by_client(0, 2s));
  EXPECT_EQ(server.received(0).rfind("HEAD /seg-1.m4s HTTP/1.1\r\n", 0), 0u);
}

TEST(BodyStream, ClosingOrDroppingItClosesAFreshConnection) {
  for (bool drop : {false, true}) {
    SCOPED_TRACE(drop ? "dropped" : "closed");
    scripted_server server({{step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n12345")}});
    run_bounded([&]() -> asio::awaitable<void> {
      auto result = co_await get(nullptr, parse_url(server.url()));
      auto piece = co_await result.body.next();
      EXPECT_EQ(piece.value_or(""), "12345");
      if (!drop) {
        result.body.close();
        EXPECT_FALSE(co_await result.body.next());
      }
    }());
    EXPECT_TRUE(server.wait_closed_by_client(0, 2s));
  }
}

TEST(Status, OnlyA2xxPassesAndAFailureNamesCodeReasonAndUrl) {
  struct {
    const char* status_line;
    std::string failure;
  } cases[] = {
      {"HTTP/1.1 200 OK", ""},
      {"HTTP/1.1 204 No Content", ""},
      {"HTTP/1.1 299 Odd", ""},
      {"HTTP/1.1 301 Moved Permanently", "Segment 1: the server answered 301 Moved Permanently for URL"},
      {"HTTP/1.1 404 Not Found", "Segment 1: the server answered 404 Not Found for URL"},
      {"HTTP/1.1 404 Gone fishing", "Segment 1: the server answered 404 Gone fishing for URL"},
      {"HTTP/1.0 500 Internal Server Error", "Segment 1: the server answered 500 Internal Server Error for URL"},
      {"HTTP/1.1 404", "Segment 1: the server answered 404 for URL"},
      {"HTTP/1.1 599", "Segment 1: the server answered 599 for URL"},
      {"HTTP/1.1 42 Low", "Segment 1: the server answered 42 Low for URL"},
  };
  std::vector<script> scripts;
  for (const auto& c : cases) {
    scripts.push_back({step::await_request(), step::send(std::string(c.status_line) + "\r\nContent-Length: 0\r\n\r\n")});
  }
  scripted_server server(scripts);
  const std::string url = "http://alice:s3cret@127.0.0.1:" + std::to_string(server.port()) + "/seg-1.m4s";
  const std::string shown = "http://alice:<password>@127.0.0.1:" + std::to_string(server.port()) + "/seg-1.m4s";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status_line);
    const response got = run_bounded(head(nullptr, parse_url(url)));
    std::string failure;
    try {
      check_status(got, "Segment 1", url);
    } catch (const kelvo::failure& f) {
      failure = f.what();
    }
    std::string expected = c.failure;
    if (const auto at = expected.find("URL"); at != std::string::npos) expected.replace(at, 3, shown);
    EXPECT_EQ(failure, expected);
    EXPECT_EQ(is_success(got), c.failure.empty());
  }
  // 1xx, 3xx and beyond are no success (a 1xx cannot be final off the wire).
  for (unsigned code : {100u, 199u, 300u, 600u, 999u}) {
    response made;
    made.result(code);
    EXPECT_FALSE(is_success(made)) << code;
  }
}

TEST(ReadAll, ReturnsTheWholeBody) {
  scripted_server server({{step::await_request(),
                           step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\n<a>\r\n4\r\n</a>\r\n0\r\n\r\n")}});
  auto text = run_bounded([&]() -> asio::awaitable<std::string> {
    auto result = co_await get(nullptr, parse_url(server.url()));
    co_return co_await read_all(result.body);
  }());
  EXPECT_EQ(text, "<a></a>");
}

// The limit holds whether the body announces its length or not; a body announced above it
// is refused unread (the server here never sends it), and one within it takes its memory once.
TEST(ReadAll, StopsAtTheLimit) {
  const std::string over(5000, 'x');
  const std::string endless_chunks = [&] {
    std::string out;
    for (int i = 0; i < 50; ++i) out += "64\r\n" + std::string(100, 'c') + "\r\n";
    return out;
  }();
  const std::string failure = "The response body of http://alice:<password>@127.0.0.1:PORT/a.mpd is larger "
                              "than the limit of 1000 bytes";
  struct {
    const char* name;
    std::string response;
    std::string failure;
    std::size_t body = 0;
  } cases[] = {
      {"chunked, never ending", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + endless_chunks, failure},
      {"until close, never closed", "HTTP/1.1 200 OK\r\n\r\n" + over, failure},
      {"content-length above the limit, nothing sent", "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n",
       failure},
      {"content-length of the limit", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + over.substr(0, 1000), "",
       1000},
      {"chunked within the limit", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3e8\r\n" + over.substr(0, 1000) +
                                       "\r\n0\r\n\r\n",
       "", 1000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    scripted_server server({{step::await_request(), step::send(c.response)}});
    const std::string port = std::to_string(server.port());
    const std::string url = "http://alice:s3cret@127.0.0.1:" + port + "/a.mpd";
    auto [text, failed] = run_bounded([&]() -> asio::awaitable<std::pair<std::string, std::string>> {
      auto result = co_await get(nullptr, parse_url(url));
      try {
        co_return std::make_pair(co_await read_all(result.body, url, 1000), std::string());
      } catch (const kelvo::failure& f) {
        co_return std::make_pair(std::string(), std::string(f.what()));
      }
    }(), 5s);
    std::string expected = c.failure;
    if (const auto at = expected.find("PORT"); at != std::string::npos) expected.replace(at, 4, port);
    EXPECT_EQ(failed, expected);
    EXPECT_EQ(text.size(), c.body);
    // The fresh connection is closed on the failure too.
    EXPECT_TRUE(server.wait_closed_by_client(0, 2s));
  }
}

TEST(ReadAll, TakesTheMemoryOfAnAnnouncedBodyOnce) {
  const std::string body(100000, 'm');
  scripted_server server({{step::await_request(), step::send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n"),
                           step::pause(2ms), step::send(body)}});
  const std::string text = run_bounded([&]() -> asio::awaitable<std::string> {
    auto result = co_await get(nullptr, parse_url(server.url()));
    co_return co_await read_all(result.body);
  }());
  EXPECT_EQ(text, body);
  EXPECT_EQ(text.capacity(), body.size());  // reserved up front, not grown by doubling
}

// A document without a length (chunked, or read until the server closes) grows its memory
// up to the limit and never past it, whatever the sizes of its pieces: a body of the limit
// is taken in no more than the limit, an endless one fails at it.
TEST(ReadAll, ADocumentWithoutALengthNeverTakesMoreThanTheLimit) {
  constexpr std::size_t limit = 1000;
  constexpr std::size_t endless = 5000;  // sent, and the connection kept open
  const std::string failure = "The response body of http://127.0.0.1:PORT/a.mpd is larger than the limit of 1000 bytes";
  struct {
    const char* name;
    bool chunked;
    std::size_t first, rest;  // the sizes of the pieces: the first one, then every other
    std::size_t size;
    std::string failure;
  } cases[] = {
      {"chunked, pieces of 7", true, 7, 7, limit, ""},
      {"chunked, one of 601 then pieces of 13", true, 601, 13, limit, ""},
      {"chunked, pieces of 333", true, 333, 333, limit - 1, ""},
      {"chunked, pieces of 7, endless", true, 7, 7, endless, failure},
      {"until close, pieces of 7", false, 7, 7, limit, ""},
      {"until close, one of 601 then pieces of 13", false, 601, 13, limit, ""},
      {"until close, pieces of 13, endless", false, 13, 13, endless, failure},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body;
    for (std::size_t i = 0; body.size() < c.size; ++i) body.push_back(static_cast<char>('a' + i % 26));
    script steps = {step::await_request(), step::send(c.chunked ? "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                                                 : "HTTP/1.1 200 OK\r\n\r\n")};
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t n = std::min(at == 0 ? c.first : c.rest, body.size() - at);
      std::ostringstream size;
      size << std::hex << n;
      steps.push_back(step::send(c.chunked ? size.str() + "\r\n" + body.substr(at, n) + "\r\n" : body.substr(at, n)));
      steps.push_back(step::pause(1ms));
      at += n;
    }
    if (c.failure.empty()) steps.push_back(c.chunked ? step::send("0\r\n\r\n") : step::close());
    scripted_server server({steps});
    const std::string port = std::to_string(server.port());
    const std::string url = server.url("/a.mpd");
    auto [text, capacity, failed] =
        run_bounded([&]() -> asio::awaitable<std::tuple<std::string, std::size_t, std::string>> {
          auto result = co_await get(nullptr, parse_url(url));
          try {
            std::string all = co_await read_all(result.body, url, limit);
            const std::size_t taken = all.capacity();
            co_return std::make_tuple(std::move(all), taken, std::string());
          } catch (const kelvo::failure& f) {
            co_return std::make_tuple(std::string(), std::size_t{0}, std::string(f.what()));
          }
        }(), 10s);
    std::string expected = c.failure;
    if (const auto at = expected.find("PORT"); at != std::string::npos) expected.replace(at, 4, port);
    EXPECT_EQ(failed, expected);
    if (c.failure.empty()) {
      EXPECT_EQ(text, body);
      EXPECT_LE(capacity, limit);
    }
  }
}

TEST(OtherMethods, SendTheirBodiesOverFreshConnections) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
  scripted_server server({{step::await_request(), step::send(ok)},
                          {step::await_request(), step::send(ok)},
                          {step::await_request(), step::send(ok), step::await_request(),
                           step::send("HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb")}});
  const auto port = std::to_string(server.port());
  run_bounded([&]() -> asio::awaitable<void> {
    co_await post(parse_url(server.url("/p")), std::string("abc"));
    std::vector<std::pair<std::string, std::vector<std::string>>> form;
    form.emplace_back("a", std::vector<std::string>{"1", "x y"});
    form.emplace_back("b", std::vector<std::string>{"2"});
    co_await post_form(parse_url(server.url("/f")), std::move(form));
    std::vector<http::request<http::string_body>> requests;
    requests.push_back(make_request(http::verb::get, parse_url(server.url("/1"))));
    requests.push_back(make_request(http::verb::delete_, parse_url(server.url("/2"))));
    auto replies = co_await callv(parse_url(server.url()), std::move(requests));
    EXPECT_EQ(replies.size(), 2u);
    if (replies.size() == 2) {
      EXPECT_EQ(replies[1].second, "b");
    }
  }());
  EXPECT_EQ(server.received(0), "POST /p HTTP/1.1\r\nhost: 127.0.0.1:" + port + "\r\n" + agent +
                                    "Content-Length: 3\r\n\r\nabc");
  EXPECT_EQ(server.received(1), "POST /f HTTP/1.1\r\nhost: 127.0.0.1:" + port + "\r\n" + agent +
                                    "content-type: application/x-www-form-urlencoded\r\n"
                                    "Content-Length: 15\r\n\r\na=1&a=x%20y&b=2");
  EXPECT_EQ(server.received(2), "GET /1 HTTP/1.1\r\nhost: 127.0.0.1:" + port + "\r\n" + agent + "\r\n" +
                                    "DELETE /2 HTTP/1.1\r\nhost: 127.0.0.1:" + port + "\r\n" + agent + "\r\n");
}

// ---- Chunked framing: a chunk-size line and a trailer section are bounded

// The bytes in pieces of `size`, a short pause between them, so that reads split anywhere.
std::vector<step> in_pieces(const std::string& bytes, std::size_t size) {
  std::vector<step> steps;
  for (std::size_t at = 0; at < bytes.size(); at += size) {
    steps.push_back(step::send(bytes.substr(at, size)));
    steps.push_back(step::pause(1ms));
  }
  return steps;
}

// A chunk-size line with its extensions, and a trailer section, may take 65536 bytes each,
// whatever the reads: one byte more fails with its text (naming the URL, the password
// masked) and ends the connection for good, an endless one fails as soon as the bound is
// passed, and the bytes held meanwhile stay bounded. The server never closes: a client that
// waited for the end of an endless line would hang.
TEST(ChunkedFraming, ALineOrATrailerSectionOverTheBoundFails) {
  const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string endless(300000, 'a');
  const std::string data = "0123456789abcdef";
  // A chunk-size line of n bytes for the 16 bytes of `data`; a trailer section of n bytes.
  const auto line_of = [](std::size_t n) { return "10;x=" + std::string(n - 5, 'e'); };
  const auto last_line_of = [](std::size_t n) { return "0;x=" + std::string(n - 4, 'e'); };
  const auto trailer_of = [](std::size_t n) { return "X-T: " + std::string(n - 9, 't') + "\r\n\r\n"; };
  std::string many_fields;
  while (many_fields.size() < endless.size()) many_fields += "X-F: 1\r\n";
  const std::string line_failure = "The response body of URL has a chunk-size line longer than 65536 bytes";
  const std::string trailer_failure = "The response body of URL has a trailer section longer than 65536 bytes";
  struct {
    const char* name;
    std::string body;  // the bytes after the head
    std::string failure;
    std::string received;  // the body as given back
  } cases[] = {
      {"an endless extension", "10;x=" + endless, line_failure, ""},
      {"an endless extension after a chunk", "5\r\nhello\r\n10;x=" + endless, line_failure, "hello"},
      {"an endless extension of the last chunk", "5\r\nhello\r\n0;x=" + endless, line_failure, "hello"},
      {"an endless chunk size of zeros", std::string(endless.size(), '0'), line_failure, ""},
      {"an endless quoted extension holding a CRLF", "10;x=\"q\r\n" + endless, line_failure, ""},
      {"an endless trailer field", "5\r\nhello\r\n0\r\nX-T: " + endless, trailer_failure, "hello"},
      {"endless trailer fields", "0\r\n" + many_fields, trailer_failure, ""},
      {"a line of 65537 bytes", line_of(65537) + "\r\n" + data + "\r\n0\r\n\r\n", line_failure, ""},
      {"a line of 65536 bytes", line_of(65536) + "\r\n" + data + "\r\n0\r\n\r\n", "", data},
      {"a line of 65537 bytes after a chunk", "5\r\nhello\r\n" + line_of(65537) + "\r\n" + data + "\r\n0\r\n\r\n",
       line_failure, "hello"},
      {"a line of 65536 bytes after a chunk", "5\r\nhello\r\n" + line_of(65536) + "\r\n" + data + "\r\n0\r\n\r\n", "",
       "hello" + data},
      {"a last chunk's line of 65537 bytes", "5\r\nhello\r\n" + last_line_of(65537) + "\r\n\r\n", line_failure, "hello"},
      {"a trailer section of 65537 bytes", "5\r\nhello\r\n0\r\n" + trailer_of(65537), trailer_failure, "hello"},
      {"a trailer section of 65536 bytes", "5\r\nhello\r\n0\r\n" + trailer_of(65536), "", "hello"},
      {"a trailer section of 65536 bytes after a last line of 65536 bytes",
       "5\r\nhello\r\n" + last_line_of(65536) + "\r\n" + trailer_of(65536), "", "hello"},
      {"a trailer section of 65537 bytes after a last line of 65536 bytes",
       "5\r\nhello\r\n" + last_line_of(65536) + "\r\n" + trailer_of(65537), trailer_failure, "hello"},
      {"a last line of 65536 bytes", last_line_of(65536) + "\r\n\r\n", "", ""},
  };
  for (const auto& c : cases) {
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (whole ? ", in one block" : ", in pieces"));
      script steps = {step::await_request(), step::send(head)};
      const auto body = whole ? std::vector<step>{step::send(c.body)} : in_pieces(c.body, 4093);
      steps.insert(steps.end(), body.begin(), body.end());
      scripted_server server({steps});
      const std::string port = std::to_string(server.port());
      const std::string url = "http://alice:s3cret@127.0.0.1:" + port + "/seg-1.m4s";
      auto [got, usable, held] = run_bounded([&]() -> asio::awaitable<std::tuple<outcome, bool, std::size_t>> {
        auto conn = co_await net::connect_uri(parse_url(url));
        auto out = co_await fetch(conn, url);
        co_return std::make_tuple(out, conn->usable, conn->buffer.capacity());
      }());
      std::string expected = c.failure;
      if (const auto at = expected.find("URL"); at != std::string::npos) {
        expected.replace(at, 3, "http://alice:<password>@127.0.0.1:" + port + "/seg-1.m4s");
      }
      EXPECT_EQ(got.failure, expected);
      EXPECT_EQ(got.body(), c.received);
      EXPECT_EQ(usable, c.failure.empty());
      // The longest framing the parser may see (a last chunk's line and its trailer section)
      // and one read, as the buffer grows.
      EXPECT_LE(held, 4 * 65536u + 16);
      if (!c.failure.empty()) {
        EXPECT_TRUE(server.wait_closed_by_client(0, 2s));
      }
    }
  }
}

// Without a URL (a response read off a kept connection) the text says the response body.
TEST(ChunkedFraming, AResponseReadWithoutARequestFailsWithoutAUrl) {
  scripted_server server({{step::send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10;x=" +
                                      std::string(100000, 'a'))}});
  const std::string failure = run_bounded([&]() -> asio::awaitable<std::string> {
    auto conn = co_await net::connect_uri(parse_url(server.url()));
    auto result = co_await read_request(conn);
    try {
      while (co_await result.body.next()) {
      }
    } catch (const kelvo::failure& f) {
      co_return f.what();
    }
    co_return "";
  }());
  EXPECT_EQ(failure, "The response body has a chunk-size line longer than 65536 bytes");
}

}  // namespace
}  // namespace kelvo::client
