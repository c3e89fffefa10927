/*
 * Serves the routes that list, create, update and delete local LLM providers, and carries each
 * change from the store into the dispatch registry. Create and Update decode the body and meet in
 * upsert, which looks for a clash with an ACP provider, normalises the request against the stored
 * row if there is one, saves it, registers an adapter for it and then calls the change callback.
 * Delete goes the same way, store first and registry second. Providers are answered with their key
 * blanked.
 */
#include "api/providers/local_llm_providers_handler.h"

#include <nlohmann/json.hpp>
#include <set>

#include "api/serving/json_writer.h"
#include "api/store/errors.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "providers/llm/url_parts.h"

namespace velmora::api {
namespace {

using Json = nlohmann::ordered_json;

// 2 to 63 characters, starting with a letter: "a1" passes, "a" and "1a" do not. The size test
// comes first because front() needs a non-empty view. Capitals are refused here, so the caller
// lowercases beforehand.
bool validProviderID(std::string_view id) {
  if (id.size() < 2 || id.size() > 63) return false;
  if (id.front() < 'a' || id.front() > 'z') return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

base::Error invalid(std::string message) { return base::Error::New(std::move(message)); }

// Typed members of the request body; a member of another type fails the
// decoding as a whole.
bool readString(const Json& j, const char* key, std::string& out) {
  // Missing and null both succeed and leave `out` as it was, so later code cannot tell them from
  // an empty string.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readInt(const Json& j, const char* key, int64_t& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return true;
  // A number with a fraction part, even 4096.0, is a float to the parser and is refused. Negative
  // integers pass here and are caught in normalizeLocalLLMModels with a message that names the
  // model.
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

// nullopt stands for a body of the wrong shape as a whole. A JSON null is instead an empty
// request, which fails later with the message of the first field found wanting.
std::optional<UpsertLocalLLMProviderRequest> decodeRequest(const std::string& body) {
  auto parsed = base::ParseOrderedJSON(body);
  if (!parsed) return std::nullopt;
  Json j = std::move(*parsed);
  UpsertLocalLLMProviderRequest req;
  if (j.is_null()) return req;
  if (!j.is_object()) return std::nullopt;
  if (!readString(j, "id", req.id) || !readString(j, "display_name", req.display_name) ||
      !readString(j, "base_url", req.base_url) || !readString(j, "api_key", req.api_key) ||
      !readString(j, "api_key_action", req.api_key_action)) {
    return std::nullopt;
  }
  if (auto it = j.find("models"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const Json& m : *it) {
      // A null entry becomes a model without an id, which normalizeLocalLLMModels then skips.
      if (m.is_null()) {
        req.models.emplace_back();
        continue;
      }
      if (!m.is_object()) return std::nullopt;
      LocalLLMModel model;
      if (!readString(m, "id", model.id) || !readString(m, "display_name", model.display_name) ||
          !readInt(m, "context_window", model.context_window) ||
          !readInt(m, "max_output_tokens", model.max_output_tokens)) {
        return std::nullopt;
      }
      req.models.push_back(std::move(model));
    }
  }
  return req;
}

// Picks the key to store. With no action, a sent key replaces the stored one and a blank key keeps
// it, so a client that sends back what it read, where the key is blank, does not wipe it.
// "preserve" ignores a key sent along, and "clear" is the way to remove one.
base::Result<std::string> normalizeLocalLLMProviderAPIKey(
    const LocalLLMProvider* existing, const UpsertLocalLLMProviderRequest& req) {
  const std::string action = base::Trimmed(req.api_key_action);
  const std::string key = base::Trimmed(req.api_key);
  // On a create there is no stored key, so "preserve" then gives an empty one, which is allowed.
  const std::string stored = existing ? existing->api_key : std::string();
  if (action.empty()) return key.empty() ? stored : key;
  if (action == "clear") return std::string();
  if (action == "replace") {
    if (key.empty())
      return base::Fail(invalid("api_key is required when api_key_action is replace"));
    return key;
  }
  if (action == "preserve") return stored;
  return base::Fail(invalid("api_key_action must be one of preserve, replace, or clear"));
}

// Keeps the order of the request, which matters: LocalLLMProviderAdapterConfig makes the first
// model the default.
base::Result<std::vector<LocalLLMModel>> normalizeLocalLLMModels(
    const std::vector<LocalLLMModel>& models) {
  std::vector<LocalLLMModel> out;
  std::set<std::string> seen;
  for (const LocalLLMModel& m : models) {
    std::string id = base::Trimmed(m.id);
    if (id.empty()) continue;
    // Ids are compared after trimming, so "m1" and " m1 " are duplicates, while "M1" and "m1" are
    // two models. The set holds its own copy, which lets `id` be moved into the result below.
    if (!seen.insert(id).second) {
      return base::Fail(invalid("duplicate model id " + base::Quote(id)));
    }
    std::string name = base::Trimmed(m.display_name);
    if (name.empty()) name = id;
    if (m.context_window < 0) {
      return base::Fail(invalid("context_window for " + base::Quote(id) + " must be >= 0"));
    }
    if (m.max_output_tokens < 0) {
      return base::Fail(invalid("max_output_tokens for " + base::Quote(id) + " must be >= 0"));
    }
    out.push_back(LocalLLMModel{.id = std::move(id),
                                .display_name = std::move(name),
                                .context_window = m.context_window,
                                .max_output_tokens = m.max_output_tokens});
  }
  // Counted after blank ids were skipped: a list of [null] is refused just like an empty one.
  if (out.empty()) return base::Fail(invalid("at least one model is required"));
  return out;
}

// The provider as answered: never with its key.
Json withoutKey(LocalLLMProvider p) {
  p.api_key.clear();
  return Json(p);
}

}  // namespace

// Merges the request with the stored row, or with nothing on a create. Blank display_name and
// base_url fall back to the stored values, but models do not: an update has to send the full list
// again. The first rule broken is the one answered.
base::Result<LocalLLMProvider> normalizeLocalLLMProvider(
    const LocalLLMProvider* existing, const UpsertLocalLLMProviderRequest& req,
    const std::vector<std::string>& reserved_acp_names) {
  LocalLLMProvider out;
  out.id = base::ToLowerASCII(base::TrimSpace(req.id));
  if (out.id.empty() && existing) out.id = existing->id;
  if (!validProviderID(out.id)) {
    return base::Fail(invalid(
        "id must start with a letter and contain only lowercase letters, numbers, and hyphens"));
  }
  for (const std::string& builtin : builtInLLMProviderIDs()) {
    if (out.id == builtin) {
      return base::Fail(
          invalid("id " + base::Quote(out.id) + " conflicts with a built-in LLM provider"));
    }
  }
  for (const std::string& name : reserved_acp_names) {
    if (out.id == name) {
      return base::Fail(invalid("id " + base::Quote(out.id) + " conflicts with an ACP provider"));
    }
  }

  out.display_name = base::Trimmed(req.display_name);
  if (out.display_name.empty() && existing) out.display_name = existing->display_name;
  if (out.display_name.empty()) out.display_name = out.id;

  out.base_url = llm::TrimTrailingSlashes(base::Trimmed(req.base_url));
  if (out.base_url.empty() && existing) out.base_url = existing->base_url;
  std::optional<llm::URLParts> parts = llm::SplitURL(out.base_url);
  if (!parts || parts->scheme.empty() || parts->host.empty()) {
    return base::Fail(invalid("base_url must be an absolute http or https URL"));
  }
  // The scheme is compared without regard to case, but the URL is stored as it was sent.
  if (!base::EqualFoldASCII(parts->scheme, "http") &&
      !base::EqualFoldASCII(parts->scheme, "https")) {
    return base::Fail(invalid("base_url must use http or https"));
  }

  VM_ASSIGN_OR_RETURN(out.api_key, normalizeLocalLLMProviderAPIKey(existing, req));
  VM_ASSIGN_OR_RETURN(out.models, normalizeLocalLLMModels(req.models));
  return out;
}

// allow_missing_api_key has to be set because normalisation accepts a provider without a key.
llm::AdapterConfig LocalLLMProviderAdapterConfig(const LocalLLMProvider& provider) {
  llm::AdapterConfig cfg{.provider = provider.id,
                         .api_key = provider.api_key,
                         .base_url = provider.base_url,
                         .protocol = std::string(llm::kProtocolOpenAI),
                         .display_name = provider.display_name,
                         .description = std::string(kLocalLLMProviderDescription),
                         .allow_missing_api_key = true};
  if (!provider.models.empty()) cfg.default_model = provider.models.front().id;
  for (const LocalLLMModel& m : provider.models) {
    // normalizeLocalLLMModels already fills in blank names; this repeats it for providers that
    // came here without passing through it.
    std::string name = base::Trimmed(m.display_name);
    cfg.known_models.push_back(llm::Model{.id = m.id,
                                          .name = name.empty() ? m.id : name,
                                          .provider = provider.id,
                                          .context_window = m.context_window,
                                          .max_output_tokens = m.max_output_tokens});
  }
  return cfg;
}

// policy_ is built from options_, since the parameter has been moved from by then. Members are
// initialised in declaration order, so options_ has to stay declared ahead of policy_.
LocalLLMProvidersHandler::LocalLLMProvidersHandler(LocalLLMProvidersHandlerOptions options)
    : options_(std::move(options)),
      policy_(NewAPIProviderPolicy({.store = options_.store,
                                    .catalog = nullptr,
                                    .acp_catalog = options_.acp_catalog,
                                    .allow_static_acp_list = true,
                                    .static_acp_names = options_.reserved_acp_names})) {}

void LocalLLMProvidersHandler::List(http::ResponseWriter& w, http::Request& r) {
  auto providers = options_.store->ListLocalLLMProviders(r.context);
  if (!providers) return writeError(w, 500, providers.error().message());
  // Starts as an array so that an empty table answers [] and not null.
  Json out = Json::array();
  for (LocalLLMProvider& p : *providers) out.push_back(withoutKey(std::move(p)));
  writeJSON(w, 200, out);
}

void LocalLLMProvidersHandler::Create(http::ResponseWriter& w, http::Request& r) {
  std::optional<UpsertLocalLLMProviderRequest> req = decodeRequest(r.body);
  if (!req) return writeError(w, 400, "invalid request body");
  // The null `existing` is what marks a create from here on: no stored values to fall back on, and
  // an insert that refuses a taken id.
  upsert(w, r, nullptr, std::move(*req));
}

void LocalLLMProvidersHandler::Update(http::ResponseWriter& w, http::Request& r) {
  const std::string id = base::Trimmed(r.PathValue("id"));
  if (id.empty()) return writeError(w, 400, "provider id is required");
  std::optional<UpsertLocalLLMProviderRequest> req = decodeRequest(r.body);
  if (!req) return writeError(w, 400, "invalid request body");
  // A store that cannot list answers like a missing provider.
  auto providers = options_.store->ListLocalLLMProviders(r.context);
  std::optional<LocalLLMProvider> existing;
  if (providers) {
    for (LocalLLMProvider& p : *providers) {
      if (p.id == id) existing = std::move(p);
    }
  }
  if (!existing) return writeError(w, 404, "local provider not found");
  // The path decides which provider is meant; an id in the body is overwritten, so an update
  // cannot rename.
  req->id = id;
  upsert(w, r, &*existing, std::move(*req));
}

void LocalLLMProvidersHandler::Delete(http::ResponseWriter& w, http::Request& r) {
  const std::string id = base::Trimmed(r.PathValue("id"));
  if (id.empty()) return writeError(w, 400, "provider id is required");
  // The store goes first, so an unknown id ends in a 404 before the registry or the callback is
  // touched.
  if (auto s = options_.store->DeleteLocalLLMProvider(r.context, id); !s) {
    if (base::Is(s.error(), ErrNotFound)) return writeError(w, 404, "local provider not found");
    return writeError(w, 500, s.error().message());
  }
  if (options_.registry) {
    // The row is already gone at this point, so a registry failure is only logged and the delete
    // still answers success.
    if (auto s = options_.registry->RemoveProvider(id); !s && options_.logger) {
      options_.logger->Warn("failed to remove local LLM provider from dispatch registry",
                            {log::String("provider", id), log::Err(s.error())});
    }
  }
  if (options_.on_change) options_.on_change();
  writeJSON(w, 200, Json{{"provider", id}, {"removed", true}});
}

void LocalLLMProvidersHandler::upsert(http::ResponseWriter& w, http::Request& r,
                                      const LocalLLMProvider* existing,
                                      UpsertLocalLLMProviderRequest req) {
  // Trimmed and lowercased exactly as normalizeLocalLLMProvider does, so the clash test sees the
  // id that would be saved: " Claude-ACP " is tested as "claude-acp". A blank id skips the test
  // and gets its 400 from the normalisation.
  const std::string clash_id = base::ToLowerASCII(base::TrimSpace(req.id));
  if (!clash_id.empty()) {
    auto routed = policy_.Route(r.context, {.provider_type = "acp", .provider_id = clash_id});
    // The sense is inverted here: a successful route means an ACP provider owns the id, and
    // ErrUnknownProvider is the answer that lets the request go on. Any other error means the
    // question stayed open, hence the 500.
    if (routed) {
      return writeError(w, 409,
                        "provider id " + base::Quote(clash_id) + " conflicts with an ACP provider");
    }
    if (!base::Is(routed.error(), providerpolicy::ErrUnknownProvider)) {
      return writeError(w, 500, routed.error().message());
    }
  }
  auto normalized = normalizeLocalLLMProvider(existing, req, options_.reserved_acp_names);
  if (!normalized) return writeError(w, 400, normalized.error().message());

  // Creating over a stored id would drop its key without a word: that is an
  // update, and the client must say so. The store checks and inserts in one
  // step, so of two concurrent creates of one id the second gets the 409.
  auto saved = existing == nullptr
                   ? options_.store->CreateLocalLLMProvider(r.context, &*normalized)
                   : options_.store->UpsertLocalLLMProvider(r.context, &*normalized);
  if (!saved) {
    // Only a create reads a constraint violation as a taken id; on an update it is a plain store
    // failure.
    if (existing == nullptr && base::Is(saved.error(), ErrConstraintViolation)) {
      return writeError(w, 409,
                        "local provider " + base::Quote(normalized->id) + " already exists");
    }
    return writeError(w, 500, saved.error().message());
  }
  if (options_.registry) {
    // Takes the row as the store returned it, key included.
    if (auto s = options_.registry->AddProvider(LocalLLMProviderAdapterConfig(*saved)); !s) {
      return writeError(w, 500, "failed to configure provider: " + s.error().message());
    }
  }
  if (options_.on_change) options_.on_change();
  // `saved` is moved from here, so the registry step, which needs the key, has to stay above.
  writeJSON(w, 200, withoutKey(std::move(*saved)));
}

std::map<std::string, http::Handler> LocalLLMProvidersHandlers(
    std::shared_ptr<LocalLLMProvidersHandler> handler) {
  using Method = void (LocalLLMProvidersHandler::*)(http::ResponseWriter&, http::Request&);
  std::map<std::string, http::Handler> out;
  for (auto [name, method] :
       {std::pair<const char*, Method>{"List", &LocalLLMProvidersHandler::List},
        {"Create", &LocalLLMProvidersHandler::Create},
        {"Update", &LocalLLMProvidersHandler::Update},
        {"Delete", &LocalLLMProvidersHandler::Delete}}) {
    // Each function holds its own share of the handler, which therefore lives as long as any route
    // does.
    out[name] = [handler, method](http::ResponseWriter& w, http::Request& r) {
      ((*handler).*method)(w, r);
    };
  }
  return out;
}

}  // namespace velmora::api
