/*
 * Converts the project scope of a workflow instance between its JSON config and a struct, and
 * tests project ids against it. Parsing checks JSON types and then hands the raw values to the
 * normaliser, which alone judges whether the target scope and the number of ids agree; writing
 * runs the same normaliser before it builds the JSON. An absent scope travels as an empty
 * optional, not as an error, and the membership test reads it as no restriction.
 */
#include "workflows/instance_config.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "workflows/store.h"

namespace velmora::workflows {

base::Result<std::optional<WorkflowInstanceProjectScope>> NormalizeWorkflowInstanceProjectScope(
    const std::optional<WorkflowInstanceProjectScope>& scope) {
  if (!scope) return std::optional<WorkflowInstanceProjectScope>{};
  std::set<std::string> seen;
  std::vector<std::string> ids;
  for (const auto& raw : scope->target_workspace_project_ids) {
    std::string id = base::Trimmed(raw);
    // Ids are trimmed before they are compared, so "p1" and " p1 " count once.
    if (id.empty() || !seen.insert(id).second) continue;
    ids.push_back(std::move(id));
  }
  // Equality compares the ids in order, so sorting makes equal sets equal and gives them the same
  // JSON.
  std::sort(ids.begin(), ids.end());
  std::string target = base::Trimmed(scope->target_scope);
  if (ids.empty() && target.empty()) return std::optional<WorkflowInstanceProjectScope>{};
  // The count is the one left after duplicates are dropped: {"p1", " p1"} infers
  // workspace_project, {"p2", "p1"} infers workspace.
  if (target.empty()) {
    target = ids.size() == 1 ? std::string(kTargetScopeWorkspaceProject)
                             : std::string(kTargetScopeWorkspace);
  }
  if (target == kTargetScopeWorkspace) {
    return std::optional(WorkflowInstanceProjectScope{target, std::move(ids)});
  }
  if (target == kTargetScopeWorkspaceProject) {
    if (ids.size() != 1) {
      return base::Fail(
          base::Errorf("workflow instance config: target_scope {} requires exactly one "
                       "target_workspace_project_ids entry",
                       base::Quote(kTargetScopeWorkspaceProject)));
    }
    return std::optional(WorkflowInstanceProjectScope{target, std::move(ids)});
  }
  return base::Fail(
      base::Errorf("workflow instance config: unsupported target_scope {}", base::Quote(target)));
}

base::Result<std::optional<WorkflowInstanceProjectScope>> ParseWorkflowInstanceConfig(
    std::string_view config) {
  if (config.empty()) return std::optional<WorkflowInstanceProjectScope>{};
  // Gives malformed JSON and wrong types one common prefix; errors from the normaliser carry their
  // own text and skip it.
  auto decode_error = [](const base::Error& cause) {
    return base::Fail(base::Wrap(cause, "workflow instance config: decode"));
  };
  auto parsed = base::ParseJSON(config);
  if (!parsed) return decode_error(parsed.error());
  const nlohmann::json& doc = *parsed;
  if (doc.is_null()) return std::optional<WorkflowInstanceProjectScope>{};
  if (!doc.is_object()) return decode_error(base::Error::New("config must be a JSON object"));
  auto it = doc.find("project_scope");
  // Null counts as absent at each level, while a value of another wrong type fails.
  if (it == doc.end() || it->is_null()) return std::optional<WorkflowInstanceProjectScope>{};
  if (!it->is_object()) return decode_error(base::Error::New("project_scope must be an object"));
  WorkflowInstanceProjectScope scope;
  if (auto t = it->find("target_scope"); t != it->end() && !t->is_null()) {
    if (!t->is_string()) return decode_error(base::Error::New("target_scope must be a string"));
    scope.target_scope = t->get<std::string>();
  }
  if (auto ids = it->find("target_workspace_project_ids"); ids != it->end() && !ids->is_null()) {
    if (!ids->is_array()) {
      return decode_error(base::Error::New("target_workspace_project_ids must be an array"));
    }
    for (const auto& id : *ids) {
      if (!id.is_string()) {
        return decode_error(base::Error::New("target_workspace_project_ids must hold strings"));
      }
      scope.target_workspace_project_ids.push_back(id.get<std::string>());
    }
  }
  return NormalizeWorkflowInstanceProjectScope(scope);
}

base::Result<std::string> MarshalWorkflowInstanceConfig(
    const std::optional<WorkflowInstanceProjectScope>& scope) {
  VM_ASSIGN_OR_RETURN(auto normal, NormalizeWorkflowInstanceProjectScope(scope));
  if (!normal) return std::string();
  // Insertion order is kept, so target_scope is written first and equal scopes give the same text.
  nlohmann::ordered_json inner = nlohmann::ordered_json::object();
  if (!normal->target_scope.empty()) inner["target_scope"] = normal->target_scope;
  if (!normal->target_workspace_project_ids.empty()) {
    inner["target_workspace_project_ids"] = normal->target_workspace_project_ids;
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["project_scope"] = std::move(inner);
  return base::DumpJSON(doc);
}

base::Result<std::optional<WorkflowInstanceProjectScope>> WorkflowInstanceProjectScopeFromInstance(
    const WorkflowInstance* instance) {
  if (!instance) return std::optional<WorkflowInstanceProjectScope>{};
  return ParseWorkflowInstanceConfig(instance->config);
}

bool WorkflowProjectScopeAllowsProject(const std::optional<WorkflowInstanceProjectScope>& scope,
                                       std::string_view workspace_project_id) {
  std::string id = base::Trimmed(workspace_project_id);
  // target_scope is not consulted: a workspace scope that lists ids still admits only those. The
  // stored ids are compared as they are, so the scope must be normalised first; only the argument
  // is trimmed.
  if (!scope || id.empty() || scope->target_workspace_project_ids.empty()) return true;
  const auto& ids = scope->target_workspace_project_ids;
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace velmora::workflows
