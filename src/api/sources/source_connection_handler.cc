#include "api/sources/source_connection_handler.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/store/errors.h"
#include "api/store/source_connection_store.h"
#include "base/json.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

using ojson = nlohmann::ordered_json;

void writeProviderUnavailable(http::ResponseWriter& w) {
  writeCoded(w, 503, "source provider unavailable", "source_provider_unavailable");
}

RequestIdentityPtr identityOf(http::ResponseWriter& w, const http::Request& r) {
  RequestIdentityPtr identity = RequestIdentityFromContext(r.context);
  if (!identity) writeCoded(w, 401, "request identity required", "source_auth_required");
  return identity;
}

constexpr size_t kMaxPATBytes = 1024;

// The body's token: one JSON object whose only key is "token" (a string or
// null); anything else is refused.
std::optional<std::string> decodePATBody(std::string_view body) {
  auto v = base::ParseJSON(body);
  if (!v || !v->is_object()) return std::nullopt;
  std::string token;
  for (const auto& [key, value] : v->items()) {
    if (key != "token") return std::nullopt;
    if (value.is_null()) continue;
    if (!value.is_string()) return std::nullopt;
    token = value.get<std::string>();
  }
  return token;
}

ojson repositoryJSON(const std::string& connection_id, const github::Repository& r) {
  return ojson{{"source_connection_id", connection_id},
               {"provider", "github"},
               {"provider_repo_id", r.provider_repo_id},
               {"full_name", r.full_name},
               {"owner", r.owner},
               {"repo", r.repo},
               {"clone_url", r.clone_url},
               {"default_branch", r.default_branch},
               {"visibility", r.visibility},
               {"private", r.private_repo}};
}

}  // namespace

void writeSourceConnectionProviderError(http::ResponseWriter& w, const base::Error& e) {
  if (base::Is(e, github::ErrAuthenticationRequired)) {
    return writeCoded(w, 401, "source authentication required", "source_auth_required");
  }
  writeCoded(w, 502, "source provider request failed", "source_provider_unavailable");
}

void writeSourceConnectionStoreError(http::ResponseWriter& w, const base::Error& e) {
  struct Row {
    const base::Error* error;
    int status;
    const char* code;
  };
  static const Row kRows[] = {
      {&ErrCredentialEncryptionUnconfigured, 409, "credential_encryption_unconfigured"},
      {&ErrSourceAuthenticationRequired, 401, "source_auth_required"},
      {&ErrSourceAuthenticationFailed, 401, "source_auth_failed"},
      {&ErrConstraintViolation, 409, "invalid_request"},
  };
  for (const Row& row : kRows) {
    if (base::Is(e, *row.error)) return writeCoded(w, row.status, e.message(), row.code);
  }
  writeError(w, 500, "source connection operation failed");
}

SourceConnectionHandler::SourceConnectionHandler(
    std::shared_ptr<Store> store, std::shared_ptr<github::SourceGitHubConnector> github)
    : store_(std::move(store)), github_(std::move(github)) {}

std::shared_ptr<SourceConnectionHandler> NewSourceConnectionHandler(
    std::shared_ptr<Store> store, std::shared_ptr<github::SourceGitHubConnector> github) {
  return std::make_shared<SourceConnectionHandler>(std::move(store), std::move(github));
}

std::map<std::string, http::Handler> SourceConnectionHandler::Handlers() {
  auto self = shared_from_this();
  using Method = void (SourceConnectionHandler::*)(http::ResponseWriter&, http::Request&) const;
  auto bind = [self](Method m) -> http::Handler {
    return [self, m](http::ResponseWriter& w, http::Request& r) { ((*self).*m)(w, r); };
  };
  return {
      {"List", bind(&SourceConnectionHandler::list)},
      {"CreateGitHubPAT", bind(&SourceConnectionHandler::createGitHubPAT)},
      {"ListRepositories", bind(&SourceConnectionHandler::listRepositories)},
  };
}

void SourceConnectionHandler::list(http::ResponseWriter& w, http::Request& r) const {
  RequestIdentityPtr identity = identityOf(w, r);
  if (!identity) return;
  auto list = store_->ListSourceConnections(r.context, identity->account_id, identity->user_id);
  if (!list) return writeSourceConnectionStoreError(w, list.error());
  writeJSON(w, 200, ojson(SourceConnectionPage{.source_connections = std::move(*list)}));
}

void SourceConnectionHandler::createGitHubPAT(http::ResponseWriter& w, http::Request& r) const {
  RequestIdentityPtr identity = identityOf(w, r);
  if (!identity) return;
  if (!github_) return writeProviderUnavailable(w);
  std::optional<std::string> token = decodePATBody(r.body);
  if (!token) return writeCoded(w, 400, "invalid request body", "invalid_request");
  *token = base::Trimmed(*token);
  if (token->empty()) return writeCoded(w, 400, "token is required", "invalid_request");
  // A token travels in a request header: one of visible ASCII and of a
  // length no provider issues beyond is all that can be one.
  if (token->size() > kMaxPATBytes || std::any_of(token->begin(), token->end(), [](char c) {
        return static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f;
      })) {
    return writeCoded(w, 400, "token is invalid", "invalid_request");
  }
  // A server without a root key says so before the token goes anywhere.
  if (auto codec = sourceCredentialCodecFromEnvironment(); !codec) {
    return writeSourceConnectionStoreError(w, codec.error());
  }
  auto profile = github_->AuthenticateToken(r.context, *token);
  if (!profile) return writeSourceConnectionProviderError(w, profile.error());
  auto created =
      store_->CreateSourceConnectionWithCredential(r.context,
                                                   {.account_id = identity->account_id,
                                                    .user_id = identity->user_id,
                                                    .provider = "github",
                                                    .provider_user_id = profile->provider_user_id,
                                                    .provider_login = profile->login,
                                                    .scopes = profile->scopes},
                                                   {.kind = "pat", .secret = *token});
  if (!created) return writeSourceConnectionStoreError(w, created.error());
  writeJSON(w, 201, ojson(*created));
}

void SourceConnectionHandler::listRepositories(http::ResponseWriter& w, http::Request& r) const {
  RequestIdentityPtr identity = identityOf(w, r);
  if (!identity) return;
  const std::string id = base::Trimmed(r.PathValue("sourceConnectionID"));
  if (id.empty()) {
    return writeCoded(w, 400, "source connection id is required", "invalid_request");
  }
  if (!github_) return writeProviderUnavailable(w);
  auto conn = store_->GetSourceConnection(r.context, identity->account_id, id);
  if (!conn) return writeSourceConnectionStoreError(w, conn.error());
  if (conn->user_id != identity->user_id || conn->provider != "github" || conn->status != "ready") {
    return writeCoded(w, 401, "source authentication required", "source_auth_required");
  }
  auto secret = store_->GetSourceCredentialSecret(r.context, identity->account_id, conn->id, "pat");
  if (!secret) return writeSourceConnectionStoreError(w, secret.error());
  auto repos = github_->ListRepositories(r.context, secret->secret);
  if (!repos) return writeSourceConnectionProviderError(w, repos.error());
  ojson page{{"source_connection_id", conn->id}, {"repositories", ojson::array()}};
  for (const auto& repo : *repos) page["repositories"].push_back(repositoryJSON(conn->id, repo));
  writeJSON(w, 200, page);
}

}  // namespace velmora::api
