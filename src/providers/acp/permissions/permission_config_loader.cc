// The rules file reader: YAML into PermissionConfig, its checks, and the
// search of the workspace and fallback files.
#include <yaml-cpp/yaml.h>

#include <array>
#include <filesystem>
#include <set>

#include "base/regular_file.h"
#include "base/shell_pattern.h"
#include "base/strings.h"
#include "paths/paths.h"
#include "providers/acp/permissions/permission_rules.h"

namespace velmora::acp {

namespace {

// A rules file is a few lines; a much larger one is refused, not read whole.
constexpr int64_t kMaxRulesFileBytes = 1 << 20;

// The keys accepted under `rules`. ValidatePermissionConfig compares them exactly, so "write" or
// "Edit" makes the whole file invalid.
constexpr std::array<std::string_view, 9> kToolKinds = {
    "read", "edit", "delete", "move", "search", "execute", "fetch", "think", "other"};

// Words for error messages. Null would come out as "a scalar", so callers deal with null and
// absent nodes first.
const char* shapeOf(const YAML::Node& n) {
  if (n.IsMap()) return "a mapping";
  if (n.IsSequence()) return "a sequence";
  return "a scalar";
}

// A key written twice is refused rather than silently keeping one value.
base::Status uniqueKeys(const YAML::Node& map, std::string_view where) {
  // Keys that are not scalars are passed over here; decode refuses them itself where it walks
  // `rules`.
  std::set<std::string> seen;
  for (const auto& entry : map) {
    if (entry.first.IsScalar() && !seen.insert(entry.first.Scalar()).second) {
      return base::Fail(
          base::Errorf("{}: key \"{}\" appears more than once", where, entry.first.Scalar()));
    }
  }
  return base::Ok();
}

// The string at `map[key]`: "" when absent or null, an error for a mapping
// or a sequence.
base::Result<std::string> stringAt(const YAML::Node& map, const char* key, std::string_view where) {
  // Looking up through a const node yields an undefined node for a missing key and does not add
  // the key to the map.
  const YAML::Node n = map[key];
  if (!n.IsDefined() || n.IsNull()) return std::string();
  if (!n.IsScalar()) {
    return base::Fail(base::Errorf("{}.{}: expected a string, got {}", where, key, shapeOf(n)));
  }
  // The raw text, whatever type YAML would read into it: `default: true` gives "true", which
  // validation then refuses as an action.
  return n.Scalar();
}

// An absent key and a null one both give an undefined node, so `rules:` with nothing after it
// means no rules. Callers must test IsDefined before using the result.
base::Result<YAML::Node> mappingAt(const YAML::Node& map, const char* key, std::string_view where) {
  const YAML::Node n = map[key];
  if (!n.IsDefined() || n.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
  if (!n.IsMap()) {
    return base::Fail(base::Errorf("{}.{}: expected a mapping, got {}", where, key, shapeOf(n)));
  }
  VM_RETURN_IF_ERROR(uniqueKeys(n, std::string(where) + "." + key));
  return n;
}

// Checks shapes only. Missing values stay empty or zero for ValidatePermissionConfig to complete
// or refuse, so its result is not ready for use by itself.
base::Result<PermissionConfig> decode(const YAML::Node& root) {
  PermissionConfig cfg;
  // Cleared so that a file without `default` reaches validation as empty and becomes "ask" there,
  // whatever the struct starts with.
  cfg.default_action = "";
  if (!root.IsDefined() || root.IsNull()) return cfg;  // an empty file
  if (!root.IsMap()) {
    return base::Fail(base::Errorf("expected a mapping at the top, got {}", shapeOf(root)));
  }
  VM_RETURN_IF_ERROR(uniqueKeys(root, "top level"));
  cfg.version = 0;
  if (const YAML::Node v = root["version"]; v.IsDefined() && !v.IsNull()) {
    int64_t version = 0;
    // The converter reports text such as "many" by returning false, which gives an error that
    // names the field instead of a YAML exception.
    if (!v.IsScalar() || !YAML::convert<int64_t>::decode(v, version)) {
      return base::Fail(base::Error::New("version: expected an integer"));
    }
    cfg.version = version;
  }
  VM_ASSIGN_OR_RETURN(cfg.default_action, stringAt(root, "default", "top level"));
  VM_ASSIGN_OR_RETURN(YAML::Node rules, mappingAt(root, "rules", "top level"));
  if (!rules.IsDefined()) return cfg;
  for (const auto& entry : rules) {
    if (!entry.first.IsScalar())
      return base::Fail(base::Error::New("rules: a key is not a string"));
    const std::string kind = entry.first.Scalar();
    const std::string where = "rules." + kind;
    ToolPermission rule;
    const YAML::Node body = entry.second;
    // A kind with no body, such as `edit:`, still gets its entry, with the rule as constructed.
    if (body.IsDefined() && !body.IsNull()) {
      if (!body.IsMap()) {
        return base::Fail(base::Errorf("{}: expected a mapping, got {}", where, shapeOf(body)));
      }
      VM_RETURN_IF_ERROR(uniqueKeys(body, where));
      VM_ASSIGN_OR_RETURN(rule.action, stringAt(body, "action", where));
      const YAML::Node patterns = body["patterns"];
      if (patterns.IsDefined() && !patterns.IsNull()) {
        if (!patterns.IsSequence()) {
          return base::Fail(
              base::Errorf("{}.patterns: expected a sequence, got {}", where, shapeOf(patterns)));
        }
        for (const auto& item : patterns) {
          const std::string at = where + ".patterns";
          // A bare `-` is kept as a default entry rather than dropped, leaving it to validation to
          // judge.
          if (item.IsNull()) {
            rule.patterns.push_back({});
            continue;
          }
          if (!item.IsMap()) {
            return base::Fail(base::Errorf("{}: expected a mapping, got {}", at, shapeOf(item)));
          }
          VM_RETURN_IF_ERROR(uniqueKeys(item, at));
          PatternRule pr;
          VM_ASSIGN_OR_RETURN(pr.pattern, stringAt(item, "pattern", at));
          VM_ASSIGN_OR_RETURN(pr.action, stringAt(item, "action", at));
          // File order must survive, because a later matching pattern overrides an earlier one.
          rule.patterns.push_back(std::move(pr));
        }
      }
    }
    // Cannot overwrite an earlier rule: mappingAt has already refused repeated kinds.
    cfg.rules[kind] = std::move(rule);
  }
  return cfg;
}

}  // namespace

bool IsValidPermissionAction(std::string_view action) {
  // Exact and case-sensitive, so "Allow" and "" both fail. Defaults must therefore be filled in
  // before this is asked.
  return action == "allow" || action == "deny" || action == "ask";
}

// Completes the config in place while checking it: version 0, an empty default and an empty `edit`
// action become 1, "ask" and "ask". It stops at the first fault, so after an error the config may
// be partly completed.
base::Status ValidatePermissionConfig(PermissionConfig& config) {
  if (config.version == 0) config.version = 1;
  if (config.version != 1) {
    return base::Fail(base::Errorf("unsupported config version: {}", config.version));
  }
  if (config.default_action.empty()) config.default_action = "ask";
  if (!IsValidPermissionAction(config.default_action)) {
    return base::Fail(base::Errorf("invalid default action: {}", config.default_action));
  }
  for (auto& [kind, rule] : config.rules) {
    if (std::find(kToolKinds.begin(), kToolKinds.end(), kind) == kToolKinds.end()) {
      return base::Fail(base::Errorf("invalid tool kind: {}", kind));
    }
    if (rule.action.empty()) rule.action = "ask";
    if (!IsValidPermissionAction(rule.action)) {
      return base::Fail(base::Errorf("invalid action for tool kind {}: {}", kind, rule.action));
    }
    for (const PatternRule& p : rule.patterns) {
      if (p.pattern.empty()) return base::Fail(base::Errorf("empty pattern in tool kind {}", kind));
      if (!IsValidPermissionAction(p.action)) {
        return base::Fail(base::Errorf("invalid action for pattern {}: {}", p.pattern, p.action));
      }
      // The "**" form has no classes and takes every other byte literally;
      // only the shell form can be malformed.
      if (p.pattern.find("**") == std::string::npos && !base::ValidShellPattern(p.pattern)) {
        return base::Fail(base::Errorf("invalid glob pattern: {}", p.pattern));
      }
    }
  }
  return base::Ok();
}

// Turns text into a checked config without touching the disk; `path` serves for messages and
// `source_path`. Syntax, shape and value faults all leave through the same wrapped "invalid config
// at" error.
base::Result<PermissionConfig> PermissionConfigLoader::Parse(std::string_view text,
                                                             std::string_view path) {
  base::Result<PermissionConfig> cfg = base::Fail(base::Error::New("unparsed"));
  try {
    // yaml-cpp throws on malformed text. The catch keeps that inside this method, so callers see
    // an ordinary error.
    cfg = decode(YAML::Load(std::string(text)));
  } catch (const YAML::Exception& e) {
    cfg = base::Fail(base::Error::New(e.what()));
  }
  if (cfg) {
    if (auto s = ValidatePermissionConfig(*cfg); !s) cfg = base::Fail(s.error());
  }
  if (!cfg) return base::Fail(base::Wrap(cfg.error(), "invalid config at {}", path));
  cfg->source_path = std::string(path);
  return cfg;
}

// The first candidate that can be read decides, even when its content is invalid. Later files are
// not merged in or used as a rescue.
base::Result<PermissionConfig> PermissionConfigLoader::Load(std::string_view workspace_path) const {
  std::vector<std::string> candidates;
  // A blank workspace would turn the joined path into a relative one, read from the process's
  // current directory.
  if (!base::TrimSpace(workspace_path).empty()) {
    candidates.push_back(
        (std::filesystem::path(workspace_path) / ".velmora" / "permissions.yaml").string());
  }
  candidates.insert(candidates.end(), search_paths_.begin(), search_paths_.end());
  for (const std::string& path : candidates) {
    auto text = base::ReadRegularFile(path, kMaxRulesFileBytes);
    if (!text) {
      // Too large is a file that is there but cannot be the rules: it
      // decides (as a broken file does) instead of letting a later one apply.
      if (text.error().kind == base::FileFault::kTooLarge) {
        return base::Fail(base::Errorf("invalid config at {}: {}", path, text.error().Text()));
      }
      // Other read faults, a missing file among them, pass the decision to the next candidate.
      continue;
    }
    return Parse(*text, path);
  }
  return DefaultPermissionConfig();
}

// Picks the single fallback file: the one the resolved environment names, else the one under the
// home directory. With no home the list stays empty, since joining an empty home would give a
// relative path.
PermissionConfigLoader NewPermissionConfigLoader() {
  if (auto env = paths::Resolve()) {
    if (auto file = paths::PermissionsFile(*env)) return PermissionConfigLoader({*file});
  }
  auto home = paths::HomeDir();
  if (!home || home->empty()) return PermissionConfigLoader({});
  return PermissionConfigLoader(
      {(std::filesystem::path(*home) / ".velmora" / "permissions.yaml").string()});
}

}  // namespace velmora::acp
