#include "api/providers/credentials_handler.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/serving/json_writer.h"
#include "base/json.h"

namespace velmora::api {
namespace {

using Json = nlohmann::ordered_json;

std::string invalidProviderMessage() {
  return fmt::format("invalid provider: must be one of [{}]",
                     fmt::join(llm::builtInLLMProviderIDs(), ", "));
}

// The key of the body; nullopt when the body is not an object of that shape.
std::optional<std::string> decodeAPIKey(const std::string& body) {
  auto parsed = base::ParseOrderedJSON(body);
  if (!parsed) return std::nullopt;
  if (parsed->is_null()) return std::string();
  if (!parsed->is_object()) return std::nullopt;
  auto it = parsed->find("api_key");
  if (it == parsed->end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

CredentialsHandler::CredentialsHandler(CredentialsHandlerOptions options)
    : options_(std::move(options)) {}

std::optional<ResolvedCredentialProvider> CredentialsHandler::resolveCredentialProvider(
    std::string_view id) const {
  const llm::ProviderDef* builtin =
      options_.builtin_def ? options_.builtin_def(id) : llm::FindProviderDef(id);
  if (builtin) {
    return ResolvedCredentialProvider{.def = *builtin,
                                      .config = llm::AdapterConfig{.provider = std::string(id)}};
  }
  if (!options_.catalog) return std::nullopt;
  auto cfg = options_.catalog->AdapterConfig(id, "");
  if (!cfg) return std::nullopt;
  auto def = options_.catalog->ProviderDefFor(id);
  if (!def) return std::nullopt;
  return ResolvedCredentialProvider{.def = std::move(*def), .config = std::move(*cfg)};
}

void CredentialsHandler::SetCredential(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("provider");
  auto resolved = resolveCredentialProvider(id);
  if (!resolved) return writeError(w, 400, invalidProviderMessage());
  auto key = decodeAPIKey(r.body);
  if (!key) return writeError(w, 400, "invalid request body");
  if (key->empty()) return writeError(w, 400, "api_key is required");

  if (auto s =
          llm::ValidateAPIKeyWithDef(r.context, *key, resolved->def, options_.validation_timeout);
      !s) {
    return writeError(w, 422, s.error().message());
  }
  // Saved before it goes live: a key the store refuses must not look set
  // now and vanish at the next start, and the previous key stays in use.
  if (auto s = options_.store->SetCredential(r.context, id, *key); !s) {
    if (options_.logger) {
      options_.logger->Error("failed to persist credential",
                             {log::String("provider", id), log::Err(s.error())});
    }
    return writeError(w, 500, "failed to save credential");
  }
  resolved->config.api_key = *key;
  if (auto s = options_.registry->AddProvider(std::move(resolved->config)); !s) {
    return writeError(w, 500, "failed to configure provider: " + s.error().message());
  }
  writeJSON(w, 200, Json{{"provider", id}, {"validated", true}});
}

void CredentialsHandler::DeleteCredential(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("provider");
  if (!resolveCredentialProvider(id)) return writeError(w, 400, invalidProviderMessage());
  if (auto s = options_.registry->RemoveProvider(id); !s) {
    return writeError(w, 500, "failed to remove provider: " + s.error().message());
  }
  if (auto s = options_.store->DeleteCredential(r.context, id); !s && options_.logger) {
    options_.logger->Error("failed to delete persisted credential",
                           {log::String("provider", id), log::Err(s.error())});
  }
  writeJSON(w, 200, Json{{"provider", id}, {"removed", true}});
}

std::map<std::string, http::Handler> CredentialsHandlers(
    std::shared_ptr<CredentialsHandler> handler) {
  return {{"SetCredential",
           [handler](http::ResponseWriter& w, http::Request& r) { handler->SetCredential(w, r); }},
          {"DeleteCredential", [handler](http::ResponseWriter& w, http::Request& r) {
             handler->DeleteCredential(w, r);
           }}};
}

}  // namespace velmora::api
