/*
 * Answers questions about a GitHub token by sending GET requests to the REST API and turning the
 * JSON replies into typed values. Each operation goes through getJSON, which sets the headers,
 * maps the status to an error and parses the body; the operation then checks the shape of the JSON
 * and copies out the fields it needs. Single lookups and lists share repositoryFromPayload, so
 * both demand the same fields. Failures come back as base::Result errors, with no retry or cache.
 * A Client holds just its base URL and HTTP client, both set at construction, so operations may be
 * called in any order.
 */
#include "sourcecontrol/github/client.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::github {
namespace {

// Big enough for a page of 100 repositories, small enough that a broken
// peer cannot make the server hold an unbounded body.
constexpr size_t kMaxBodyBytes = 16 << 20;

// Stands for valid JSON of the wrong shape or type; a body that does not parse gets the parser's
// own error, wrapped in getJSON.
const base::Error kDecodeFailed = base::Error::New("github response decode failed");

// An unset variable and a blank one both give "", which the callers treat as not configured. The
// copy into std::string is needed because getenv wants a terminated string and a string_view does
// not promise one.
std::string envValue(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? base::Trimmed(v) : std::string();
}

// A string field as the decoder reads it: absent or null is empty, another
// type is a decode failure.
base::Result<std::string> stringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Fail(kDecodeFailed);
  return it->get<std::string>();
}

// A 64-bit integer field; absent or null is 0.
base::Result<int64_t> idField(const nlohmann::json& obj) {
  auto it = obj.find("id");
  if (it == obj.end() || it->is_null()) return int64_t{0};
  // nlohmann parses non-negative integers as unsigned, so ordinary ids take this branch. The bound
  // keeps 9223372036854775808 and above from turning negative in the cast.
  if (it->is_number_unsigned()) {
    uint64_t v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return base::Fail(kDecodeFailed);
    return static_cast<int64_t>(v);
  }
  if (!it->is_number_integer()) return base::Fail(kDecodeFailed);
  return it->get<int64_t>();
}

}  // namespace

Client::Client(std::string base_url, std::shared_ptr<const http::Client> http)
    : base_url_(std::move(base_url)), http_(std::move(http)) {}

base::Result<std::shared_ptr<Client>> NewClient(std::string_view base_url,
                                                std::shared_ptr<const http::Client> http) {
  std::string url = base::Trimmed(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (url.empty()) return base::Fail(base::Error::New("github API base URL is not configured"));
  if (!http) {
    http = std::make_shared<const http::Client>(
        http::ClientOptions{.timeout = std::chrono::seconds(15)});
  }
  return std::make_shared<Client>(std::move(url), std::move(http));
}

std::shared_ptr<Client> NewClientFromEnvironment() {
  auto c = NewClient(envValue(kAPIBaseURLVariable));
  // The error text is dropped, so callers must test for null before use.
  return c ? *c : nullptr;
}

std::string WebHostFromEnvironment() {
  std::string host = envValue(kWebHostVariable);
  return host.empty() ? std::string(kDefaultWebHost) : host;
}

base::Result<nlohmann::json> Client::getJSON(const base::Context& ctx, std::string_view path,
                                             std::string_view token, http::Headers* headers) {
  std::string bearer = base::Trimmed(token);
  // Checked before the request is built: a blank token costs no traffic and reports the same error
  // as a 401.
  if (bearer.empty()) return base::Fail(ErrAuthenticationRequired);
  http::ClientRequest req{.method = "GET", .url = base_url_ + std::string(path)};
  req.headers.Set("Authorization", "Bearer " + bearer);
  req.headers.Set("Accept", "application/vnd.github+json");
  req.headers.Set("X-GitHub-Api-Version", "2022-11-28");
  auto got = http_->Fetch(ctx, req, kMaxBodyBytes);
  if (!got) return base::Fail(got.error());
  // Copied before the status is looked at, so the caller has the headers even when the call then
  // fails with, say, a 403. After a transport error they are left untouched.
  if (headers) *headers = got->headers;
  switch (got->status) {
    case 200: {
      auto v = base::ParseJSON(got->body);
      if (!v) return base::Fail(base::Wrap(v.error(), "github: decode response"));
      return std::move(*v);
    }
    case 401:
      return base::Fail(ErrAuthenticationRequired);
    case 403:
    // GitHub also answers 404 for a private repository the token cannot see, so the two statuses
    // share one error.
    case 404:
      return base::Fail(ErrRepositoryForbidden);
    // Other 2xx codes land here too: a 204 is an error because callers need a body. Just the
    // number enters the text, never the body.
    default:
      return base::Fail(
          base::Error::New(fmt::format("github request failed: status {}", got->status)));
  }
}

std::vector<std::string> parseScopes(std::string_view header) {
  std::vector<std::string> out;
  for (std::string_view piece : base::Split(header, ",")) {
    std::string s = base::Trimmed(piece);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

// Types are checked before presence: a numeric full_name is a decode failure though the field is
// optional, while an absent name reads as empty and is caught by the final check.
base::Result<Repository> repositoryFromPayload(const nlohmann::json& payload) {
  if (!payload.is_object()) return base::Fail(kDecodeFailed);
  VM_ASSIGN_OR_RETURN(int64_t id, idField(payload));
  VM_ASSIGN_OR_RETURN(std::string full_name, stringField(payload, "full_name"));
  VM_ASSIGN_OR_RETURN(std::string name, stringField(payload, "name"));
  VM_ASSIGN_OR_RETURN(std::string clone_url, stringField(payload, "clone_url"));
  VM_ASSIGN_OR_RETURN(std::string default_branch, stringField(payload, "default_branch"));
  VM_ASSIGN_OR_RETURN(std::string visibility, stringField(payload, "visibility"));
  bool is_private = false;
  if (auto it = payload.find("private"); it != payload.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::Fail(kDecodeFailed);
    is_private = it->get<bool>();
  }
  std::string owner;
  if (auto it = payload.find("owner"); it != payload.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(kDecodeFailed);
    VM_ASSIGN_OR_RETURN(owner, stringField(*it, "login"));
  }
  Repository r{.provider_repo_id = std::to_string(id),
               .full_name = base::Trimmed(full_name),
               .owner = base::Trimmed(owner),
               .repo = base::Trimmed(name),
               .clone_url = base::Trimmed(clone_url),
               .default_branch = base::Trimmed(default_branch),
               .visibility = base::Trimmed(visibility),
               .private_repo = is_private};
  // An explicit value such as "internal" wins; the flag is used just when visibility is absent or
  // blank.
  if (r.visibility.empty()) r.visibility = is_private ? "private" : "public";
  // Id 0 means absent, as idField reports it. The strings are tested after trimming, so an owner
  // of "  " counts as missing.
  if (id == 0 || r.owner.empty() || r.repo.empty() || r.clone_url.empty() ||
      r.default_branch.empty()) {
    return base::Fail(
        base::Error::New("github repository response is missing required source fields"));
  }
  return r;
}

// What a path segment may hold besides the unreserved bytes; "/", "?", "#"
// and "%" are escaped, and so are "." and ".." as whole segments, so an
// owner or a name cannot reach another route.
constexpr std::string_view kPathSegmentKeep = "$&+,:;=@";

base::Result<TokenProfile> Client::AuthenticateToken(const base::Context& ctx,
                                                     std::string_view token) {
  http::Headers headers;
  VM_ASSIGN_OR_RETURN(nlohmann::json user, getJSON(ctx, "/user", token, &headers));
  if (!user.is_object()) return base::Fail(kDecodeFailed);
  VM_ASSIGN_OR_RETURN(int64_t id, idField(user));
  VM_ASSIGN_OR_RETURN(std::string login, stringField(user, "login"));
  login = base::Trimmed(login);
  if (id == 0 || login.empty()) {
    return base::Fail(base::Error::New("github user response is missing required identity fields"));
  }
  // The scopes come from a response header, not the JSON, which is why this call hands `headers`
  // to getJSON.
  return TokenProfile{.provider_user_id = std::to_string(id),
                      .login = std::move(login),
                      .scopes = parseScopes(headers.Get("X-OAuth-Scopes"))};
}

base::Result<Repository> Client::CheckRepositoryAccess(const base::Context& ctx,
                                                       std::string_view token,
                                                       std::string_view owner,
                                                       std::string_view repo) {
  std::string o = base::Trimmed(owner), r = base::Trimmed(repo);
  // Refused without a request, since a blank owner would produce a path like "/repos//x".
  if (o.empty() || r.empty()) return base::Fail(ErrRepositoryForbidden);
  // Owner and name are escaped separately and joined by a literal "/", so "a/b" and "c?d" give
  // "/repos/a%2Fb/c%3Fd", still two segments.
  VM_ASSIGN_OR_RETURN(nlohmann::json payload,
                      getJSON(ctx,
                              "/repos/" + base::PercentEscapePathSegment(o, kPathSegmentKeep) +
                                  "/" + base::PercentEscapePathSegment(r, kPathSegmentKeep),
                              token));
  return repositoryFromPayload(payload);
}

base::Result<std::vector<Repository>> Client::ListRepositories(const base::Context& ctx,
                                                               std::string_view token) {
  VM_ASSIGN_OR_RETURN(
      nlohmann::json list,
      getJSON(ctx,
              "/user/repos?affiliation=owner,collaborator,organization_member&per_page=100&"
              "sort=updated",
              token));
  if (!list.is_array()) return base::Fail(kDecodeFailed);
  std::vector<Repository> out;
  out.reserve(list.size());
  for (const auto& item : list) {
    // The macro returns at the first bad element, so one malformed repository fails the whole call
    // and no partial list is returned.
    VM_ASSIGN_OR_RETURN(Repository r, repositoryFromPayload(item));
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace velmora::github
