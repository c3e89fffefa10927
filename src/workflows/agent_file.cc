/*
 * Turns the JSON text of an agent file into an AgentDefinition, and a coding access into an ACP
 * policy. ParseAgentFile works in stages: DecodeAgentFile walks the object and copies its members
 * into an internal AgentFile, the validate functions check the two tool lists, and
 * resolveAgentKind settles the kind. Names are trimmed for the checks but stored as written, and
 * the later steps compare the stored text. The to_json functions write a definition back, while
 * deriveCodingACPPolicy works from the access alone and does no validation. No state is kept
 * between calls, and errors travel back as values.
 */
#include "workflows/agent_file.h"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/jsonschema/value.h"
#include "base/quote.h"
#include "base/strings.h"
#include "workflows/operations.h"

namespace velmora::workflows {
namespace {

using jsonschema::Value;

// The names validateCodingToolAccess accepts. Each has a row in kCodingToolMap; a name added here
// without one would validate yet add nothing to the policy's allow list.
constexpr std::array<std::string_view, 4> kCodingToolNames = {"read_file", "web_search", "fetch",
                                                              "execute"};

struct CodingToolMapRow {
  std::string_view coding_tool;
  // Three places fit the widest row, read_file. Places a row leaves out become empty views, which
  // deriveCodingACPPolicy has to skip.
  std::array<std::string_view, 3> builtin;  // unused places are empty
};

// Coding tool name -> the built-in tools of an ACP agent it stands for.
constexpr std::array<CodingToolMapRow, 4> kCodingToolMap = {{
    {"read_file", {"Read", "Glob", "Grep"}},
    {"web_search", {"WebSearch"}},
    {"fetch", {"WebFetch"}},
    {"execute", {"Bash"}},
}};

base::Error NotCodingForm() {
  return base::Errorf("tools.coding must be either {} or a string list", base::Quote("full"));
}

// An empty `where` stands for the top level, which has no path to put in front: "role" inside
// agent is reported as agent: unknown field "role", "extra" at the top as unknown field "extra".
base::Error UnknownField(std::string_view where, std::string_view name) {
  if (where.empty()) return base::Errorf("unknown field {}", base::Quote(name));
  return base::Errorf("{}: unknown field {}", where, base::Quote(name));
}

// Decoding follows a typed decoder: JSON null leaves a field at its zero
// value, a value of the wrong type fails naming the field.
base::Status ReadString(const Value& v, std::string_view where, std::string& out) {
  // An explicit null therefore reads like a missing member: a null agent.id stays empty and
  // ParseAgentFile later reports it as required.
  if (v.is_null()) return base::Ok();
  if (!v.is_string()) return base::Fail(base::Errorf("{}: expected a string", where));
  out = v.text();
  return base::Ok();
}

// Appends item by item, so a failure leaves the earlier entries in `out`; the callers here give up
// the whole AgentFile in that case. Blank strings pass and are left to CheckToolNames.
base::Status ReadStringList(const Value& v, std::string_view where, std::vector<std::string>& out) {
  if (v.is_null()) return base::Ok();
  if (!v.is_array()) return base::Fail(base::Errorf("{}: expected a list of strings", where));
  for (std::size_t i = 0; i < v.array().size(); ++i) {
    const Value& item = v.array()[i];
    if (!item.is_string()) return base::Fail(base::Errorf("{}[{}]: expected a string", where, i));
    out.push_back(item.text());
  }
  return base::Ok();
}

// Picks the accepted form by the JSON kind of the value. Only shape is judged here; unknown names,
// duplicates and full combined with a list are left to validateCodingToolAccess.
base::Result<CodingToolAccess> DecodeCodingValue(const Value& v) {
  CodingToolAccess access;
  switch (v.kind()) {
    case Value::Kind::kNull:
      return access;
    case Value::Kind::kString:
      // An exact match, with no trimming and no case folding: "FULL" and " full" both fail.
      if (v.text() != "full") {
        return base::Fail(base::Errorf("coding tools string must be {}, got {}",
                                       base::Quote("full"), base::Quote(v.text())));
      }
      access.full = true;
      return access;
    case Value::Kind::kArray:
      // Types are checked over the whole list before blanks, so [" ", 1] gives the general form
      // error and not a complaint about entry 0.
      for (const Value& item : v.array()) {
        if (!item.is_string()) return base::Fail(NotCodingForm());
      }
      for (std::size_t i = 0; i < v.array().size(); ++i) {
        const std::string& name = v.array()[i].text();
        if (base::TrimSpace(name).empty()) {
          return base::Fail(base::Errorf("tools.coding[{}]: required", i));
        }
        // Stores the untrimmed name; the trimming above serves only the blank test.
        access.tools.push_back(name);
      }
      return access;
    case Value::Kind::kObject: {
      // The object form is the open one: keys other than these two are ignored.
      if (const Value* full = v.Find("full"); full && !full->is_null()) {
        if (!full->is_bool()) return base::Fail(NotCodingForm());
        access.full = full->bool_value();
      }
      if (const Value* tools = v.Find("tools"); tools && !tools->is_null()) {
        if (!tools->is_array()) return base::Fail(NotCodingForm());
        for (const Value& item : tools->array()) {
          if (!item.is_string()) return base::Fail(NotCodingForm());
          access.tools.push_back(item.text());
        }
      }
      return access;
    }
    // Booleans and numbers end here.
    default:
      return base::Fail(NotCodingForm());
  }
}

// Raw decoded members before any required-field check. An empty string means missing, null or
// written as empty, which the later checks do not tell apart.
struct AgentFile {
  std::string saf_version;
  std::string agent_id;
  std::string agent_name;
  std::string agent_kind;
  std::string system_prompt;
  AgentTools tools;
};

base::Status DecodeAgent(const Value& v, AgentFile& f) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return base::Fail(base::Errorf("agent: expected an object"));
  for (const auto& m : v.object()) {
    if (m.name == "id") {
      VM_RETURN_IF_ERROR(ReadString(m.value, "agent.id", f.agent_id));
    } else if (m.name == "name") {
      VM_RETURN_IF_ERROR(ReadString(m.value, "agent.name", f.agent_name));
    } else if (m.name == "kind") {
      VM_RETURN_IF_ERROR(ReadString(m.value, "agent.kind", f.agent_kind));
    } else {
      return base::Fail(UnknownField("agent", m.name));
    }
  }
  return base::Ok();
}

base::Status DecodeTools(const Value& v, AgentFile& f) {
  if (v.is_null()) return base::Ok();
  if (!v.is_object()) return base::Fail(base::Errorf("tools: expected an object"));
  for (const auto& m : v.object()) {
    if (m.name == "workflow") {
      VM_RETURN_IF_ERROR(ReadStringList(m.value, "tools.workflow", f.tools.workflow));
    } else if (m.name == "coding") {
      VM_ASSIGN_OR_RETURN(f.tools.coding, DecodeCodingValue(m.value));
    } else {
      return base::Fail(UnknownField("tools", m.name));
    }
  }
  return base::Ok();
}

// Reads only the first JSON value, so text after it is not looked at. Unknown keys and wrong types
// fail here, before any missing field is reported.
base::Result<AgentFile> DecodeAgentFile(std::string_view bytes) {
  VM_ASSIGN_OR_RETURN(Value root, jsonschema::ParseFirstValue(bytes));
  AgentFile f;
  // A file holding just null decodes to an empty AgentFile, which ParseAgentFile then refuses with
  // saf_version: required.
  if (root.is_null()) return f;
  if (!root.is_object()) return base::Fail(base::Errorf("expected a JSON object"));
  for (const auto& m : root.object()) {
    if (m.name == "saf_version") {
      VM_RETURN_IF_ERROR(ReadString(m.value, "saf_version", f.saf_version));
    } else if (m.name == "agent") {
      VM_RETURN_IF_ERROR(DecodeAgent(m.value, f));
    } else if (m.name == "system_prompt") {
      VM_RETURN_IF_ERROR(ReadString(m.value, "system_prompt", f.system_prompt));
    } else if (m.name == "tools") {
      VM_RETURN_IF_ERROR(DecodeTools(m.value, f));
    } else {
      return base::Fail(UnknownField("", m.name));
    }
  }
  return f;
}

// One walk for both tool lists: trimmed, non-blank, unique, known.
base::Status CheckToolNames(std::string_view field, const std::vector<std::string>& names,
                            const auto& known) {
  // Holds trimmed names, so "read_file" followed by " read_file " counts as a duplicate at index
  // 1.
  std::set<std::string, std::less<>> seen;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string_view name = base::TrimSpace(names[i]);
    if (name.empty()) return base::Fail(base::Errorf("{}[{}]: required", field, i));
    if (!seen.emplace(name).second) {
      return base::Fail(base::Errorf("{}[{}]: duplicate {}", field, i, base::Quote(name)));
    }
    // Comes after the duplicate test, but an unknown name already fails at its first appearance:
    // ["shell","shell"] reports entry 0 as unknown, never entry 1 as duplicate.
    if (!known(name)) {
      return base::Fail(base::Errorf("{}[{}]: unknown tool {}", field, i, base::Quote(name)));
    }
  }
  return base::Ok();
}

// Full access or an exact "execute" entry gives execution; everything else, the empty access
// included, gives planning.
std::string_view DeriveKind(const CodingToolAccess& access) {
  // Compared as written: " execute " passes the checks yet grants nothing.
  if (access.full || std::ranges::find(access.tools, "execute") != access.tools.end()) {
    return kAgentKindExecution;
  }
  return kAgentKindPlanning;
}

}  // namespace

base::Result<CodingToolAccess> DecodeCodingToolAccess(std::string_view text) {
  // Unlike DecodeAgentFile this uses Parse, which takes the text as one whole value: "full"
  // followed by a stray x is refused.
  VM_ASSIGN_OR_RETURN(Value v, jsonschema::Parse(base::TrimSpace(text)));
  return DecodeCodingValue(v);
}

void to_json(nlohmann::ordered_json& j, const CodingToolAccess& access) {
  // Full wins over the list: any names in `tools` are not written when it is set.
  if (access.full) {
    j = "full";
    return;
  }
  j = nlohmann::ordered_json::array();
  for (const auto& t : access.tools) j.push_back(t);
}

void to_json(nlohmann::ordered_json& j, const AgentTools& tools) {
  // The outer braces hold one key and value pair, which nlohmann reads as an object. Starting from
  // an empty array keeps "workflow" present when there are no tools.
  j = nlohmann::ordered_json{{"workflow", nlohmann::ordered_json::array()}};
  for (const auto& t : tools.workflow) j["workflow"].push_back(t);
  j["coding"] = tools.coding;
}

void to_json(nlohmann::ordered_json& j, const AgentDefinition& agent) {
  // ordered_json keeps insertion order, so the order of these pairs is the order of the written
  // text; "kind" comes last because it is added afterwards.
  j = nlohmann::ordered_json{{"id", agent.id},
                             {"name", agent.name},
                             {"system_prompt_file", agent.system_prompt_file},
                             {"system_prompt_content", agent.system_prompt_content},
                             {"tools", agent.tools}};
  if (!agent.kind.empty()) j["kind"] = agent.kind;
}

base::Status validateWorkflowToolNames(const std::vector<std::string>& names) {
  const std::set<std::string, std::less<>> allowed = [] {
    // The names stay in a local so that begin and end refer to the same container while the set is
    // filled.
    auto s = allowedWorkflowToolNames();
    return std::set<std::string, std::less<>>(s.begin(), s.end());
  }();
  return CheckToolNames("tools.workflow", names,
                        [&](std::string_view n) { return allowed.contains(n); });
}

base::Status validateCodingToolAccess(bool full, const std::vector<std::string>& tools) {
  // Must precede the early return for full below, which would otherwise accept a list next to it
  // without looking at its names.
  if (full && !tools.empty()) {
    return base::Fail(base::Errorf("tools.coding: choose either {} or an explicit tool list",
                                   base::Quote("full")));
  }
  if (full) return base::Ok();
  return CheckToolNames("tools.coding", tools, [](std::string_view n) {
    return std::ranges::find(kCodingToolNames, n) != kCodingToolNames.end();
  });
}

base::Result<std::string> resolveAgentKind(std::string_view declared, std::string_view derived) {
  if (declared.empty()) return std::string(derived);
  if (declared == kAgentKindPlanning || declared == kAgentKindExecution) {
    // A declared kind can confirm the derived one but not change it: "planning" next to full
    // coding access fails, since that derives "execution".
    if (declared != derived) {
      return base::Fail(base::Errorf("agent.kind: {} does not match tools.coding derived kind {}",
                                     base::Quote(declared), base::Quote(derived)));
    }
    return std::string(declared);
  }
  return base::Fail(base::Errorf("agent.kind: invalid value {}", base::Quote(declared)));
}

base::Result<AgentDefinition> ParseAgentFile(std::string_view bytes) {
  auto decoded = DecodeAgentFile(bytes);
  // The prefix marks decoding failures only; errors from the checks below go out without it.
  if (!decoded) return base::Fail(base::Wrap(decoded.error(), "parse SAF JSON"));
  AgentFile& f = *decoded;
  if (base::TrimSpace(f.saf_version).empty()) {
    return base::Fail(base::Errorf("saf_version: required"));
  }
  // Tested untrimmed, unlike saf_version above, so an id of one space is accepted and kept.
  if (f.agent_id.empty()) return base::Fail(base::Errorf("agent.id: required"));
  if (f.agent_name.empty()) return base::Fail(base::Errorf("agent.name: required"));
  if (f.system_prompt.empty()) return base::Fail(base::Errorf("system_prompt: required"));
  VM_RETURN_IF_ERROR(validateWorkflowToolNames(f.tools.workflow));
  VM_RETURN_IF_ERROR(validateCodingToolAccess(f.tools.coding.full, f.tools.coding.tools));
  // The kind is worked out while f.tools is still intact, and returned as an owned string, so the
  // moves below cannot disturb it.
  VM_ASSIGN_OR_RETURN(std::string kind,
                      resolveAgentKind(base::TrimSpace(f.agent_kind), DeriveKind(f.tools.coding)));
  return AgentDefinition{
      .id = std::move(f.agent_id),
      .name = std::move(f.agent_name),
      .system_prompt_file = std::move(f.system_prompt),
      .tools = std::move(f.tools),
      .kind = std::move(kind),
  };
}

agentpolicy::ACPPolicy deriveCodingACPPolicy(const CodingToolAccess& access) {
  agentpolicy::ACPPolicy policy;
  policy.system_prompt.mode = "replace";
  policy.custom_tools.workflow = "mcp";
  if (access.full) {
    policy.builtin_tools.mode = "provider_default";
    return policy;
  }
  std::vector<std::string> allow;
  // For "execute", "shell", "execute", " fetch " only "execute" finds a row, and its second
  // appearance adds nothing, so the allow list is just "Bash".
  for (const auto& name : access.tools) {
    auto row = std::ranges::find(kCodingToolMap, name, &CodingToolMapRow::coding_tool);
    if (row == kCodingToolMap.end()) continue;
    for (std::string_view builtin : row->builtin) {
      if (builtin.empty()) continue;
      if (std::ranges::find(allow, builtin) == allow.end()) allow.emplace_back(builtin);
    }
  }
  // Makes the policy independent of the order in the file: "fetch" then "read_file" gives Glob,
  // Grep, Read, WebFetch.
  std::ranges::sort(allow);
  // Nothing mapped is expressed as mode "none" and not as a whitelist with an empty list.
  if (allow.empty()) {
    policy.builtin_tools.mode = "none";
    return policy;
  }
  policy.builtin_tools.mode = "whitelist";
  policy.builtin_tools.allow = std::move(allow);
  return policy;
}

}  // namespace velmora::workflows
