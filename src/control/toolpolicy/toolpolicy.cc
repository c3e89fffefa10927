/*
 * Builds a decision from permissive defaults (allow, on the server, permission by kind) and then
 * lets the tool's source tighten or redirect it. MCP tools are looked up by server and tool name
 * in a catalog made from one fixed list, and a miss on either turns allow into ask. Names are
 * trimmed before use, whereas source and kind are compared as given.
 */
#include "control/toolpolicy/toolpolicy.h"

#include <array>

#include "base/strings.h"

namespace velmora::toolpolicy {

namespace {

bool KnownSource(std::string_view s) {
  static constexpr std::array kSources = {kSourceMCP,      kSourceDynamic,  kSourceBuiltIn,
                                          kSourceFrontend, kSourceWorkflow, kSourceProviderHosted};
  for (auto k : kSources) {
    if (s == k) return true;
  }
  return false;
}

}  // namespace

PermissionClass permissionClassForKind(std::string_view kind) {
  if (kind == "edit" || kind == "move" || kind == "delete") return std::string(kClassMutating);
  if (kind == "fetch") return std::string(kClassExternal);
  if (kind == "think") return std::string(kClassReasoning);
  if (kind == "execute") return std::string(kClassCommand);
  // Also reached by an empty kind and by "Edit" with a capital, so a new kind that changes data
  // needs its own line above.
  return std::string(kClassReadOnly);
}

base::Result<Decision> ResolveToolPolicy(std::string_view name, std::string_view server_name,
                                         std::string_view source, std::string_view kind) {
  std::string trimmed = base::Trimmed(name);
  if (trimmed.empty()) return base::Fail(ErrMissingToolName);
  // Sources without a branch below keep the allow default, so an unknown one must be stopped here.
  if (!KnownSource(source)) return base::Fail(ErrUnsupportedToolSource);
  Decision d{.name = std::move(trimmed),
             .server_name = base::Trimmed(server_name),
             .source = std::string(source),
             .kind = std::string(kind),
             .outcome = std::string(kOutcomeAllow),
             .execution_target = std::string(kTargetServer),
             .permission_class = permissionClassForKind(kind)};
  // Sets both fields together, which keeps requires_user_response true exactly when the outcome is
  // "ask".
  auto ask = [&d] {
    d.outcome = std::string(kOutcomeAsk);
    d.requires_user_response = true;
  };
  if (source == kSourceMCP) {
    if (!isTrustedVelmoraMCPTool(d.server_name, d.name)) ask();
  } else if (source == kSourceFrontend) {
    d.execution_target = std::string(kTargetFrontend);
    ask();
  } else if (source == kSourceProviderHosted) {
    d.execution_target = std::string(kTargetProvider);
    // Replaces the class derived from the kind: a hosted "web_search" of kind "read" ends up
    // external, not read-only.
    d.permission_class = std::string(kClassExternal);
  }
  return d;
}

bool Catalog::IsTrustedFirstPartyMCPTool(std::string_view server_name,
                                         std::string_view tool_name) const {
  auto it = servers_.find(base::Trimmed(server_name));
  if (it == servers_.end()) return false;
  return it->second.contains(base::Trimmed(tool_name));
}

const std::vector<std::string>& AllVelmoraToolNames() {
  // Built once on first use and then shared by reference. The order is kept here only; the catalog
  // copies the names into a sorted set.
  static const std::vector<std::string> kNames = {
      "set_thread_title", "velmora_AskUserQuestion", "read_thread",       "list_threads",
      "list_projects",    "add_thread_tag",          "remove_thread_tag", "list_workspace_tags"};
  return kNames;
}

Catalog DefaultCatalog() {
  const auto& names = AllVelmoraToolNames();
  std::map<std::string, std::set<std::string>> servers;
  servers[std::string(kVelmoraToolsServer)] = {names.begin(), names.end()};
  return Catalog(std::move(servers));
}

bool isTrustedVelmoraMCPTool(std::string_view server_name, std::string_view tool_name) {
  return DefaultCatalog().IsTrustedFirstPartyMCPTool(server_name, tool_name);
}

}  // namespace velmora::toolpolicy
