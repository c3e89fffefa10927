/*
 * Converts between the C++ structs of the velmora::acp namespace and their JSON form: encoders
 * build the outgoing objects, and decoders turn parsed JSON into typed values or a base::Error. A
 * typical decoder first checks the overall shape with requireObject, then pulls out members one at
 * a time through the get overloads, member, getList and getRaw, and the first member of a wrong
 * type ends the whole decode. Members that are absent leave the struct's default in place, and
 * members no decoder asks for are ignored, so a successful decode does not prove that a field was
 * sent. Optional fields and flags carry that distinction where it matters. Nothing is shared
 * between calls; each result depends only on the arguments.
 */
#include "providers/acp/wire.h"

#include <fmt/format.h>

#include <cmath>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::acp {
namespace {

using nlohmann::json;

// Names the JSON kind for error texts. The default branch covers the three number types of
// nlohmann::json (signed, unsigned and float), so messages do not tell them apart.
const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

// Builds the message used for a member of the wrong type. For {"line": "x"} read as an integer it
// gives "json: cannot unmarshal string into field line of type int64". Only the member's own key
// appears, not the path of the objects around it.
base::Error typeError(const json& v, std::string_view key, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into field {} of type {}", kindName(v), key, want);
}

// The member `key` of `o`, or null when absent or null (which decode as
// the empty value).
const json* member(const json& o, const char* key) {
  // A value that is not an object has no members, so callers may pass a null that requireObject
  // let through. The returned pointer refers into o and is valid only while o lives unchanged.
  if (!o.is_object()) return nullptr;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return nullptr;
  return &*it;
}

// The get overloads share one contract: an absent or null member is a success that leaves out
// untouched, so the caller's initial value acts as the default, and a member of another type is an
// error. Nothing is coerced, so a number is not accepted as a string.
base::Status get(const json& o, const char* key, std::string& out) {
  const json* m = member(o, key);
  if (!m) return base::Ok();
  if (!m->is_string()) return base::Fail(typeError(*m, key, "string"));
  out = m->get_ref<const std::string&>();
  return base::Ok();
}

base::Status get(const json& o, const char* key, bool& out) {
  const json* m = member(o, key);
  if (!m) return base::Ok();
  if (!m->is_boolean()) return base::Fail(typeError(*m, key, "bool"));
  out = m->get<bool>();
  return base::Ok();
}

// Accepts integers and also floats that hold a whole number, so 12 and 12.0 both give 12 while
// 12.5 is an error. Values outside the int64 range are errors too, never wrapped or clamped.
base::Status get(const json& o, const char* key, int64_t& out) {
  const json* m = member(o, key);
  if (!m) return base::Ok();
  if (m->is_number_integer()) {
    // nlohmann::json stores non-negative integers from parsed text as unsigned, so
    // 9223372036854775808 arrives here as an integer one above INT64_MAX. Without this test the
    // conversion below would turn it into a negative number.
    if (m->is_number_unsigned() && m->get<uint64_t>() > uint64_t(INT64_MAX)) {
      return base::Fail(typeError(*m, key, "int64"));
    }
    out = m->get<int64_t>();
    return base::Ok();
  }
  if (m->is_number_float()) {
    double d = m->get<double>();
    // Casting a double outside the int64 range is undefined behaviour, so the bound sits a little
    // below 2^63 (about 9.223e18). Infinity fails the bound and NaN fails the comparison with its
    // own floor, so both end in the type error.
    if (std::floor(d) == d && std::fabs(d) < 9.2e18) {
      out = static_cast<int64_t>(d);
      return base::Ok();
    }
  }
  return base::Fail(typeError(*m, key, "int64"));
}

// The optional stays as it was when the member is absent or null, which lets the caller tell "not
// sent" from a sent 0.
base::Status get(const json& o, const char* key, std::optional<int64_t>& out) {
  const json* m = member(o, key);
  if (!m) return base::Ok();
  int64_t v = 0;
  // Since v is a plain int64_t this picks the overload above, with its range and whole-number
  // rules. Going through v means out is set only after the read succeeded.
  VM_RETURN_IF_ERROR(get(o, key, v));
  out = v;
  return base::Ok();
}

base::Status get(const json& o, const char* key, double& out) {
  const json* m = member(o, key);
  if (!m) return base::Ok();
  // Integers are accepted as well as floats, so a cost sent as 5 reads as 5.0.
  if (!m->is_number()) return base::Fail(typeError(*m, key, "float64"));
  out = m->get<double>();
  return base::Ok();
}

// An array replaces the previous content of out, whereas an absent or null member keeps it. On an
// error out may already hold the elements before the bad one, so it should be used only after
// success.
base::Status get(const json& o, const char* key, std::vector<std::string>& out) {
  const json* m = member(o, key);
  if (!m) return base::Ok();
  if (!m->is_array()) return base::Fail(typeError(*m, key, "[]string"));
  out.clear();
  for (const auto& s : *m) {
    // A null element becomes an empty string instead of being skipped, which keeps positions
    // intact: ["a", null, "b"] gives three entries.
    if (s.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!s.is_string()) return base::Fail(typeError(s, key, "string"));
    out.push_back(s.get<std::string>());
  }
  return base::Ok();
}

// Present means the member exists, null included (raw JSON members).
base::Status getRaw(const json& o, const char* key, std::string& out, bool* present = nullptr) {
  // Unlike member, this looks the key up directly, so a null member yields the text "null" while
  // an absent one leaves out as it was. The present flag is only ever raised here, so the caller
  // must start it at false.
  if (!o.is_object()) return base::Ok();
  auto it = o.find(key);
  if (it == o.end()) return base::Ok();
  if (present) *present = true;
  out = RawJSON(*it);
  return base::Ok();
}

// Reads an array member by running decode on every element, in order. The decode callable must
// return a base::Result; its first error is passed on unchanged and ends the read. Null elements
// are handed to decode too, and the decoders here that begin with requireObject turn them into a
// default item instead of dropping them.
template <typename T, typename F>
base::Status getList(const json& o, const char* key, std::vector<T>& out, F decode) {
  const json* m = member(o, key);
  if (!m) return base::Ok();
  if (!m->is_array()) return base::Fail(typeError(*m, key, "array"));
  out.clear();
  out.reserve(m->size());
  for (const auto& item : *m) {
    auto r = decode(item);
    if (!r) return base::Fail(r.error());
    out.push_back(std::move(*r));
  }
  return base::Ok();
}

// Lets null pass as well as an object. The lookups that follow find no members in a null, so
// decoding null gives a struct with its defaults. Callers that index v directly must therefore
// still test is_object.
base::Status requireObject(const json& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return base::Ok();
  return base::Fail(base::Errorf("json: cannot unmarshal {} into {}", kindName(v), what));
}

// Leaves the key out when the string is empty, so a receiver cannot tell an empty value from one
// that was never set. Use a plain assignment for keys that must be present.
void putString(WireJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

// Writes the variables as an array of name/value objects, which keeps their order and any repeated
// names. An empty vector gives [] and not null.
WireJson envList(const std::vector<EnvVariable>& vars) {
  WireJson a = WireJson::array();
  for (const auto& e : vars) a.push_back(WireJson{{"name", e.name}, {"value", e.value}});
  return a;
}

base::Result<EnvVariable> decodeEnvVariable(const json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "EnvVariable"));
  EnvVariable e;
  VM_RETURN_IF_ERROR(get(v, "name", e.name));
  VM_RETURN_IF_ERROR(get(v, "value", e.value));
  return e;
}

base::Result<Position> decodePosition(const json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "Position"));
  Position p;
  VM_RETURN_IF_ERROR(get(v, "line", p.line));
  VM_RETURN_IF_ERROR(get(v, "character", p.character));
  return p;
}

// The range is set only when a non-null "range" was sent. Within it, start and end are each
// optional, and a missing one keeps the default Position.
base::Result<ToolCallLocation> decodeLocation(const json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "ToolCallLocation"));
  ToolCallLocation l;
  VM_RETURN_IF_ERROR(get(v, "path", l.path));
  if (const json* r = member(v, "range")) {
    VM_RETURN_IF_ERROR(requireObject(*r, "Range"));
    Range range;
    if (const json* s = member(*r, "start")) {
      VM_ASSIGN_OR_RETURN(range.start, decodePosition(*s));
    }
    if (const json* e = member(*r, "end")) {
      VM_ASSIGN_OR_RETURN(range.end, decodePosition(*e));
    }
    l.range = range;
  }
  return l;
}

base::Result<ToolCallContent> decodeContent(const json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "ToolCallContent"));
  ToolCallContent c;
  VM_RETURN_IF_ERROR(get(v, "type", c.type));
  // The inner content is kept as JSON text because its shape is not examined here. Going through
  // member means a null leaves the field empty, where getRaw would store the text "null".
  if (const json* m = member(v, "content")) c.content = RawJSON(*m);
  VM_RETURN_IF_ERROR(get(v, "path", c.path));
  VM_RETURN_IF_ERROR(get(v, "oldText", c.old_text));
  VM_RETURN_IF_ERROR(get(v, "newText", c.new_text));
  VM_RETURN_IF_ERROR(get(v, "terminalId", c.terminal_id));
  return c;
}

// The three states of "locations": not sent, null, or a list.
base::Status decodeLocations(const json& o, std::vector<ToolCallLocation>& list,
                             OptionalToolCallLocations& state) {
  // Both outputs are reset first so that nothing from an earlier use survives an early return.
  // Absent leaves set false; null gives set and null true; [] gives set true with an empty value.
  // The list alone looks the same in all three cases, which is why state exists.
  list.clear();
  state = {};
  if (!o.is_object()) return base::Ok();
  auto it = o.find("locations");
  if (it == o.end()) return base::Ok();
  state.set = true;
  if (it->is_null()) {
    state.null = true;
    return base::Ok();
  }
  // getList treats null as absent, so the null case has to be handled before this point. Decoded
  // entries then go both into list and, as a copy, into state.value.
  VM_RETURN_IF_ERROR(getList(o, "locations", list, decodeLocation));
  state.value = list;
  return base::Ok();
}

base::Result<PermissionOption> decodePermissionOption(const json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "PermissionOption"));
  PermissionOption o;
  VM_RETURN_IF_ERROR(get(v, "optionId", o.id));
  VM_RETURN_IF_ERROR(get(v, "name", o.name));
  VM_RETURN_IF_ERROR(get(v, "kind", o.kind));
  return o;
}

base::Result<DiffContext> decodeDiff(const json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "DiffContext"));
  DiffContext d;
  VM_RETURN_IF_ERROR(get(v, "filePath", d.file_path));
  VM_RETURN_IF_ERROR(get(v, "oldContent", d.old_content));
  VM_RETURN_IF_ERROR(get(v, "newContent", d.new_content));
  VM_RETURN_IF_ERROR(get(v, "isNewFile", d.is_new_file));
  VM_RETURN_IF_ERROR(get(v, "isDelete", d.is_delete));
  return d;
}

// Takes each figure as sent. The total is not computed from the parts, nor checked against them,
// and currency is stored as given.
base::Result<UsageCost> decodeCost(const json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "UsageCost"));
  UsageCost c;
  VM_RETURN_IF_ERROR(get(v, "inputCost", c.input_cost));
  VM_RETURN_IF_ERROR(get(v, "outputCost", c.output_cost));
  VM_RETURN_IF_ERROR(get(v, "cacheReadCost", c.cache_read_cost));
  VM_RETURN_IF_ERROR(get(v, "cacheWriteCost", c.cache_write_cost));
  VM_RETURN_IF_ERROR(get(v, "reasoningCost", c.reasoning_cost));
  VM_RETURN_IF_ERROR(get(v, "totalCost", c.total_cost));
  VM_RETURN_IF_ERROR(get(v, "amount", c.amount));
  VM_RETURN_IF_ERROR(get(v, "currency", c.currency));
  return c;
}

base::Result<MCPCapabilities> decodeMCPCapabilities(const json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "MCPCapabilities"));
  MCPCapabilities m;
  VM_RETURN_IF_ERROR(get(v, "http", m.http));
  VM_RETURN_IF_ERROR(get(v, "sse", m.sse));
  return m;
}

}  // namespace

// Serializes the parsed value again, so the text is equivalent JSON but not necessarily the bytes
// that were received: whitespace, for one, may differ. A JSON null gives the four letters null,
// not an empty string.
std::string RawJSON(const nlohmann::json& v) { return base::DumpJSONNoHTMLEscape(v); }

// ---- initialize ------------------------------------------------------------------

WireJson EncodeInitializeParams(const InitializeParams& p) {
  WireJson j = WireJson::object();
  // The protocol version is always sent, while capabilities and client info appear only when the
  // caller set them.
  j["protocolVersion"] = p.protocol_version;
  if (p.client_capabilities) {
    const ClientCapabilities& c = *p.client_capabilities;
    WireJson caps = WireJson::object();
    if (c.meta.is_object() && !c.meta.empty()) caps["_meta"] = c.meta;
    // Flags that are off are left out instead of being sent as false. With fs set but both flags
    // off, the result is still "fs": {}, which differs from having no fs key.
    if (c.fs) {
      WireJson fs = WireJson::object();
      if (c.fs->read_text_file) fs["readTextFile"] = true;
      if (c.fs->write_text_file) fs["writeTextFile"] = true;
      caps["fs"] = std::move(fs);
    }
    if (c.terminal) caps["terminal"] = true;
    j["clientCapabilities"] = std::move(caps);
  }
  if (p.client_info) {
    WireJson info = WireJson::object();
    info["name"] = p.client_info->name;
    putString(info, "title", p.client_info->title);
    info["version"] = p.client_info->version;
    j["clientInfo"] = std::move(info);
  }
  return j;
}

// The "list" member may be a boolean or an object. true and {} both switch the capability on,
// false, null and absence leave it off, and any other type is an error. The object's own members
// are not read; its presence is the signal.
base::Result<SessionCapabilities> DecodeSessionCapabilities(const nlohmann::json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "SessionCapabilities"));
  SessionCapabilities out;
  if (!v.is_object()) return out;
  auto it = v.find("list");
  if (it == v.end() || it->is_null()) return out;
  if (it->is_boolean()) {
    if (it->get<bool>()) out.list = SessionListCapabilities{};
    return out;
  }
  if (!it->is_object()) return base::Fail(typeError(*it, "list", "SessionListCapabilities"));
  out.list = SessionListCapabilities{};
  return out;
}

base::Result<AgentCapabilities> DecodeAgentCapabilities(const nlohmann::json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "AgentCapabilities"));
  AgentCapabilities a;
  VM_RETURN_IF_ERROR(get(v, "loadSession", a.load_session));
  if (const json* p = member(v, "promptCapabilities")) {
    VM_RETURN_IF_ERROR(requireObject(*p, "PromptCapabilities"));
    PromptCapabilities pc;
    VM_RETURN_IF_ERROR(get(*p, "image", pc.image));
    VM_RETURN_IF_ERROR(get(*p, "audio", pc.audio));
    VM_RETURN_IF_ERROR(get(*p, "embeddedContext", pc.embedded_context));
    a.prompt_capabilities = pc;
  }
  // The "mcp" key is an alternative name for "mcpCapabilities" and serves only as a fallback. The
  // two are not merged: with mcp {"http": true} and mcpCapabilities {"sse": true}, the result
  // takes only sse from the input. A null mcpCapabilities counts as absent and falls back. Since
  // mcp is decoded first in either case, a malformed one fails the decode even when the other key
  // is present.
  std::optional<MCPCapabilities> legacy;
  if (const json* m = member(v, "mcp")) {
    VM_ASSIGN_OR_RETURN(legacy, decodeMCPCapabilities(*m));
  }
  if (const json* m = member(v, "mcpCapabilities")) {
    VM_ASSIGN_OR_RETURN(a.mcp_capabilities, decodeMCPCapabilities(*m));
  } else {
    a.mcp_capabilities = legacy;
  }
  if (const json* s = member(v, "sessionCapabilities")) {
    VM_ASSIGN_OR_RETURN(a.session_capabilities, DecodeSessionCapabilities(*s));
  }
  return a;
}

// Keeps the type exactly as sent, including empty; NormalizeAuthMethods fills in the default.
base::Result<AuthMethod> DecodeAuthMethod(const nlohmann::json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "AuthMethod"));
  AuthMethod m;
  VM_RETURN_IF_ERROR(get(v, "id", m.id));
  VM_RETURN_IF_ERROR(get(v, "type", m.type));
  VM_RETURN_IF_ERROR(get(v, "args", m.args));
  // The environment here is a JSON object from name to string, unlike the arrays of name/value
  // pairs used for servers and terminals. A null value is stored as an empty string so that the
  // name is still kept.
  if (const json* env = member(v, "env")) {
    if (!env->is_object()) return base::Fail(typeError(*env, "env", "map[string]string"));
    for (const auto& [k, val] : env->items()) {
      if (val.is_null()) {
        m.env[k] = "";
        continue;
      }
      if (!val.is_string()) return base::Fail(typeError(val, "env", "string"));
      m.env[k] = val.get<std::string>();
    }
  }
  VM_RETURN_IF_ERROR(get(v, "name", m.name));
  VM_RETURN_IF_ERROR(get(v, "url", m.url));
  VM_RETURN_IF_ERROR(get(v, "description", m.description));
  return m;
}

// Writes the same keys that DecodeAuthMethod reads. Empty fields are dropped, except type, which
// is always written even when empty.
WireJson AuthMethodToJSON(const AuthMethod& m) {
  WireJson j = WireJson::object();
  putString(j, "id", m.id);
  j["type"] = m.type;
  if (!m.args.empty()) j["args"] = m.args;
  if (!m.env.empty()) {
    WireJson env = WireJson::object();
    for (const auto& [k, v] : m.env) env[k] = v;
    j["env"] = std::move(env);
  }
  putString(j, "name", m.name);
  putString(j, "url", m.url);
  putString(j, "description", m.description);
  return j;
}

// Works on a copy and leaves the argument alone. A type that is empty or only whitespace becomes
// "agent"; any other type stays as it is, surrounding spaces included.
std::vector<AuthMethod> NormalizeAuthMethods(const std::vector<AuthMethod>& methods) {
  std::vector<AuthMethod> out = methods;
  for (auto& m : out) {
    if (base::TrimSpace(m.type).empty()) m.type = "agent";
  }
  return out;
}

base::Result<InitializeResult> DecodeInitializeResult(const nlohmann::json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "InitializeResult"));
  InitializeResult r;
  VM_RETURN_IF_ERROR(get(v, "protocolVersion", r.protocol_version));
  if (const json* c = member(v, "agentCapabilities")) {
    VM_ASSIGN_OR_RETURN(r.agent_capabilities, DecodeAgentCapabilities(*c));
  }
  // agent_info is set only when the member was sent as an object; its fields may each still be
  // missing.
  if (const json* a = member(v, "agentInfo")) {
    VM_RETURN_IF_ERROR(requireObject(*a, "AgentInfo"));
    AgentInfo info;
    VM_RETURN_IF_ERROR(get(*a, "name", info.name));
    VM_RETURN_IF_ERROR(get(*a, "title", info.title));
    VM_RETURN_IF_ERROR(get(*a, "version", info.version));
    r.agent_info = info;
  }
  // One malformed entry fails the whole initialize result, because getList passes on the first
  // decode error.
  VM_RETURN_IF_ERROR(getList(v, "authMethods", r.auth_methods, DecodeAuthMethod));
  return r;
}

// Looks for _meta.steering.supported in the result. This is a probe and not a decoder: a missing
// level, a wrong type at any level or a non-boolean flag all answer false, and no error reaches
// the caller.
bool DecodeSteeringSupported(const nlohmann::json& result) {
  const json* meta = member(result, "_meta");
  if (!meta || !meta->is_object()) return false;
  const json* steering = member(*meta, "steering");
  if (!steering || !steering->is_object()) return false;
  bool supported = false;
  if (!get(*steering, "supported", supported)) return false;
  return supported;
}

// ---- session/new and session/load --------------------------------------------------

WireJson EncodeMCPServerConfig(const MCPServerConfig& c) {
  WireJson j = WireJson::object();
  if (c.type == "http" || c.type == "sse") {
    j["type"] = c.type;
    j["name"] = c.name;
    j["url"] = c.url;
    j["headers"] = envList(c.headers);
    return j;
  }
  j["name"] = c.name;
  j["command"] = c.command;
  // Sent even without arguments, as [], so the receiver always finds an array under this key.
  j["args"] = c.args.empty() ? WireJson::array() : WireJson(c.args);
  j["env"] = envList(c.env);
  return j;
}

// A plain text wins over append: text alone or both set gives a JSON string, only append set gives
// {"append": "..."}, and neither gives an empty string.
WireJson EncodeSessionSystemPrompt(const SessionSystemPrompt& p) {
  if (!p.text.empty() || p.append.empty()) return WireJson(p.text);
  return WireJson{{"append", p.append}};
}

namespace {

WireJson mcpServerList(const std::vector<MCPServerConfig>& servers) {
  WireJson a = WireJson::array();
  for (const auto& s : servers) a.push_back(EncodeMCPServerConfig(s));
  return a;
}

WireJson claudeCodeOptionsJSON(const ClaudeCodeOptions& o) {
  WireJson j = WireJson::object();
  // tools is optional, so an unset list leaves the key out while a set but empty list is sent as
  // []. The allowed and disallowed lists below make no such difference: empty means omitted.
  if (o.tools) j["tools"] = o.tools->empty() ? WireJson::array() : WireJson(*o.tools);
  if (!o.allowed_tools.empty()) j["allowedTools"] = o.allowed_tools;
  if (!o.disallowed_tools.empty()) j["disallowedTools"] = o.disallowed_tools;
  if (!o.mcp_servers.empty()) {
    WireJson m = WireJson::object();
    // Each entry is stored under its map key and carries only type and name.
    for (const auto& [name, s] : o.mcp_servers) m[name] = {{"type", s.type}, {"name", s.name}};
    j["mcpServers"] = std::move(m);
  }
  return j;
}

}  // namespace

WireJson EncodeSessionNewParams(const SessionNewParams& p) {
  WireJson j = WireJson::object();
  j["cwd"] = p.cwd;
  j["mcpServers"] = mcpServerList(p.mcp_servers);
  // _meta follows the presence of p.meta and not its content, so a meta with nothing switched on
  // is sent as {}. The same holds for claudeCode when it has no options.
  if (p.meta) {
    WireJson meta = WireJson::object();
    if (p.meta->system_prompt)
      meta["systemPrompt"] = EncodeSessionSystemPrompt(*p.meta->system_prompt);
    if (p.meta->disable_built_in_tools) meta["disableBuiltInTools"] = true;
    if (p.meta->claude_code) {
      WireJson cc = WireJson::object();
      if (p.meta->claude_code->options) {
        cc["options"] = claudeCodeOptionsJSON(*p.meta->claude_code->options);
      }
      meta["claudeCode"] = std::move(cc);
    }
    j["_meta"] = std::move(meta);
  }
  return j;
}

WireJson EncodeLoadSessionParams(const LoadSessionParams& p) {
  WireJson j = WireJson::object();
  j["sessionId"] = p.session_id;
  j["cwd"] = p.cwd;
  j["mcpServers"] = mcpServerList(p.mcp_servers);
  return j;
}

base::Result<AvailableCommand> DecodeAvailableCommand(const nlohmann::json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "AvailableCommand"));
  AvailableCommand c;
  VM_RETURN_IF_ERROR(get(v, "name", c.name));
  VM_RETURN_IF_ERROR(get(v, "description", c.description));
  // A malformed input is dropped, never an error of the command.
  if (const json* in = member(v, "input"); in && in->is_object()) {
    auto hint = in->find("hint");
    if (hint != in->end() && hint->is_string()) {
      std::string h = base::Trimmed(hint->get<std::string>());
      if (!h.empty()) c.input = AvailableCommandInput{std::move(h)};
    }
  }
  return c;
}

base::Result<ConfigOption> DecodeConfigOption(const nlohmann::json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "ConfigOption"));
  ConfigOption o;
  VM_RETURN_IF_ERROR(get(v, "id", o.id));
  VM_RETURN_IF_ERROR(get(v, "name", o.name));
  VM_RETURN_IF_ERROR(get(v, "description", o.description));
  VM_RETURN_IF_ERROR(get(v, "category", o.category));
  VM_RETURN_IF_ERROR(get(v, "type", o.type));
  // The current value must be a string. A boolean or number here is a type error, and through
  // getList it fails the whole reply that contains the option.
  VM_RETURN_IF_ERROR(get(v, "currentValue", o.current_value));
  VM_RETURN_IF_ERROR(
      getList(v, "options", o.options, [](const json& item) -> base::Result<ConfigOptionValue> {
        VM_RETURN_IF_ERROR(requireObject(item, "ConfigOptionValue"));
        ConfigOptionValue cv;
        VM_RETURN_IF_ERROR(get(item, "value", cv.value));
        VM_RETURN_IF_ERROR(get(item, "name", cv.name));
        VM_RETURN_IF_ERROR(get(item, "description", cv.description));
        return cv;
      }));
  return o;
}

// modes and models stay unset when absent or null, so callers can tell an agent that offers none
// from one that sent an empty list of them.
base::Result<SessionNewResult> DecodeSessionNewResult(const nlohmann::json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "SessionNewResult"));
  SessionNewResult r;
  VM_RETURN_IF_ERROR(get(v, "sessionId", r.session_id));
  if (const json* m = member(v, "modes")) {
    VM_RETURN_IF_ERROR(requireObject(*m, "SessionModes"));
    SessionModes modes;
    VM_RETURN_IF_ERROR(get(*m, "currentModeId", modes.current_mode_id));
    VM_RETURN_IF_ERROR(getList(*m, "availableModes", modes.available_modes,
                               [](const json& item) -> base::Result<SessionMode> {
                                 VM_RETURN_IF_ERROR(requireObject(item, "SessionMode"));
                                 SessionMode sm;
                                 VM_RETURN_IF_ERROR(get(item, "id", sm.id));
                                 VM_RETURN_IF_ERROR(get(item, "name", sm.name));
                                 VM_RETURN_IF_ERROR(get(item, "description", sm.description));
                                 return sm;
                               }));
    r.modes = std::move(modes);
  }
  if (const json* m = member(v, "models")) {
    VM_RETURN_IF_ERROR(requireObject(*m, "SessionModels"));
    SessionModels models;
    VM_RETURN_IF_ERROR(get(*m, "currentModelId", models.current_model_id));
    VM_RETURN_IF_ERROR(getList(*m, "availableModels", models.available_models,
                               [](const json& item) -> base::Result<ModelInfo> {
                                 VM_RETURN_IF_ERROR(requireObject(item, "ModelInfo"));
                                 ModelInfo mi;
                                 VM_RETURN_IF_ERROR(get(item, "modelId", mi.model_id));
                                 VM_RETURN_IF_ERROR(get(item, "name", mi.name));
                                 VM_RETURN_IF_ERROR(get(item, "description", mi.description));
                                 return mi;
                               }));
    r.models = std::move(models);
  }
  VM_RETURN_IF_ERROR(getList(v, "configOptions", r.config_options, DecodeConfigOption));
  // The presence test is separate because getList alone cannot report it. Without the key
  // available_commands stays unset; with null or [] it is set to an empty list.
  if (v.is_object() && v.contains("availableCommands")) {
    std::vector<AvailableCommand> cmds;
    VM_RETURN_IF_ERROR(getList(v, "availableCommands", cmds, DecodeAvailableCommand));
    r.available_commands = std::move(cmds);
  }
  return r;
}

// Decodes with the session/new decoder, so both replies follow the same rules, and then drops the
// session id. The values are passed by position, so their order here must match the fields of
// LoadSessionResult.
base::Result<LoadSessionResult> DecodeLoadSessionResult(const nlohmann::json& v) {
  VM_ASSIGN_OR_RETURN(SessionNewResult r, DecodeSessionNewResult(v));
  return LoadSessionResult{std::move(r.modes), std::move(r.models), std::move(r.config_options),
                           std::move(r.available_commands)};
}

// Walks _meta.velmora.host and, like the steering probe, gives "no host" instead of an error for
// anything malformed on the way. An empty host object still counts as a host, with default version
// and capabilities.
std::optional<NativeSubagentHost> DecodeNativeSubagentHost(const nlohmann::json& result) {
  const json* meta = member(result, "_meta");
  const json* velmora = meta && meta->is_object() ? member(*meta, "velmora") : nullptr;
  const json* host = velmora && velmora->is_object() ? member(*velmora, "host") : nullptr;
  if (!host || !host->is_object()) return std::nullopt;
  NativeSubagentHost h;
  if (!get(*host, "version", h.version) || !get(*host, "capabilities", h.capabilities)) {
    return std::nullopt;
  }
  return h;
}

WireJson EncodeSetModeParams(std::string_view session_id, std::string_view mode_id) {
  return WireJson{{"sessionId", std::string(session_id)}, {"modeId", std::string(mode_id)}};
}

WireJson EncodeSetModelParams(std::string_view session_id, std::string_view model_id) {
  return WireJson{{"sessionId", std::string(session_id)}, {"modelId", std::string(model_id)}};
}

WireJson EncodeSetConfigOptionParams(std::string_view session_id, std::string_view config_id,
                                     std::string_view value) {
  return WireJson{{"sessionId", std::string(session_id)},
                  {"configId", std::string(config_id)},
                  {"value", std::string(value)}};
}

// The optional separates "the reply says nothing about options" (null, or configOptions absent or
// null) from "there are now no options" ([]), which gives a set but empty vector.
base::Result<std::optional<std::vector<ConfigOption>>> DecodeSetConfigOptionResult(
    const nlohmann::json& v) {
  if (v.is_null()) return std::optional<std::vector<ConfigOption>>();
  VM_RETURN_IF_ERROR(requireObject(v, "SetConfigOptionResult"));
  if (!member(v, "configOptions")) return std::optional<std::vector<ConfigOption>>();
  std::vector<ConfigOption> out;
  VM_RETURN_IF_ERROR(getList(v, "configOptions", out, DecodeConfigOption));
  return std::optional<std::vector<ConfigOption>>(std::move(out));
}

// ---- session/prompt, cancel, steering ----------------------------------------------

base::Result<WireJson> EncodeSessionPromptParams(const SessionPromptParams& p) {
  WireJson blocks = WireJson::array();
  for (const auto& raw : p.prompt) {
    // Each prompt entry is itself JSON text. It is parsed so that it lands in the message as a
    // value and not as a quoted string. One entry that fails to parse fails the whole request, so
    // no partial prompt is ever returned.
    auto b = base::ParseOrderedJSON(raw);
    if (!b) return base::Fail(base::Wrap(b.error(), "prompt block"));
    blocks.push_back(std::move(*b));
  }
  return WireJson{{"sessionId", p.session_id}, {"prompt", std::move(blocks)}};
}

base::Result<SessionPromptResult> DecodeSessionPromptResult(const nlohmann::json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "SessionPromptResult"));
  SessionPromptResult r;
  VM_RETURN_IF_ERROR(get(v, "stopReason", r.stop_reason));
  // Cache counts are read under two spellings, cacheReadTokens and cachedReadTokens, and likewise
  // for writes. They go to separate fields and are not reconciled here, so a consumer has to look
  // at both.
  if (const json* u = member(v, "usage")) {
    VM_RETURN_IF_ERROR(requireObject(*u, "PromptUsage"));
    PromptUsage pu;
    VM_RETURN_IF_ERROR(get(*u, "inputTokens", pu.input_tokens));
    VM_RETURN_IF_ERROR(get(*u, "outputTokens", pu.output_tokens));
    VM_RETURN_IF_ERROR(get(*u, "cacheReadTokens", pu.cache_read_tokens));
    VM_RETURN_IF_ERROR(get(*u, "cacheWriteTokens", pu.cache_write_tokens));
    VM_RETURN_IF_ERROR(get(*u, "reasoningTokens", pu.reasoning_tokens));
    VM_RETURN_IF_ERROR(get(*u, "totalTokens", pu.total_tokens));
    VM_RETURN_IF_ERROR(get(*u, "cachedReadTokens", pu.cached_read_tokens));
    VM_RETURN_IF_ERROR(get(*u, "cachedWriteTokens", pu.cached_write_tokens));
    r.usage = pu;
  }
  return r;
}

WireJson EncodeSessionCancelParams(std::string_view session_id) {
  return WireJson{{"sessionId", std::string(session_id)}};
}

// Stricter than the requireObject decoders: null is rejected too, so an empty reply cannot pass
// for a steering outcome.
base::Result<SteeringResult> DecodeSteeringResult(const nlohmann::json& v) {
  if (!v.is_object()) {
    return base::Fail(base::Errorf("json: cannot unmarshal {} into SteeringResult", kindName(v)));
  }
  SteeringResult r;
  VM_RETURN_IF_ERROR(get(v, "outcome", r.outcome));
  VM_RETURN_IF_ERROR(get(v, "reason", r.reason));
  return r;
}

// ---- agent requests --------------------------------------------------------------

base::Result<ToolCallInfo> DecodeToolCallInfo(const nlohmann::json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "ToolCallInfo"));
  ToolCallInfo t;
  VM_RETURN_IF_ERROR(get(v, "toolCallId", t.tool_call_id));
  VM_RETURN_IF_ERROR(get(v, "title", t.title));
  VM_RETURN_IF_ERROR(get(v, "kind", t.kind));
  VM_RETURN_IF_ERROR(get(v, "status", t.status));
  // The list is decoded only to check it; what is stored is the JSON text of the original array.
  // An empty array leaves content unset, the same as if it had not been sent.
  if (const json* c = member(v, "content")) {
    std::vector<ToolCallContent> list;
    VM_RETURN_IF_ERROR(getList(v, "content", list, decodeContent));
    if (!list.empty()) t.content = RawJSON(*c);
  }
  VM_RETURN_IF_ERROR(getRaw(v, "rawInput", t.raw_input));
  if (v.is_object()) {
    // As with content, decoding serves as a check and the raw text is what is kept. Here null and
    // [] are stored as well, as "null" and "[]", so the three states of locations survive in the
    // text.
    if (auto it = v.find("locations"); it != v.end()) {
      std::vector<ToolCallLocation> list;
      OptionalToolCallLocations state;
      VM_RETURN_IF_ERROR(decodeLocations(v, list, state));
      t.locations = RawJSON(*it);
    }
  }
  return t;
}

base::Result<RequestPermissionParams> DecodeRequestPermissionParams(const nlohmann::json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "RequestPermissionParams"));
  RequestPermissionParams p;
  VM_RETURN_IF_ERROR(get(v, "sessionId", p.session_id));
  VM_RETURN_IF_ERROR(getList(v, "options", p.options, decodePermissionOption));
  if (const json* tc = member(v, "toolCall")) {
    VM_ASSIGN_OR_RETURN(p.tool_call, DecodeToolCallInfo(*tc));
  }
  if (const json* d = member(v, "diff")) {
    VM_ASSIGN_OR_RETURN(p.diff, decodeDiff(*d));
  }
  return p;
}

// The outcome is nested on purpose: a chosen option gives {"outcome": {"outcome": "...",
// "optionId": "..."}}. optionId is left out when no option was picked.
WireJson EncodeRequestPermissionResult(const PermissionOutcome& o) {
  WireJson out = WireJson::object();
  out["outcome"] = o.outcome;
  if (!o.option_id.empty()) out["optionId"] = o.option_id;
  return WireJson{{"outcome", std::move(out)}};
}

base::Result<ReadTextFileParams> DecodeReadTextFileParams(const nlohmann::json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "ReadTextFileParams"));
  ReadTextFileParams p;
  VM_RETURN_IF_ERROR(get(v, "sessionId", p.session_id));
  VM_RETURN_IF_ERROR(get(v, "path", p.path));
  VM_RETURN_IF_ERROR(get(v, "line", p.line));
  VM_RETURN_IF_ERROR(get(v, "limit", p.limit));
  return p;
}

base::Result<WriteTextFileParams> DecodeWriteTextFileParams(const nlohmann::json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "WriteTextFileParams"));
  WriteTextFileParams p;
  VM_RETURN_IF_ERROR(get(v, "sessionId", p.session_id));
  VM_RETURN_IF_ERROR(get(v, "path", p.path));
  VM_RETURN_IF_ERROR(get(v, "content", p.content));
  return p;
}

base::Result<CreateTerminalParams> DecodeCreateTerminalParams(const nlohmann::json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "CreateTerminalParams"));
  CreateTerminalParams p;
  VM_RETURN_IF_ERROR(get(v, "sessionId", p.session_id));
  VM_RETURN_IF_ERROR(get(v, "command", p.command));
  VM_RETURN_IF_ERROR(get(v, "args", p.args));
  VM_RETURN_IF_ERROR(get(v, "cwd", p.cwd));
  // env is an array of {name, value} objects here, not a map. Sending an object fails with a type
  // error.
  VM_RETURN_IF_ERROR(getList(v, "env", p.env, decodeEnvVariable));
  VM_RETURN_IF_ERROR(get(v, "outputByteLimit", p.output_byte_limit));
  return p;
}

base::Result<TerminalParams> DecodeTerminalParams(const nlohmann::json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "TerminalParams"));
  TerminalParams p;
  VM_RETURN_IF_ERROR(get(v, "sessionId", p.session_id));
  VM_RETURN_IF_ERROR(get(v, "terminalId", p.terminal_id));
  return p;
}

WireJson EncodeTerminalOutputResult(const TerminalOutputResult& r) {
  WireJson j = WireJson::object();
  j["output"] = r.output;
  j["truncated"] = r.truncated;
  // exitStatus is present only when an exit status is known. Inside it exitCode is always written,
  // as null when there is none, while signal is left out: {"exitCode": null, "signal": "SIGKILL"}
  // for a process ended by a signal.
  if (r.exit_status) {
    WireJson e = WireJson::object();
    e["exitCode"] = r.exit_status->exit_code ? WireJson(*r.exit_status->exit_code) : WireJson();
    if (r.exit_status->signal) e["signal"] = *r.exit_status->signal;
    j["exitStatus"] = std::move(e);
  }
  return j;
}

// Uses the same rules as exitStatus in the output result, but at the top level: exitCode is always
// there, possibly null, and signal only when set.
WireJson EncodeTerminalWaitResult(const TerminalWaitResult& r) {
  WireJson j = WireJson::object();
  j["exitCode"] = r.exit_code ? WireJson(*r.exit_code) : WireJson();
  if (r.signal) j["signal"] = *r.signal;
  return j;
}

// ---- session/update --------------------------------------------------------------

base::Result<std::vector<ToolCallContent>> DecodeToolCallContentList(const nlohmann::json& v) {
  if (v.is_null()) return std::vector<ToolCallContent>{};
  if (!v.is_array()) return base::Fail(typeError(v, "content", "array"));
  std::vector<ToolCallContent> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    VM_ASSIGN_OR_RETURN(ToolCallContent c, decodeContent(item));
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<ToolCallRecord> DecodeToolCallRecord(const nlohmann::json& v, bool is_update) {
  VM_RETURN_IF_ERROR(requireObject(v, is_update ? "ToolCallUpdate" : "ToolCall"));
  ToolCallRecord r;
  VM_RETURN_IF_ERROR(get(v, "name", r.name));
  VM_RETURN_IF_ERROR(get(v, "toolCallId", r.tool_call_id));
  VM_RETURN_IF_ERROR(get(v, "title", r.title));
  if (!is_update) VM_RETURN_IF_ERROR(get(v, "kind", r.kind));
  VM_RETURN_IF_ERROR(get(v, "status", r.status));
  VM_RETURN_IF_ERROR(getList(v, "content", r.content, decodeContent));
  VM_RETURN_IF_ERROR(getRaw(v, "rawOutput", r.raw_output));
  // raw_input_set is raised even for an explicit null, so an input that was sent as null differs
  // from one that was not sent.
  VM_RETURN_IF_ERROR(getRaw(v, "rawInput", r.raw_input, &r.raw_input_set));
  OptionalToolCallLocations state;
  VM_RETURN_IF_ERROR(decodeLocations(v, r.locations, state));
  if (is_update) r.location_state = std::move(state);
  if (const json* m = member(v, "_meta")) {
    if (!m->is_object()) return base::Fail(typeError(*m, "_meta", "ToolCallMeta"));
    ToolMeta meta;
    // Each value is kept as JSON text, so a string keeps its quotes: {"a": "x"} stores "x" with
    // the quotation marks included. Readers have to parse the value before using it.
    for (const auto& [k, val] : m->items()) meta[k] = RawJSON(val);
    r.meta = std::move(meta);
  }
  return r;
}

// Expects the object that holds "entries", not the array itself. A null value or a missing entries
// member gives an empty plan.
base::Result<std::vector<PlanEntry>> DecodePlanEntries(const nlohmann::json& v) {
  std::vector<PlanEntry> out;
  VM_RETURN_IF_ERROR(requireObject(v, "Plan"));
  VM_RETURN_IF_ERROR(getList(v, "entries", out, [](const json& item) -> base::Result<PlanEntry> {
    VM_RETURN_IF_ERROR(requireObject(item, "PlanEntry"));
    PlanEntry e;
    VM_RETURN_IF_ERROR(get(item, "content", e.content));
    VM_RETURN_IF_ERROR(get(item, "priority", e.priority));
    VM_RETURN_IF_ERROR(get(item, "status", e.status));
    return e;
  }));
  return out;
}

base::Result<UsageUpdateRecord> DecodeUsageUpdate(const nlohmann::json& v) {
  VM_RETURN_IF_ERROR(requireObject(v, "UsageUpdate"));
  UsageUpdateRecord u;
  // Usage can arrive as contextUsed and contextSize or as used and size. Each name has its own
  // field and none takes precedence here, so the choice is left to the caller.
  VM_RETURN_IF_ERROR(get(v, "contextUsed", u.context_used));
  VM_RETURN_IF_ERROR(get(v, "contextSize", u.context_size));
  VM_RETURN_IF_ERROR(get(v, "used", u.used));
  VM_RETURN_IF_ERROR(get(v, "size", u.size));
  if (const json* c = member(v, "cost")) {
    VM_ASSIGN_OR_RETURN(u.cost, decodeCost(*c));
  }
  return u;
}

}  // namespace velmora::acp
