/*
 * Checks agent session settings and turns a policy into JSON and back. Reading JSON takes any
 * string as a mode, so a policy that parsed may still be invalid until Validate has passed it.
 * Writing doesn't judge the values either. A failed check comes back as a Status that quotes the
 * offending value or names the field by its JSON path, while JSON of the wrong shape throws.
 * Nothing is kept between calls.
 */
#include "agentpolicy/agentpolicy.h"

#include <nlohmann/json.hpp>
#include <set>

#include "base/quote.h"
#include "base/strings.h"

namespace velmora::agentpolicy {

using base::Quote;

base::Status SessionKind::Validate() const {
  if (value.empty() || value == kSessionKindRegularChat || value == kSessionKindWorkflowAgent) {
    return base::Ok();
  }
  return base::Fail(base::Errorf("session kind must be {} or {}, got {}",
                                 Quote(kSessionKindRegularChat), Quote(kSessionKindWorkflowAgent),
                                 Quote(value)));
}

// An allow list without a mode makes the policy non-zero although Validate rejects it, so a stray
// list isn't mistaken for no policy.
bool ACPPolicy::IsZero() const {
  return system_prompt.mode.empty() && builtin_tools.mode.empty() && builtin_tools.allow.empty() &&
         custom_tools.workflow.empty();
}

base::Status ACPPolicy::Validate() const {
  VM_RETURN_IF_ERROR(validateSystemPromptPolicy(system_prompt));
  VM_RETURN_IF_ERROR(validateBuiltinToolsPolicy(builtin_tools));
  return validateCustomToolsPolicy(custom_tools);
}

base::Status validateSystemPromptPolicy(const ACPSystemPromptPolicy& p) {
  if (p.mode.empty() || p.mode == "replace" || p.mode == "append") return base::Ok();
  return base::Fail(base::Errorf("acp.system_prompt.mode must be {} or {}, got {}",
                                 Quote("replace"), Quote("append"), Quote(p.mode)));
}

base::Status validateBuiltinToolsPolicy(const ACPBuiltinToolsPolicy& p) {
  // An empty mode is treated like the two modes that take no list. An unknown mode skips this
  // branch, so with a list it is reported for its mode, not for the list.
  if (p.mode.empty() || p.mode == "none" || p.mode == "provider_default") {
    if (!p.allow.empty()) {
      return base::Fail(base::Errorf("acp.builtin_tools.allow is only valid when mode is {}",
                                     Quote("whitelist")));
    }
    return base::Ok();
  }
  if (p.mode != "whitelist") {
    return base::Fail(base::Errorf("acp.builtin_tools.mode must be {}, {}, or {}, got {}",
                                   Quote("provider_default"), Quote("none"), Quote("whitelist"),
                                   Quote(p.mode)));
  }
  if (p.allow.empty()) {
    return base::Fail(
        base::Errorf("acp.builtin_tools.allow: required when mode is {}", Quote("whitelist")));
  }
  // Entries are compared by their trimmed form, but the policy keeps them as given. With "Read"
  // and " Read ", the second trims to "Read", the insert finds it present, and the error names
  // index 1.
  std::set<std::string> seen;
  for (size_t i = 0; i < p.allow.size(); ++i) {
    std::string entry = base::Trimmed(p.allow[i]);
    if (entry.empty()) return base::Fail(base::Errorf("acp.builtin_tools.allow[{}]: required", i));
    if (!seen.insert(entry).second) {
      return base::Fail(base::Errorf("acp.builtin_tools.allow[{}]: duplicate {}", i, Quote(entry)));
    }
  }
  return base::Ok();
}

base::Status validateCustomToolsPolicy(const ACPCustomToolsPolicy& p) {
  if (p.workflow.empty() || p.workflow == "mcp") return base::Ok();
  return base::Fail(base::Errorf("acp.custom_tools.workflow must be {}, got {}", Quote("mcp"),
                                 Quote(p.workflow)));
}

void to_json(nlohmann::json& j, const ACPPolicy& p) {
  // Starting from an object makes an empty policy come out as {} and not null.
  j = nlohmann::json::object();
  if (!p.system_prompt.mode.empty()) j["system_prompt"] = {{"mode", p.system_prompt.mode}};
  // A list without a mode is still written, so an invalid policy reads back unchanged and fails
  // Validate again.
  if (!p.builtin_tools.mode.empty() || !p.builtin_tools.allow.empty()) {
    nlohmann::json b = nlohmann::json::object();
    if (!p.builtin_tools.mode.empty()) b["mode"] = p.builtin_tools.mode;
    if (!p.builtin_tools.allow.empty()) b["allow"] = p.builtin_tools.allow;
    j["builtin_tools"] = std::move(b);
  }
  if (!p.custom_tools.workflow.empty()) j["custom_tools"] = {{"workflow", p.custom_tools.workflow}};
}

void from_json(const nlohmann::json& j, ACPPolicy& p) {
  // Cleared first, so a reused policy keeps no value from before when a key is absent or the JSON
  // is null.
  p = ACPPolicy{};
  if (!j.is_object()) {
    if (j.is_null()) return;
    throw nlohmann::json::type_error::create(302, "acp policy must be an object", &j);
  }
  // Treats a null like an absent key; a number or other non-string under the key makes get throw.
  auto text = [](const nlohmann::json& obj, const char* key) -> std::string {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    return it->get<std::string>();
  };
  if (auto it = j.find("system_prompt"); it != j.end() && !it->is_null()) {
    p.system_prompt.mode = text(*it, "mode");
  }
  if (auto it = j.find("builtin_tools"); it != j.end() && !it->is_null()) {
    p.builtin_tools.mode = text(*it, "mode");
    if (auto a = it->find("allow"); a != it->end() && !a->is_null()) {
      p.builtin_tools.allow = a->get<std::vector<std::string>>();
    }
  }
  if (auto it = j.find("custom_tools"); it != j.end() && !it->is_null()) {
    p.custom_tools.workflow = text(*it, "workflow");
  }
}

}  // namespace velmora::agentpolicy
