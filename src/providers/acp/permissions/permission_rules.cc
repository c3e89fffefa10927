/*
 * Decides what an agent's tool call may do, from a tool kind and a path, and gives the reason with
 * the action. Resolve asks the approve-everything switch first, then the kind's patterns, then the
 * kind's own action, then the configured default. Pattern matching splits by form: patterns
 * holding "**" go to a memoised matcher here, the others to the shell matcher. The switch is the
 * only state here that changes after construction, guarded by its own lock.
 */
#include "providers/acp/permissions/permission_rules.h"

#include <mutex>

#include "base/shell_pattern.h"

namespace velmora::acp {

namespace {

// "**" patterns, left to right over bytes: "?" one byte other than "/", "*"
// a run without "/", "**" (with a "/" right after it) any run; everything
// else literal. Memoised, so hostile patterns stay polynomial.
bool matchDoubleStar(std::string_view p, std::string_view s) {
  const size_t n = p.size(), m = s.size();
  // memo[i][j]: 0 unknown, 1 no, 2 yes.
  std::vector<unsigned char> memo((n + 1) * (m + 1), 0);
  // Each recursive call moves i forward, so no slot is asked for while it is still being worked
  // out; memo is never resized, so the slot reference survives the recursion.
  auto rec = [&](auto&& self, size_t i, size_t j) -> bool {
    unsigned char& slot = memo[i * (m + 1) + j];
    if (slot != 0) return slot == 2;
    bool ok = false;
    if (i == n) {
      ok = j == m;
    } else if (p.compare(i, 2, "**") == 0) {
      size_t next = i + 2;
      if (next < n && p[next] == '/') ++next;
      for (size_t k = j; k <= m && !ok; ++k) ok = self(self, next, k);
    } else if (p[i] == '*') {
      for (size_t k = j; k <= m && !ok; ++k) {
        ok = self(self, i + 1, k);
        // Checked after the attempt at k: the run may end right before a "/" but not cross it. On
        // "ab/c" the rest is tried at 0, 1 and 2.
        if (k < m && s[k] == '/') break;
      }
    } else if (j < m && (p[i] == '?' ? s[j] != '/' : p[i] == s[j])) {
      ok = self(self, i + 1, j + 1);
    }
    slot = ok ? 2 : 1;
    return ok;
  };
  return rec(rec, 0, 0);
}

}  // namespace

// One "**" anywhere changes the rules for the whole pattern: "[ab]" is then literal text, not a
// class.
bool MatchPermissionPattern(std::string_view pattern, std::string_view path) {
  if (pattern.find("**") != std::string_view::npos) return matchDoubleStar(pattern, path);
  return base::MatchShellPattern(pattern, path);
}

// Scans to the end because a later match overrides an earlier one. The result points into `rules`
// and is valid only while that vector is unchanged.
const PatternRule* FindBestMatch(const std::vector<PatternRule>& rules, std::string_view path) {
  const PatternRule* best = nullptr;
  for (const auto& r : rules) {
    if (MatchPermissionPattern(r.pattern, path)) best = &r;
  }
  return best;
}

PermissionAction PermissionConfig::GetAction(std::string_view tool_kind,
                                             std::string_view path) const {
  auto it = rules.find(std::string(tool_kind));
  if (it == rules.end()) return default_action;
  if (const PatternRule* r = FindBestMatch(it->second.patterns, path)) return r->action;
  return it->second.action;
}

PermissionConfig DefaultPermissionConfig() {
  PermissionConfig c;
  c.rules["read"] = ToolPermission{.action = "allow", .patterns = {}};
  return c;
}

void YoloModeService::Enable(std::string source) {
  std::unique_lock lock(mu_);
  // A repeated call returns before the log line too; after Disable, the next call records a new
  // source and time.
  if (enabled_) return;
  enabled_ = true;
  enabled_at_ = std::chrono::system_clock::now();
  source_ = std::move(source);
  logger_.Warn("YOLO mode enabled - all permissions will be auto-approved",
               {log::String("source", source_), log::Time("enabled_at", enabled_at_)});
}

void YoloModeService::Disable() {
  std::unique_lock lock(mu_);
  enabled_ = false;
}

bool YoloModeService::IsEnabled() const {
  std::shared_lock lock(mu_);
  return enabled_;
}

namespace {

std::pair<PermissionAction, std::string> decide(const PermissionConfig& config,
                                                const YoloModeService* yolo,
                                                std::string_view tool_kind, std::string_view path) {
  // Comes before the rules, so even a "deny" rule yields while the switch is on.
  if (yolo && yolo->IsEnabled()) return {"allow", "yolo_mode_enabled"};
  auto it = config.rules.find(std::string(tool_kind));
  if (it == config.rules.end()) return {config.default_action, "using_global_default"};
  if (const PatternRule* r = FindBestMatch(it->second.patterns, path)) {
    return {r->action, "pattern_matched: " + r->pattern};
  }
  return {it->second.action, "using_tool_default"};
}

}  // namespace

std::pair<PermissionAction, std::string> PermissionResolver::Resolve(const base::Context& ctx,
                                                                     std::string_view tool_kind,
                                                                     std::string_view path) const {
  // Decided once: log, audit and caller get the same answer even if the switch flips meanwhile.
  auto decision = decide(config_, yolo_.get(), tool_kind, path);
  const log::Level level = decision.first == "allow" ? log::Level::kInfo : log::Level::kDebug;
  if (logger_.Enabled(level)) {
    logger_.Log(
        level, "permission resolved",
        {log::String("tool_kind", std::string(tool_kind)), log::String("path", std::string(path)),
         log::String("decision", decision.first), log::String("reason", decision.second)});
  }
  // Outside the level check, so the audit hears decisions that the logger filters out.
  if (audit_) {
    audit_(ctx, CheckRequest{std::string(tool_kind), std::string(path)}, decision.first,
           decision.second);
  }
  return decision;
}

}  // namespace velmora::acp
