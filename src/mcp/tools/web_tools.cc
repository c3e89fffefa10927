// fetch_url and web_search.
//
// fetch_url: one bounded GET, the body turned into Markdown or text, cut to
// a size and marked as outside content. Internal addresses (loopback,
// private, link-local, ...) are refused on the address actually connected
// to, on every redirect hop, unless the options allow them. web_search: Brave
// (with a subscription key) or Exa's MCP endpoint, chosen at registration.
#include <sys/socket.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/env.h"
#include "base/http/client/client.h"
#include "base/json.h"
#include "base/jsonrpc/codec.h"
#include "base/quote.h"
#include "base/strings.h"
#include "mcp/tools/input.h"
#include "mcp/tools/tools.h"
#include "mcp/tools/web_content.h"

namespace velmora::tools {

namespace {

// Bounds both the bytes read from the network and the `max_size` a caller may ask for: 5242880.
constexpr size_t kMaxBody = 5 * 1024 * 1024;

}  // namespace

// The options are captured by value because the returned handler outlives this call. Failures come
// back as errors, so text in a result is always wrapped content.
mcp::ToolHandler MakeFetchURLHandler(FetchOptions opts) {
  return [opts](const base::Context& ctx, std::string_view args) -> base::Result<mcp::ToolResult> {
    std::string url;
    // The zero start values count as "not given", and the clamps below turn them into the
    // defaults.
    int64_t timeout_seconds = 0, max_size = 0;
    InputDecoder d(args);
    d.String("url", url);
    d.Int("timeout_seconds", timeout_seconds);
    d.Int("max_size", max_size);
    VM_RETURN_IF_ERROR(d.Ok());
    if (!url.starts_with("http://") && !url.starts_with("https://")) {
      return base::Fail(base::Error::New("URL must start with http:// or https://"));
    }
    // Zero and negative values give 30 seconds and anything above 120 gives 120, so a request for
    // 500 runs with 120.
    if (timeout_seconds <= 0) timeout_seconds = 30;
    if (timeout_seconds > 120) timeout_seconds = 120;
    if (max_size <= 0) max_size = 102400;
    // This limit applies to the converted text, whereas the read loop below bounds the raw body
    // with kMaxBody whatever the caller asked for.
    if (max_size > static_cast<int64_t>(kMaxBody)) max_size = kMaxBody;
    if (auto st = http::CheckRequestURL(url); !st) {
      return base::Fail(base::Wrap(st.error(), "failed to create request"));
    }

    http::ClientOptions co;
    co.timeout = std::chrono::seconds(timeout_seconds);
    co.follow_redirects = true;
    co.user_agent = "Velmora/1.0 (compatible; AI assistant; +" + opts.site_url + ")";
    // A predicate from the options takes the place of the internal-address check and is not
    // combined with it. With no predicate and internal addresses allowed, `allow_address` stays
    // unset.
    if (opts.address_allowed) {
      co.allow_address = opts.address_allowed;
    } else if (!opts.allow_internal_addresses) {
      // The sense is inverted: the client asks whether it may connect, while IsInternalAddress
      // tells what to refuse.
      co.allow_address = [](const sockaddr* a) { return !IsInternalAddress(a); };
    }
    http::Client client(co);
    http::ClientRequest req{
        .method = "GET",
        .url = url,
        .headers = {{"Accept", "text/markdown;q=1.0, text/html;q=0.9, text/plain;q=0.8, */*;q=0.1"},
                    {"Accept-Language", "en-US,en;q=0.9"}},
        .body = ""};
    auto resp = client.Do(ctx, req);
    if (!resp) return base::Fail(base::Wrap(resp.error(), "fetch failed"));
    // Redirects are followed by the client, so this is the status of the final answer. The code
    // appears twice in the message, as in `HTTP 404: 404 Not Found`, and the body is not read.
    if ((*resp)->status() >= 400) {
      return base::Fail(
          base::Errorf("HTTP {}: {} {}", (*resp)->status(), (*resp)->status(), (*resp)->reason()));
    }
    // The cap applies while reading: the rest of a larger body is not kept.
    std::string body;
    while (body.size() < kMaxBody) {
      auto chunk = (*resp)->Read();
      if (!chunk) return base::Fail(base::Wrap(chunk.error(), "failed to read response"));
      // An empty chunk marks the end of the body.
      if (chunk->empty()) break;
      // The clip keeps the last chunk from overshooting the cap: with 5242000 bytes held, a chunk
      // of 4096 adds just 880.
      body.append(chunk->substr(0, kMaxBody - body.size()));
    }
    (*resp)->Close();
    // Conversion comes before truncation so that the limit is spent on readable text and the HTML
    // parser sees the page as it was read.
    std::string content = ProcessContent(body, (*resp)->headers().Get("Content-Type"));
    return mcp::NewTextResult(
        WrapExternalContent(TruncateContent(content, max_size), url, "fetched_page"));
  };
}

namespace {

// The shape both providers fill, so FormatSearchResults needs no knowledge of where an entry came
// from.
struct SearchResult {
  std::string title;
  std::string url;
  std::string snippet;
};

// Implementations differ in request and reply format. Name() ends up in the wrapper's source and
// in error messages, so changing it changes what callers see.
class SearchProvider {
 public:
  virtual ~SearchProvider() = default;
  virtual std::string Name() const = 0;
  virtual base::Result<std::vector<SearchResult>> Search(const base::Context& ctx,
                                                         const std::string& query,
                                                         int64_t max_results) = 0;
};

// Form encoding for one query value: `a b"c` becomes `a+b%22c`.
std::string FormEncode(std::string_view s) {
  std::string out;
  // The bytes are read as unsigned because isalnum is undefined for negative values, and because a
  // byte such as 0xC3 must print as `%C3`.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Reads at most `cap` bytes of the body.
base::Result<std::string> ReadCapped(http::Response& resp, size_t cap) {
  std::string body;
  while (body.size() < cap) {
    auto chunk = resp.Read();
    // A failed read discards what had arrived so far.
    if (!chunk) return base::Fail(chunk.error());
    if (chunk->empty()) break;
    body.append(chunk->substr(0, cap - body.size()));
  }
  return body;
}

class BraveSearchProvider final : public SearchProvider {
 public:
  BraveSearchProvider(std::string key, std::string base)
      : key_(std::move(key)), base_(std::move(base)) {}
  std::string Name() const override { return "brave"; }
  base::Result<std::vector<SearchResult>> Search(const base::Context& ctx, const std::string& query,
                                                 int64_t count) override {
    // The web_search handler clamps to the same range, but this class keeps its own bounds for any
    // direct caller.
    if (count <= 0) count = 8;
    if (count > 20) count = 20;
    std::string url =
        base_ + "/res/v1/web/search?count=" + std::to_string(count) + "&q=" + FormEncode(query);
    if (auto st = http::CheckRequestURL(url); !st) {
      return base::Fail(base::Wrap(st.error(), "create request"));
    }
    // The deadline is derived from the caller's context, so it covers the request along with
    // whatever limit the caller set. Every path below calls `cancel` once it is done with the
    // response, after the body has been read and not before.
    auto [dctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(15));
    http::Client client;
    auto resp = client.Do(
        dctx, {.method = "GET",
               .url = url,
               .headers = {{"Accept", "application/json"}, {"X-Subscription-Token", key_}},
               .body = ""});
    if (!resp) {
      cancel();
      return base::Fail(base::Wrap(resp.error(), "brave request failed"));
    }
    if ((*resp)->status() != 200) {
      // At most 1024 bytes of the error page go into the message. If even that read fails, the
      // status is reported with empty text.
      auto body = ReadCapped(**resp, 1024);
      cancel();
      return base::Fail(base::Errorf("brave returned HTTP {}: {}", (*resp)->status(),
                                     body ? *body : std::string()));
    }
    auto body = ReadCapped(**resp, 512 * 1024);
    cancel();
    if (!body) return base::Fail(base::Wrap(body.error(), "read response"));
    auto parsed = base::ParseJSON(*body);
    if (!parsed) return base::Fail(base::Wrap(parsed.error(), "parse response"));
    std::vector<SearchResult> out;
    const nlohmann::json& j = *parsed;
    // The const `operator[]` requires the key to exist, hence contains() first. A reply without a
    // `web` object is treated as no results, not as an error.
    if (!j.is_object() || !j.contains("web") || !j["web"].is_object()) return out;
    // value() returns a new object, and binding it to a const reference keeps it alive for the
    // loop. It would throw on a non-object, which the check above rules out.
    const nlohmann::json& results = j["web"].value("results", nlohmann::json::array());
    if (!results.is_array()) return out;
    for (const nlohmann::json& r : results) {
      if (!r.is_object()) continue;
      // A missing field or one that is not a string becomes an empty string, so one odd entry does
      // not fail the whole search.
      auto str = [&](const char* k) {
        return r.contains(k) && r[k].is_string() ? r[k].get<std::string>() : std::string();
      };
      out.push_back({str("title"), str("url"), str("description")});
    }
    return out;
  }

 private:
  std::string key_;
  std::string base_;
};

// The text of a JSON-RPC answer: its first content item's text, an error,
// or nullopt when it carries neither.
base::Result<std::optional<std::string>> ExaAnswer(const nlohmann::json& j) {
  if (!j.is_object()) return std::optional<std::string>();
  // The error is looked at before the result, so a reply carrying both fails.
  if (j.contains("error") && j["error"].is_object()) {
    jsonrpc::ErrorObject e = jsonrpc::DecodeErrorObject(jsonrpc::Json(j["error"]));
    return base::Fail(base::Errorf("exa error {}: {}", e.code, e.message));
  }
  if (j.contains("result") && j["result"].is_object()) {
    const nlohmann::json& content = j["result"].value("content", nlohmann::json::array());
    if (content.is_array() && !content.empty() && content[0].is_object()) {
      const nlohmann::json& first = content[0];
      // A first item without text gives an empty string, which is still an answer and ends the
      // search in ParseExaSSEResponse. The empty optional below means "nothing here, look
      // further".
      return std::optional<std::string>(first.contains("text") && first["text"].is_string()
                                            ? first["text"].get<std::string>()
                                            : "");
    }
  }
  return std::optional<std::string>();
}

}  // namespace

base::Result<std::string> ParseExaSSEResponse(std::string_view reply) {
  size_t pos = 0;
  // `pos` may equal the size after a trailing newline; substr accepts that and yields an empty
  // last line.
  while (pos <= reply.size()) {
    size_t nl = reply.find('\n', pos);
    std::string_view line =
        reply.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (line.size() > 5 && line.starts_with("data: ")) {
      auto parsed = base::ParseJSON(line.substr(6));
      // A data line that does not parse is passed over. One holding a JSON-RPC error makes the
      // macro return at once, so later events are not read.
      if (parsed) {
        VM_ASSIGN_OR_RETURN(std::optional<std::string> text, ExaAnswer(*parsed));
        if (text) return *text;
      }
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Reached when no data line gave an answer, which is the normal path for a plain JSON reply.
  auto whole = base::ParseJSON(reply);
  if (whole) {
    VM_ASSIGN_OR_RETURN(std::optional<std::string> text, ExaAnswer(*whole));
    if (text) return *text;
  }
  return std::string();
}

namespace {

class ExaSearchProvider final : public SearchProvider {
 public:
  explicit ExaSearchProvider(std::string base) : base_(std::move(base)) {}
  std::string Name() const override { return "exa"; }
  base::Result<std::vector<SearchResult>> Search(const base::Context& ctx, const std::string& query,
                                                 int64_t count) override {
    // There is no upper bound in this class; the handler has already limited the count to 20.
    if (count <= 0) count = 8;
    // The ordered type keeps the keys in the order written here, which makes the request body
    // predictable down to the byte.
    const nlohmann::ordered_json params = {{"name", "web_search_exa"},
                                           {"arguments",
                                            {{"query", query},
                                             {"numResults", count},
                                             {"livecrawl", "fallback"},
                                             {"type", "auto"},
                                             {"contextMaxCharacters", 10000}}}};
    std::string url = base_ + "/mcp";
    if (auto st = http::CheckRequestURL(url); !st) {
      return base::Fail(base::Wrap(st.error(), "create request"));
    }
    // Works as in the Brave provider, with 25 seconds for the whole exchange.
    auto [dctx, cancel] = base::Context::WithTimeout(ctx, std::chrono::seconds(25));
    http::Client client;
    auto resp = client.Do(
        dctx, {.method = "POST",
               .url = url,
               .headers = {{"Accept", "application/json, text/event-stream"},
                           {"Content-Type", "application/json"}},
               .body = jsonrpc::EncodeRequest(jsonrpc::RequestID("1"), "tools/call", params)});
    if (!resp) {
      cancel();
      return base::Fail(base::Wrap(resp.error(), "exa request failed"));
    }
    if ((*resp)->status() != 200) {
      auto text = ReadCapped(**resp, 1024);
      cancel();
      return base::Fail(base::Errorf("exa returned HTTP {}: {}", (*resp)->status(),
                                     text ? *text : std::string()));
    }
    auto text = ReadCapped(**resp, 1024 * 1024);
    cancel();
    if (!text) return base::Fail(base::Wrap(text.error(), "read response"));
    VM_ASSIGN_OR_RETURN(std::string answer, ParseExaSSEResponse(*text));
    std::vector<SearchResult> out;
    // The endpoint returns one block of text, so it becomes a single entry with a made-up title
    // and `exa:search` in place of an address. An empty answer leaves the list empty, which is
    // formatted as no results.
    if (!answer.empty()) out.push_back({"Exa Search: " + query, "exa:search", answer});
    return out;
  }

 private:
  std::string base_;
};

// The environment is read when the handler is built, so later changes do not affect an existing
// handler. Asking for Brave without a key falls back to Exa without an error.
std::shared_ptr<SearchProvider> ResolveSearchProvider() {
  // Exactly "brave" in any case: a value with blanks around it is not.
  const std::string which = base::Getenv("VELMORA_SEARCH_PROVIDER");
  const std::string key = base::Getenv("VELMORA_BRAVE_API_KEY");
  if (base::ToLowerASCII(which) == "brave" && !key.empty()) {
    return std::make_shared<BraveSearchProvider>(
        key, base::EnvOr("VELMORA_BRAVE_SEARCH_URL", "https://api.search.brave.com"));
  }
  return std::make_shared<ExaSearchProvider>(
      base::EnvOr("VELMORA_EXA_MCP_URL", "https://mcp.exa.ai"));
}

std::string FormatSearchResults(const std::string& query,
                                const std::vector<SearchResult>& results) {
  if (results.empty()) return "No search results found for: " + query;
  std::string out = "## Web Search Results for " + base::Quote(query) + "\n\n";
  for (size_t i = 0; i < results.size(); ++i) {
    const SearchResult& r = results[i];
    out += fmt::format("{}. **[{}]({})**\n", i + 1, r.title, r.url);
    if (!r.snippet.empty()) {
      std::string snippet = r.snippet.size() > 500 ? r.snippet.substr(0, 500) + "..." : r.snippet;
      // Three blanks put the snippet under the text of a one-digit item such as `1. `, so it stays
      // part of that item.
      out += "   " + snippet + "\n";
    }
    out += "\n";
  }
  return out;
}

}  // namespace

mcp::ToolHandler MakeWebSearchHandler() {
  // Held through a shared pointer so that copies of the handler use the same provider object.
  std::shared_ptr<SearchProvider> provider = ResolveSearchProvider();
  return [provider](const base::Context& ctx,
                    std::string_view args) -> base::Result<mcp::ToolResult> {
    std::string query;
    int64_t num_results = 0;
    InputDecoder d(args);
    d.String("query", query);
    d.Int("num_results", num_results);
    VM_RETURN_IF_ERROR(d.Ok());
    if (query.empty()) return base::Fail(base::Error::New("query is required"));
    // A missing, zero or negative count gives 8, and 50 gives 20.
    if (num_results <= 0) num_results = 8;
    if (num_results > 20) num_results = 20;
    auto results = provider->Search(ctx, query, num_results);
    if (!results) {
      return base::Fail(base::Wrap(results.error(), "search failed ({})", provider->Name()));
    }
    return mcp::NewTextResult(WrapExternalContent(
        FormatSearchResults(query, *results), "web_search:" + provider->Name(), "search_results"));
  };
}

}  // namespace velmora::tools
