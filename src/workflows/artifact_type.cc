/*
 * Turns YAML text into checked ArtifactSchema and ConnectorConfig values and writes such values
 * out as JSON. Parsing runs in two stages: a YamlReader collects the fields and its status is
 * checked once, then the rules are tested in a fixed order and the first failure is returned. For
 * artifacts the schema is compiled before the document sections are checked, because sections
 * refer to its fields. The to_json overloads are found by nlohmann::json through
 * argument-dependent lookup, so they call one another when a nested value is assigned.
 */
#include "workflows/artifact_type.h"

#include <charconv>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>

#include "base/quote.h"
#include "base/strings.h"
#include "workflows/yaml_value.h"

namespace velmora::workflows {
namespace {

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// A string list checked entry by entry; the checked list holds the trimmed
// entries.
base::Result<std::vector<std::string>> CheckStringList(const std::vector<std::string>& list,
                                                       std::string_view name) {
  // A list that is present must hold something; callers skip this check when the whole block is
  // absent.
  if (list.empty()) return base::Fail(base::Errorf("{}: required", name));
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < list.size(); ++i) {
    std::string v = base::Trimmed(list[i]);
    if (v.empty()) return base::Fail(base::Errorf("{}[{}]: required", name, i));
    // Entries are compared after trimming, so "a" followed by " a" fails at index [1]. The insert
    // copies v, which leaves it intact for the message and for the move below.
    if (!seen.insert(v).second) {
      return base::Fail(base::Errorf("{}[{}]: duplicate {}", name, i, base::Quote(v)));
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Field values as read, before any rule is applied. schema points into the parsed YAML tree, so
// that tree must outlive this struct. has_execution tells a missing execution block, which is
// allowed, from one whose lists are empty, which is refused.
struct RawArtifactFile {
  std::string id, name, icon, phase, parent;
  bool has_execution = false;
  std::vector<std::string> agents, consumable_states;
  LifecycleDefinition lifecycle;
  const YamlNode* schema = nullptr;
  std::vector<ArtifactDocumentSection> sections;
};

// Reads the whole file without stopping at a bad node: null pointers are passed along and the
// reader's status gives the outcome at the end. On failure out may be partly filled and should not
// be used.
base::Status DecodeArtifactFile(const YamlNode& root, RawArtifactFile& out) {
  YamlReader r;
  const YamlNode* top = r.Mapping(&root);
  const YamlNode* artifact = r.Mapping(top ? top->Get("artifact") : nullptr);
  out.id = r.String(artifact, "id");
  out.name = r.String(artifact, "name");
  out.icon = r.String(artifact, "icon");
  out.phase = r.String(artifact, "phase");
  out.parent = r.String(top, "parent");
  if (const YamlNode* exec = r.Mapping(top ? top->Get("execution") : nullptr)) {
    out.has_execution = true;
    out.agents = r.Strings(exec->Get("agents"));
    out.consumable_states = r.Strings(exec->Get("consumable_states"));
  }
  if (const YamlNode* lc = r.Mapping(top ? top->Get("lifecycle") : nullptr)) {
    out.lifecycle.initial = r.String(lc, "initial");
    for (const YamlNode& s : r.Sequence(lc->Get("states"))) {
      // m can be null for an entry that is not a mapping, hence the guards wherever Get is called
      // on it directly.
      const YamlNode* m = r.Mapping(&s);
      StatusDefinition d;
      d.id = r.String(m, "id");
      d.label = r.String(m, "label");
      d.actor = r.String(m, "actor");
      d.handoff = r.Bool(m ? m->Get("handoff") : nullptr);
      d.terminal = r.Bool(m ? m->Get("terminal") : nullptr);
      d.computed = r.Bool(m ? m->Get("computed") : nullptr);
      d.initial = r.Bool(m ? m->Get("initial") : nullptr);
      out.lifecycle.states.push_back(std::move(d));
    }
  }
  // Kept as a node; ParseArtifactSchema converts it to JSON after the cheaper checks have passed.
  out.schema = r.Mapping(top ? top->Get("schema") : nullptr);
  if (const YamlNode* doc = r.Mapping(top ? top->Get("document") : nullptr)) {
    for (const YamlNode& s : r.Sequence(doc->Get("sections"))) {
      const YamlNode* m = r.Mapping(&s);
      ArtifactDocumentSection sec;
      sec.id = r.String(m, "id");
      sec.title = r.String(m, "title");
      sec.field = r.String(m, "field");
      sec.fields = r.Strings(m ? m->Get("fields") : nullptr);
      sec.kind = r.String(m, "kind");
      out.sections.push_back(std::move(sec));
    }
  }
  return r.status();
}

// Needs type.schema to be compiled already. Besides checking, it fills in fields, so on success a
// section's fields hold at least one known name, whichever form the author used. Run it once per
// type: a second pass would find field and fields both set and refuse the section.
base::Status CheckDocument(ArtifactSchema& type) {
  std::set<std::string, std::less<>> ids;
  auto& sections = type.document.sections;
  for (std::size_t i = 0; i < sections.size(); ++i) {
    ArtifactDocumentSection& s = sections[i];
    if (Blank(s.id)) return base::Fail(base::Errorf("document.sections[{}].id: required", i));
    if (Blank(s.title)) return base::Fail(base::Errorf("document.sections[{}].title: required", i));
    if (!ids.insert(s.id).second) {
      return base::Fail(
          base::Errorf("document.sections[{}].id: duplicate {}", i, base::Quote(s.id)));
    }
    bool has_field = !Blank(s.field);
    if (!has_field && s.fields.empty()) {
      return base::Fail(base::Errorf("document.sections[{}]: field or fields is required", i));
    }
    if (has_field && !s.fields.empty()) {
      return base::Fail(base::Errorf("document.sections[{}]: choose either field or fields", i));
    }
    if (has_field) {
      if (!fieldReferenceExists(type.schema, s.field)) {
        return base::Fail(
            base::Errorf("document.sections[{}].field.{}: unknown field reference", i, s.field));
      }
      // Must come after the test that just one form was used. The loop below then covers both
      // forms; a section with field: summary goes on with fields: [summary].
      s.fields = {s.field};
    }
    for (std::size_t k = 0; k < s.fields.size(); ++k) {
      if (Blank(s.fields[k])) {
        return base::Fail(base::Errorf("document.sections[{}].fields[{}]: required", i, k));
      }
      if (!fieldReferenceExists(type.schema, s.fields[k])) {
        return base::Fail(base::Errorf("document.sections[{}].fields.{}: unknown field reference",
                                       i, s.fields[k]));
      }
    }
    // An empty kind is accepted and left empty; no default is filled in.
    if (!s.kind.empty() && s.kind != kSectionKindMarkdown && s.kind != kSectionKindStructured) {
      return base::Fail(
          base::Errorf("document.sections[{}].kind: invalid value {}", i, base::Quote(s.kind)));
    }
  }
  return base::Ok();
}

}  // namespace

// Fails on the first broken rule, so the order of the checks decides which message the author
// sees.
base::Result<ArtifactSchema> ParseArtifactSchema(std::string_view bytes) {
  // root has to stay alive until the schema has been converted, since raw.schema points into it.
  auto root = ParseYAML(bytes);
  if (!root) return base::Fail(base::Wrap(root.error(), "parse artifact schema YAML"));
  RawArtifactFile raw;
  if (auto st = DecodeArtifactFile(*root, raw); !st) {
    return base::Fail(base::Wrap(st.error(), "parse artifact schema YAML"));
  }
  if (raw.id.empty()) return base::Fail(base::Errorf("artifact.id: required"));
  if (raw.name.empty()) return base::Fail(base::Errorf("artifact.name: required"));
  if (raw.phase.empty()) return base::Fail(base::Errorf("artifact.phase: required"));
  if (!raw.schema || raw.schema->members.empty()) {
    return base::Fail(base::Errorf("schema: required"));
  }
  // Checked before the execution block, whose consumable states are looked up among these states.
  VM_RETURN_IF_ERROR(validateLifecycleDefinition(raw.lifecycle.initial, raw.lifecycle.states));
  std::optional<ArtifactExecutionDefinition> execution;
  if (raw.has_execution) {
    ArtifactExecutionDefinition e;
    VM_ASSIGN_OR_RETURN(e.agents, CheckStringList(raw.agents, "execution.agents"));
    VM_ASSIGN_OR_RETURN(e.consumable_states,
                        CheckStringList(raw.consumable_states, "execution.consumable_states"));
    // Each consumable state must be the id of a declared state. With states draft and done, the
    // list [done, gone] fails at index [1].
    for (std::size_t i = 0; i < e.consumable_states.size(); ++i) {
      bool known = std::ranges::any_of(raw.lifecycle.states, [&](const StatusDefinition& s) {
        return s.id == e.consumable_states[i];
      });
      if (!known) {
        return base::Fail(
            base::Errorf("execution.consumable_states[{}]: unknown lifecycle state {}", i,
                         base::Quote(e.consumable_states[i])));
      }
    }
    // Set just when the block was present; otherwise the optional stays empty and the JSON has no
    // execution member.
    execution = std::move(e);
  }
  auto written = YamlToJSON(*raw.schema);
  if (!written) return base::Fail(base::Wrap(written.error(), "schema"));
  VM_ASSIGN_OR_RETURN(CompiledArtifactSchema compiled, compileArtifactJSONSchema(*written));
  // The compiled schema is moved in together with its validator so that the two stay matched.
  // children starts empty, since the file names a parent but no children.
  ArtifactSchema type{
      .id = raw.id,
      .name = raw.name,
      .icon = raw.icon,
      .phase_id = raw.phase,
      .parent = raw.parent,
      .children = {},
      .execution = std::move(execution),
      .lifecycle = raw.lifecycle,
      .schema = std::move(compiled.schema),
      .document = {.sections = raw.sections},
      .validator = std::move(compiled.validator),
  };
  // Comes last because it looks fields up in type.schema, and it may still change the sections of
  // type.
  VM_RETURN_IF_ERROR(CheckDocument(type));
  return type;
}

// Reads all fields first and checks them afterwards. The same null-tolerant reading applies as for
// artifact files.
base::Result<ConnectorConfig> ParseConnectorConfig(std::string_view bytes) {
  auto root = ParseYAML(bytes);
  if (!root) return base::Fail(base::Wrap(root.error(), "parse connector YAML"));
  YamlReader r;
  ConnectorConfig c;
  const YamlNode* top = r.Mapping(&*root);
  c.kind = r.String(top, "kind");
  c.path = r.String(top, "path");
  if (const YamlNode* arts = r.Mapping(top ? top->Get("artifacts") : nullptr)) {
    for (const YamlNode::Member& m : arts->members) {
      const YamlNode* rule = r.Mapping(&m.value);
      c.artifacts[m.key] = {.template_path = r.String(rule, "template"),
                            .filename = r.String(rule, "filename")};
    }
  }
  if (const YamlNode* objs = r.Mapping(top ? top->Get("objects") : nullptr)) {
    for (const YamlNode::Member& m : objs->members) {
      const YamlNode* rule = r.Mapping(&m.value);
      ConnectorObjectRule o{.target = r.String(rule, "target"), .fields = {}};
      for (auto& [k, v] : r.StringMap(rule ? rule->Get("fields") : nullptr)) o.fields[k] = v;
      c.objects[m.key] = std::move(o);
    }
  }
  // Tested before the required fields, so that a value of the wrong shape is reported as such and
  // not as a missing field.
  if (auto st = r.status(); !st) return base::Fail(base::Wrap(st.error(), "parse connector YAML"));
  if (Blank(c.kind)) return base::Fail(base::Errorf("kind: required"));
  // A blank path counts as no path, but that is an error just when there are no artifact or object
  // rules either.
  if (Blank(c.path) && c.artifacts.empty() && c.objects.empty()) {
    return base::Fail(
        base::Errorf("connector {}: at least one of path, artifacts, or objects is required",
                     base::Quote(c.kind)));
  }
  for (const auto& [key, rule] : c.artifacts) {
    // The other messages in this loop name the key, which a blank one cannot do, so it is refused
    // first.
    if (Blank(key)) return base::Fail(base::Errorf("artifacts: keys must be non-empty"));
    if (Blank(rule.template_path)) {
      return base::Fail(base::Errorf("artifacts.{}.template: required", key));
    }
    if (Blank(rule.filename))
      return base::Fail(base::Errorf("artifacts.{}.filename: required", key));
  }
  for (const auto& [key, rule] : c.objects) {
    if (Blank(key)) return base::Fail(base::Errorf("objects: keys must be non-empty"));
    if (Blank(rule.target)) return base::Fail(base::Errorf("objects.{}.target: required", key));
  }
  return c;
}

// Null and non-object values both become an empty object, so the caller can add members without
// checking.
WorkflowJSONObject cloneWorkflowJSONObject(const WorkflowJSONObject* object) {
  if (!object || !object->is_object()) return jsonschema::Value::MakeObject();
  return *object;
}

jsonschema::Value cloneJSONValue(const jsonschema::Value& value) { return value; }

ConnectorConfig cloneConnectorConfig(const ConnectorConfig& c) { return c; }

// A null map is treated as having no connectors.
std::map<std::string, ConnectorConfig> cloneConnectorMap(
    const std::map<std::string, ConnectorConfig>* connectors) {
  if (!connectors) return {};
  return *connectors;
}

// Converts recursively, so the call depth follows the nesting of the value. ordered_json keeps
// insertion order, which preserves the member order of v.
nlohmann::ordered_json ToOrderedJSON(const jsonschema::Value& v) {
  using J = nlohmann::ordered_json;
  switch (v.kind()) {
    case jsonschema::Value::Kind::kNull:
      return nullptr;
    case jsonschema::Value::Kind::kBool:
      return v.bool_value();
    case jsonschema::Value::Kind::kString:
      return v.text();
    case jsonschema::Value::Kind::kNumber: {
      // Numbers are held as text. Whole numbers go through integer parsing to stay exact:
      // 9007199254740993 survives, while a double would round it. The leading minus picks the
      // signed type, so together the two branches cover -2^63 up to 2^64 - 1.
      const std::string& t = v.text();
      const char* end = t.data() + t.size();
      if (t.find_first_of(".eE") == std::string::npos) {
        if (t.starts_with('-')) {
          long long n = 0;
          // Both tests are needed: ec reports a value out of range, and ptr shows whether the
          // whole text was used. If either fails, the number is converted as a double instead.
          if (auto r = std::from_chars(t.data(), end, n); r.ec == std::errc() && r.ptr == end) {
            return n;
          }
        } else {
          unsigned long long n = 0;
          if (auto r = std::from_chars(t.data(), end, n); r.ec == std::errc() && r.ptr == end) {
            return n;
          }
        }
      }
      // The spelling is lost here: 1.50 becomes 1.5. A whole number too large for 64 bits, such as
      // 18446744073709551616, also ends up here and is rounded to a double.
      return std::strtod(t.c_str(), nullptr);
    }
    case jsonschema::Value::Kind::kArray: {
      J out = J::array();
      for (const auto& item : v.array()) out.push_back(ToOrderedJSON(item));
      return out;
    }
    case jsonschema::Value::Kind::kObject: {
      J out = J::object();
      for (const auto& m : v.object()) out[m.name] = ToOrderedJSON(m.value);
      return out;
    }
  }
  // Reached just for a kind outside the enumerators above. Leaving out a default case lets the
  // compiler warn when a new kind is not handled.
  return nullptr;
}

void to_json(nlohmann::ordered_json& j, const ArtifactExecutionDefinition& e) {
  j = nlohmann::ordered_json{{"agents", e.agents}, {"consumable_states", e.consumable_states}};
}

// A section that CheckDocument has filled in from field is written with both members, for example
// field "summary" and fields ["summary"].
void to_json(nlohmann::ordered_json& j, const ArtifactDocumentSection& s) {
  j = nlohmann::ordered_json{{"id", s.id}, {"title", s.title}};
  if (!s.field.empty()) j["field"] = s.field;
  if (!s.fields.empty()) j["fields"] = s.fields;
  if (!s.kind.empty()) j["kind"] = s.kind;
}

void to_json(nlohmann::ordered_json& j, const ArtifactDocumentDefinition& d) {
  // Starting from an explicit object makes a document without sections come out as {} and not
  // null.
  j = nlohmann::ordered_json::object();
  if (!d.sections.empty()) j["sections"] = d.sections;
}

// The assignment order is the output order. Empty optional parts are left out, while lifecycle,
// schema and document are written for any type. The validator is not written; it has to be
// compiled again from the schema.
void to_json(nlohmann::ordered_json& j, const ArtifactSchema& a) {
  j = nlohmann::ordered_json{{"id", a.id}, {"name", a.name}};
  if (!a.icon.empty()) j["icon"] = a.icon;
  // The JSON name is phase_id, although the YAML file calls the same value artifact.phase.
  j["phase_id"] = a.phase_id;
  if (!a.parent.empty()) j["parent"] = a.parent;
  if (!a.children.empty()) j["children"] = a.children;
  if (a.execution) j["execution"] = *a.execution;
  j["lifecycle"] = a.lifecycle;
  j["schema"] = ToOrderedJSON(a.schema);
  j["document"] = a.document;
}

void to_json(nlohmann::ordered_json& j, const ConnectorArtifactRule& r) {
  // Written under "template", the same key ParseConnectorConfig reads.
  j = nlohmann::ordered_json{{"template", r.template_path}, {"filename", r.filename}};
}

void to_json(nlohmann::ordered_json& j, const ConnectorObjectRule& r) {
  j = nlohmann::ordered_json{{"target", r.target}};
  if (!r.fields.empty()) j["fields"] = r.fields;
}

void to_json(nlohmann::ordered_json& j, const ConnectorConfig& c) {
  j = nlohmann::ordered_json{{"kind", c.kind}};
  if (!c.path.empty()) j["path"] = c.path;
  if (!c.artifacts.empty()) j["artifacts"] = c.artifacts;
  if (!c.objects.empty()) j["objects"] = c.objects;
  // ParseConnectorConfig does not set source_ref, so it appears just when other code has filled it
  // in.
  if (!c.source_ref.empty()) j["source_ref"] = c.source_ref;
}

}  // namespace velmora::workflows
