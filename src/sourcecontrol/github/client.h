// The server's client of the GitHub REST API: who a token belongs to and
// which scopes it grants, whether it reaches one repository, and which
// repositories it reaches (one page of at most 100).
//
//   auto gh = NewClient(base_url);   // the configured REST base URL
//   if (!gh) return gh.error();
//   VM_ASSIGN_OR_RETURN(TokenProfile who, (*gh)->AuthenticateToken(ctx, token));
//   auto repo = (*gh)->CheckRepositoryAccess(ctx, token, "octo", "hello");
//   if (!repo && base::Is(repo.error(), ErrRepositoryForbidden)) ...
//
// The token travels only in the Authorization header; no error text carries
// it (transport errors name the URL, which never holds it).
//
// Thread-safety: a Client holds no mutable state; one serves every request.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client/client.h"

namespace velmora::github {

inline const base::Error ErrAuthenticationRequired =
    base::Error::New("github authentication required");
inline const base::Error ErrRepositoryForbidden = base::Error::New("github repository forbidden");

// The variables that configure GitHub: the REST base URL (no client without
// it) and the web host whose remotes count as GitHub remotes.
inline constexpr std::string_view kAPIBaseURLVariable = "VELMORA_GITHUB_API_BASE_URL";
inline constexpr std::string_view kWebHostVariable = "VELMORA_GITHUB_WEB_HOST";
inline constexpr std::string_view kDefaultWebHost = "github.com";

struct TokenProfile {
  std::string provider_user_id;  // decimal
  std::string login;
  std::vector<std::string> scopes;
};

struct Repository {
  std::string provider_repo_id;  // decimal
  std::string full_name;
  std::string owner;
  std::string repo;
  std::string clone_url;
  std::string default_branch;
  std::string visibility;
  bool private_repo = false;
};

// What the handlers need of GitHub; any implementation of the three
// operations can stand in for the client.
class SourceGitHubConnector {
 public:
  virtual ~SourceGitHubConnector() = default;
  virtual base::Result<TokenProfile> AuthenticateToken(const base::Context& ctx,
                                                       std::string_view token) = 0;
  virtual base::Result<Repository> CheckRepositoryAccess(const base::Context& ctx,
                                                         std::string_view token,
                                                         std::string_view owner,
                                                         std::string_view repo) = 0;
  virtual base::Result<std::vector<Repository>> ListRepositories(const base::Context& ctx,
                                                                 std::string_view token) = 0;
};

class Client final : public SourceGitHubConnector {
 public:
  Client(std::string base_url, std::shared_ptr<const http::Client> http);

  const std::string& base_url() const { return base_url_; }

  base::Result<TokenProfile> AuthenticateToken(const base::Context& ctx,
                                               std::string_view token) override;
  base::Result<Repository> CheckRepositoryAccess(const base::Context& ctx, std::string_view token,
                                                 std::string_view owner,
                                                 std::string_view repo) override;
  base::Result<std::vector<Repository>> ListRepositories(const base::Context& ctx,
                                                         std::string_view token) override;

  // One GET of base URL + path; the decoded body for status 200, the
  // response headers in `headers` when given.
  base::Result<nlohmann::json> getJSON(const base::Context& ctx, std::string_view path,
                                       std::string_view token, http::Headers* headers = nullptr);

 private:
  std::string base_url_;
  std::shared_ptr<const http::Client> http_;
};

// A client for `base_url` (blanks and trailing "/" removed). An empty one is
// refused: the address of GitHub is configuration. Without an HTTP client
// one with a 15-second whole-request limit is made.
base::Result<std::shared_ptr<Client>> NewClient(std::string_view base_url,
                                                std::shared_ptr<const http::Client> http = nullptr);

// The client of the configured base URL, or null when it is not set.
std::shared_ptr<Client> NewClientFromEnvironment();

// The configured GitHub web host (default "github.com"), trimmed.
std::string WebHostFromEnvironment();

// "a, b,,c" -> {"a", "b", "c"}: split at ",", trimmed, empty pieces dropped.
std::vector<std::string> parseScopes(std::string_view header);

// A repository from GitHub's JSON; "github repository response is missing
// required source fields" when id, owner login, name, clone URL or default
// branch is missing.
base::Result<Repository> repositoryFromPayload(const nlohmann::json& payload);

// `segment` escaped as one URL path segment ("/" becomes "%2F").
std::string escapePathSegment(std::string_view segment);

}  // namespace velmora::github
