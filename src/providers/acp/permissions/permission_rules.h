// The permission rules of a workspace's permissions.yaml, as the pipeline
// applies them, and the approve-everything switch.
//
//   PermissionConfig cfg = DefaultPermissionConfig();  // read allowed, the rest asks
//   PermissionResolver rules(cfg, yolo);
//   auto [action, reason] = rules.Resolve(ctx, "edit", "src/a.cc");
//
// A rule belongs to one tool kind: its patterns are tried in list order and
// the last one that matches the path decides; without a match the rule's
// own action does; a kind without a rule takes the configuration's default.
// Patterns without "**" are shell patterns (base/shell_pattern.h); with
// "**" they are matched left to right, where "**" (and a "/" right after
// it) may match any run, "/" included.
//
// Thread-safety: PermissionConfig and PermissionResolver are immutable;
// PermissionConfigLoader is immutable; YoloModeService is thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"

namespace velmora::acp {

using PermissionAction = std::string;  // "allow", "deny" or "ask"

// What an automatic permission decision was about.
struct CheckRequest {
  std::string tool_kind;
  std::string path;
};

// Told of an automatic decision: the request, the action and its reason.
using PermissionAuditLogger = std::function<void(const base::Context&, const CheckRequest&,
                                                 const PermissionAction&, const std::string&)>;

struct PatternRule {
  std::string pattern;
  PermissionAction action;
};

struct ToolPermission {
  PermissionAction action;
  std::vector<PatternRule> patterns;
};

struct PermissionConfig {
  int64_t version = 1;
  PermissionAction default_action = "ask";
  std::map<std::string, ToolPermission> rules;
  std::string source_path;

  // The action the rules give a tool kind and path.
  PermissionAction GetAction(std::string_view tool_kind, std::string_view path) const;
};

// What applies when a workspace has no rules file: read is allowed, the
// rest asks.
PermissionConfig DefaultPermissionConfig();

// Whether `pattern` matches the whole `path` (see the header comment).
bool MatchPermissionPattern(std::string_view pattern, std::string_view path);
// The last of `rules` whose pattern matches, or null.
const PatternRule* FindBestMatch(const std::vector<PatternRule>& rules, std::string_view path);

// True for exactly "allow", "deny" and "ask".
bool IsValidPermissionAction(std::string_view action);

// Completes a parsed rules file in place (version 0 is 1, an empty default
// or rule action is "ask", no rules is none) and checks it; the first fault
// found fails with its text ("unsupported config version: 2", …).
base::Status ValidatePermissionConfig(PermissionConfig& config);

// Finds and reads the rules file. Candidates, in order: the workspace's
// .velmora/permissions.yaml (only for a non-blank workspace path: a blank
// one never reads from the current directory, which could be any directory
// the server happened to start in), then the fallback path. The first file
// that can be read decides, also when it is broken ("invalid config at
// <path>: <cause>"); a missing, unreadable or non-regular file is passed
// over; with none the built-in rules apply.
//
//   auto cfg = NewPermissionConfigLoader().Load(workspace_path);
class PermissionConfigLoader {
 public:
  explicit PermissionConfigLoader(std::vector<std::string> search_paths)
      : search_paths_(std::move(search_paths)) {}

  base::Result<PermissionConfig> Load(std::string_view workspace_path) const;
  // Parses and validates one file's text; `path` only names it in errors.
  static base::Result<PermissionConfig> Parse(std::string_view text, std::string_view path);

  const std::vector<std::string>& SearchPaths() const { return search_paths_; }

 private:
  std::vector<std::string> search_paths_;  // zero or one fallback file
};

// The loader with its one fallback: the runtime environment's data
// directory file, else ~/.velmora/permissions.yaml, else none.
PermissionConfigLoader NewPermissionConfigLoader();

// The approve-everything switch; only the server turns it on.
class YoloModeService {
 public:
  explicit YoloModeService(std::optional<log::Logger> logger = std::nullopt)
      : logger_(logger.value_or(log::Default())) {}

  // The first enabling wins: a second call keeps its source and time.
  void Enable(std::string source);
  void Disable();
  bool IsEnabled() const;

 private:
  mutable std::shared_mutex mu_;
  bool enabled_ = false;
  std::chrono::system_clock::time_point enabled_at_{};
  std::string source_;
  log::Logger logger_;
};

class PermissionResolver {
 public:
  // `audit` (may be null) hears every decision; the logger gets one
  // "permission resolved" line per decision.
  PermissionResolver(PermissionConfig config, std::shared_ptr<YoloModeService> yolo = nullptr,
                     PermissionAuditLogger audit = nullptr,
                     std::optional<log::Logger> logger = std::nullopt)
      : config_(std::move(config)),
        yolo_(std::move(yolo)),
        audit_(std::move(audit)),
        logger_(logger.value_or(log::Default())) {}

  // The action and its reason: "yolo_mode_enabled", "using_global_default"
  // (no rule for the kind), "pattern_matched: <pattern>" or
  // "using_tool_default". Logged at INFO for an allow, else at DEBUG.
  std::pair<PermissionAction, std::string> Resolve(const base::Context& ctx,
                                                   std::string_view tool_kind,
                                                   std::string_view path) const;

 private:
  PermissionConfig config_;
  std::shared_ptr<YoloModeService> yolo_;
  PermissionAuditLogger audit_;
  log::Logger logger_;
};

}  // namespace velmora::acp
