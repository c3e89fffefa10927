/*
 * Turns the model catalog JSON into an immutable registry and projects it into the list of
 * providers, with their models and runtime settings, that chat lookups read. Control runs from
 * ParseLexmarRegistry through SetRegistryWithSource into the catalog, and from there the first
 * lookup builds a projection by way of project, projectProvider and ResolveLexmarProviderRuntime.
 * Built-in rows come first and stay listed without registry data; dynamic entries follow when
 * their id is free. Registry, label and cached projection share one lock and a generation counter,
 * which decides whether a finished projection may still be cached. LoadStartup or one of the
 * setters has to run for registry data to show, unless the options already carry a registry.
 */
#include "providers/llm/catalog.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/embed.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/time_text.h"
#include "providers/llm/url_parts.h"

namespace velmora::embedded {
const base::EmbeddedFS& LexmarSnapshot();
}  // namespace velmora::embedded

namespace velmora::llm {
namespace {

using Json = nlohmann::json;

// Compared with the entry's npm value byte for byte, so a different case or a trailing space keeps
// an entry from becoming a dynamic provider.
constexpr std::string_view kDynamicNPM = "@ai-sdk/openai-compatible";
constexpr std::string_view kGroqNPM = "@ai-sdk/groq";
constexpr std::string_view kDynamicDescription = "OpenAI-compatible models from lexmar";

// Registry keys and the ids checked against reserved sets both pass through here, so " Groq " and
// "groq" meet as the same id. Only ASCII letters change case.
std::string normalizeID(std::string_view id) { return base::ToLowerASCII(base::TrimSpace(id)); }

// Typed reads of optional members: absent or null leaves the target as it
// is; another type than the record's fails the whole parse.
base::Status readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_string()) return base::Fail(base::Errorf("{}: expected a string", key));
  out = it->get<std::string>();
  return base::Ok();
}

base::Status readBool(const Json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_boolean()) return base::Fail(base::Errorf("{}: expected a boolean", key));
  out = it->get<bool>();
  return base::Ok();
}

base::Status readInt(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  // The test is on the JSON number type, not its value: 128000 passes, while 128000.0 is a float
  // to the parser and fails. The sign is not checked.
  if (!it->is_number_integer()) return base::Fail(base::Errorf("{}: expected an integer", key));
  out = it->get<int64_t>();
  return base::Ok();
}

// Appends to `out` instead of replacing it, and a bad element leaves the earlier ones in place.
// Callers pass a fresh vector and drop the record on failure.
base::Status readStrings(const Json& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return base::Ok();
  if (!it->is_array()) return base::Fail(base::Errorf("{}: expected a list", key));
  for (const Json& v : *it) {
    if (!v.is_string()) return base::Fail(base::Errorf("{}: expected strings", key));
    out.push_back(v.get<std::string>());
  }
  return base::Ok();
}

// An error here passes up through parseProvider and ends the whole registry parse, so one mistyped
// field in one model rejects the complete document.
base::Result<LexmarModel> parseModel(const std::string& key, const Json& j) {
  if (!j.is_object()) return base::Fail(base::Errorf("model {}: expected an object", key));
  LexmarModel m;
  VM_RETURN_IF_ERROR(readString(j, "id", m.id));
  VM_RETURN_IF_ERROR(readString(j, "name", m.name));
  VM_RETURN_IF_ERROR(readBool(j, "attachment", m.attachment));
  VM_RETURN_IF_ERROR(readBool(j, "tool_call", m.tool_call));
  // Absent and empty must stay apart: without the member the optional stays unset and
  // IsRunnableChatModel goes by tool_call alone, while an empty object gives empty lists, which
  // that check refuses.
  if (auto it = j.find("modalities"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(base::Error::New("modalities: expected an object"));
    LexmarModalities mod;
    VM_RETURN_IF_ERROR(readStrings(*it, "input", mod.input));
    VM_RETURN_IF_ERROR(readStrings(*it, "output", mod.output));
    m.modalities = std::move(mod);
  }
  // A limit object may be partial. One with just a context of 200000 yields context 200000 and
  // output 0, and ToModel then copies both.
  if (auto it = j.find("limit"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(base::Error::New("limit: expected an object"));
    LexmarLimit limit;
    VM_RETURN_IF_ERROR(readInt(*it, "context", limit.context));
    VM_RETURN_IF_ERROR(readInt(*it, "output", limit.output));
    m.limit = limit;
  }
  // Trimming serves the blank test alone; an id with other characters is kept exactly as the
  // service wrote it.
  if (base::TrimSpace(m.id).empty()) m.id = key;
  return m;
}

base::Result<LexmarProvider> parseProvider(const std::string& key, const Json& j) {
  if (!j.is_object()) return base::Fail(base::Errorf("provider {}: expected an object", key));
  LexmarProvider p;
  VM_RETURN_IF_ERROR(readString(j, "id", p.id));
  VM_RETURN_IF_ERROR(readString(j, "name", p.name));
  // Read by hand because readString cannot report absence. An empty string still sets the optional
  // and is refused later by IsUsableLexmarAPIURL.
  if (auto it = j.find("api"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail(base::Error::New("api: expected a string"));
    p.api = it->get<std::string>();
  }
  VM_RETURN_IF_ERROR(readString(j, "doc", p.doc));
  VM_RETURN_IF_ERROR(readStrings(j, "env", p.env));
  VM_RETURN_IF_ERROR(readString(j, "npm", p.npm));
  if (auto it = j.find("models"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return base::Fail(base::Error::New("models: expected an object"));
    for (const auto& [model_key, value] : it->items()) {
      VM_ASSIGN_OR_RETURN(LexmarModel m, parseModel(model_key, value));
      p.models[model_key] = std::move(m);
    }
  }
  return p;
}

// The display name falls back to the id, so a row without one still gives the model a name.
// Members not named here keep the defaults of Model.
Model knownToModel(const KnownModel& k, const std::string& provider) {
  return Model{.id = k.id,
               .name = k.display_name.empty() ? k.id : k.display_name,
               .provider = provider,
               .supports_image_input = k.supports_image_input};
}

std::vector<Model> knownModels(const ProviderDef& row) {
  std::vector<Model> out;
  for (const KnownModel& k : row.known_models) out.push_back(knownToModel(k, row.name));
  return out;
}

// Copies the row, so later edits to the runtime's def don't touch the built-in table. The false
// `dynamic` flag is what lets projectProvider fall back to the row's own models.
LexmarProviderRuntime rowRuntime(const ProviderDef& row) {
  return LexmarProviderRuntime{.protocol = row.protocol,
                               .auth_scheme = row.auth_scheme,
                               .dynamic = false,
                               .base_url = row.base_url,
                               .provider_id = row.name,
                               .def = row};
}

CatalogProvider staticProvider(const ProviderDef& row) {
  return CatalogProvider{
      .def = row, .models = knownModels(row), .source = "static", .runtime = rowRuntime(row)};
}

// The order is that of the member keys, not of the model ids inside. It matters because a dynamic
// provider takes the first model kept here as its default.
std::vector<Model> modelsFromLexmar(const LexmarProvider& p, const std::string& provider_id) {
  std::vector<Model> out;
  // std::map keeps the member keys in ascending byte order.
  for (const auto& [key, m] : p.models) {
    if (IsRunnableChatModel(m)) out.push_back(m.ToModel(provider_id));
  }
  return out;
}

// Returns nullopt when the entry can't be resolved, isn't dynamic although that was asked for, or
// ends up without models. `source` is left empty on success; project fills it in.
std::optional<CatalogProvider> projectProvider(const LexmarProvider& p, bool want_dynamic) {
  std::optional<LexmarProviderRuntime> runtime = ResolveLexmarProviderRuntime(p);
  if (!runtime || (want_dynamic && !runtime->dynamic)) return std::nullopt;
  std::vector<Model> models = modelsFromLexmar(p, runtime->provider_id);
  // A built-in provider whose entry lists no runnable model keeps the models of its row. A dynamic
  // one has no such reserve and is dropped by the next check.
  if (models.empty() && !runtime->dynamic) models = knownModels(runtime->def);
  if (models.empty()) return std::nullopt;

  ProviderDef def = runtime->def;
  // Rebuilt from the projected models so that def.known_models and the models list of the result
  // describe the same set in the same order.
  def.known_models.clear();
  for (const Model& m : models) {
    def.known_models.push_back(KnownModel{
        .id = m.id, .display_name = m.name, .supports_image_input = m.supports_image_input});
  }
  // A link already in the definition wins; the registry's doc only fills a gap.
  if (!p.doc.empty() && def.model_doc_link.empty()) def.model_doc_link = p.doc;
  if (runtime->dynamic) {
    def.config_keys = {APIKeyConfigKey()};
    // ResolveLexmarProviderRuntime leaves the default empty because it doesn't look at models. The
    // list is known to be non-empty by now, so front() is valid; with member keys "b" and "a" both
    // runnable, the model under "a" is chosen.
    if (def.default_model.empty()) def.default_model = models.front().id;
    def.validation_url = TrimTrailingSlashes(runtime->base_url) + "/models";
  }
  // Has to come before the return, which moves `def` away. The copy keeps runtime.def equal to the
  // outer def.
  runtime->def = def;
  return CatalogProvider{
      .def = std::move(def), .models = std::move(models), .runtime = std::move(*runtime)};
}

}  // namespace

// ---- Parsing and model rules --------------------------------------------

base::Result<std::shared_ptr<const LexmarRegistry>> ParseLexmarRegistry(std::string_view data) {
  auto fail = [](const base::Error& cause) {
    return base::Fail(base::Wrap(cause, "parse lexmar registry"));
  };
  // The registry lists every provider's models; its byte cap bounds it, not
  // the count of values a request body may hold.
  auto parsed = base::ParseJSON(data, {.max_values = size_t{1} << 23});
  if (!parsed) return fail(parsed.error());
  const Json& root = *parsed;
  if (!root.is_object()) return fail(base::Error::New("expected a JSON object of providers"));
  auto registry = std::make_shared<LexmarRegistry>();
  for (const auto& [key, value] : root.items()) {
    auto provider = parseProvider(key, value);
    // The first bad provider discards everything parsed so far. Callers get a complete registry or
    // an error, not a partial one.
    if (!provider) return fail(provider.error());
    std::string id = normalizeID(provider->id);
    if (id.empty()) id = normalizeID(key);
    if (id.empty()) continue;
    provider->id = id;
    // The stored id equals the map key, which project relies on when it looks up a built-in row by
    // name. If two members normalise to the same id, the later one replaces the earlier: with no
    // ids inside, "Groq" is visited before "groq" in key order, so the data of "groq" stays.
    registry->providers[id] = std::move(*provider);
  }
  return std::shared_ptr<const LexmarRegistry>(std::move(registry));
}

// An unset modalities member is accepted on tool_call alone, but once listed, both directions need
// "text" in any letter case. Input ["text", "image"] with output ["image"] is refused.
bool IsRunnableChatModel(const LexmarModel& model) {
  if (!model.tool_call) return false;
  if (!model.modalities) return true;
  auto has_text = [](const std::vector<std::string>& list) {
    return std::any_of(list.begin(), list.end(),
                       [](const std::string& s) { return base::EqualFoldASCII(s, "text"); });
  };
  return has_text(model.modalities->input) && has_text(model.modalities->output);
}

// A non-empty input list outranks the attachment flag: input ["text"] with attachment true gives
// {false, true}, a known "no". With no list and no flag the answer is {false, false}, where the
// first value carries no meaning.
std::pair<bool, bool> LexmarModel::SupportsImageInputCapability() const {
  if (modalities && !modalities->input.empty()) {
    bool image = std::any_of(
        modalities->input.begin(), modalities->input.end(),
        [](const std::string& s) { return base::EqualFoldASCII(base::TrimSpace(s), "image"); });
    return {image, true};
  }
  if (attachment) return {true, true};
  return {false, false};
}

Model LexmarModel::ToModel(std::string_view provider_id) const {
  Model m{.id = id, .name = name, .provider = std::string(provider_id)};
  if (limit) {
    m.context_window = limit->context;
    m.max_output_tokens = limit->output;
  }
  // When support is unknown the field keeps its default in Model, so a missing fact isn't recorded
  // as a "no".
  if (auto [supported, known] = SupportsImageInputCapability(); known) {
    m.supports_image_input = supported;
  }
  return m;
}

bool IsUsableLexmarAPIURL(std::string_view raw) {
  std::string_view url = base::TrimSpace(raw);
  if (url.empty()) return false;
  // Runs after trimming, so outer white space is tolerated and inner white space is not. A
  // template such as "${HOST}" is refused because nothing here would fill it in before the address
  // is used.
  if (url.find_first_of("{}$ \t\r\n") != std::string_view::npos) return false;
  std::optional<URLParts> parts = SplitURL(url);
  if (!parts || parts->scheme.empty() || parts->host.empty()) return false;
  return base::EqualFoldASCII(parts->scheme, "http") ||
         base::EqualFoldASCII(parts->scheme, "https");
}

std::optional<LexmarProviderRuntime> ResolveLexmarProviderRuntime(const LexmarProvider& provider) {
  const std::string id = normalizeID(provider.id);
  // A built-in match is settled before npm, api and env are looked at. The base URL and protocol
  // therefore come from the row, and the registry's "api" value is ignored for these ids.
  if (const ProviderDef* row = FindProviderDef(id)) {
    // The refusal doesn't remove groq from the list: projectProvider returns nullopt and project
    // then appends the static row in its place.
    if (id == "groq" && !provider.npm.empty() && provider.npm != kGroqNPM) return std::nullopt;
    return rowRuntime(*row);
  }
  if (provider.npm != kDynamicNPM) return std::nullopt;
  if (!provider.api || !IsUsableLexmarAPIURL(*provider.api)) return std::nullopt;
  // The definition built below has a single API key as its configuration. An entry that names two
  // variables, say a key and an account id, could not be fully configured through it and is
  // refused.
  if (provider.env.size() != 1 || base::TrimSpace(provider.env.front()).empty()) {
    return std::nullopt;
  }
  // Trimmed again because IsUsableLexmarAPIURL judged a trimmed view and left the original as it
  // was. Dropping the trailing slashes keeps the joined path single: "/v1/" becomes "/v1" and then
  // "/v1/models".
  const std::string base_url = TrimTrailingSlashes(base::Trimmed(*provider.api));
  ProviderDef def{.name = id,
                  .display_name = provider.name,
                  .description = std::string(kDynamicDescription),
                  .protocol = std::string(kProtocolOpenAI),
                  .base_url = base_url,
                  .config_keys = {APIKeyConfigKey()},
                  .default_model = "",
                  .model_doc_link = provider.doc,
                  .known_models = {},
                  .validation_url = base_url + "/models",
                  .auth_scheme = std::string(kAuthSchemeBearer),
                  .extra_headers = {}};
  return LexmarProviderRuntime{.protocol = std::string(kProtocolOpenAI),
                               .auth_scheme = std::string(kAuthSchemeBearer),
                               .dynamic = true,
                               .base_url = base_url,
                               .provider_id = id,
                               .def = std::move(def)};
}

// Members of the sets are compared as stored, so they have to be trimmed and lower-case to block
// an id. Null sets are skipped.
bool IsDynamicCatalogProviderIDAvailable(
    std::string_view id, std::initializer_list<const std::set<std::string>*> taken) {
  const std::string normalized = normalizeID(id);
  if (normalized.empty()) return false;
  for (const std::set<std::string>* set : taken) {
    if (set != nullptr && set->contains(normalized)) return false;
  }
  return true;
}

LexmarCheckResult LexmarErrorResult(std::string message) {
  return catalogrefresh::ErrorResult(std::move(message));
}

// A failed lookup of the file becomes an empty view, which LoadStartup treats as having no
// embedded data.
std::string_view EmbeddedLexmarSnapshot() {
  return embedded::LexmarSnapshot().ReadFile("registry.json").value_or(std::string_view{});
}

// ---- LexmarCatalog -------------------------------------------------------

LexmarCatalog::LexmarCatalog(LexmarCatalogOptions options) : options_(std::move(options)) {
  // Only a view is kept, so the bytes behind a snapshot passed in the options must outlive the
  // last LoadStartup call. An empty view that is set explicitly is not replaced by the built-in
  // snapshot and so turns the embedded step off.
  embedded_ = options_.embedded_snapshot.value_or(EmbeddedLexmarSnapshot());
  registry_ = options_.registry;
  source_ = registry_ ? "lexmar" : "static";
  generation_ = 1;
  if (options_.refresh) {
    // The coordinator lives no longer than the catalog that owns it, so the
    // raw pointer in its callback never dangles.
    options_.refresh->SetOnRegistryChanged([this](std::shared_ptr<const LexmarRegistry> registry) {
      SetRegistry(std::move(registry));
    });
  }
}

LexmarCatalog::~LexmarCatalog() {
  // The coordinator is held by shared_ptr and another owner may keep it beyond this point.
  // Clearing the callback drops the captured `this`.
  if (options_.refresh) options_.refresh->SetOnRegistryChanged(nullptr);
}

void LexmarCatalog::warn(std::string_view message, const base::Error& err) const {
  if (options_.logger) options_.logger->Warn(message, {log::Err(err)});
}

// Tries the sources in order and returns at the first that parses. It replaces a registry given in
// the options too, even when the outcome is the static list.
void LexmarCatalog::LoadStartup() {
  if (options_.cache) {
    auto cached = options_.cache->LoadRegistry();
    if (!cached) {
      warn("failed to load cached lexmar registry, falling back to embedded", cached.error());
    } else if (!cached->empty()) {
      // Reached only for non-empty bytes. An empty cache is a normal first start and moves on to
      // the embedded snapshot without a warning.
      auto parsed = ParseLexmarRegistry(*cached);
      if (parsed) {
        SetRegistryWithSource(std::move(*parsed), "cache");
        return;
      }
      warn("failed to parse cached lexmar registry, falling back to embedded", parsed.error());
    }
  }
  // Prepared for the case of an empty snapshot; a snapshot that fails to parse overwrites it with
  // its own cause, so the warning below has one error to report either way.
  base::Error err = base::Error::New("parse lexmar embedded registry: no embedded data");
  if (!embedded_.empty()) {
    auto parsed = ParseLexmarRegistry(embedded_);
    if (parsed) {
      SetRegistryWithSource(std::move(*parsed), "embedded");
      return;
    }
    err = base::Wrap(parsed.error(), "parse lexmar embedded registry");
  }
  warn("failed to load embedded lexmar registry, using static fallback", err);
  // With a null registry, project lists just the built-in rows.
  SetRegistryWithSource(nullptr, "static");
}

void LexmarCatalog::SetRegistryWithSource(std::shared_ptr<const LexmarRegistry> registry,
                                          std::string label) {
  if (label.empty()) label = "lexmar";
  std::unique_lock lock(mu_);
  registry_ = std::move(registry);
  source_ = std::move(label);
  // The bump and the reset belong together under the lock. The reset makes the next lookup project
  // again, and the bump stops a projection already under way for the old registry from being
  // cached. Readers holding the old projection keep it alive through their shared_ptr.
  ++generation_;
  projection_.reset();
}

void LexmarCatalog::SetRegistry(std::shared_ptr<const LexmarRegistry> registry) {
  SetRegistryWithSource(std::move(registry), "network");
}

// The registry itself stays. The reserved ids are read only while projecting, so a cached
// projection would go on showing or hiding providers by the old sets.
void LexmarCatalog::InvalidateProviderIDs() {
  std::unique_lock lock(mu_);
  ++generation_;
  projection_.reset();
}

std::string LexmarCatalog::Source() const {
  std::shared_lock lock(mu_);
  return source_;
}

std::string LexmarCatalog::String() const {
  return "lexmar catalog source=" + Source() +
         " providers=" + std::to_string(CurrentProjection()->providers.size());
}

std::shared_ptr<const LexmarCatalog::Projection> LexmarCatalog::project(
    const std::shared_ptr<const LexmarRegistry>& registry, const std::string& label) const {
  auto out = std::make_shared<Projection>();
  std::set<std::string> listed;
  auto append = [&](CatalogProvider p) {
    // Runs before push_back, so the current size is the index the provider is about to get, and
    // before the move, while def.name is still intact. emplace keeps the first index if a name
    // comes twice.
    out->by_name.emplace(p.def.name, out->providers.size());
    listed.insert(p.def.name);
    out->providers.push_back(std::move(p));
  };
  // One entry is appended per row whatever the registry holds. Enriched data replaces the static
  // form when the projection succeeds; a missing or unusable entry falls back to the row.
  for (const ProviderDef& row : builtInProviderDefs()) {
    std::optional<CatalogProvider> projected;
    if (registry) {
      if (auto it = registry->providers.find(row.name); it != registry->providers.end()) {
        projected = projectProvider(it->second, false);
      }
    }
    if (projected) {
      projected->source = label;
      append(std::move(*projected));
    } else {
      append(staticProvider(row));
    }
  }
  if (!registry) return out;

  std::set<std::string> builtin(builtInLLMProviderIDs().begin(), builtInLLMProviderIDs().end());
  std::set<std::string> acp;
  std::set<std::string> local;
  // The callbacks run once per projection and not per provider. An unset one leaves its set empty
  // and reserves nothing.
  if (options_.acp_provider_ids) acp = options_.acp_provider_ids();
  if (options_.local_provider_ids) local = options_.local_provider_ids();
  for (const auto& [id, provider] : registry->providers) {
    // Built-in rows were appended above, some of them from this same registry, so their entries
    // are passed over here.
    if (listed.contains(id)) continue;
    if (!IsDynamicCatalogProviderIDAvailable(id, {&builtin, &acp, &local})) continue;
    std::optional<CatalogProvider> projected = projectProvider(provider, true);
    if (!projected || projected->models.empty()) continue;
    projected->source = label;
    append(std::move(*projected));
  }
  return out;
}

std::shared_ptr<const LexmarCatalog::Projection> LexmarCatalog::CurrentProjection() const {
  std::shared_ptr<const LexmarRegistry> registry;
  std::string label;
  uint64_t generation = 0;
  {
    std::shared_lock lock(mu_);
    // The usual path: a shared lock and a pointer copy, with no projection work. The registry,
    // label and generation below are read under the same lock so that they belong together.
    if (projection_ && projection_generation_ == generation_) return projection_;
    registry = registry_;
    label = source_;
    generation = generation_;
  }
  // Projected without the lock: the id callbacks may reach the store.
  std::shared_ptr<const Projection> fresh = project(registry, label);
  std::unique_lock lock(mu_);
  // Stores the result only if nothing changed meanwhile. If generation 5 was read and SetRegistry
  // moved it to 6 during the projection, this caller still gets the list for 5, but the next
  // lookup projects for 6. Two callers that miss together both project, and the later store
  // replaces the earlier.
  if (generation_ == generation) {
    projection_ = fresh;
    projection_generation_ = generation;
  }
  return fresh;
}

// Copies the complete list with its models. CurrentProjection gives the same data without the
// copy.
std::vector<CatalogProvider> LexmarCatalog::SupportedProviders() const {
  return CurrentProjection()->providers;
}

// The id is matched as given, without normalisation: "Groq" does not find "groq". The local
// shared_ptr keeps the projection alive while the entry is copied, even if the registry is swapped
// meanwhile.
std::optional<CatalogProvider> LexmarCatalog::Provider(std::string_view id) const {
  std::shared_ptr<const Projection> p = CurrentProjection();
  auto it = p->by_name.find(std::string(id));
  if (it == p->by_name.end()) return std::nullopt;
  return p->providers[it->second];
}

std::optional<ProviderDef> LexmarCatalog::ProviderDefFor(std::string_view id) const {
  std::shared_ptr<const Projection> p = CurrentProjection();
  auto it = p->by_name.find(std::string(id));
  if (it == p->by_name.end()) return std::nullopt;
  return p->providers[it->second].def;
}

std::vector<Model> LexmarCatalog::ProviderModels(std::string_view id) const {
  std::shared_ptr<const Projection> p = CurrentProjection();
  auto it = p->by_name.find(std::string(id));
  if (it == p->by_name.end()) return {};
  return p->providers[it->second].models;
}

// The address and protocol come from the runtime, the names and default from the definition. An
// empty api_key is passed on as it is, with allow_missing_api_key set to false.
std::optional<llm::AdapterConfig> LexmarCatalog::AdapterConfig(std::string_view provider_id,
                                                               std::string_view api_key) const {
  std::shared_ptr<const Projection> p = CurrentProjection();
  auto it = p->by_name.find(std::string(provider_id));
  if (it == p->by_name.end()) return std::nullopt;
  const CatalogProvider& cp = p->providers[it->second];
  llm::AdapterConfig cfg{.provider = cp.def.name,
                         .api_key = std::string(api_key),
                         .base_url = cp.runtime.base_url,
                         .protocol = cp.runtime.protocol,
                         .display_name = cp.def.display_name,
                         .description = cp.def.description,
                         .default_model = cp.def.default_model,
                         .known_models = cp.models,
                         .allow_missing_api_key = false};
  // Covers built-in rows without a default of their own; dynamic providers got theirs in
  // projectProvider. With no models either, the default stays empty.
  if (cfg.default_model.empty() && !cp.models.empty()) cfg.default_model = cp.models.front().id;
  return cfg;
}

// Without a coordinator the caller gets an error result in the normal result form, not an
// exception. A registry that the coordinator reports through its change callback arrives by way of
// SetRegistry, separately from the value returned here.
LexmarCheckResult LexmarCatalog::CheckIfStale(const base::Context& ctx) {
  if (!options_.refresh) return LexmarErrorResult("lexmar refresh not available");
  return options_.refresh->CheckIfStale(ctx);
}

LexmarCheckResult LexmarCatalog::CheckNow(const base::Context& ctx) {
  if (!options_.refresh) return LexmarErrorResult("lexmar refresh not available");
  return options_.refresh->CheckNow(ctx);
}

std::optional<std::chrono::system_clock::time_point> LexmarCatalog::LastCheckTime() const {
  if (!options_.refresh) return std::nullopt;
  return options_.refresh->LastCheckTime();
}

}  // namespace velmora::llm
