// Skills: instruction packages for coding agents, a directory holding a
// SKILL.md (Markdown with an optional YAML front matter naming the skill) in
// an agent's skill directory of a project or of the user's home.
//
// `Service` finds, lists and installs them: `Search` asks the skills
// registry's search interface, `Install` runs the registry's installer
// (`npx --yes skills@1.4.1 add <ref> --agent ... -y`) in a project and lists
// what is installed afterwards, `ListInstalled` gathers a project's skills
// across the agents' directories, and `ResolveSkill` returns one skill's text
// for a direct-model turn.
//
//   skills::Service svc = skills::NewService({.workspace_root = dir,
//                                             .search_api_base = registry});
//   auto found = svc.Search(ctx, "pdf tools", 10);
//   auto skill = svc.ResolveSkill(project_dir, "tidy");   // skill->content
//
// SKILL.md files are read as regular files only (opened without blocking, at
// most 1 MiB), so a FIFO or device planted in a skill directory cannot hang a
// listing or a turn. The installer gets its arguments as a list (never a
// shell) and the environment without the process's secrets; a reference that
// could read as an option of the installer is refused.
//
// Thread-safety: immutable after NewService; calls may run at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/client/client.h"
#include "base/log/log.h"

namespace velmora::skills {

// The installer package, pinned so its arguments keep their meaning.
inline constexpr std::string_view kInstallerPackage = "skills@1.4.1";
// Each installer output returned is cut to this many bytes.
inline constexpr size_t kMaxResponseOutput = 12000;
// The longest install reference taken: a registry's owner, repository and
// skill names together stay far below it.
inline constexpr size_t kMaxInstallRefBytes = 512;
// The largest SKILL.md read.
inline constexpr int64_t kMaxSkillFileBytes = 1 << 20;

inline const base::Error ErrRegistryNotConfigured =
    base::Error::New("skills registry is not configured");

struct SearchItem {
  std::string id;
  std::string skill_id;
  std::string name;
  std::string source;
  int64_t installs = 0;
  std::string install_ref;
  std::string url;
  bool operator==(const SearchItem&) const = default;
};

struct SearchResult {
  std::string query;
  int64_t count = 0;
  std::vector<SearchItem> skills;
};

struct InstalledSkill {
  std::string name;
  std::string path;                 // the skill's directory
  std::vector<std::string> agents;  // sorted
  bool operator==(const InstalledSkill&) const = default;
};

struct ListResult {
  std::vector<InstalledSkill> skills;
};

struct InstallRequest {
  std::string workspace_path;  // empty: the service's default
  std::string source;          // an install reference or a source
  std::string skill_id;
  std::string chat_provider;  // the chat's agent provider name
  bool global = false;
};

struct InstallResult {
  bool success = false;
  std::string install_ref;
  std::vector<std::string> agents;
  std::string stdout_text;
  std::string stderr_text;
  std::vector<std::string> warnings;  // never filled here; omitted when empty
  std::vector<InstalledSkill> skills;
};

struct ResolvedSkill {
  std::string name;
  std::string path;  // the SKILL.md file
  std::string content;
};

// What starting the installer gave: both outputs, and an error when it could
// not start, failed or was cancelled.
struct RunOutcome {
  std::string out;
  std::string err;
  std::optional<base::Error> error;
};

// Starts a program in a directory with an argument list, no shell.
class Runner {
 public:
  virtual ~Runner() = default;
  virtual RunOutcome Run(const base::Context& ctx, const std::string& dir,
                         const std::string& program, const std::vector<std::string>& args) = 0;
};

// The default runner: the environment without server secrets, both outputs
// drained to their end (each kept up to 1 MiB), the group killed when `ctx`
// ends.
std::shared_ptr<Runner> NewExecRunner();

struct ServiceOptions {
  std::string workspace_root;   // trimmed; default directory of calls
  std::string search_api_base;  // trailing slashes removed; empty: no registry
  std::string site_url;         // base of each hit's page; empty: no page
  std::optional<log::Logger> logger;
  std::shared_ptr<const http::Client> http_client;  // null: 20 s per request
  std::shared_ptr<Runner> runner;                   // null: NewExecRunner()
};

class Service {
 public:
  // Fails with ErrRegistryNotConfigured when no search base was given, a
  // transport error unchanged, "skills search failed: 404 Not Found (...)"
  // for another status, or the decoding error.
  base::Result<SearchResult> Search(const base::Context& ctx, std::string_view query,
                                    int64_t limit) const;
  // Never fails: unreadable directories and files are skipped.
  ListResult ListInstalled(const base::Context& ctx, std::string_view workspace_path) const;
  // A failed installer gives both a result and an error; `result` is then
  // set as well. Without `result` the request itself was refused.
  struct InstallOutcome {
    std::optional<InstallResult> result;
    std::optional<base::Error> error;
  };
  InstallOutcome Install(const base::Context& ctx, const InstallRequest& req) const;
  base::Result<ResolvedSkill> ResolveSkill(std::string_view workspace_path,
                                           std::string_view name) const;

  const std::string& workspace_root() const { return workspace_root_; }

 private:
  friend Service NewService(ServiceOptions options);
  Service() = default;
  std::string workspacePath(std::string_view given) const;

  std::string workspace_root_;
  std::string search_api_base_;
  std::string site_url_;
  log::Logger logger_;
  std::shared_ptr<const http::Client> http_;
  std::shared_ptr<Runner> runner_;
  std::optional<std::string> home_override_;
  friend void SetHomeForTesting(Service& s, std::string home);
};

Service NewService(ServiceOptions options = {});
// Replaces the user's home directory of lookups (tests).
void SetHomeForTesting(Service& s, std::string home);

// The pieces, exposed for their own tests.
// " ", "+", "#", "&", "?" percent-encoded; every other byte as it is.
std::string queryEscape(std::string_view q);
std::string buildInstallRef(std::string_view source, std::string_view skill_id);
// The installer reference of `source` and `skill_id`, or the error Install
// would give before running anything: none given ("source or skill_id is
// required"), one longer than kMaxInstallRefBytes, or one that could be read
// as an option, holds a byte outside the reference alphabet or is not of the
// registry's form owner/repo[@skill] ("invalid install reference ...").
// Routes check it first, so a caller's mistake is told apart from an
// installer that failed.
base::Result<std::string> CheckedInstallRef(std::string_view source, std::string_view skill_id);
// The agents given to the installer: "universal" and the provider's own.
std::vector<std::string> resolveInstallAgents(std::string_view chat_provider);
// White space trimmed, then cut to `limit` bytes with "\n... (truncated)".
std::string trimForResponse(std::string_view text, size_t limit = kMaxResponseOutput);
// The front matter's `name`, else `fallback`.
std::string skillNameFromContent(std::string_view content, std::string_view fallback);

// JSON as the skills endpoints answer; lists are arrays, never null.
void to_json(nlohmann::ordered_json& j, const SearchItem& v);
void to_json(nlohmann::ordered_json& j, const SearchResult& v);
void to_json(nlohmann::ordered_json& j, const InstalledSkill& v);
void to_json(nlohmann::ordered_json& j, const ListResult& v);
void to_json(nlohmann::ordered_json& j, const InstallResult& v);

}  // namespace velmora::skills
