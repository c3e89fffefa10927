/*
 * Builds the starter files of a workflow draft and converts workflow.yaml between its bytes and a
 * struct. Most YAML goes through a yaml-cpp emitter: small helpers push keys and values in
 * document order, and a last step turns the emitter into a string or an error. String values first
 * pass a check that quotes text YAML would read as a number, boolean or null. One entry point
 * builds the whole starter set and another picks a single starter by path; both use the same
 * builders and ids, so the files refer to each other consistently. Nothing is kept between calls.
 */
#include "workflows/workflow_designer_scaffold.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/quote.h"
#include "workflows/yaml_value.h"

namespace velmora::workflows {

namespace {

// These ids tie the starter files together: workflow.yaml names the phase, agent and type, and the
// schema names the phase. scaffoldWorkflowDesignerDraftFiles spells "coordinator" and "task" out
// in its paths, so a changed id must be changed there too.
constexpr std::string_view kPhaseID = "delivery";
constexpr std::string_view kPhaseName = "Delivery";
constexpr std::string_view kAgentID = "coordinator";
constexpr std::string_view kAgentName = "Coordinator";
constexpr std::string_view kTypeID = "task";
constexpr std::string_view kTypeName = "Task";
constexpr std::string_view kSchemaDraft = "https://json-schema.org/draft/2020-12/schema";
// The placeholders are stored as they stand; nothing here fills them in.
constexpr std::string_view kTemplate =
    "# {{ .Title }}\n\nStatus: {{ .Status }}\nPhase: {{ .Phase }}\n\n{{ .Description }}\n";

// Empty input fails, so a bare "0x" or "0o" with no digits after it does not count as a number.
bool allOf(std::string_view s, bool (*pred)(char)) {
  return !s.empty() && std::ranges::all_of(s, pred);
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isOctal(char c) { return c >= '0' && c <= '7'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Counts the run of digits from i. An i equal to the size is fine and gives 0, which the caller
// relies on for text such as "1.".
size_t digitsAt(std::string_view s, size_t i) {
  size_t n = 0;
  while (i + n < s.size() && isDigit(s[i + n])) ++n;
  return n;
}

}  // namespace

// One pass over the text, never a backtracking matcher: the writer sees
// names and ids as long as a request can carry.
bool looksLikeYAMLNonString(std::string_view s) {
  static constexpr std::string_view kWords[] = {"~",    "null", "Null",  "NULL",  "true",
                                                "True", "TRUE", "false", "False", "FALSE",
                                                ".nan", ".NaN", ".NAN"};
  // Empty text counts as a non-string because a plain empty value reads back as null; str then
  // writes it as "". The word list is case-exact, so "True" matches and "tRUE" does not.
  if (s.empty() || std::ranges::find(kWords, s) != std::end(kWords)) return true;
  // The prefixed forms are tested before a sign is dropped, so "0x1F" is a number, while "+0x1F"
  // falls through to the decimal scan, stops at the "x" and stays a string.
  if (s.starts_with("0o")) return allOf(s.substr(2), isOctal);
  if (s.starts_with("0x")) return allOf(s.substr(2), isHex);
  std::string_view t = s;
  // front() is valid because empty text has already returned. A lone "-" leaves t empty, finds no
  // digits below and is a string.
  if (t.front() == '-' || t.front() == '+') t.remove_prefix(1);
  if (t == ".inf" || t == ".Inf" || t == ".INF") return true;
  // Integers and decimals: digits, an optional fraction, an optional exponent.
  size_t i = digitsAt(t, 0);
  const size_t whole = i;
  size_t fraction = 0;
  if (i < t.size() && t[i] == '.') {
    fraction = digitsAt(t, i + 1);
    // Steps over the dot as well as the digits. For "1.5e3" whole is 1, fraction is 1 and i
    // becomes 3, the place of the "e".
    i += 1 + fraction;
  }
  // One side of the dot may be empty but not both: "1." and ".5" are numbers, "." is not.
  if (whole == 0 && fraction == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '-' || t[i] == '+')) ++i;
    const size_t exponent = digitsAt(t, i);
    // An exponent mark needs digits, so "1e" and "1e+" are strings.
    if (exponent == 0) return false;
    i += exponent;
  }
  // Text left over means it was not a number. For "1.0.0" the scan stops at i = 3 of 5, so a
  // version like that needs no quotes from this check.
  return i == t.size();
}

namespace {

// Forces quotes only where plain text would change type when read back: the name "123" comes out
// as "123" in quotes. Other text is left to the emitter, which picks a style that fits it.
void str(YAML::Emitter& e, const std::string& s) {
  if (looksLikeYAMLNonString(s)) {
    e << YAML::DoubleQuoted << s;
  } else {
    e << s;
  }
}
void str(YAML::Emitter& e, std::string_view s) { str(e, std::string(s)); }

void key(YAML::Emitter& e, std::string_view k) { e << YAML::Key << std::string(k) << YAML::Value; }

void strings(YAML::Emitter& e, const std::vector<std::string>& items) {
  e << YAML::BeginSeq;
  for (const std::string& s : items) str(e, s);
  e << YAML::EndSeq;
}

// Takes pairs in a vector rather than a map, so entries are written in the order they were given.
void refMap(YAML::Emitter& e, const std::vector<std::pair<std::string, std::string>>& refs) {
  e << YAML::BeginMap;
  for (const auto& [k, v] : refs) {
    key(e, k);
    str(e, v);
  }
  e << YAML::EndMap;
}

// A JSON value as YAML, member order kept.
void jsonValue(YAML::Emitter& e, const nlohmann::ordered_json& v) {
  if (v.is_object()) {
    e << YAML::BeginMap;
    for (const auto& [k, m] : v.items()) {
      key(e, k);
      jsonValue(e, m);
    }
    e << YAML::EndMap;
  } else if (v.is_array()) {
    e << YAML::BeginSeq;
    for (const auto& m : v) jsonValue(e, m);
    e << YAML::EndSeq;
  } else if (v.is_string()) {
    str(e, v.get<std::string>());
  } else if (v.is_boolean()) {
    e << v.get<bool>();
  } else if (v.is_null()) {
    e << YAML::Null;
  } else {
    // What is left is a number. Its text goes straight to the emitter, since str would quote it
    // and turn 5 into a string.
    e << v.dump();
  }
}

// Emitter errors are sticky, so the writers above check nothing on the way and this is the one
// place a failure shows. The text is copied out before the emitter goes away, and it always ends
// in a newline.
base::Result<std::string> finish(const YAML::Emitter& e, std::string_view what) {
  if (!e.good()) {
    return base::Fail(base::Errorf("{}: {}", what, e.GetLastError()));
  }
  std::string out = e.c_str();
  if (out.empty() || out.back() != '\n') out += '\n';
  return out;
}

std::string baseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The length test keeps prefix and suffix from sharing characters.
bool hasPrefixSuffix(std::string_view s, std::string_view prefix, std::string_view suffix) {
  return s.size() >= prefix.size() + suffix.size() && s.starts_with(prefix) && s.ends_with(suffix);
}

// One document section; field names the schema property it shows, which may differ from id, as
// with "acceptance" and "acceptance_criteria". The members are views, so the text behind them must
// outlive the artifactSchema call.
struct Section {
  std::string_view id, title, field;
};

// Emits four top-level blocks in order: artifact, lifecycle, schema and document. The lifecycle is
// the same for every type; the caller supplies the identity, the schema and the sections. An empty
// icon leaves its key out.
base::Result<std::string> artifactSchema(std::string_view type_id, std::string_view type_name,
                                         std::string_view icon, std::string_view phase_id,
                                         const nlohmann::ordered_json& schema,
                                         const std::vector<Section>& sections) {
  YAML::Emitter e;
  e << YAML::BeginMap;
  key(e, "artifact");
  e << YAML::BeginMap;
  key(e, "id");
  str(e, type_id);
  key(e, "name");
  str(e, type_name);
  if (!icon.empty()) {
    key(e, "icon");
    str(e, icon);
  }
  key(e, "phase");
  str(e, phase_id);
  e << YAML::EndMap;

  struct State {
    // flag is the name of a key to be written with the value true, or empty for none: "completed"
    // gets "terminal: true", "in_progress" gets no such key.
    std::string_view id, label, actor, flag;
  };
  static constexpr State kStates[] = {
      {"draft", "Draft", "system", "initial"},
      {"in_progress", "In Progress", "agent", ""},
      {"human_review", "Human Review", "human", "handoff"},
      {"completed", "Completed", "system", "terminal"},
      {"cancelled", "Cancelled", "human", "terminal"},
  };
  key(e, "lifecycle");
  e << YAML::BeginMap;
  key(e, "initial");
  // Must match the id of the state flagged "initial" in the table above. The std::string is needed
  // because a bare literal converts equally well to both str overloads and the call would be
  // ambiguous.
  str(e, std::string("draft"));
  key(e, "states");
  e << YAML::BeginSeq;
  for (const State& s : kStates) {
    e << YAML::BeginMap;
    key(e, "id");
    str(e, s.id);
    key(e, "label");
    str(e, s.label);
    key(e, "actor");
    str(e, s.actor);
    if (!s.flag.empty()) {
      key(e, s.flag);
      e << true;
    }
    e << YAML::EndMap;
  }
  e << YAML::EndSeq << YAML::EndMap;

  key(e, "schema");
  jsonValue(e, schema);

  key(e, "document");
  e << YAML::BeginMap;
  key(e, "sections");
  e << YAML::BeginSeq;
  for (const Section& s : sections) {
    e << YAML::BeginMap;
    key(e, "id");
    str(e, s.id);
    key(e, "title");
    str(e, s.title);
    key(e, "field");
    str(e, s.field);
    key(e, "kind");
    str(e, std::string("markdown"));
    e << YAML::EndMap;
  }
  e << YAML::EndSeq << YAML::EndMap;
  e << YAML::EndMap;
  auto out = finish(e, "emit");
  // finish only knows the stage that failed; the wrap adds which type was being written.
  if (!out) {
    return base::Fail(base::Wrap(out.error(), "workflow designer: marshal scaffold schema {}",
                                 base::Quote(type_id)));
  }
  return out;
}

std::string agentFile(std::string_view id, std::string_view name) {
  nlohmann::ordered_json j;
  j["saf_version"] = "1.0.0";
  j["agent"] = {{"id", id}, {"name", name}, {"kind", "planning"}};
  // The path follows from the id, so agent "reviewer" expects "prompts/reviewer.md", a path for
  // which scaffoldWorkflowDesignerFile can supply the prompt.
  j["system_prompt"] = "prompts/" + std::string(id) + ".md";
  // nlohmann/json makes an object of a braced list whose elements are all pairs led by a string,
  // and an array otherwise. So this is an object with two members, each an array of tool names.
  j["tools"] = {
      {"workflow",
       {"capabilities", "workflow_get", "workflow_ready", "workflow_claim", "artifact_type_get",
        "artifact_list", "artifact_get", "artifact_validate", "artifact_create", "artifact_update",
        "artifact_complete", "relation_add", "relation_list"}},
      {"coding", {"read_file", "web_search", "fetch"}}};
  return base::DumpJSONIndent(j, 2) + "\n";
}

std::string prompt(std::string_view name) {
  return "# " + std::string(name) +
         "\n\nCoordinate this workflow by keeping artifacts validated, moving ready work forward, "
         "and capturing the next useful change.\n";
}

// Written line by line: the shape of this file is part of what users see
// when they open it, so no emitter decides its layout.
std::string connectorFile(std::string_view workflow_id) {
  // The type id gives the artifact key, the template path and, with an "s" added, the output
  // folder: "task" yields "templates/task.md.tmpl" and "tasks/".
  std::string t(kTypeID);
  return "kind: file\npath: drafts/" + std::string(workflow_id) + "/artifacts/\nartifacts:\n  " +
         t + ":\n    template: templates/" + t + ".md.tmpl\n    filename: " + t +
         "s/{{ artifact.display_id }}.md\n";
}

}  // namespace

// Fills the struct marshalRawWorkflowFile writes, so a caller can parse, change a field and emit
// again. Only values survive that trip: comments and layout of the source text are not carried
// over. Errors from parsing or decoding are returned as they come.
base::Result<RawWorkflowFile> parseRawWorkflowFile(std::string_view bytes) {
  VM_ASSIGN_OR_RETURN(YamlNode root, ParseYAML(bytes));
  DecodedWorkflowFile decoded;
  VM_RETURN_IF_ERROR(DecodeWorkflowFile(root, decoded));
  PartialWorkflow& w = decoded.w;
  return RawWorkflowFile{.workflow = {.id = std::move(w.id),
                                      .name = std::move(w.name),
                                      .version = std::move(w.version),
                                      .description = std::move(w.description),
                                      .icon = std::move(w.icon)},
                         .phases = std::move(w.phases),
                         .relations = std::move(w.relations),
                         .agents = std::move(decoded.agents),
                         .artifacts = std::move(decoded.artifacts),
                         .connectors = std::move(decoded.connectors),
                         .ui = std::move(w.ui)};
}

// Writes the keys in a fixed order. Id and name are written even when empty, while optional values
// are left out, so an unset field does not come back as an explicit empty string.
base::Result<std::string> marshalRawWorkflowFile(const RawWorkflowFile& raw) {
  YAML::Emitter e;
  e << YAML::BeginMap;
  key(e, "workflow");
  e << YAML::BeginMap;
  key(e, "id");
  str(e, raw.workflow.id);
  key(e, "name");
  str(e, raw.workflow.name);
  // The pairs hold references into raw, so nothing is copied. The first element spells out its
  // type so that the others can be plain braces.
  for (const auto& [k, v] :
       {std::pair<std::string_view, const std::string&>{"version", raw.workflow.version},
        {"description", raw.workflow.description},
        {"icon", raw.workflow.icon}}) {
    if (v.empty()) continue;
    key(e, k);
    str(e, v);
  }
  e << YAML::EndMap;
  key(e, "phases");
  e << YAML::BeginSeq;
  for (const PhaseDefinition& p : raw.phases) {
    e << YAML::BeginMap;
    key(e, "id");
    str(e, p.id);
    key(e, "name");
    str(e, p.name);
    key(e, "agent");
    str(e, p.agent_ref);
    if (!p.prompt_template.empty()) {
      key(e, "prompt_template");
      str(e, p.prompt_template);
    }
    e << YAML::EndMap;
  }
  e << YAML::EndSeq;
  key(e, "relations");
  e << YAML::BeginMap;
  key(e, "allowed");
  // Applies to the next sequence only, which puts the allowed relations on one line in brackets;
  // later lists return to block style.
  e << YAML::Flow;
  strings(e, raw.relations.allowed);
  e << YAML::EndMap;
  key(e, "agents");
  refMap(e, raw.agents);
  key(e, "artifacts");
  refMap(e, raw.artifacts);
  key(e, "connectors");
  refMap(e, raw.connectors);
  const SidebarDefinition& s = raw.ui.sidebar;
  key(e, "ui");
  e << YAML::BeginMap;
  key(e, "sidebar");
  e << YAML::BeginMap;
  key(e, "entries");
  e << YAML::BeginSeq;
  for (const SidebarEntryConfig& en : s.entries) {
    e << YAML::BeginMap;
    key(e, "id");
    str(e, en.id);
    key(e, "kind");
    str(e, en.kind);
    key(e, "label");
    str(e, en.label);
    if (!en.artifact_types.empty()) {
      key(e, "artifact_types");
      strings(e, en.artifact_types);
    }
    e << YAML::EndMap;
  }
  e << YAML::EndSeq;
  if (!s.tabs.empty()) {
    key(e, "tabs");
    e << YAML::BeginMap;
    for (const auto& [k, t] : s.tabs) {
      key(e, k);
      e << YAML::BeginMap;
      key(e, "label");
      str(e, t.label);
      e << YAML::EndMap;
    }
    e << YAML::EndMap;
  }
  if (!s.allowed_group_by.empty()) {
    key(e, "allowed_group_by");
    strings(e, s.allowed_group_by);
  }
  if (!s.default_group_by.empty()) {
    // The key in the file is "default", unlike the field's name.
    key(e, "default");
    str(e, s.default_group_by);
  }
  e << YAML::EndMap << YAML::EndMap;
  e << YAML::EndMap;
  return finish(e, "emit workflow.yaml");
}

// Kind is always written; path, artifacts, objects and an object's fields appear only when they
// hold something.
base::Result<std::string> marshalConnectorConfig(const ConnectorConfig& c) {
  YAML::Emitter e;
  e << YAML::BeginMap;
  key(e, "kind");
  str(e, c.kind);
  if (!c.path.empty()) {
    key(e, "path");
    str(e, c.path);
  }
  if (!c.artifacts.empty()) {
    key(e, "artifacts");
    e << YAML::BeginMap;
    for (const auto& [type, rule] : c.artifacts) {
      key(e, type);
      e << YAML::BeginMap;
      key(e, "template");
      str(e, rule.template_path);
      key(e, "filename");
      str(e, rule.filename);
      e << YAML::EndMap;
    }
    e << YAML::EndMap;
  }
  if (!c.objects.empty()) {
    key(e, "objects");
    e << YAML::BeginMap;
    for (const auto& [name, rule] : c.objects) {
      key(e, name);
      e << YAML::BeginMap;
      key(e, "target");
      str(e, rule.target);
      if (!rule.fields.empty()) {
        key(e, "fields");
        e << YAML::BeginMap;
        for (const auto& [k, v] : rule.fields) {
          key(e, k);
          str(e, v);
        }
        e << YAML::EndMap;
      }
      e << YAML::EndMap;
    }
    e << YAML::EndMap;
  }
  e << YAML::EndMap;
  return finish(e, "emit connector");
}

// Splits on "-" and "_" and raises the first ASCII letter of each piece: "my-flow_2nd" becomes "My
// Flow 2nd".
std::string workflowDesignerHumanizeID(std::string_view id) {
  std::string out;
  std::string piece;
  auto flush = [&] {
    // Skips the empty pieces that leading, trailing or doubled separators leave, so "a--b" gives
    // "A B" with one space.
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    if (piece[0] >= 'a' && piece[0] <= 'z') piece[0] = static_cast<char>(piece[0] - 'a' + 'A');
    out += piece;
    piece.clear();
  };
  for (char c : id) {
    if (c == '-' || c == '_') {
      flush();
    } else {
      piece += c;
    }
  }
  flush();
  // An id made only of separators yields no pieces and is returned unchanged, so a non-empty id
  // never gives an empty name.
  return out.empty() ? std::string(id) : out;
}

base::Result<std::string> scaffoldWorkflowDesignerWorkflowYAML(std::string_view workflow_id,
                                                               std::string_view name) {
  RawWorkflowFile raw;
  raw.workflow = {.id = std::string(workflow_id),
                  .name = std::string(name),
                  .version = "1.0.0",
                  .description = "Workspace-local workflow draft",
                  .icon = "compass"};
  // agent_ref must be a key of raw.agents below, and the paths given there must be the ones the
  // draft's files are stored under.
  raw.phases.push_back({.id = std::string(kPhaseID),
                        .name = std::string(kPhaseName),
                        .agent_ref = std::string(kAgentID)});
  raw.agents = {{std::string(kAgentID), "agents/" + std::string(kAgentID) + ".saf"}};
  raw.artifacts = {{std::string(kTypeID), "schemas/" + std::string(kTypeID) + ".yaml"}};
  raw.connectors = {{"file", "connectors/file.yaml"}};
  raw.ui.sidebar.entries = {{.id = "artifacts", .kind = "artifacts", .label = "Artifacts"},
                            {.id = "agents", .kind = "agents", .label = "Agents"}};
  raw.ui.sidebar.allowed_group_by = {"type", "phase", "status"};
  // One of the values in allowed_group_by above; keep it so when either changes.
  raw.ui.sidebar.default_group_by = "status";
  auto out = marshalRawWorkflowFile(raw);
  if (!out) {
    return base::Fail(base::Wrap(out.error(), "workflow designer: marshal scaffold workflow.yaml"));
  }
  return out;
}

base::Result<std::string> scaffoldWorkflowDesignerPrimarySchema() {
  nlohmann::ordered_json schema = {
      {"$schema", kSchemaDraft},
      {"type", "object"},
      {"properties",
       {{"summary", {{"type", "string"}, {"required", true}}},
        {"acceptance_criteria", {{"type", "array"}, {"items", {{"type", "string"}}}}},
        {"notes", {{"type", "string"}}}}}};
  return artifactSchema(kTypeID, kTypeName, "square-check", kPhaseID, schema,
                        {{"summary", "Summary", "summary"},
                         {"acceptance", "Acceptance Criteria", "acceptance_criteria"},
                         {"notes", "Notes", "notes"}});
}

base::Result<std::string> scaffoldWorkflowDesignerGenericSchema(std::string_view type_id,
                                                                std::string_view phase_id) {
  nlohmann::ordered_json schema = {
      {"$schema", kSchemaDraft},
      {"type", "object"},
      {"properties",
       {{"summary", {{"type", "string"}, {"required", true}}}, {"notes", {{"type", "string"}}}}}};
  // The humanized name is a temporary passed as a view. It lives until the call returns, and the
  // result is a string of its own, so nothing dangles.
  return artifactSchema(type_id, workflowDesignerHumanizeID(type_id), "", phase_id, schema,
                        {{"summary", "Summary", "summary"}, {"notes", "Notes", "notes"}});
}

// Returns the full set keyed by path relative to the workflow root, or an error and no files at
// all. The paths must be those workflow.yaml, the agent file and the connector refer to.
base::Result<std::map<std::string, std::string>> scaffoldWorkflowDesignerDraftFiles(
    std::string_view workflow_id, std::string_view name) {
  std::map<std::string, std::string> files;
  VM_ASSIGN_OR_RETURN(files["workflow.yaml"],
                      scaffoldWorkflowDesignerWorkflowYAML(workflow_id, name));
  files["agents/coordinator.saf"] = agentFile(kAgentID, kAgentName);
  files["prompts/coordinator.md"] = prompt(kAgentName);
  VM_ASSIGN_OR_RETURN(files["schemas/task.yaml"], scaffoldWorkflowDesignerPrimarySchema());
  files["templates/task.md.tmpl"] = std::string(kTemplate);
  files["connectors/file.yaml"] = connectorFile(workflow_id);
  return files;
}

// Picks starter content from the path alone. A path that fits no pattern is not an error: it gets
// empty content.
base::Result<std::string> scaffoldWorkflowDesignerFile(std::string_view workflow_id,
                                                       std::string_view path) {
  if (path == "workflow.yaml") {
    return scaffoldWorkflowDesignerWorkflowYAML(workflow_id,
                                                workflowDesignerHumanizeID(workflow_id));
  }
  std::string base = baseName(path);
  if (hasPrefixSuffix(path, "agents/", ".saf")) {
    // The suffix holds no slash, so the base name always ends with it and the subtraction cannot
    // wrap. Folders in between are dropped: "agents/team/bob.saf" gives 7 - 4 = 3 characters,
    // "bob".
    std::string id = base.substr(0, base.size() - 4);
    return agentFile(id, workflowDesignerHumanizeID(id));
  }
  if (hasPrefixSuffix(path, "prompts/", ".md")) {
    return prompt(workflowDesignerHumanizeID(base.substr(0, base.size() - 3)));
  }
  if (hasPrefixSuffix(path, "schemas/", ".yaml")) {
    std::string id = base.substr(0, base.size() - 5);
    // The built-in type gets its richer schema back, the same text a new draft starts with; other
    // ids get the summary and notes form, tied to the starter phase.
    if (id == kTypeID) return scaffoldWorkflowDesignerPrimarySchema();
    return scaffoldWorkflowDesignerGenericSchema(id, kPhaseID);
  }
  if (hasPrefixSuffix(path, "templates/", ".tmpl")) return std::string(kTemplate);
  if (path == "connectors/file.yaml") return connectorFile(workflow_id);
  return std::string();
}

}  // namespace velmora::workflows
