// fetch_url against a loopback fixture server, and the web text functions.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/testing.h"
#include "mcp/tools/tools.h"
#include "mcp/tools/web_content.h"
#include "providers/llm/testing.h"

namespace velmora::tools {
namespace {

using Json = nlohmann::json;

// Compresses in a single deflate call, which works because the output buffer is made large enough
// before it starts.
std::string Gzip(const std::string& in) {
  // Zeroing the struct leaves the allocator hooks null, which tells zlib to use its own.
  z_stream z{};
  // The window size 15 plus 16 selects the gzip header and trailer in place of the zlib ones.
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // The spare 128 bytes leave room for the header and trailer when the input is too short to
  // shrink. The string is cut to the real length afterwards.
  std::string out(in.size() + 128, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Only 127.0.0.1 is allowed, so a redirect to another loopback address
// shows the check on every hop.
bool OnlyFixture(const sockaddr* a) {
  // Any other family is refused before the cast below, which is valid for IPv4 addresses alone.
  if (a->sa_family != AF_INET) return false;
  return ntohl(reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr) == 0x7F000001;
}

// One fake server is started for the whole suite and reset before every test, so the tests can
// count recorded requests from index 0.
class BuiltinToolsFetch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = llm::testing::ModelAPIsFake::Start();
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fake_ = std::move(*f);
  }
  static void TearDownTestSuite() { fake_.reset(); }
  void SetUp() override { ASSERT_TRUE(fake_->Reset()); }

  // Folds success and failure into one string, so a test can compare either with a single check.
  // The default options must carry OnlyFixture, because the fixture listens on loopback and would
  // otherwise be refused.
  std::string Fetch(const Json& args, FetchOptions opts = {.address_allowed = OnlyFixture}) {
    auto r = MakeFetchURLHandler(opts)(base::Context::Background(), args.dump());
    return r ? r->content.at(0).text : "ERR: " + r.error().message();
  }
  std::string URL(const std::string& path = "/page") { return fake_->BaseURL() + path; }
  // Spells the wrapper out by hand instead of calling WrapExternalContent, so a change in that
  // format makes these tests fail. It does no escaping, so it suits addresses without quotes.
  std::string Wrapped(const std::string& url, const std::string& content) {
    return "<external-content source=\"" + url + "\" type=\"fetched_page\">\n" + content +
           "\n</external-content>";
  }
  // Static because the suite-level setup has no test object to store it in. TearDownTestSuite
  // releases it explicitly and does not leave that to program exit.
  static inline std::unique_ptr<llm::testing::ModelAPIsFake> fake_;
};

TEST_F(BuiltinToolsFetch, ContentTypesSanitisingGzipAndHeaders) {
  // One page exercises several rules at once: a content type with a parameter, dropped head
  // content, event attributes, a relative link, a refused scheme, a list and an unknown element.
  ASSERT_TRUE(fake_->Script(
      {{"status", 200},
       {"headers", {{"Content-Type", "text/html; charset=ISO-8859-1"}}},
       {"body",
        "<html><head><title>T</title><script>alert('x')</script><style>p{}</style></head>"
        "<body><h1>Title</h1><p onclick=\"steal()\">Hello <b>bold</b> <a href=\"/rel\" "
        "onmouseover=\"x()\">link</a> <a href=\"javascript:alert(1)\">bad</a></p>"
        "<ul><li>one</li><li>two</li></ul><custom>kept text</custom></body></html>"}}));
  std::string got = Fetch({{"url", URL()}});
  // The `javascript:` link has lost its address, so just `[bad]` remains, while `/rel` stays
  // relative. The unknown element vanishes but its text is kept, set apart by the blank line that
  // ends the list.
  EXPECT_EQ(got, Wrapped(URL(),
                         "# Title\n\nHello **bold** [link](/rel) [bad]\n\n- one\n- two\n\n"
                         "kept text"));
  EXPECT_EQ(got.find("alert"), std::string::npos);
  EXPECT_EQ(got.find("steal"), std::string::npos);

  Json req = fake_->Requests()[0];
  EXPECT_EQ(req["method"], "GET");
  EXPECT_EQ(req["headers"]["accept"],
            "text/markdown;q=1.0, text/html;q=0.9, text/plain;q=0.8, */*;q=0.1");
  EXPECT_EQ(req["headers"]["accept-language"], "en-US,en;q=0.9");
  EXPECT_EQ(req["headers"]["user-agent"],
            "Velmora/1.0 (compatible; AI assistant; +https://velmora.dev)");

  // The expected text is the unpacked body, so decompression must happen before ProcessContent
  // sees it. Markdown is passed through untouched, including its final newline.
  ASSERT_TRUE(
      fake_->Script({{"status", 200},
                     {"headers", {{"Content-Type", "text/markdown"}, {"Content-Encoding", "gzip"}}},
                     {"body_base64", base::Base64Encode(Gzip("# packed\n"))}}));
  EXPECT_EQ(Fetch({{"url", URL()}}), Wrapped(URL(), "# packed\n"));

  // The body contains `<html>`, yet the declared JSON type wins and no conversion takes place.
  ASSERT_TRUE(fake_->Script({{"status", 200},
                             {"headers", {{"Content-Type", "application/json"}}},
                             {"body", "{\"a\":\"<html>\"}"}}));
  EXPECT_EQ(Fetch({{"url", URL()}}), Wrapped(URL(), "{\"a\":\"<html>\"}"));

  // With no declared type the body alone decides. The lower-case doctype is not among the markers
  // looked for, so this page comes back as it is; the upper-case one below is converted.
  ASSERT_TRUE(fake_->Script(
      {{"status", 200}, {"no_content_type", true}, {"body", "<!doctype html><p>raw</p>"}}));
  EXPECT_EQ(Fetch({{"url", URL()}}), Wrapped(URL(), "<!doctype html><p>raw</p>"));
  ASSERT_TRUE(fake_->Script(
      {{"status", 200}, {"no_content_type", true}, {"body", "<!DOCTYPE html><p>sniffed</p>"}}));
  EXPECT_EQ(Fetch({{"url", URL()}}), Wrapped(URL(), "sniffed"));
}

TEST_F(BuiltinToolsFetch, StatusRedirectsTimeoutsAndRefusedAddresses) {
  ASSERT_TRUE(fake_->Script({{"status", 404}, {"body", "nope"}}));
  // The scripted body `nope` does not appear, since an error status returns before the body is
  // read.
  EXPECT_EQ(Fetch({{"url", URL()}}), "ERR: HTTP 404: 404 Not Found");

  // Two replies are scripted because the client makes two requests, the second for the redirect's
  // target. The wrapper must still name the first address.
  ASSERT_TRUE(fake_->Script({{"status", 302}, {"headers", {{"Location", URL("/next")}}}}));
  ASSERT_TRUE(fake_->Script(
      {{"status", 200}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", "landed"}}));
  EXPECT_EQ(Fetch({{"url", URL()}}), Wrapped(URL(), "landed"));
  // Index 2 because the 404 request was 0 and the redirecting one 1.
  EXPECT_EQ(fake_->Requests()[2]["path"], "/next");

  // The redirect's target is checked on its own connection.
  const std::string other =
      "http://127.0.0.2:" + URL().substr(URL().rfind(':') + 1, std::string::npos);
  // `other` takes everything after the last colon of the fixture's address, that is the port and
  // path, and puts it behind 127.0.0.2. The port is right and just the address differs, so a
  // refusal can come from nothing but the address check.
  ASSERT_TRUE(fake_->Script({{"status", 302}, {"headers", {{"Location", other}}}}));
  std::string refused = Fetch({{"url", URL()}});
  EXPECT_TRUE(refused.starts_with("ERR: fetch failed: ")) << refused;
  EXPECT_NE(refused.find("address 127.0.0.2 refused"), std::string::npos) << refused;

  // Without the test's allowance, loopback is refused before any request.
  size_t before = fake_->Requests().size();
  // Empty options carry no predicate, so the built-in check for internal addresses applies. The
  // unchanged request count shows that the fixture was never asked.
  std::string loopback = Fetch({{"url", URL()}}, FetchOptions{});
  EXPECT_NE(loopback.find("address 127.0.0.1 refused"), std::string::npos) << loopback;
  EXPECT_EQ(fake_->Requests().size(), before);

  // The reply is held back for 3 seconds against a limit of 1, so the request has to fail by
  // timeout.
  ASSERT_TRUE(fake_->Script({{"status", 200}, {"delay_ms", 3000}, {"body", "late"}}));
  std::string slow = Fetch({{"url", URL()}, {"timeout_seconds", 1}});
  EXPECT_TRUE(slow.starts_with("ERR: fetch failed: ")) << slow;

  // No reply is scripted here, as the scheme is checked before any connection is made.
  EXPECT_EQ(Fetch({{"url", "ftp://example.com/x"}}),
            "ERR: URL must start with http:// or https://");
  // Shows that the prefix check is case-sensitive, although schemes in general are not.
  EXPECT_EQ(Fetch({{"url", "HTTPS://example.com/x"}}),
            "ERR: URL must start with http:// or https://");
}

TEST(BuiltinToolsWebText, TruncateWrapAndAddresses) {
  std::string md(150000, 'x');
  // The limit of 0 stands for 102400. The newline at 90000 is beyond half of that, 51200, so the
  // text ends just before it, and the notice still names 100KB, the limit and not the length kept.
  md[90000] = '\n';
  EXPECT_EQ(TruncateContent(md, 0),
            std::string(90000, 'x') + "\n\n[Content truncated \xE2\x80\x94 showing first 100KB]");
  std::string flat(150000, 'y');
  // This newline is in the first half and must be ignored, so the full 102400 bytes are kept.
  // Comparing sizes is enough to tell the two cuts apart.
  flat[10] = '\n';
  EXPECT_EQ(
      TruncateContent(flat, 0).size(),
      102400 + std::string("\n\n[Content truncated \xE2\x80\x94 showing first 100KB]").size());
  EXPECT_EQ(TruncateContent("short", 10), "short");
  // A quote inside the source must come out escaped, or it would end the attribute early.
  EXPECT_EQ(WrapExternalContent("c", "http://x/\"q\"", "fetched_page"),
            "<external-content source=\"http://x/\\\"q\\\"\" type=\"fetched_page\">\nc\n"
            "</external-content>");

  struct Case {
    const char* ip;
    bool internal;
  } cases[] = {{"127.0.0.1", true},
               {"10.1.2.3", true},
               {"172.16.0.1", true},
               {"172.32.0.1", false},
               {"192.168.1.1", true},
               {"169.254.169.254", true},
               {"0.0.0.0", true},
               {"8.8.8.8", false},
               {"::1", true},
               {"::", true},
               {"fe80::1", true},
               {"fd00::1", true},
               {"::ffff:127.0.0.1", true},
               {"::ffff:8.8.8.8", false},
               {"2606:4700::1", false}};
  for (const Case& c : cases) {
    // This type is large enough and suitably aligned for either family, and zeroing it leaves the
    // port and the other unset fields at 0.
    sockaddr_storage ss{};
    // IPv4 text has no colon, so its presence picks the family.
    if (std::string_view(c.ip).find(':') != std::string_view::npos) {
      auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
      a6->sin6_family = AF_INET6;
      ASSERT_EQ(::inet_pton(AF_INET6, c.ip, &a6->sin6_addr), 1) << c.ip;
    } else {
      auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
      a4->sin_family = AF_INET;
      ASSERT_EQ(::inet_pton(AF_INET, c.ip, &a4->sin_addr), 1) << c.ip;
    }
    EXPECT_EQ(IsInternalAddress(reinterpret_cast<sockaddr*>(&ss)), c.internal) << c.ip;
  }

  // Covers three different outcomes: attributes dropped from a kept element, an element dropped
  // with its content, and a link that keeps its text but loses its `data:` address.
  EXPECT_EQ(SanitizeHTML("<p style=\"x\" onload=\"y\">a<script>b</script><img src=\"i.png\" "
                         "alt=\"A\" onerror=\"z\"><a href=\"data:x\">c</a></p>"),
            "<p>a<img src=\"i.png\" alt=\"A\"><a>c</a></p>");
}

}  // namespace
}  // namespace velmora::tools

namespace velmora::tools {
namespace {

// Has a fake server of its own, with the same life cycle as the fetch suite.
class BuiltinToolsSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = llm::testing::ModelAPIsFake::Start();
    ASSERT_TRUE(f.has_value()) << f.error().message();
    fake_ = std::move(*f);
  }
  static void TearDownTestSuite() { fake_.reset(); }
  void SetUp() override { ASSERT_TRUE(fake_->Reset()); }
  static std::string Text(const base::Result<mcp::ToolResult>& r) {
    return r ? r->content.at(0).text : "ERR: " + r.error().message();
  }
  static inline std::unique_ptr<llm::testing::ModelAPIsFake> fake_;
};

TEST_F(BuiltinToolsSearch, BraveIsChosenOnlyWithAKeyAndFormatsItsResults) {
  // The environment has to be set before MakeWebSearchHandler runs, because the provider is chosen
  // there. Both service addresses point at the fake, so a wrong choice would still not reach a
  // real service.
  base::testing::ScopedEnv url("VELMORA_BRAVE_SEARCH_URL", fake_->BaseURL().c_str());
  base::testing::ScopedEnv exa("VELMORA_EXA_MCP_URL", fake_->BaseURL().c_str());
  // Upper case on purpose, since the name is compared after lowering.
  base::testing::ScopedEnv which("VELMORA_SEARCH_PROVIDER", "BRAVE");
  base::testing::ScopedEnv key("VELMORA_BRAVE_API_KEY", "brave-key");
  auto search = MakeWebSearchHandler();
  // At 600 characters it is over the 500 at which a snippet is cut, so the expected text ends in
  // three dots. The empty description above it checks that no snippet line is written.
  const std::string long_snippet(600, 's');
  Json reply = {{"web",
                 {{"results",
                   {{{"title", "One"}, {"url", "https://one.example"}, {"description", "first"}},
                    {{"title", "Two"}, {"url", "https://two.example"}, {"description", ""}},
                    {{"title", "Three"},
                     {"url", "https://three.example"},
                     {"description", long_snippet}}}}}}};
  ASSERT_TRUE(fake_->Script({{"status", 200}, {"body", reply.dump()}}));
  // The quote in the query must be escaped in two ways: with a backslash in the heading and as
  // `%22` in the address. The count of 50 must arrive as 20.
  EXPECT_EQ(Text(search(base::Context::Background(), R"({"query":"a b\"c","num_results":50})")),
            "<external-content source=\"web_search:brave\" type=\"search_results\">\n"
            "## Web Search Results for \"a b\\\"c\"\n\n"
            "1. **[One](https://one.example)**\n   first\n\n"
            "2. **[Two](https://two.example)**\n\n"
            "3. **[Three](https://three.example)**\n   " +
                std::string(500, 's') + "...\n\n\n</external-content>");
  Json req = fake_->Requests()[0];
  EXPECT_EQ(req["path"], "/res/v1/web/search");
  EXPECT_EQ(req["query"], "count=20&q=a+b%22c");
  EXPECT_EQ(req["headers"]["x-subscription-token"], "brave-key");
  EXPECT_EQ(req["headers"]["accept"], "application/json");

  // The error page is longer than the 1024 bytes that are read, so the message must stop there.
  ASSERT_TRUE(fake_->Script({{"status", 401}, {"body", std::string(3000, 'e')}}));
  EXPECT_EQ(Text(search(base::Context::Background(), R"({"query":"q"})")),
            "ERR: search failed (brave): brave returned HTTP 401: " + std::string(1024, 'e'));
  // A call without `num_results` asks for 8.
  EXPECT_EQ(fake_->Requests()[1]["query"], "count=8&q=q");

  // Without a key, or with a value that is not exactly "brave" in some case,
  // Exa is used.
  for (auto [provider, k] : {std::pair{"brave", ""}, std::pair{" brave", "brave-key"}}) {
    // Both variables are set again for this round: first the right name with an empty key, then a
    // key with a blank before the name. Each has to lead to Exa.
    base::testing::ScopedEnv w("VELMORA_SEARCH_PROVIDER", provider);
    base::testing::ScopedEnv kk("VELMORA_BRAVE_API_KEY", k);
    auto exa_search = MakeWebSearchHandler();
    // An empty object carries neither a result nor an error, so the search succeeds with no
    // entries. The source in the expected text tells which provider answered.
    ASSERT_TRUE(fake_->Script({{"status", 200}, {"body", "{}"}}));
    EXPECT_EQ(Text(exa_search(base::Context::Background(), R"({"query":"q"})")),
              "<external-content source=\"web_search:exa\" type=\"search_results\">\n"
              "No search results found for: q\n</external-content>");
  }
}

TEST_F(BuiltinToolsSearch, ExaReadsEventStreamsAndPlainJSON) {
  base::testing::ScopedEnv exa("VELMORA_EXA_MCP_URL", fake_->BaseURL().c_str());
  // With no provider named, the handler picks Exa without looking for a key.
  base::testing::ScopedEnv which("VELMORA_SEARCH_PROVIDER", nullptr);
  auto search = MakeWebSearchHandler();
  // A notification has neither result nor error, so the parser must move on to the next data line
  // and not stop at this one.
  Json progress = {{"jsonrpc", "2.0"}, {"method", "notifications/progress"}};
  Json answer = {{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"result", {{"content", {{{"type", "text"}, {"text", "found it"}}}}}}};
  ASSERT_TRUE(fake_->Script({{"status", 200},
                             {"headers", {{"Content-Type", "text/event-stream"}}},
                             {"body", "event: message\ndata: " + progress.dump() +
                                          "\n\ndata: " + answer.dump() + "\n\n"}}));
  // Shared by the event-stream and the plain JSON case, which have to give the same output. The
  // whole answer appears as one entry with the fixed address `exa:search`.
  const std::string want =
      "<external-content source=\"web_search:exa\" type=\"search_results\">\n"
      "## Web Search Results for \"rust async\"\n\n"
      "1. **[Exa Search: rust async](exa:search)**\n   found it\n\n\n</external-content>";
  EXPECT_EQ(Text(search(base::Context::Background(), R"({"query":"rust async"})")), want);
  Json req = fake_->Requests()[0];
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["path"], "/mcp");
  // Compared as raw text, so the order of the keys matters, and so does the id going out as a
  // number.
  EXPECT_EQ(req["body"],
            R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"web_search_exa",)"
            R"("arguments":{"query":"rust async","numResults":8,"livecrawl":"fallback",)"
            R"("type":"auto","contextMaxCharacters":10000}}})");
  EXPECT_EQ(req["headers"]["accept"], "application/json, text/event-stream");

  // There is no `data: ` line in this body, so the answer has to come from parsing the reply as a
  // whole.
  ASSERT_TRUE(fake_->Script({{"status", 200}, {"body", answer.dump()}}));
  EXPECT_EQ(Text(search(base::Context::Background(), R"({"query":"rust async"})")), want);

  // The HTTP status is 200, so the failure is found in the JSON-RPC reply alone. The handler then
  // puts the provider's name in front of the message.
  Json error = {{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32000}, {"message", "busy"}}}};
  ASSERT_TRUE(fake_->Script({{"status", 200}, {"body", "data: " + error.dump() + "\n"}}));
  EXPECT_EQ(Text(search(base::Context::Background(), R"({"query":"x"})")),
            "ERR: search failed (exa): exa error -32000: busy");
  // No reply is scripted, since an empty query is refused before the provider is called.
  EXPECT_EQ(Text(search(base::Context::Background(), R"({"query":""})")), "ERR: query is required");
}

}  // namespace
}  // namespace velmora::tools
