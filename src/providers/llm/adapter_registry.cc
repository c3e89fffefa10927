/*
 * Keeps the list of provider configurations and tells a callback which provider ids are configured
 * whenever that list changes. A change holds update_mu_ throughout, edits the list under mu_, then
 * reports with mu_ released; lookups take mu_ shared and return copies. Apart from the registry,
 * ValidateAPIKeyWithDef tests one key with a single GET and turns the outcome into a status.
 */
#include "providers/llm/adapter_registry.h"

#include <fmt/format.h>

#include <cctype>
#include <set>

#include "base/http/client/client.h"
#include "base/strings.h"
#include "providers/llm/url_parts.h"

namespace velmora::llm {
namespace {

std::vector<std::string> configuredIDs(const std::vector<AdapterConfig>& configs) {
  std::vector<std::string> ids;
  for (const AdapterConfig& c : configs) {
    if (!c.provider.empty()) ids.push_back(c.provider);
  }
  return ids;
}

// Percent-encoding of a query value: everything but the unreserved
// characters, so a key with "&", "#" or "+" reaches the provider intact.
std::string queryEscape(std::string_view value) {
  std::string out;
  // The unsigned type matters: isalnum is undefined for negative values, and a byte above 127 must
  // format as two hex digits. "a&b+" becomes "a%26b%2B".
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not matched again. An empty search text would match at every position and never finish, hence
// the early return.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// The one process-wide client: no time-out of its own, the caller's
// deadline bounds every validation.
const http::Client& sharedClient() {
  static const http::Client kClient(http::ClientOptions{.timeout = std::chrono::milliseconds(0)});
  return kClient;
}

}  // namespace

AdapterRegistry::AdapterRegistry(std::vector<AdapterConfig> configs,
                                 ProviderConfiguredFunc configured,
                                 std::shared_ptr<ModelCatalog> catalog)
    : configured_(std::move(configured)),
      catalog_(std::move(catalog)),
      configs_(std::move(configs)) {
  // The first report runs inside the constructor, so the callback must be ready to be called
  // before the registry exists for its owner.
  std::lock_guard update(update_mu_);
  updateConfiguredState(configuredIDs(configs_));
}

bool AdapterRegistry::HasConfiguredProviders() const {
  std::shared_lock lock(mu_);
  return !configs_.empty();
}

// An unknown provider and one stored with an empty key both give an empty string;
// AdapterConfigForProvider tells them apart.
std::string AdapterRegistry::ProviderAPIKey(std::string_view provider_id) const {
  std::shared_lock lock(mu_);
  for (const AdapterConfig& c : configs_) {
    if (c.provider == provider_id) return c.api_key;
  }
  return "";
}

std::optional<AdapterConfig> AdapterRegistry::AdapterConfigForProvider(
    std::string_view provider_id) const {
  std::shared_lock lock(mu_);
  for (const AdapterConfig& c : configs_) {
    if (c.provider == provider_id) return c;
  }
  return std::nullopt;
}

std::shared_ptr<ModelCatalog> AdapterRegistry::Catalog() const { return catalog_; }

// Nullopt means either that there is no catalog or that the catalog does not know the provider.
std::optional<std::string> AdapterRegistry::ProviderCatalogSource(
    std::string_view provider_id) const {
  if (!catalog_) return std::nullopt;
  std::optional<CatalogProvider> p = catalog_->Provider(provider_id);
  if (!p) return std::nullopt;
  return p->source;
}

// Replaces the first entry with the same provider id in place, keeping its position, or appends a
// new one. Holding update_mu_ across both the edit and the report keeps reports in the order of
// the edits; otherwise an older id list could be reported last.
base::Status AdapterRegistry::AddProvider(AdapterConfig config) {
  std::lock_guard update(update_mu_);
  std::vector<std::string> ids;
  {
    std::unique_lock lock(mu_);
    bool replaced = false;
    for (AdapterConfig& c : configs_) {
      if (c.provider == config.provider) {
        c = config;
        replaced = true;
        break;
      }
    }
    if (!replaced) configs_.push_back(std::move(config));
    // The ids are copied out while mu_ is held, so the callback runs without it and may call the
    // lookups here.
    ids = configuredIDs(configs_);
  }
  updateConfiguredState(ids);
  return base::Ok();
}

base::Status AdapterRegistry::RemoveProvider(std::string_view provider_id) {
  std::lock_guard update(update_mu_);
  std::vector<std::string> ids;
  {
    std::unique_lock lock(mu_);
    // Removes every entry with this id. An unknown id is no error, and the state is still reported
    // again.
    std::erase_if(configs_, [&](const AdapterConfig& c) { return c.provider == provider_id; });
    ids = configuredIDs(configs_);
  }
  updateConfiguredState(ids);
  return base::Ok();
}

std::vector<AdapterConfig> AdapterRegistry::Configs() const {
  std::shared_lock lock(mu_);
  return configs_;
}

// Expects update_mu_ to be held. Known ids are first reported false, then configured ones true, so
// the last call for a configured id is true. With a and b known and b configured, the calls are a
// false, b false, b true; the callback must tolerate that brief false.
void AdapterRegistry::updateConfiguredState(const std::vector<std::string>& configured_ids) {
  if (!configured_) return;
  std::vector<std::string> known = builtInLLMProviderIDs();
  std::set<std::string> seen(known.begin(), known.end());
  if (catalog_) {
    for (const CatalogProvider& p : catalog_->SupportedProviders()) {
      // A catalog provider that shares its name with a listed one is not added again.
      if (seen.insert(p.def.name).second) known.push_back(p.def.name);
    }
  }
  const base::Context ctx = base::Context::Background();
  for (const std::string& id : known) configured_(ctx, id, false);
  for (const std::string& id : configured_ids) configured_(ctx, id, true);
}

// Only a 200 accepts the key; 401 and 403 reject it, and any other status, such as 429, is
// reported as unexpected rather than as a bad key. The key and URL checks come first, so a refused
// definition causes no request.
base::Status ValidateAPIKeyWithDef(const base::Context& ctx, std::string_view api_key,
                                   const ProviderDef& def, std::chrono::milliseconds timeout) {
  if (api_key.empty()) return base::Fail(base::Error::New("API key is empty"));
  const std::string& name = def.display_name;
  // A definition may come from downloaded catalog data: a key never goes in
  // clear text to a host that data chose.
  std::optional<URLParts> parts = SplitURL(def.validation_url);
  if (!parts || parts->host.empty()) {
    return base::Fail(base::Error::New("failed to create request: invalid validation URL"));
  }
  const bool https = base::EqualFoldASCII(parts->scheme, "https");
  const bool http_loopback =
      base::EqualFoldASCII(parts->scheme, "http") && IsLoopbackURL(def.validation_url);
  if (!https && !http_loopback) {
    return base::Fail(base::Errorf("{} API validation URL must use https", name));
  }

  // This deadline covers both the request and the draining below, because the shared client sets
  // no limit itself. It also ends when the caller's context does.
  auto [vctx, cancel] = base::Context::WithTimeout(ctx, timeout);
  http::ClientRequest req{.method = "GET", .url = def.validation_url};
  if (def.auth_scheme == kAuthSchemeQuery) {
    // A URL that already has a query gets "&key=", otherwise "?key=".
    req.url += (req.url.find('?') == std::string::npos ? "?key=" : "&key=") + queryEscape(api_key);
  } else if (def.auth_scheme == kAuthSchemeBearer) {
    req.headers.Set("Authorization", "Bearer " + std::string(api_key));
  } else if (def.auth_scheme == kAuthSchemeXAPIKey) {
    req.headers.Set("x-api-key", api_key);
  }
  for (const auto& [header, value] : def.extra_headers) req.headers.Set(header, value);

  auto resp = sharedClient().Do(vctx, req);
  if (!resp) {
    // Must be worked out before cancel(), which would end vctx and make a plain connection failure
    // look like a time-out. Checking ctx as well keeps the caller's own cancellation from being
    // reported as one.
    const bool deadline =
        base::Is(resp.error(), base::ErrDeadlineExceeded) || (vctx.Done() && !ctx.Done());
    cancel();
    if (deadline) return base::Fail(base::Errorf("{} API validation timed out", name));
    // The client's text names the request; keep only its bare reason, and
    // make sure neither the address nor the key survives in it.
    std::vector<base::Error> causes = resp.error().Causes();
    std::string reason = causes.empty() ? std::string("request failed") : causes.front().message();
    // The full request URL goes first: with a key in the query it begins with the validation URL,
    // and replacing that shorter text first would leave the "?key=" part, with the escaped key,
    // behind.
    replaceAll(reason, req.url, "[address]");
    replaceAll(reason, def.validation_url, "[address]");
    replaceAll(reason, api_key, "[redacted]");
    return base::Fail(base::Errorf("failed to reach {} API: {}", name, reason));
  }
  http::Response& r = **resp;
  // Drain the answer so the connection ends cleanly, but never follow a
  // peer that streams without end.
  size_t drained = 0;
  // The limit of 1 MiB is tested before each read, so the total may pass it by part of one chunk.
  while (drained < (1u << 20)) {
    auto chunk = r.Read();
    if (!chunk) {
      // A head without its body before the deadline proves nothing.
      if (vctx.Done() && !ctx.Done()) {
        return base::Fail(base::Errorf("{} API validation timed out", name));
      }
      // After any other read failure the status already received still decides the result.
      break;
    }
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    drained += chunk->size();
  }
  r.Close();
  const int status = r.status();
  cancel();
  if (status == 200) return base::Ok();
  if (status == 401 || status == 403) {
    return base::Fail(
        base::Errorf("invalid {} API key: authentication failed (HTTP {})", name, status));
  }
  return base::Fail(base::Errorf("{} API returned unexpected status: HTTP {}", name, status));
}

}  // namespace velmora::llm
