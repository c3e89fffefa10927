// JSON forms of the agent-facing workflow service's records.
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "workflows/specs_service.h"

namespace velmora::workflows {

namespace {

using OJson = nlohmann::ordered_json;

// Raw JSON text written byte for byte, so stored numbers keep their digits.
OJson raw(const std::string& text) {
  // The text travels in a binary node tagged with kRawJSONSubtype and is never parsed, because a
  // parse would turn 1.10 into a double and print 1.1. Nothing here checks the text, so callers
  // must pass valid JSON. A plain nlohmann dump() prints a binary node as an object of bytes and
  // subtype, so output needs a writer that knows the tag.
  return OJson::binary(std::vector<std::uint8_t>(text.begin(), text.end()), base::kRawJSONSubtype);
}

// An absent value keeps its key and becomes null, unlike putIfSet, which leaves the key out.
OJson optText(const std::optional<std::string>& v) { return v ? OJson(*v) : OJson(nullptr); }

// An empty string and a field that was never set look the same to the reader: the key is missing.
void putIfSet(OJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

OJson scopeJSON(const WorkflowInstanceProjectScope& s) {
  OJson j{{"target_scope", s.target_scope}};
  if (!s.target_workspace_project_ids.empty()) {
    j["target_workspace_project_ids"] = s.target_workspace_project_ids;
  }
  return j;
}

OJson detailJSON(const ValidationDetail& d) {
  OJson j = OJson::object();
  putIfSet(j, "path", d.path);
  putIfSet(j, "rule", d.rule);
  putIfSet(j, "expected", d.expected);
  putIfSet(j, "received", d.received);
  putIfSet(j, "guidance", d.guidance);
  return j;
}

}  // namespace

// nlohmann finds this overload by argument type, and SpecsError::ToError uses it to store the
// record as text in the error chain. SpecsErrorOf reads code back from that record, so renaming
// the key here breaks the round trip.
void to_json(OJson& j, const SpecsError& e) {
  j = OJson{{"code", e.code}, {"message", e.message}};
  if (!e.details.empty()) {
    OJson d = OJson::array();
    for (const auto& x : e.details) d.push_back(detailJSON(x));
    j["details"] = std::move(d);
  }
}

void to_json(OJson& j, const SpecsCapabilities& c) {
  j = OJson::object();
  j["workspace_id"] = c.workspace_id;
  putIfSet(j, "current_workspace_project_id", c.current_workspace_project_id);
  j["workflow_id"] = c.workflow_id;
  j["instance_exists"] = c.instance_exists;
  // Without a scope the key is left out, not written as null.
  if (c.project_scope) j["project_scope"] = scopeJSON(*c.project_scope);
  j["operations"] = c.operations;
  j["commands"] = c.commands;
  OJson types = OJson::array();
  for (const auto& t : c.artifact_types) {
    OJson x{{"id", t.id}, {"name", t.name}};
    putIfSet(x, "phase_id", t.phase_id);
    putIfSet(x, "parent", t.parent);
    if (!t.children.empty()) x["children"] = t.children;
    types.push_back(std::move(x));
  }
  j["artifact_types"] = std::move(types);
  j["unsupported_operations"] = c.unsupported_operations;
}

void to_json(OJson& j, const WorkflowInspection& w) {
  j = OJson::object();
  j["workspace_id"] = w.workspace_id;
  putIfSet(j, "current_workspace_project_id", w.current_workspace_project_id);
  j["workflow_id"] = w.workflow_id;
  j["instance_exists"] = w.instance_exists;
  if (w.project_scope) j["project_scope"] = scopeJSON(*w.project_scope);
  j["definition"] = w.definition;
}

void to_json(OJson& j, const WorkspaceProjectInspection& w) {
  j = OJson::object();
  j["workspace_id"] = w.workspace_id;
  putIfSet(j, "current_workspace_project_id", w.current_workspace_project_id);
  j["workflow_id"] = w.workflow_id;
  OJson list = OJson::array();
  for (const auto& p : w.workspace_projects) {
    OJson x{{"id", p.id}, {"name", p.name}, {"path", p.path}, {"kind", p.kind}};
    if (p.repo_root_path) x["repo_root_path"] = *p.repo_root_path;
    x["can_git"] = p.can_git;
    x["can_worktrees"] = p.can_worktrees;
    x["can_terminal"] = p.can_terminal;
    x["can_files"] = p.can_files;
    list.push_back(std::move(x));
  }
  j["workspace_projects"] = std::move(list);
}

void to_json(OJson& j, const ArtifactTypeInspection& a) {
  j = OJson{{"workspace_id", a.workspace_id}, {"workflow_id", a.workflow_id}};
  j["artifact_type"] = a.artifact_type;
}

// Optional fields are tested for presence, not emptiness: a title set to "" is written as "", an
// unset one is left out. A create preview carries a phase key even when no phase was resolved,
// since validateCreate fills it with "".
void to_json(OJson& j, const ArtifactMutationPreview& p) {
  j = OJson::object();
  j["workspace_id"] = p.workspace_id;
  j["workflow_id"] = p.workflow_id;
  j["operation"] = p.operation;
  auto opt = [&](const char* key, const OptStr& v) {
    if (v) j[key] = *v;
  };
  opt("artifact_id", p.artifact_id);
  opt("artifact_type", p.artifact_type);
  opt("parent_id", p.parent_id);
  opt("title", p.title);
  opt("description", p.description);
  if (p.priority) j["priority"] = *p.priority;
  opt("phase", p.phase);
  opt("status", p.status);
  opt("assignee", p.assignee);
  // Empty data means the request sent none. raw would write nothing after the key and so break the
  // JSON, hence the test.
  if (!p.data.empty()) j["data"] = raw(p.data);
  j["instance_exists"] = p.instance_exists;
}

void to_json(OJson& j, const ArtifactValidationResult& r) {
  j = OJson{{"valid", r.valid}};
  j["preview"] = r.preview;
}

// The keys do not depend on the artifact: an absent parent, assignee or completion time is null,
// so the shape is fixed. Empty stored data is written as {} because raw needs some valid text.
OJson ArtifactJSON(const Artifact& a) {
  return OJson{{"id", a.id},
               {"display_id", a.display_id},
               {"workflow_instance_id", a.workflow_instance_id},
               {"workflow_id", a.workflow_id},
               {"artifact_type", a.artifact_type},
               {"parent_id", optText(a.parent_id)},
               {"title", a.title},
               {"description", a.description},
               {"status", a.status},
               {"priority", a.priority},
               {"phase", a.phase},
               {"assignee", optText(a.assignee)},
               {"data", raw(a.data.empty() ? "{}" : a.data)},
               {"created_at", a.created_at},
               {"updated_at", a.updated_at},
               {"completed_at", optText(a.completed_at)}};
}

// Metadata that is unset or empty becomes null; other metadata goes through raw and keeps its
// digits.
OJson ArtifactRelationJSON(const ArtifactRelation& r) {
  return OJson{{"id", r.id},
               {"source_id", r.source_id},
               {"target_id", r.target_id},
               {"relation_type", r.relation_type},
               {"metadata", r.metadata && !r.metadata->empty() ? raw(*r.metadata) : OJson(nullptr)},
               {"created_at", r.created_at}};
}

}  // namespace velmora::workflows
