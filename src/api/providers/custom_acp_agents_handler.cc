#include "api/providers/custom_acp_agents_handler.h"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "api/providers/provider_policy_ports.h"
#include "api/serving/command_texts.h"
#include "api/serving/json_writer.h"
#include "api/store/errors.h"
#include "api/store/ids.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"

namespace velmora::api {
namespace {

using Json = nlohmann::ordered_json;

bool validName(std::string_view n) {
  if (n.size() < 2 || n.size() > 64) return false;
  auto lower_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_digit(n.front())) return false;
  for (char c : n) {
    if (!lower_digit(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

struct AgentBody {
  std::string name, display_name, description, runtime_channel, command, icon_url, doc_url;
  std::vector<std::string> args;
  std::map<std::string, std::string> env_vars;
};

// A member of the wrong type fails the body as a whole.
std::optional<AgentBody> decodeBody(const std::string& body) {
  auto parsed = base::ParseOrderedJSON(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  AgentBody b;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"name", &b.name},
                          {"display_name", &b.display_name},
                          {"description", &b.description},
                          {"runtime_channel", &b.runtime_channel},
                          {"command", &b.command},
                          {"icon_url", &b.icon_url},
                          {"doc_url", &b.doc_url}}) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *out = it->get<std::string>();
  }
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const Json& a : *it) {
      if (!a.is_string()) return std::nullopt;
      b.args.push_back(a.get<std::string>());
    }
  }
  if (auto it = j.find("env_vars"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (const auto& [k, v] : it->items()) {
      if (!v.is_string()) return std::nullopt;
      b.env_vars[k] = v.get<std::string>();
    }
  }
  return b;
}

UpdateCustomACPAgentRequest toUpdate(const AgentBody& b) {
  return normalizeUpdateCustomACPAgentRequest({.display_name = b.display_name,
                                               .description = b.description,
                                               .runtime_channel = b.runtime_channel,
                                               .command = b.command,
                                               .args = b.args,
                                               .env_vars = b.env_vars,
                                               .icon_url = b.icon_url,
                                               .doc_url = b.doc_url});
}

CustomACPAgent agentOf(std::string name, const UpdateCustomACPAgentRequest& u) {
  return CustomACPAgent{.name = std::move(name),
                        .display_name = u.display_name,
                        .description = u.description,
                        .runtime_channel = u.runtime_channel,
                        .command = u.command,
                        .args = u.args,
                        .env_vars = u.env_vars,
                        .icon_url = u.icon_url,
                        .doc_url = u.doc_url};
}

// What the agent's process is started with: no NUL (a C string would end
// there, so what runs would differ from what is shown) and no text past
// what exec accepts.
base::Status validateLaunchTexts(const UpdateCustomACPAgentRequest& u) {
  VM_RETURN_IF_ERROR(ValidateCommandText("command", u.command));
  VM_RETURN_IF_ERROR(ValidateArgumentTexts("args", u.args));
  VM_RETURN_IF_ERROR(ValidateEnvironmentTexts("env_vars", u.env_vars));
  // The icon relay fetches only http(s) addresses; refusing others here
  // keeps an icon that can never load out of the table.
  if (!u.icon_url.empty()) {
    const std::string lower = base::ToLowerASCII(u.icon_url.substr(0, 8));
    const bool web = lower.starts_with("https://") || lower.starts_with("http://");
    const bool clean = std::none_of(u.icon_url.begin(), u.icon_url.end(), [](char c) {
      return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f;
    });
    if (!web || !clean || u.icon_url.size() > 2048) {
      return base::Fail(base::Error::New("icon_url must be an http or https URL"));
    }
  }
  return base::Ok();
}

Json maskedJSON(const CustomACPAgent& a, bool shared_server) {
  CustomACPAgent shown = a;
  shown.env_vars = maskEnvVars(a.env_vars, shared_server);
  shown.args = maskCommandArgs(a.args, shared_server);
  return Json(shown);
}

}  // namespace

base::Status validateCustomACPAgentInput(std::string_view name, std::string_view display_name,
                                         std::string_view runtime_channel,
                                         std::string_view command) {
  if (name.empty()) return base::Fail(base::Error::New("name is required"));
  if (!validName(name)) {
    return base::Fail(
        base::Error::New("name must be 2-64 characters using lowercase letters, numbers, dots, "
                         "underscores, or hyphens"));
  }
  if (display_name.empty()) return base::Fail(base::Error::New("display_name is required"));
  if (command.empty()) return base::Fail(base::Error::New("command is required"));
  if (runtime_channel != acp::kChannelNpx && runtime_channel != acp::kChannelUvx &&
      runtime_channel != acp::kChannelBinary) {
    return base::Fail(base::Error::New("runtime_channel must be one of [npx, uvx, binary]"));
  }
  return base::Ok();
}

base::Result<acp::Provider> customACPAgentProvider(const CustomACPAgent& a) {
  // Rows stored before the routes refused a NUL are refused here, so the
  // catalog never starts a command other than the one shown.
  VM_RETURN_IF_ERROR(ValidateCommandText("command", a.command));
  VM_RETURN_IF_ERROR(ValidateArgumentTexts("args", a.args));
  VM_RETURN_IF_ERROR(ValidateEnvironmentTexts("env_vars", a.env_vars));
  acp::CatalogProviderDefinition d{.name = a.name,
                                   .display_name = a.display_name,
                                   .description = a.description,
                                   .runtime_channel = a.runtime_channel,
                                   .command = a.command,
                                   .args = a.args,
                                   .env_vars = a.env_vars,
                                   .icon_url = a.icon_url,
                                   .doc_url = a.doc_url,
                                   .source = "custom",
                                   .editable = true,
                                   .is_custom = true};
  return d.ToProvider();
}

base::Status syncCustomACPAgents(const base::Context& ctx, Store& store,
                                 acp::Catalog* agent_catalog,
                                 const std::optional<log::Logger>& logger) {
  if (!agent_catalog) return base::Ok();
  // List and hand-over under one lock: two concurrent changes must not
  // leave the catalog on the older table.
  static std::mutex sync_mu;
  std::lock_guard lock(sync_mu);
  auto agents = store.ListCustomACPAgents(ctx);
  if (!agents) return base::Fail(base::Wrap(agents.error(), "list custom ACP agents"));
  const acp::ProviderRegistryPtr reg = agent_catalog->Registry();
  std::vector<acp::Provider> providers;
  for (const CustomACPAgent& a : *agents) {
    if (const acp::Provider* existing = reg->Find(a.name); existing && !existing->is_custom) {
      if (logger) {
        logger->Warn("skipping custom ACP agent with reserved provider name",
                     {log::String("name", a.name), log::String("source", existing->source)});
      }
      continue;
    }
    auto p = customACPAgentProvider(a);
    if (!p) {
      if (logger) {
        logger->Warn("skipping invalid custom ACP agent",
                     {log::String("name", a.name), log::Err(p.error())});
      }
      continue;
    }
    providers.push_back(std::move(*p));
  }
  (void)agent_catalog->SetCustomProviders(providers);  // the catalog logs the differences itself
  return base::Ok();
}

bool CustomACPAgentHandler::resync(http::ResponseWriter& w, const base::Context& ctx) {
  const base::Status s =
      syncCustomACPAgents(ctx, *options_.store, options_.agent_catalog.get(), options_.logger);
  // The stored table changed whether or not the re-sync worked.
  if (options_.on_change) options_.on_change();
  if (!s) {
    writeError(w, 500, s.error().message());
    return false;
  }
  return true;
}

void CustomACPAgentHandler::List(http::ResponseWriter& w, http::Request& r) {
  auto agents = options_.store->ListCustomACPAgents(r.context);
  if (!agents) return writeError(w, 500, agents.error().message());
  Json out = Json::array();
  for (const CustomACPAgent& a : *agents) out.push_back(maskedJSON(a, options_.shared_server));
  writeJSON(w, 200, out);
}

void CustomACPAgentHandler::Create(http::ResponseWriter& w, http::Request& r) {
  std::optional<AgentBody> body = decodeBody(r.body);
  if (!body) return writeError(w, 400, "invalid request body");
  const std::string name = base::Trimmed(body->name);
  UpdateCustomACPAgentRequest u = toUpdate(*body);
  if (auto s = validateCustomACPAgentInput(name, u.display_name, u.runtime_channel, u.command);
      !s) {
    return writeError(w, 400, s.error().message());
  }
  if (auto s = validateLaunchTexts(u); !s) return writeError(w, 400, s.error().message());
  // A mask copied from another agent's read stands for nothing here: it is
  // never stored as the agent's value.
  LaunchRecord sent{.command = u.command,
                    .runtime_channel = u.runtime_channel,
                    .args = u.args,
                    .env = u.env_vars};
  if (auto s = restoreMaskedLaunch(sent, nullptr, options_.shared_server, "env_vars"); !s) {
    return writeError(w, 400, s.error().message());
  }
  u.env_vars = std::move(sent.env);
  CustomACPAgent agent = agentOf(name, u);
  agent.created_at = agent.updated_at = NowUTC();
  if (auto p = customACPAgentProvider(agent); !p) return writeError(w, 400, p.error().message());

  auto local = localLLMProviderExistsWithError(r.context, options_.store.get(), name);
  if (!local) return writeError(w, 500, local.error().message());
  if (*local) {
    return writeError(w, 409,
                      "provider " + base::Quote(name) + " already exists as a local LLM provider");
  }
  const std::string taken = "ACP provider " + base::Quote(name) + " already exists";
  if (options_.agent_catalog && options_.agent_catalog->HasProvider(name)) {
    return writeError(w, 409, taken);
  }
  auto stored = options_.store->CreateCustomACPAgent(r.context, agent);
  if (!stored) {
    if (base::Is(stored.error(), ErrConstraintViolation)) return writeError(w, 409, taken);
    return writeError(w, 500, stored.error().message());
  }
  if (!resync(w, r.context)) return;
  writeJSON(w, 201, maskedJSON(*stored, options_.shared_server));
}

void CustomACPAgentHandler::Update(http::ResponseWriter& w, http::Request& r) {
  const std::string name = base::Trimmed(r.PathValue("name"));
  if (name.empty()) return writeError(w, 400, "custom ACP agent name is required");
  std::optional<AgentBody> body = decodeBody(r.body);
  if (!body) return writeError(w, 400, "invalid request body");
  UpdateCustomACPAgentRequest u = toUpdate(*body);
  if (auto s = validateCustomACPAgentInput(name, u.display_name, u.runtime_channel, u.command);
      !s) {
    return writeError(w, 400, s.error().message());
  }
  if (auto s = validateLaunchTexts(u); !s) return writeError(w, 400, s.error().message());
  if (auto p = customACPAgentProvider(agentOf(name, u)); !p) {
    return writeError(w, 400, p.error().message());
  }
  // A secret sent back as the mask keeps what is stored. On a shared server
  // the stored record is always read: an argument comes back in whatever
  // form the redaction gave it, which only the stored one tells.
  LaunchRecord sent{.command = u.command,
                    .runtime_channel = u.runtime_channel,
                    .args = u.args,
                    .env = u.env_vars};
  if (options_.shared_server || carriesMask(sent, false)) {
    auto current = options_.store->GetCustomACPAgent(r.context, name);
    if (!current) {
      if (base::Is(current.error(), ErrNotFound)) {
        return writeError(w, 404, "custom ACP agent not found");
      }
      return writeError(w, 500, current.error().message());
    }
    const LaunchRecord stored{.command = current->command,
                              .runtime_channel = current->runtime_channel,
                              .args = current->args,
                              .env = current->env_vars};
    if (auto s = restoreMaskedLaunch(sent, &stored, options_.shared_server, "env_vars"); !s) {
      return writeError(w, 400, s.error().message());
    }
    u.args = std::move(sent.args);
    u.env_vars = std::move(sent.env);
  }
  auto stored = options_.store->UpdateCustomACPAgent(r.context, name, u);
  if (!stored) {
    if (base::Is(stored.error(), ErrNotFound)) {
      return writeError(w, 404, "custom ACP agent not found");
    }
    return writeError(w, 500, stored.error().message());
  }
  if (!resync(w, r.context)) return;
  writeJSON(w, 200, maskedJSON(*stored, options_.shared_server));
}

void CustomACPAgentHandler::Delete(http::ResponseWriter& w, http::Request& r) {
  const std::string name = base::Trimmed(r.PathValue("name"));
  if (name.empty()) return writeError(w, 400, "custom ACP agent name is required");
  auto current = options_.store->GetCustomACPAgent(r.context, name);
  if (!current) {
    if (base::Is(current.error(), ErrNotFound)) {
      return writeError(w, 404, "custom ACP agent not found");
    }
    return writeError(w, 500, current.error().message());
  }
  if (auto s = options_.store->PruneACPProviderReferences(r.context, name); !s) {
    return writeError(w, 500, s.error().message());
  }
  if (auto s = options_.store->DeleteCustomACPAgent(r.context, name); !s) {
    if (base::Is(s.error(), ErrNotFound)) return writeError(w, 404, "custom ACP agent not found");
    return writeError(w, 500, s.error().message());
  }
  if (!resync(w, r.context)) return;
  w.WriteHeader(204);
}

std::map<std::string, http::Handler> CustomACPAgentHandlers(
    std::shared_ptr<CustomACPAgentHandler> handler) {
  using Method = void (CustomACPAgentHandler::*)(http::ResponseWriter&, http::Request&);
  std::map<std::string, http::Handler> out;
  for (auto [name, method] : {std::pair<const char*, Method>{"List", &CustomACPAgentHandler::List},
                              {"Create", &CustomACPAgentHandler::Create},
                              {"Update", &CustomACPAgentHandler::Update},
                              {"Delete", &CustomACPAgentHandler::Delete}}) {
    out[name] = [handler, method](http::ResponseWriter& w, http::Request& r) {
      ((*handler).*method)(w, r);
    };
  }
  return out;
}

}  // namespace velmora::api
