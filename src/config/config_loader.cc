/*
 * Finds the system configuration among candidate paths and turns it into a checked SystemConfig.
 * ConfigLoader::Load hands the bytes of the first readable candidate to ParseFile, which runs
 * Decode, ApplyDefaults and Validate in that order; with no readable candidate, the built-in
 * defaults are returned directly. Decode fills an all-zero record and notes in Presence whether
 * three particular keys were written, because ApplyDefaults otherwise takes a zero to mean "not
 * given". Validate comes last so that it judges the values that will really be used.
 * NewSystemConfigLoader builds the search list, whose order is the precedence.
 */
#include "config/config_loader.h"

#include <fcntl.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "base/quote.h"
#include "paths/paths.h"

namespace velmora::config {
namespace {

// The whole file, or nothing when it cannot be read for any reason (missing,
// a directory, no permission): such a candidate is passed over.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  int fd;
  do {
    // A call interrupted by a signal is repeated; otherwise a stray signal would make the file
    // look missing and a later candidate would win. O_CLOEXEC keeps the descriptor out of programs
    // started by exec.
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  std::string data;
  std::array<char, 16384> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // A failure partway discards what was read, so a cut-off file is never parsed. A directory
    // also ends here: opening it read-only succeeds, but reading it fails.
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(buf.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  // An empty file gives an empty string, not nullopt, so it still counts as readable and ends the
  // search in Load.
  return data;
}

std::string MarkPrefix(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return fmt::format("line {}, column {}: ", mark.line + 1, mark.column + 1);
}

// Callers rule out undefined and null nodes first, which leaves the default case with scalars
// alone.
const char* KindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Map:
      return "a mapping";
    default:
      return "a scalar";
  }
}

// A key written twice in one mapping is refused rather than letting the
// reader silently keep one of the two values.
base::Status CheckNoDuplicateKeys(const YAML::Node& map, const std::string& name) {
  // Looks only at the direct keys of this mapping. Nested sections are checked when Section opens
  // them, so a repeat inside an unknown section goes unnoticed.
  std::set<std::string> seen;
  for (const auto& entry : map) {
    // Sequences and mappings used as keys have no scalar text to compare, and no known key has
    // that form.
    if (!entry.first.IsScalar()) continue;
    // The scalar text is compared, so a key written once with quotes and once without counts as
    // repeated. The reported position is that of the later one.
    if (!seen.insert(entry.first.Scalar()).second) {
      return base::Fail(
          base::Errorf("{}{}key {} appears more than once", MarkPrefix(entry.first.Mark()),
                       name.empty() ? "" : name + ": ", base::Quote(entry.first.Scalar())));
    }
  }
  return base::Ok();
}

// Decodes the known keys of a document into an all-zero record. A key that is
// absent or null leaves its field zero; a value of the wrong shape or type is
// an error naming the key. Unknown keys are never looked at.
class Decoder {
 public:
  // The section `key` of `parent`: an undefined node when absent or null
  // (every lookup in it then finds nothing), an error when not a mapping.
  base::Result<YAML::Node> Section(const YAML::Node& parent, const char* key,
                                   const std::string& name) {
    // Lets nested lookups chain: when acp is absent, asking it for jsonrpc ends here with another
    // undefined node, and Field then finds no value in that.
    if (!parent.IsDefined() || !parent.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
    const YAML::Node node = parent[key];
    if (!node.IsDefined() || node.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
    if (!node.IsMap()) {
      return base::Fail(base::Errorf("{}{}: expected a mapping, got {}", MarkPrefix(node.Mark()),
                                     name, KindName(node)));
    }
    // The check runs before any field of the section is read, so no value is taken from a section
    // with a repeated key.
    VM_RETURN_IF_ERROR(CheckNoDuplicateKeys(node, name));
    return node;
  }

  // Sets `out` from `section[key]`; gives whether a value was present.
  template <typename T>
  base::Result<bool> Field(const YAML::Node& section, const char* key, const std::string& name,
                           const char* type_name, T& out) {
    // An absent section is not an error; its fields simply report that no value was present.
    if (!section.IsDefined() || !section.IsMap()) return false;
    const YAML::Node node = section[key];
    if (!node.IsDefined() || node.IsNull()) return false;
    if (!node.IsScalar()) {
      return base::Fail(base::Errorf("{}{}: expected {}, got {}", MarkPrefix(node.Mark()), name,
                                     type_name, KindName(node)));
    }
    T value{};
    // The whole scalar must convert: 30 is an integer, while 30s or a number too large for int64_t
    // is an error. Decoding into a local first leaves `out` untouched on failure.
    if (!YAML::convert<T>::decode(node, value)) {
      return base::Fail(base::Errorf("{}{}: cannot use {} as {}", MarkPrefix(node.Mark()), name,
                                     base::Quote(node.Scalar()), type_name));
    }
    out = value;
    return true;
  }
};

// Which of the keys whose explicit zero counts were written with a value.
struct Presence {
  // With "idle_timeout: 0" in the file this becomes true and the 0 is kept; with the key missing
  // or null it stays false and the default applies.
  bool acp_idle_timeout = false;
  // Needed because an explicit false equals the zero value of the field and could not be told from
  // a missing key.
  bool latency_enabled = false;
  bool latency_sentry_sample_rate = false;
};

base::Status Decode(const YAML::Node& root, SystemConfig& c, Presence& p) {
  // A null root, as from an empty file or one holding only comments, is accepted and sets nothing.
  // A list or a bare word at the top level is refused.
  if (root.IsDefined() && !root.IsNull() && !root.IsMap()) {
    return base::Fail(base::Errorf("{}expected a mapping at the top level, got {}",
                                   MarkPrefix(root.Mark()), KindName(root)));
  }
  // The root is not opened through Section, so its keys are checked here; this is what catches two
  // "http" blocks in one file.
  if (root.IsDefined() && root.IsMap()) VM_RETURN_IF_ERROR(CheckNoDuplicateKeys(root, ""));
  Decoder d;
  constexpr const char* kInt = "an integer";
  // Returns whether the key held a value. Most callers look only at the error; idle_timeout under
  // acp also keeps the answer.
  auto i64 = [&](const YAML::Node& s, const char* key, const std::string& name, int64_t& out) {
    return d.Field<int64_t>(s, key, name, kInt, out);
  };

  // A missing version stays 0 through ApplyDefaults and is settled in Validate.
  VM_RETURN_IF_ERROR(i64(root, "version", "version", c.version));

  VM_ASSIGN_OR_RETURN(YAML::Node http, d.Section(root, "http", "http"));
  VM_RETURN_IF_ERROR(i64(http, "read_timeout", "http.read_timeout", c.http.read_timeout));
  VM_RETURN_IF_ERROR(i64(http, "idle_timeout", "http.idle_timeout", c.http.idle_timeout));
  VM_RETURN_IF_ERROR(
      i64(http, "first_byte_timeout", "http.first_byte_timeout", c.http.first_byte_timeout));
  VM_RETURN_IF_ERROR(i64(http, "header_timeout", "http.header_timeout", c.http.header_timeout));
  VM_RETURN_IF_ERROR(
      i64(http, "write_stall_timeout", "http.write_stall_timeout", c.http.write_stall_timeout));

  VM_ASSIGN_OR_RETURN(YAML::Node acp, d.Section(root, "acp", "acp"));
  // Ties a key to the address of the field it fills. The tables below are also the order in which
  // fields are decoded, and so decide which of several bad values is reported first.
  struct IntKey {
    const char* key;
    int64_t* field;
  };
  for (const IntKey& k : {
           IntKey{"capability_request_timeout", &c.acp.capability_request_timeout},
           IntKey{"permission_request_timeout", &c.acp.permission_request_timeout},
           IntKey{"terminal_wait_timeout", &c.acp.terminal_wait_timeout},
           IntKey{"terminal_output_max_bytes", &c.acp.terminal_output_max_bytes},
           IntKey{"prompt_timeout", &c.acp.prompt_timeout},
           IntKey{"prompt_idle_timeout", &c.acp.prompt_idle_timeout},
           IntKey{"prompt_absolute_timeout", &c.acp.prompt_absolute_timeout},
           IntKey{"event_buffer_size", &c.acp.event_buffer_size},
           IntKey{"debug_buffer_size", &c.acp.debug_buffer_size},
           IntKey{"debug_buffer_max_bytes", &c.acp.debug_buffer_max_bytes},
           IntKey{"debug_message_buffer", &c.acp.debug_message_buffer},
       }) {
    // The key doubles as the end of the name used in errors: prompt_timeout is reported as
    // acp.prompt_timeout.
    VM_RETURN_IF_ERROR(i64(acp, k.key, std::string("acp.") + k.key, *k.field));
  }
  // Kept out of the table above because its presence has to be recorded, which the loop does not
  // do.
  VM_ASSIGN_OR_RETURN(p.acp_idle_timeout,
                      i64(acp, "idle_timeout", "acp.idle_timeout", c.acp.idle_timeout));
  // Looked up in the acp node, not in the root, so a top-level jsonrpc key has no effect.
  VM_ASSIGN_OR_RETURN(YAML::Node jsonrpc, d.Section(acp, "jsonrpc", "acp.jsonrpc"));
  VM_RETURN_IF_ERROR(i64(jsonrpc, "incoming_buffer", "acp.jsonrpc.incoming_buffer",
                         c.acp.jsonrpc.incoming_buffer));
  VM_RETURN_IF_ERROR(
      i64(jsonrpc, "error_buffer", "acp.jsonrpc.error_buffer", c.acp.jsonrpc.error_buffer));
  VM_RETURN_IF_ERROR(
      i64(jsonrpc, "max_line_bytes", "acp.jsonrpc.max_line_bytes", c.acp.jsonrpc.max_line_bytes));

  VM_ASSIGN_OR_RETURN(YAML::Node streaming, d.Section(root, "streaming", "streaming"));
  for (const IntKey& k : {
           IntKey{"turn_inbox_buffer_size", &c.streaming.turn_inbox_buffer_size},
           IntKey{"turn_downstream_buffer_size", &c.streaming.turn_downstream_buffer_size},
           IntKey{"workspace_subscriber_buffer", &c.streaming.workspace_subscriber_buffer},
           IntKey{"turn_subscriber_buffer", &c.streaming.turn_subscriber_buffer},
           IntKey{"acp_event_buffer_size", &c.streaming.acp_event_buffer_size},
           IntKey{"jsonrpc_incoming_buffer", &c.streaming.jsonrpc_incoming_buffer},
           IntKey{"jsonrpc_error_buffer", &c.streaming.jsonrpc_error_buffer},
       }) {
    VM_RETURN_IF_ERROR(i64(streaming, k.key, std::string("streaming.") + k.key, *k.field));
  }

  VM_ASSIGN_OR_RETURN(YAML::Node perms, d.Section(root, "permissions", "permissions"));
  VM_RETURN_IF_ERROR(
      i64(perms, "request_timeout", "permissions.request_timeout", c.perms.request_timeout));

  VM_ASSIGN_OR_RETURN(YAML::Node mcp, d.Section(root, "mcp", "mcp"));
  for (const IntKey& k : {
           IntKey{"max_file_size", &c.mcp.max_file_size},
           IntKey{"max_output_size", &c.mcp.max_output_size},
           IntKey{"max_search_results", &c.mcp.max_search_results},
           IntKey{"max_list_results", &c.mcp.max_list_results},
           IntKey{"command_timeout", &c.mcp.command_timeout},
           IntKey{"approval_timeout", &c.mcp.approval_timeout},
           IntKey{"tool_request_timeout", &c.mcp.tool_request_timeout},
       }) {
    VM_RETURN_IF_ERROR(i64(mcp, k.key, std::string("mcp.") + k.key, *k.field));
  }

  VM_ASSIGN_OR_RETURN(YAML::Node ext, d.Section(root, "external_api", "external_api"));
  VM_RETURN_IF_ERROR(
      i64(ext, "lexmar_timeout", "external_api.lexmar_timeout", c.ext_api.lexmar_timeout));

  VM_ASSIGN_OR_RETURN(YAML::Node auth, d.Section(root, "auth_session", "auth_session"));
  // A string field takes any scalar, so an unquoted 42 is stored as the text 42; a list or a
  // mapping is refused.
  VM_RETURN_IF_ERROR(d.Field<std::string>(auth, "browser_cookie_name",
                                          "auth_session.browser_cookie_name", "a string",
                                          c.auth_session.browser_cookie_name));
  VM_RETURN_IF_ERROR(i64(auth, "browser_cookie_max_age", "auth_session.browser_cookie_max_age",
                         c.auth_session.browser_cookie_max_age));

  VM_ASSIGN_OR_RETURN(YAML::Node lat,
                      d.Section(root, "latency_diagnostics", "latency_diagnostics"));
  // yaml-cpp reads yes/no and on/off as booleans as well as true/false.
  VM_ASSIGN_OR_RETURN(p.latency_enabled,
                      d.Field<bool>(lat, "enabled", "latency_diagnostics.enabled", "a boolean",
                                    c.latency_diagnostics.enabled));
  VM_RETURN_IF_ERROR(
      i64(lat, "max_spans", "latency_diagnostics.max_spans", c.latency_diagnostics.max_spans));
  VM_RETURN_IF_ERROR(i64(lat, "max_age_seconds", "latency_diagnostics.max_age_seconds",
                         c.latency_diagnostics.max_age_seconds));
  // yaml-cpp also decodes .nan and .inf as numbers, so a rate that decodes without error can still
  // be unusable; Validate settles that.
  VM_ASSIGN_OR_RETURN(
      p.latency_sentry_sample_rate,
      d.Field<double>(lat, "sentry_sample_rate", "latency_diagnostics.sentry_sample_rate",
                      "a number", c.latency_diagnostics.sentry_sample_rate));
  return base::Ok();
}

// Zero means "not given": every zero field except version takes its default,
// apart from the keys whose explicit value was seen in the file.
void ApplyDefaults(SystemConfig& c, const Presence& p) {
  // The complete default record, from which single fields are copied. Each line below must name
  // the same field on both sides, since a mix-up between two integer fields would still compile.
  const SystemConfig d = Defaults();
  auto fill = [](auto& field, const auto& def) {
    // The comparison is with the value-initialised type: 0, false or an empty string. The
    // reference has to be stripped because decltype(field) is a reference type, which cannot be
    // value-initialised. A negative number is not zero, so it stays in place for Validate to see.
    if (field == std::remove_reference_t<decltype(field)>{}) field = def;
  };
  // A key added to Decode needs its own line here too; without one, leaving it out of the file
  // would yield 0 instead of the default.
  fill(c.http.read_timeout, d.http.read_timeout);
  fill(c.http.idle_timeout, d.http.idle_timeout);
  fill(c.http.first_byte_timeout, d.http.first_byte_timeout);
  fill(c.http.header_timeout, d.http.header_timeout);
  fill(c.http.write_stall_timeout, d.http.write_stall_timeout);

  fill(c.acp.capability_request_timeout, d.acp.capability_request_timeout);
  fill(c.acp.permission_request_timeout, d.acp.permission_request_timeout);
  fill(c.acp.terminal_wait_timeout, d.acp.terminal_wait_timeout);
  fill(c.acp.terminal_output_max_bytes, d.acp.terminal_output_max_bytes);
  fill(c.acp.prompt_timeout, d.acp.prompt_timeout);
  fill(c.acp.prompt_idle_timeout, d.acp.prompt_idle_timeout);
  fill(c.acp.prompt_absolute_timeout, d.acp.prompt_absolute_timeout);
  // Without the flag, an idle timeout of 0 written in the file would be replaced by the default.
  if (!p.acp_idle_timeout) fill(c.acp.idle_timeout, d.acp.idle_timeout);
  fill(c.acp.event_buffer_size, d.acp.event_buffer_size);
  fill(c.acp.debug_buffer_size, d.acp.debug_buffer_size);
  fill(c.acp.debug_buffer_max_bytes, d.acp.debug_buffer_max_bytes);
  fill(c.acp.debug_message_buffer, d.acp.debug_message_buffer);
  fill(c.acp.jsonrpc.incoming_buffer, d.acp.jsonrpc.incoming_buffer);
  fill(c.acp.jsonrpc.error_buffer, d.acp.jsonrpc.error_buffer);
  fill(c.acp.jsonrpc.max_line_bytes, d.acp.jsonrpc.max_line_bytes);

  // For these sizes an explicit 0 has no meaning of its own: it gives the default, just as a
  // missing key does.
  fill(c.streaming.turn_inbox_buffer_size, d.streaming.turn_inbox_buffer_size);
  fill(c.streaming.turn_downstream_buffer_size, d.streaming.turn_downstream_buffer_size);
  fill(c.streaming.workspace_subscriber_buffer, d.streaming.workspace_subscriber_buffer);
  fill(c.streaming.turn_subscriber_buffer, d.streaming.turn_subscriber_buffer);
  fill(c.streaming.acp_event_buffer_size, d.streaming.acp_event_buffer_size);
  fill(c.streaming.jsonrpc_incoming_buffer, d.streaming.jsonrpc_incoming_buffer);
  fill(c.streaming.jsonrpc_error_buffer, d.streaming.jsonrpc_error_buffer);

  fill(c.perms.request_timeout, d.perms.request_timeout);

  fill(c.mcp.max_file_size, d.mcp.max_file_size);
  fill(c.mcp.max_output_size, d.mcp.max_output_size);
  fill(c.mcp.max_search_results, d.mcp.max_search_results);
  fill(c.mcp.max_list_results, d.mcp.max_list_results);
  fill(c.mcp.command_timeout, d.mcp.command_timeout);
  fill(c.mcp.approval_timeout, d.mcp.approval_timeout);
  fill(c.mcp.tool_request_timeout, d.mcp.tool_request_timeout);

  fill(c.ext_api.lexmar_timeout, d.ext_api.lexmar_timeout);

  fill(c.auth_session.browser_cookie_name, d.auth_session.browser_cookie_name);
  fill(c.auth_session.browser_cookie_max_age, d.auth_session.browser_cookie_max_age);

  // An explicit "enabled: false" must survive even if the default is true.
  if (!p.latency_enabled) fill(c.latency_diagnostics.enabled, d.latency_diagnostics.enabled);
  fill(c.latency_diagnostics.max_spans, d.latency_diagnostics.max_spans);
  fill(c.latency_diagnostics.max_age_seconds, d.latency_diagnostics.max_age_seconds);
  // 0 lies inside the range Validate accepts for the rate, so a written 0 is kept as a real
  // choice.
  if (!p.latency_sentry_sample_rate) {
    fill(c.latency_diagnostics.sentry_sample_rate, d.latency_diagnostics.sentry_sample_rate);
  }
}

// The first rule broken, in a fixed order; normalises version 0 to 1.
base::Status Validate(SystemConfig& c) {
  // Has to precede the comparison below, because ApplyDefaults leaves version alone and a file
  // without the key arrives here with 0. A written 0 is treated the same way; 2 is refused.
  if (c.version == 0) c.version = 1;
  if (c.version != 1) return base::Fail(base::Errorf("unsupported config version: {}", c.version));
  if (c.http.read_timeout < 0) {
    return base::Fail(base::Errorf("http.read_timeout must be >= 0, got {}", c.http.read_timeout));
  }
  if (c.http.idle_timeout < 0) {
    return base::Fail(base::Errorf("http.idle_timeout must be >= 0, got {}", c.http.idle_timeout));
  }
  if (c.http.first_byte_timeout < 0) {
    return base::Fail(
        base::Errorf("http.first_byte_timeout must be >= 0, got {}", c.http.first_byte_timeout));
  }
  if (c.http.header_timeout < 0) {
    return base::Fail(
        base::Errorf("http.header_timeout must be >= 0, got {}", c.http.header_timeout));
  }
  if (c.http.write_stall_timeout < 0) {
    return base::Fail(
        base::Errorf("http.write_stall_timeout must be >= 0, got {}", c.http.write_stall_timeout));
  }
  // A 0 in the file has already been replaced by the default, so in practice this turns away
  // negative sizes such as -1.
  if (c.acp.event_buffer_size <= 0) {
    return base::Fail(
        base::Errorf("acp.event_buffer_size must be > 0, got {}", c.acp.event_buffer_size));
  }
  if (c.acp.debug_buffer_size <= 0) {
    return base::Fail(
        base::Errorf("acp.debug_buffer_size must be > 0, got {}", c.acp.debug_buffer_size));
  }
  if (c.acp.debug_buffer_max_bytes < 0) {
    return base::Fail(base::Errorf("acp.debug_buffer_max_bytes must be >= 0, got {}",
                                   c.acp.debug_buffer_max_bytes));
  }
  if (c.acp.jsonrpc.max_line_bytes <= 0) {
    return base::Fail(base::Errorf("acp.jsonrpc.max_line_bytes must be > 0, got {}",
                                   c.acp.jsonrpc.max_line_bytes));
  }
  // Zeros written for these sizes were swapped for defaults before this point, so the loop below
  // has only negative values to refuse.
  const StreamingConfig& s = c.streaming;
  // Names and values sit side by side so that one loop can check them all; the first negative
  // entry in this order is the one reported.
  const std::pair<const char*, int64_t> streaming[] = {
      {"streaming.turn_inbox_buffer_size", s.turn_inbox_buffer_size},
      {"streaming.turn_downstream_buffer_size", s.turn_downstream_buffer_size},
      {"streaming.workspace_subscriber_buffer", s.workspace_subscriber_buffer},
      {"streaming.turn_subscriber_buffer", s.turn_subscriber_buffer},
      {"streaming.acp_event_buffer_size", s.acp_event_buffer_size},
      {"streaming.jsonrpc_incoming_buffer", s.jsonrpc_incoming_buffer},
      {"streaming.jsonrpc_error_buffer", s.jsonrpc_error_buffer},
  };
  for (const auto& [name, value] : streaming) {
    if (value < 0) return base::Fail(base::Errorf("{} must be >= 0, got {}", name, value));
  }
  const LatencyDiagnosticsConfig& l = c.latency_diagnostics;
  // Both limits are allowed: 100 and 10000 pass, 99 and 10001 do not. Defaults go through these
  // tests as well whenever a file was read, so a default moved outside the range would make each
  // file that omits the key fail.
  if (l.max_spans < 100 || l.max_spans > 10000) {
    return base::Fail(base::Errorf(
        "latency_diagnostics.max_spans must be between 100 and 10000, got {}", l.max_spans));
  }
  if (l.max_age_seconds < 60 || l.max_age_seconds > 3600) {
    return base::Fail(
        base::Errorf("latency_diagnostics.max_age_seconds must be between 60 and 3600, got {}",
                     l.max_age_seconds));
  }
  // Written as "not inside" so that a NaN rate is refused too.
  if (!(l.sentry_sample_rate >= 0 && l.sentry_sample_rate <= 1)) {
    return base::Fail(
        base::Errorf("latency_diagnostics.sentry_sample_rate must be between 0 and 1, got {}",
                     base::FormatFloatG(l.sentry_sample_rate)));
  }
  return base::Ok();
}

base::Result<SystemConfig> ParseFile(const std::string& path, const std::string& bytes) {
  // The braces matter: they zero the plain fields, and both Decode and ApplyDefaults rely on zero
  // standing for "not given".
  SystemConfig c{};
  Presence presence;
  try {
    // Only the first YAML document is loaded; anything after a further "---" separator is ignored.
    // Syntax errors arrive as exceptions, and Decode stays inside the try block because node
    // access can throw as well.
    const YAML::Node root = YAML::Load(bytes);
    if (auto decoded = Decode(root, c, presence); !decoded) {
      return base::Fail(base::Wrap(decoded.error(), "invalid config at {}", path));
    }
  } catch (const YAML::Exception& e) {
    // This handler must stand before the one for std::exception, from which YAML::Exception
    // derives. It uses the bare message and adds the position in the same form as the errors made
    // by Decode.
    return base::Fail(base::Errorf("invalid config at {}: {}{}", path, MarkPrefix(e.mark), e.msg));
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("invalid config at {}: {}", path, e.what()));
  }
  // Must run between decoding and validation: Validate would refuse the zero that a missing
  // max_spans leaves behind.
  ApplyDefaults(c, presence);
  if (auto valid = Validate(c); !valid) {
    return base::Fail(base::Wrap(valid.error(), "invalid config at {}", path));
  }
  return c;
}

// The clean-up is purely textual and touches no file: /opt/app/./x becomes /opt/app/x, and
// symbolic links are not followed.
std::string JoinClean(const std::filesystem::path& dir, std::string_view name) {
  return (dir / name).lexically_normal().string();
}

}  // namespace

ConfigLoader::ConfigLoader(std::vector<std::string> search_paths)
    : search_paths_(std::move(search_paths)) {}

// Reads the files anew on each call and caches nothing, so an edit is seen by the next call. A
// candidate that cannot be read is skipped silently, while one that is readable but invalid is
// returned as an error.
base::Result<SystemConfig> ConfigLoader::Load() const {
  for (const std::string& path : search_paths_) {
    std::optional<std::string> bytes = ReadWholeFile(path);
    if (!bytes) continue;
    // The first readable file decides alone, good or bad.
    return ParseFile(path, *bytes);
  }
  return Defaults();
}

// The qualifier is needed: a plain Defaults() would find this member first and call itself without
// end.
SystemConfig ConfigLoader::Defaults() const { return config::Defaults(); }

ConfigLoader NewSystemConfigLoader() {
  std::vector<std::string> list;
  // Relative, so it is resolved when Load opens it, against the working directory of that moment.
  // Being first, it wins over the entries below.
  list.push_back(std::string("./") + kSystemConfigFileName);

  // Starts as a failure so that an unresolved environment leads straight to the production
  // fallback. The error value itself only marks the missing path and is not passed to the caller.
  base::Result<std::string> data_file = base::Fail(paths::ErrEnvironmentNotSet);
  if (auto env = paths::Resolve()) data_file = paths::SystemConfigFile(*env);
  // Without a usable environment the production data directory stands in;
  // without a home directory there is no such entry at all.
  if (!data_file) data_file = paths::SystemConfigFile(paths::kProduction);
  if (data_file) list.push_back(*data_file);

  std::error_code ec;
  // /proc/self/exe is Linux's link to the running binary; for /opt/app/bin/server the candidate
  // lies in /opt/app/bin. The error_code form reports failure without throwing, and the entry is
  // then left out.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // The kernel's link is always absolute, so the working directory plays no part.
  if (!ec && exe.is_absolute()) list.push_back(JoinClean(exe.parent_path(), kSystemConfigFileName));

  // The machine-wide file comes last and counts only when none of the earlier candidates can be
  // read.
  list.push_back(std::string("/etc/velmora/") + kSystemConfigFileName);
  return ConfigLoader(std::move(list));
}

}  // namespace velmora::config
