/*
 * Converts a workflow definition to the JSON text that is stored and back, checks the statuses a
 * store relies on, and lists artifact types with parents ahead of children. Encoding works on a
 * reduced copy without validators, statuses or relation types, and decoding computes these again
 * from what was stored. The decoding helpers share one Reader: a member of the wrong kind clears
 * its flag and reading goes on, until decodeWorkflowDefinition tests the flag once at the end. A
 * schema that does not compile or a bad coding tool setting ends decoding at once. Neither
 * direction runs the contract check, so callers invoke it themselves.
 */
#include "workflows/stored_definition.h"

#include <algorithm>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "base/jsonschema/value.h"
#include "base/quote.h"
#include "workflows/agent_file.h"
#include "workflows/artifact_schema.h"
#include "workflows/artifact_type.h"

namespace velmora::workflows {
namespace {

using jsonschema::Value;

// Built on the first call, which the language makes thread-safe, and so independent of the order
// in which other files' globals are initialised.
const base::Error& decodeShapeError() {
  static const base::Error err = base::Error::New("stored definition has an unexpected shape");
  return err;
}

// Readers over the stored JSON; a member of the wrong kind is refused, a
// missing one reads as empty.
struct Reader {
  // Once cleared it is never set again, so each decode needs a fresh Reader, and values read after
  // a failure must not be used until this has been tested.
  bool ok = true;

  // Expects obj to be an object; callers establish that with isObject or obj first. A null member
  // counts as missing: {"name": null} gives "" and leaves ok true, while {"name": 5} gives "" and
  // clears it.
  std::string str(const Value& obj, std::string_view key) {
    const Value* v = obj.Find(key);
    if (!v || v->is_null()) return "";
    if (!v->is_string()) {
      ok = false;
      return "";
    }
    return v->text();
  }
  bool boolean(const Value& obj, std::string_view key) {
    const Value* v = obj.Find(key);
    if (!v || v->is_null()) return false;
    if (!v->is_bool()) {
      ok = false;
      return false;
    }
    return v->bool_value();
  }
  std::vector<std::string> strs(const Value& obj, std::string_view key) {
    std::vector<std::string> out;
    const Value* v = obj.Find(key);
    if (!v || v->is_null()) return out;
    if (!v->is_array()) {
      ok = false;
      return out;
    }
    for (const auto& item : v->array()) {
      // A wrong item is skipped and the scan goes on: ["a", 1, "b"] yields a and b with ok false.
      // The shortened list is discarded with the rest when decoding fails.
      if (!item.is_string()) {
        ok = false;
        continue;
      }
      out.push_back(item.text());
    }
    return out;
  }
  // The member as an object, or null when absent; a non-object is refused.
  const Value* obj(const Value& parent, std::string_view key) {
    const Value* v = parent.Find(key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_object()) {
      ok = false;
      return nullptr;
    }
    // Points into the parsed tree, so it is valid only while that tree lives.
    return v;
  }
  const Value::Array* arr(const Value& parent, std::string_view key) {
    const Value* v = parent.Find(key);
    if (!v || v->is_null()) return nullptr;
    if (!v->is_array()) {
      ok = false;
      return nullptr;
    }
    // An empty array gives a non-null pointer to no elements; null means the member is absent,
    // null or of the wrong kind.
    return &v->array();
  }
  bool isObject(const Value& v) {
    if (!v.is_object()) ok = false;
    return v.is_object();
  }
};

StatusDefinition readStatus(Reader& r, const Value& v) {
  StatusDefinition s;
  if (!r.isObject(v)) return s;
  s.id = r.str(v, "id");
  s.label = r.str(v, "label");
  s.actor = r.str(v, "actor");
  s.handoff = r.boolean(v, "handoff");
  s.terminal = r.boolean(v, "terminal");
  s.computed = r.boolean(v, "computed");
  s.initial = r.boolean(v, "initial");
  return s;
}

// Fails in two ways: wrong kinds go to the shared flag, and only a schema that does not compile
// comes back as an error. A value that is not an object therefore returns an empty type with
// success, and the caller's final test refuses it.
base::Result<ArtifactSchema> readArtifactType(Reader& r, const Value& v) {
  ArtifactSchema a;
  if (!r.isObject(v)) return a;
  a.id = r.str(v, "id");
  a.name = r.str(v, "name");
  a.icon = r.str(v, "icon");
  a.phase_id = r.str(v, "phase_id");
  a.parent = r.str(v, "parent");
  a.children = r.strs(v, "children");
  // An empty "execution" object still sets the member, with two empty lists, which differs from
  // having no execution block.
  if (const Value* e = r.obj(v, "execution")) {
    a.execution =
        ArtifactExecutionDefinition{r.strs(*e, "agents"), r.strs(*e, "consumable_states")};
  }
  if (const Value* lc = r.obj(v, "lifecycle")) {
    a.lifecycle.initial = r.str(*lc, "initial");
    if (const auto* states = r.arr(*lc, "states")) {
      for (const auto& s : *states) a.lifecycle.states.push_back(readStatus(r, s));
    }
  }
  // Copied without a kind check here; the compile step below judges it, whether present or not.
  if (const Value* schema = v.Find("schema")) a.schema = *schema;
  if (const Value* doc = r.obj(v, "document")) {
    if (const auto* sections = r.arr(*doc, "sections")) {
      for (const auto& s : *sections) {
        if (!r.isObject(s)) continue;
        a.document.sections.push_back(
            ArtifactDocumentSection{r.str(s, "id"), r.str(s, "title"), r.str(s, "field"),
                                    r.strs(s, "fields"), r.str(s, "kind")});
      }
    }
  }
  // Compiled on every read: the stored schema is the authored one.
  auto compiled = compileArtifactJSONSchema(a.schema);
  // Returned at once, so this error takes precedence over a shape error noted earlier. The id in
  // the message is empty if the stored one was missing or of the wrong kind.
  if (!compiled) {
    return base::Fail(base::Wrap(compiled.error(),
                                 "decode workflow definition JSON: compile artifact schema {}",
                                 base::Quote(a.id)));
  }
  // From here the type holds the compiled form of the schema, not the authored one, which is why
  // workflowDefinitionForStorage converts it back before encoding.
  a.schema = std::move(compiled->schema);
  a.validator = std::move(compiled->validator);
  return a;
}

base::Result<AgentDefinition> readAgent(Reader& r, const Value& v) {
  AgentDefinition a;
  if (!r.isObject(v)) return a;
  a.id = r.str(v, "id");
  a.name = r.str(v, "name");
  a.system_prompt_file = r.str(v, "system_prompt_file");
  a.system_prompt_content = r.str(v, "system_prompt_content");
  a.kind = r.str(v, "kind");
  if (const Value* tools = r.obj(v, "tools")) {
    a.tools.workflow = r.strs(*tools, "workflow");
    // Looked up directly rather than through the Reader, because DecodeCodingToolAccess decides
    // which forms are valid. It takes text, hence the Dump. Unlike elsewhere, a stored null is
    // passed on instead of counting as missing.
    if (const Value* coding = tools->Find("coding")) {
      auto access = DecodeCodingToolAccess(jsonschema::Dump(*coding));
      if (!access) {
        return base::Fail(base::Wrap(access.error(), "decode workflow definition JSON: agent {}",
                                     base::Quote(a.id)));
      }
      a.tools.coding = std::move(*access);
    }
  }
  return a;
}

ConnectorConfig readConnector(Reader& r, const Value& v) {
  ConnectorConfig c;
  if (!r.isObject(v)) return c;
  c.kind = r.str(v, "kind");
  c.path = r.str(v, "path");
  c.source_ref = r.str(v, "source_ref");
  if (const Value* arts = r.obj(v, "artifacts")) {
    for (const auto& m : arts->object()) {
      if (!r.isObject(m.value)) continue;
      c.artifacts[m.name] =
          ConnectorArtifactRule{r.str(m.value, "template"), r.str(m.value, "filename")};
    }
  }
  if (const Value* objs = r.obj(v, "objects")) {
    for (const auto& m : objs->object()) {
      if (!r.isObject(m.value)) continue;
      ConnectorObjectRule rule;
      rule.target = r.str(m.value, "target");
      if (const Value* fields = r.obj(m.value, "fields")) {
        for (const auto& f : fields->object()) {
          // Checked by hand because the value is already at hand, while Reader::str looks one up
          // by key.
          if (!f.value.is_string()) {
            r.ok = false;
            continue;
          }
          rule.fields[f.name] = f.value.text();
        }
      }
      c.objects[m.name] = std::move(rule);
    }
  }
  return c;
}

// Accepts null, which Reader::obj returns for an absent "ui", and then gives the default UI.
UIDefinition readUI(Reader& r, const Value* ui) {
  UIDefinition out;
  if (!ui) return out;
  const Value* sb = r.obj(*ui, "sidebar");
  if (!sb) return out;
  if (const auto* entries = r.arr(*sb, "entries")) {
    for (const auto& e : *entries) {
      if (!r.isObject(e)) continue;
      out.sidebar.entries.push_back(SidebarEntryConfig{
          r.str(e, "id"), r.str(e, "kind"), r.str(e, "label"), r.strs(e, "artifact_types")});
    }
  }
  if (const Value* tabs = r.obj(*sb, "tabs")) {
    for (const auto& m : tabs->object()) {
      if (!r.isObject(m.value)) continue;
      out.sidebar.tabs[m.name] = SidebarTabConfig{r.str(m.value, "label")};
    }
  }
  out.sidebar.allowed_group_by = r.strs(*sb, "allowed_group_by");
  // The stored member is named "default", unlike the field it fills; reading it under the field's
  // name would give an empty string without an error.
  out.sidebar.default_group_by = r.str(*sb, "default");
  return out;
}

}  // namespace

base::Status validateStoreWorkflowContract(const WorkflowDefinition& def) {
  if (def.id.empty()) return base::Fail(base::Error::New("workflow.id: required"));
  // The first status marked initial decides. If its id is empty the definition is refused, even
  // when a later initial status has one.
  const StatusDefinition* initial = nullptr;
  for (const auto& s : def.statuses.statuses) {
    if (s.initial) {
      initial = &s;
      break;
    }
  }
  if (!initial || initial->id.empty()) {
    return base::Fail(base::Errorf("workflow {}: missing initial status", base::Quote(def.id)));
  }
  // Statuses draft (initial), in_progress and completed pass; without the last, the error names
  // "completed". With both missing, only "in_progress" is reported.
  for (std::string_view required : {"in_progress", "completed"}) {
    bool found = std::any_of(def.statuses.statuses.begin(), def.statuses.statuses.end(),
                             [&](const StatusDefinition& s) { return s.id == required; });
    if (!found) {
      return base::Fail(base::Errorf("workflow {}: required status {} is missing",
                                     base::Quote(def.id), base::Quote(required)));
    }
  }
  return base::Ok();
}

WorkflowDefinition workflowDefinitionForStorage(const WorkflowDefinition& def) {
  // Filled member by member from an empty definition, so a field added to WorkflowDefinition is
  // not stored until it is copied here too. Statuses and relation types stay empty because
  // decoding derives them.
  WorkflowDefinition copy;
  copy.id = def.id;
  copy.name = def.name;
  copy.version = def.version;
  copy.description = def.description;
  copy.icon = def.icon;
  copy.phases = def.phases;
  copy.agents = def.agents;
  for (const auto& [id, type] : def.artifacts) {
    // Works on a copy, so the caller's definition keeps its compiled schema and validator.
    ArtifactSchema t = type;
    t.schema = authoredArtifactJSONSchema(type.schema);
    t.validator.reset();
    copy.artifacts.emplace(id, std::move(t));
  }
  copy.relations = def.relations;
  copy.connectors = cloneConnectorMap(&def.connectors);
  copy.ui = cloneUIDefinition(def.ui);
  copy.raw_yaml = def.raw_yaml;
  return copy;
}

base::Result<std::string> encodeStoredWorkflowDefinition(const WorkflowDefinition& def) {
  // ordered_json keeps members in the order they are added instead of sorting them by name.
  nlohmann::ordered_json j = workflowDefinitionForStorage(def);
  return base::DumpJSON(j);
}

base::Result<WorkflowDefinition> decodeWorkflowDefinition(std::string_view json) {
  jsonschema::ParseLimits limits;
  // An artifact schema sits below the root, "artifacts" and its type, so it uses up some of this
  // depth before its own nesting begins.
  limits.max_depth = 512;
  auto parsed = jsonschema::Parse(json, limits);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "decode workflow definition JSON"));
  // All pointers the readers return lead into this tree; the definition takes copies, so it can
  // outlive it.
  const Value& root = *parsed;
  Reader r;
  WorkflowDefinition def;
  if (!r.isObject(root)) {
    return base::Fail(base::Wrap(decodeShapeError(), "decode workflow definition JSON"));
  }
  def.id = r.str(root, "id");
  def.name = r.str(root, "name");
  def.version = r.str(root, "version");
  def.description = r.str(root, "description");
  def.icon = r.str(root, "icon");
  def.raw_yaml = r.str(root, "raw_yaml");
  if (const auto* phases = r.arr(root, "phases")) {
    for (const auto& p : *phases) {
      if (!r.isObject(p)) continue;
      def.phases.push_back(PhaseDefinition{r.str(p, "id"), r.str(p, "name"), r.str(p, "agent_ref"),
                                           r.str(p, "prompt_template")});
    }
  }
  if (const Value* agents = r.obj(root, "agents")) {
    for (const auto& m : agents->object()) {
      VM_ASSIGN_OR_RETURN(AgentDefinition a, readAgent(r, m.value));
      // Keyed by the member name, not by the "id" inside the value; the two are not compared here.
      // Artifact types below are treated the same way.
      def.agents.emplace(m.name, std::move(a));
    }
  }
  if (const Value* arts = r.obj(root, "artifacts")) {
    for (const auto& m : arts->object()) {
      VM_ASSIGN_OR_RETURN(ArtifactSchema a, readArtifactType(r, m.value));
      def.artifacts.emplace(m.name, std::move(a));
    }
  }
  if (const Value* rel = r.obj(root, "relations")) def.relations.allowed = r.strs(*rel, "allowed");
  if (const Value* conns = r.obj(root, "connectors")) {
    for (const auto& m : conns->object()) def.connectors.emplace(m.name, readConnector(r, m.value));
  }
  def.ui = readUI(r, r.obj(root, "ui"));
  // Must follow the last read and precede the return: until here the definition may hold blanks in
  // place of refused members.
  if (!r.ok) return base::Fail(base::Wrap(decodeShapeError(), "decode workflow definition JSON"));
  // Needs all artifact types in place, as the next line needs the allowed relations; neither
  // result is read from the JSON.
  def.statuses.statuses = buildWorkflowStatusModel(def.artifacts);
  def.relation_types = deriveLegacyRelationTypes(def.relations.allowed);
  return def;
}

std::vector<std::string> sortedArtifactIDs(const WorkflowDefinition& def) {
  std::vector<std::string> ids;
  for (const auto& [id, _] : def.artifacts) ids.push_back(id);
  // Makes the result independent of the order in which the artifacts container iterates.
  std::sort(ids.begin(), ids.end());
  std::map<std::string, std::vector<std::string>> children;
  std::deque<std::string> queue;
  for (const auto& id : ids) {
    const std::string& parent = def.artifacts.at(id).parent;
    // A parent the definition does not contain is ignored and the type is treated as a root, so it
    // still comes out in the first group.
    if (!parent.empty() && def.artifacts.count(parent)) {
      children[parent].push_back(id);
    } else {
      queue.push_back(id);
    }
  }
  std::vector<std::string> out;
  std::set<std::string> reached;
  // Goes level by level, siblings in id order. With b under a, d under b, and a and c as roots,
  // the queue starts as a, c and the result is a, c, b, d.
  while (!queue.empty()) {
    std::string id = std::move(queue.front());
    queue.pop_front();
    if (!reached.insert(id).second) continue;
    out.push_back(id);
    for (const auto& child : children[id]) queue.push_back(child);
  }
  // Types in a parent cycle have no root and are never queued. If a and b name each other as
  // parent, the loop above yields nothing and both are added here in id order, so no type is lost.
  for (const auto& id : ids) {
    if (!reached.count(id)) out.push_back(id);
  }
  return out;
}

}  // namespace velmora::workflows
