/*
 * Turns a workflow's YAML and the files it refers to into one checked WorkflowDefinition, and
 * writes definitions out as JSON. loadWorkflowAt is the centre: ParseWorkflowYAML decodes the main
 * file and checks what that file alone can show, the referenced agents, artifact types and
 * connectors are then read and parsed, and CheckReferences tests the links between them. Only
 * after that are the parsed parts moved into the result. The first error ends a load and nothing
 * partial is returned. The public loaders differ only in where they look for the files.
 */
#include "workflows/workflow_definition.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "base/lexical_path.h"
#include "base/quote.h"
#include "base/strings.h"
#include "workflows/yaml_value.h"

namespace velmora::workflows {
namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

bool IsGroupBy(std::string_view v) {
  return std::ranges::find(kGroupByValues, v) != std::end(kGroupByValues);
}

}  // namespace

// Walks the tree with one reader and asks for its status only at the end, so the code in between
// needs no error branches. When this fails, out may be partly filled and must not be used.
// Required values are not tested here; ParseWorkflowYAML does that.
base::Status DecodeWorkflowFile(const YamlNode& root, DecodedWorkflowFile& out) {
  YamlReader r;
  const YamlNode* top = r.Mapping(&root);
  // Passes a missing section on as null, so a file without ui, for example, reaches the sidebar
  // lookups without a test at each level.
  auto get = [&](const YamlNode* m, std::string_view key) { return m ? m->Get(key) : nullptr; };
  const YamlNode* meta = r.Mapping(get(top, "workflow"));
  out.w.id = r.String(meta, "id");
  out.w.name = r.String(meta, "name");
  out.w.version = r.String(meta, "version");
  out.w.description = r.String(meta, "description");
  out.w.icon = r.String(meta, "icon");
  for (const YamlNode& p : r.Sequence(get(top, "phases"))) {
    const YamlNode* m = r.Mapping(&p);
    out.w.phases.push_back({.id = r.String(m, "id"),
                            .name = r.String(m, "name"),
                            .agent_ref = r.String(m, "agent"),
                            .prompt_template = r.String(m, "prompt_template")});
  }
  // The three reference sections below stay lists of pairs until CheckRefs has looked at them;
  // ToMap turns them into maps afterwards.
  const YamlNode* rel = r.Mapping(get(top, "relations"));
  out.w.relations.allowed = r.Strings(get(rel, "allowed"));
  out.agents = r.StringMap(get(top, "agents"));
  out.artifacts = r.StringMap(get(top, "artifacts"));
  out.connectors = r.StringMap(get(top, "connectors"));
  const YamlNode* ui = r.Mapping(get(top, "ui"));
  const YamlNode* sidebar = r.Mapping(get(ui, "sidebar"));
  SidebarDefinition& s = out.w.ui.sidebar;
  for (const YamlNode& e : r.Sequence(get(sidebar, "entries"))) {
    const YamlNode* m = r.Mapping(&e);
    s.entries.push_back({.id = r.String(m, "id"),
                         .kind = r.String(m, "kind"),
                         .label = r.String(m, "label"),
                         .artifact_types = r.Strings(get(m, "artifact_types"))});
  }
  if (const YamlNode* tabs = r.Mapping(get(sidebar, "tabs"))) {
    for (const YamlNode::Member& t : tabs->members) {
      s.tabs[t.key] = {.label = r.String(r.Mapping(&t.value), "label")};
    }
  }
  s.allowed_group_by = r.Strings(get(sidebar, "allowed_group_by"));
  // The YAML key is default, not default_group_by. The JSON writer uses the same short key.
  s.default_group_by = r.String(sidebar, "default");
  return r.status();
}

namespace {

// Shared by the agents, artifacts and connectors sections, with name as the prefix of the message.
// A blank path under the key dev in agents gives "agents.dev: path reference is required". Whether
// the path is usable is left to resolveWorkflowPath.
base::Status CheckRefs(std::string_view name,
                       const std::vector<std::pair<std::string, std::string>>& refs) {
  for (const auto& [key, path] : refs) {
    if (Blank(key)) return base::Fail(base::Errorf("{}: keys must be non-empty", name));
    if (Blank(path))
      return base::Fail(base::Errorf("{}.{}: path reference is required", name, key));
  }
  return base::Ok();
}

// Checks the sidebar as written in the file, before NormaliseSidebar fills in defaults, so the
// indexes in messages match the author's own list. Of artifacts only the keys are used, which
// means no artifact file has to be read yet.
base::Status CheckSidebar(const SidebarDefinition& s,
                          const std::vector<std::pair<std::string, std::string>>& artifacts) {
  std::set<std::string, std::less<>> types;
  for (const auto& [key, path] : artifacts) types.insert(key);
  std::set<std::string, std::less<>> ids;
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    const SidebarEntryConfig& e = s.entries[i];
    std::string id = base::Trimmed(e.id);
    if (id.empty()) return base::Fail(base::Errorf("ui.sidebar.entries[{}].id: required", i));
    // Ids are compared after trimming, so "docs" and "docs " count as duplicates.
    if (!ids.insert(id).second) {
      return base::Fail(
          base::Errorf("ui.sidebar.entries[{}].id: duplicate {}", i, base::Quote(id)));
    }
    std::string kind = base::Trimmed(e.kind);
    if (kind.empty()) return base::Fail(base::Errorf("ui.sidebar.entries[{}].kind: required", i));
    if (kind != kSidebarKindArtifacts && kind != kSidebarKindAgents) {
      return base::Fail(
          base::Errorf("ui.sidebar.entries[{}].kind: invalid value {}", i, base::Quote(kind)));
    }
    if (kind != kSidebarKindArtifacts && !e.artifact_types.empty()) {
      return base::Fail(
          base::Errorf("ui.sidebar.entries[{}].artifact_types: only supported for kind {}", i,
                       base::Quote(kSidebarKindArtifacts)));
    }
    // Starts empty for each entry: a type may not repeat within one entry but may appear in
    // several.
    std::set<std::string, std::less<>> seen;
    for (std::size_t k = 0; k < e.artifact_types.size(); ++k) {
      std::string t = base::Trimmed(e.artifact_types[k]);
      if (t.empty()) {
        return base::Fail(
            base::Errorf("ui.sidebar.entries[{}].artifact_types[{}]: required", i, k));
      }
      if (!types.contains(t)) {
        return base::Fail(
            base::Errorf("ui.sidebar.entries[{}].artifact_types[{}]: unknown artifact type {}", i,
                         k, base::Quote(t)));
      }
      if (!seen.insert(t).second) {
        return base::Fail(base::Errorf("ui.sidebar.entries[{}].artifact_types[{}]: duplicate {}", i,
                                       k, base::Quote(t)));
      }
    }
  }
  // An empty list means that all group-by values are allowed. The copy is filled in for the check
  // on the default further down; the definition itself keeps its empty list.
  std::vector<std::string> allowed = s.allowed_group_by;
  if (allowed.empty()) allowed.assign(std::begin(kGroupByValues), std::end(kGroupByValues));
  std::set<std::string, std::less<>> checked;
  for (std::size_t i = 0; i < allowed.size(); ++i) {
    std::string v = base::Trimmed(allowed[i]);
    if (v.empty()) return base::Fail(base::Errorf("ui.sidebar.allowed_group_by[{}]: required", i));
    if (!IsGroupBy(v)) {
      return base::Fail(
          base::Errorf("ui.sidebar.allowed_group_by[{}]: invalid value {}", i, base::Quote(v)));
    }
    if (!checked.insert(v).second) {
      return base::Fail(
          base::Errorf("ui.sidebar.allowed_group_by[{}]: duplicate {}", i, base::Quote(v)));
    }
  }
  // The default is optional. When set it must be a known value and also one the file allows, so a
  // known value left out of a non-empty allowed list is refused.
  if (!s.default_group_by.empty()) {
    if (!IsGroupBy(s.default_group_by)) {
      return base::Fail(
          base::Errorf("ui.sidebar.default: invalid value {}", base::Quote(s.default_group_by)));
    }
    if (!checked.contains(s.default_group_by)) {
      return base::Fail(
          base::Errorf("ui.sidebar.default: {} must be included in ui.sidebar.allowed_group_by",
                       base::Quote(s.default_group_by)));
    }
  }
  return base::Ok();
}

// Settles which entries apply: those listed in the file, else ones built from the tabs, else a
// standard pair. The result therefore has at least one entry, and the tabs themselves are kept
// unchanged.
SidebarDefinition NormaliseSidebar(const SidebarDefinition& s) {
  SidebarDefinition out = s;
  if (out.entries.empty()) {
    // Goes through the two kinds in a fixed order, so artifacts precede agents whatever the file's
    // order, and tabs with other names add no entry. A lone agents tab labelled "Team" yields one
    // agents entry with that label and no artifacts entry.
    for (std::string_view name : {kSidebarKindArtifacts, kSidebarKindAgents}) {
      if (auto it = s.tabs.find(std::string(name)); it != s.tabs.end()) {
        out.entries.push_back(
            {.id = std::string(name), .kind = std::string(name), .label = it->second.label});
      }
    }
  }
  // Tested again because the tabs may have been empty or held only other names.
  if (out.entries.empty()) {
    out.entries = {{.id = "artifacts", .kind = "artifacts", .label = "Artifacts"},
                   {.id = "agents", .kind = "agents", .label = "Agents"}};
  }
  return out;
}

std::map<std::string, std::string> ToMap(
    const std::vector<std::pair<std::string, std::string>>& refs) {
  return {refs.begin(), refs.end()};
}

// The first type, in byte order, that its own parent chain leads back to.
const ArtifactSchema* FindParentCycle(const std::map<std::string, ArtifactSchema>& types) {
  // Tries each type as a starting point and follows its parents. A type that is its own parent is
  // found on the first step.
  for (const auto& [id, type] : types) {
    std::string at = type.parent;
    // The step limit ends chains that run into a loop the starting type is not part of. With a
    // under b, b under c and c under b, starting at a circles between b and c for four steps and
    // gives up; starting at b then leads back to b and reports it.
    for (std::size_t steps = 0; !at.empty() && steps <= types.size(); ++steps) {
      if (at == id) return &type;
      auto it = types.find(at);
      if (it == types.end()) break;
      at = it->second.parent;
    }
  }
  return nullptr;
}

// Tests the links that no single file can show, so def must already hold all agents and artifact
// types. It changes def only after every check has passed, by entering each type in its parent's
// children.
base::Status CheckReferences(const PartialWorkflow& w, WorkflowDefinition& def) {
  for (const PhaseDefinition& p : w.phases) {
    if (!def.agents.contains(p.agent_ref)) {
      return base::Fail(
          base::Errorf("phases.{}.agent_ref: unknown agent {}", p.id, base::Quote(p.agent_ref)));
    }
  }
  std::set<std::string, std::less<>> phases;
  for (const PhaseDefinition& p : w.phases) phases.insert(p.id);
  // With no phases in the workflow, any artifact type fails here, since its phase cannot be found.
  for (const auto& [id, type] : def.artifacts) {
    if (!phases.contains(type.phase_id)) {
      return base::Fail(
          base::Errorf("artifacts.{}.phase_id: unknown phase {}", id, base::Quote(type.phase_id)));
    }
    // An empty parent marks a type at the top of the hierarchy and is accepted.
    if (!type.parent.empty() && !def.artifacts.contains(type.parent)) {
      return base::Fail(base::Errorf("artifacts.{}.parent: unknown parent artifact {}", id,
                                     base::Quote(type.parent)));
    }
    // Types without an execution section have no agents to check.
    if (!type.execution) continue;
    for (std::size_t i = 0; i < type.execution->agents.size(); ++i) {
      const std::string& a = type.execution->agents[i];
      auto agent = def.agents.find(a);
      if (agent == def.agents.end()) {
        return base::Fail(base::Errorf("artifacts.{}.execution.agents[{}]: unknown agent {}", id, i,
                                       base::Quote(a)));
      }
      // Being known is not enough here, while a phase's agent above may be of any kind.
      if (agent->second.kind != kAgentKindExecution) {
        return base::Fail(
            base::Errorf("artifacts.{}.execution.agents[{}]: agent {} must be an execution agent",
                         id, i, base::Quote(a)));
      }
    }
  }
  // A parent loop would only fail later, as a foreign-key error in the store.
  if (const ArtifactSchema* t = FindParentCycle(def.artifacts)) {
    return base::Fail(
        base::Errorf("artifact type {}: parent chain forms a cycle", base::Quote(t->id)));
  }
  for (const auto& [id, type] : def.artifacts) {
    if (type.parent.empty()) continue;
    // The lookup cannot throw, because unknown parents were refused above. Changing an element's
    // children while looping over the map is fine, as no element is added or removed.
    auto& children = def.artifacts.at(type.parent).children;
    // lower_bound expects ascending children, and inserting at the place it finds keeps them so.
    // An id that is already there is not added twice.
    if (auto at = std::ranges::lower_bound(children, id); at == children.end() || *at != id) {
      children.insert(at, id);
    }
  }
  return base::Ok();
}

}  // namespace

// Parses and checks the main file without touching any file it refers to. Syntax and decoding
// errors carry the same prefix, while rule violations name the field, as in "phases[2].id:
// required" for the third phase.
base::Result<PartialWorkflow> ParseWorkflowYAML(std::string_view bytes) {
  DecodedWorkflowFile raw;
  auto root = ParseYAML(bytes);
  if (!root) return base::Fail(base::Wrap(root.error(), "parse workflow YAML"));
  if (auto st = DecodeWorkflowFile(*root, raw); !st) {
    return base::Fail(base::Wrap(st.error(), "parse workflow YAML"));
  }
  PartialWorkflow& w = raw.w;
  if (w.id.empty()) return base::Fail(base::Errorf("workflow.id: required"));
  if (w.name.empty()) return base::Fail(base::Errorf("workflow.name: required"));
  if (w.version.empty()) return base::Fail(base::Errorf("workflow.version: required"));
  std::set<std::string, std::less<>> phase_ids;
  for (std::size_t i = 0; i < w.phases.size(); ++i) {
    const PhaseDefinition& p = w.phases[i];
    if (p.id.empty()) return base::Fail(base::Errorf("phases[{}].id: required", i));
    if (p.name.empty()) return base::Fail(base::Errorf("phases[{}].name: required", i));
    if (p.agent_ref.empty()) return base::Fail(base::Errorf("phases[{}].agent: required", i));
    if (!phase_ids.insert(p.id).second) {
      return base::Fail(base::Errorf("phases[{}].id: duplicate phase {}", i, base::Quote(p.id)));
    }
  }
  VM_RETURN_IF_ERROR(validateRelations(w.relations.allowed));
  VM_RETURN_IF_ERROR(CheckRefs("agents", raw.agents));
  VM_RETURN_IF_ERROR(CheckRefs("artifacts", raw.artifacts));
  VM_RETURN_IF_ERROR(CheckRefs("connectors", raw.connectors));
  // Needs the artifact keys, so it follows their own check, and it has to come before
  // NormaliseSidebar below, which would add entries that the author never wrote.
  VM_RETURN_IF_ERROR(CheckSidebar(w.ui.sidebar, raw.artifacts));
  w.agent_refs = ToMap(raw.agents);
  w.artifact_refs = ToMap(raw.artifacts);
  w.connector_refs = ToMap(raw.connectors);
  w.ui.sidebar = NormaliseSidebar(w.ui.sidebar);
  // The move is spelled out because w is a reference into raw; returning it plainly would copy the
  // whole workflow.
  return std::move(w);
}

// Turns a reference from a workflow file into a path in the tree and keeps it below dir. For the
// directory definitions/x, "a/../b.yaml" becomes "definitions/x/b.yaml".
base::Result<std::string> resolveWorkflowPath(std::string_view dir, std::string_view ref) {
  if (ref.empty()) return base::Fail(base::Errorf("path reference: required"));
  if (ref.starts_with('/')) {
    return base::Fail(base::Errorf("path reference {} must be relative", base::Quote(ref)));
  }
  // Cleaning has to come before the tests below: "a/../../b" does not start with dots as written,
  // but cleans to "../b" and is then refused.
  std::string clean = base::CleanPath(ref);
  if (clean == ".") {
    return base::Fail(base::Errorf("path reference {} is invalid", base::Quote(ref)));
  }
  // Tests for the slash as well, so that a file name which merely begins with two dots, such as
  // "..notes", is still accepted.
  if (clean == ".." || clean.starts_with("../")) {
    return base::Fail(base::Errorf("path reference {} escapes workflow root", base::Quote(ref)));
  }
  // An empty dir means that the tree's root is the workflow's own directory. Joining with it would
  // put a slash in front of the path.
  if (dir.empty()) return clean;
  return std::string(dir) + "/" + clean;
}

// Loads one workflow whose main file is file and whose references are resolved against dir. Errors
// are wrapped with the path at fault, or with the reference's key when the path itself is
// unusable.
base::Result<WorkflowDefinition> loadWorkflowAt(const FileTree& tree, std::string_view id,
                                                std::string_view dir, std::string_view file) {
  auto bytes = tree.ReadFile(file);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "{}: read workflow definition", file));
  auto parsed = ParseWorkflowYAML(*bytes);
  if (!parsed) return base::Fail(base::Wrap(parsed.error(), "{}", file));
  PartialWorkflow& w = *parsed;
  // Ties the content to the name it was asked for by, so a directory copied without changing its
  // workflow.id is refused.
  if (w.id != id) {
    return base::Fail(base::Errorf("{}: workflow.id {} does not match requested workflow {}", file,
                                   base::Quote(w.id), base::Quote(id)));
  }
  WorkflowDefinition def;
  for (const auto& [key, ref] : w.agent_refs) {
    auto path = resolveWorkflowPath(dir, ref);
    if (!path) return base::Fail(base::Wrap(path.error(), "agent {}", base::Quote(key)));
    auto data = tree.ReadFile(*path);
    if (!data) return base::Fail(base::Wrap(data.error(), "{}: read agent definition", *path));
    auto agent = ParseAgentFile(*data);
    if (!agent) return base::Fail(base::Wrap(agent.error(), "{}", *path));
    // The key in the workflow must equal the id inside the agent's own file, because phases and
    // execution lists refer to agents by that key.
    if (agent->id != key) {
      return base::Fail(base::Errorf("{}: agent.id {} does not match workflow reference {}", *path,
                                     base::Quote(agent->id), base::Quote(key)));
    }
    // The prompt path starts from the workflow's directory, not from the directory of the agent
    // file that names it.
    auto prompt_path = resolveWorkflowPath(dir, agent->system_prompt_file);
    if (!prompt_path) return base::Fail(base::Wrap(prompt_path.error(), "{}", *path));
    auto prompt = tree.ReadFile(*prompt_path);
    if (!prompt) {
      return base::Fail(base::Wrap(prompt.error(), "{}: read system prompt", *prompt_path));
    }
    agent->system_prompt_content = std::move(*prompt);
    def.agents.emplace(key, std::move(*agent));
  }
  for (const auto& [key, ref] : w.artifact_refs) {
    auto path = resolveWorkflowPath(dir, ref);
    if (!path) return base::Fail(base::Wrap(path.error(), "artifact {}", base::Quote(key)));
    auto data = tree.ReadFile(*path);
    if (!data) return base::Fail(base::Wrap(data.error(), "{}: read artifact schema", *path));
    auto type = ParseArtifactSchema(*data);
    if (!type) return base::Fail(base::Wrap(type.error(), "{}", *path));
    if (type->id != key) {
      return base::Fail(base::Errorf("{}: artifact.id {} does not match workflow reference {}",
                                     *path, base::Quote(type->id), base::Quote(key)));
    }
    def.artifacts.emplace(key, std::move(*type));
  }
  for (const auto& [key, ref] : w.connector_refs) {
    auto path = resolveWorkflowPath(dir, ref);
    if (!path) return base::Fail(base::Wrap(path.error(), "connector {}", base::Quote(key)));
    auto data = tree.ReadFile(*path);
    if (!data) return base::Fail(base::Wrap(data.error(), "{}: read connector config", *path));
    auto connector = ParseConnectorConfig(*data);
    if (!connector) return base::Fail(base::Wrap(connector.error(), "{}", *path));
    // Connectors are matched by kind, where agents and artifact types are matched by id.
    if (connector->kind != key) {
      return base::Fail(base::Errorf("{}: connector.kind {} does not match workflow reference {}",
                                     *path, base::Quote(connector->kind), base::Quote(key)));
    }
    // Keeps the reference as written in the workflow, not the resolved path.
    connector->source_ref = ref;
    def.connectors.emplace(key, std::move(*connector));
  }
  // Has to run before the moves below, since it reads w.phases, and it completes the children
  // lists in def.
  if (auto st = CheckReferences(w, def); !st) {
    return base::Fail(base::Wrap(st.error(), "{}", file));
  }
  def.statuses.statuses = buildWorkflowStatusModel(def.artifacts);
  // Reads the allowed relations, so it must stay above the line that moves w.relations away.
  def.relation_types = deriveLegacyRelationTypes(w.relations.allowed);
  def.id = std::move(w.id);
  def.name = std::move(w.name);
  def.version = std::move(w.version);
  def.description = std::move(w.description);
  def.icon = std::move(w.icon);
  def.phases = std::move(w.phases);
  def.relations = std::move(w.relations);
  def.connectors = cloneConnectorMap(&def.connectors);
  def.ui = cloneUIDefinition(w.ui);
  // Keeps the file's text exactly as it was read. It can be moved out because nothing reads the
  // bytes after this point.
  def.raw_yaml = std::move(*bytes);
  return def;
}

// Expects the layout definitions/<id>/workflow.yaml, so for the id "x" references are resolved
// below definitions/x.
base::Result<WorkflowDefinition> LoadWorkflow(const FileTree& tree, std::string_view id) {
  if (id.empty()) return base::Fail(base::Errorf("workflowID: required"));
  std::string dir = "definitions/" + std::string(id);
  return loadWorkflowAt(tree, id, dir, dir + "/workflow.yaml");
}

// For a tree whose root is a single workflow's directory: the main file lies at the top and dir is
// empty.
base::Result<WorkflowDefinition> loadWorkflowFromWorkflowRoot(const FileTree& tree,
                                                              std::string_view id) {
  if (id.empty()) return base::Fail(base::Errorf("workflowID: required"));
  return loadWorkflowAt(tree, id, "", "workflow.yaml");
}

// Gathers the directories that hold a workflow.yaml and then loads each by its directory name,
// which must therefore equal its workflow.id. One workflow that fails to load fails the whole
// call.
base::Result<std::vector<WorkflowDefinition>> loadBuiltinWorkflowsFromFS(const FileTree& tree) {
  auto entries = tree.ReadDir("definitions");
  if (!entries) {
    return base::Fail(base::Wrap(entries.error(), "definitions: read embedded workflows"));
  }
  std::vector<std::string> names;
  for (const FileTreeEntry& e : *entries) {
    if (!e.is_dir) continue;
    std::string path = "definitions/" + e.name + "/workflow.yaml";
    auto st = tree.Stat(path);
    if (!st) {
      // A directory without the file is simply not a workflow. Any other error is reported, so an
      // unreadable workflow does not silently vanish from the list.
      if (base::Is(st.error(), ErrFileNotExist)) continue;
      return base::Fail(base::Wrap(st.error(), "{}: inspect embedded workflow", path));
    }
    names.push_back(e.name);
  }
  // Makes the order of the result independent of the order in which the tree lists its entries.
  std::ranges::sort(names);
  std::vector<WorkflowDefinition> out;
  for (const std::string& name : names) {
    VM_ASSIGN_OR_RETURN(WorkflowDefinition def, LoadWorkflow(tree, name));
    out.push_back(std::move(def));
  }
  return out;
}

UIDefinition cloneUIDefinition(const UIDefinition& ui) { return ui; }

// The JSON library finds these functions by argument type, so they must stay in the namespace of
// the types. ordered_json writes keys in the order they are added, which makes the order of the
// statements the order of the output.
void to_json(nlohmann::ordered_json& j, const PhaseDefinition& p) {
  j = nlohmann::ordered_json{{"id", p.id}, {"name", p.name}, {"agent_ref", p.agent_ref}};
  if (!p.prompt_template.empty()) j["prompt_template"] = p.prompt_template;
}

void to_json(nlohmann::ordered_json& j, const SidebarEntryConfig& e) {
  j = nlohmann::ordered_json{{"id", e.id}, {"kind", e.kind}};
  if (!e.label.empty()) j["label"] = e.label;
  if (!e.artifact_types.empty()) j["artifact_types"] = e.artifact_types;
}

void to_json(nlohmann::ordered_json& j, const SidebarDefinition& s) {
  // Begins as an object so that a sidebar with nothing set is written as {} and not as null.
  j = nlohmann::ordered_json::object();
  if (!s.entries.empty()) j["entries"] = s.entries;
  if (!s.tabs.empty()) {
    nlohmann::ordered_json tabs = nlohmann::ordered_json::object();
    for (const auto& [name, tab] : s.tabs) tabs[name] = {{"label", tab.label}};
    j["tabs"] = std::move(tabs);
  }
  if (!s.allowed_group_by.empty()) j["allowed_group_by"] = s.allowed_group_by;
  if (!s.default_group_by.empty()) j["default"] = s.default_group_by;
}

void to_json(nlohmann::ordered_json& j, const UIDefinition& ui) {
  j = nlohmann::ordered_json{{"sidebar", ui.sidebar}};
}

void to_json(nlohmann::ordered_json& j, const RelationDefinition& r) {
  j = nlohmann::ordered_json::object();
  if (!r.allowed.empty()) j["allowed"] = r.allowed;
}

// Writes the loaded definition with agents, artifact types and connectors inlined under their
// keys. The derived statuses and relation_types are left out, so a reader of this JSON does not
// get them.
void to_json(nlohmann::ordered_json& j, const WorkflowDefinition& d) {
  using J = nlohmann::ordered_json;
  j = J{{"id", d.id}, {"name", d.name}, {"version", d.version}};
  if (!d.description.empty()) j["description"] = d.description;
  if (!d.icon.empty()) j["icon"] = d.icon;
  // No phases are written as null, whereas the empty maps below become {}. A consumer has to
  // accept both forms.
  j["phases"] = d.phases.empty() ? J(nullptr) : J(d.phases);
  J agents = J::object();
  for (const auto& [id, a] : d.agents) agents[id] = a;
  j["agents"] = std::move(agents);
  J artifacts = J::object();
  for (const auto& [id, a] : d.artifacts) artifacts[id] = a;
  j["artifacts"] = std::move(artifacts);
  j["relations"] = d.relations;
  J connectors = J::object();
  for (const auto& [kind, c] : d.connectors) connectors[kind] = c;
  j["connectors"] = std::move(connectors);
  j["ui"] = d.ui;
  j["raw_yaml"] = d.raw_yaml;
}

}  // namespace velmora::workflows
