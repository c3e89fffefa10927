#include "resources/worktrees/git.h"

#include <string.h>

#include <algorithm>
#include <cctype>

#include "base/child_env.h"
#include "base/secret_names.h"
#include "base/strings.h"

namespace velmora::worktrees {

namespace {

bool isLocaleKey(std::string_view entry) {
  return entry.starts_with("LC_") || entry.starts_with("LANG=") || entry.starts_with("LANGUAGE=");
}

std::string_view keyOf(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Exported by a git hook or an IDE that started us, these would aim every
// git command at that one repository rather than the directory it runs in.
bool isRepositoryOverride(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"GIT_DIR",
                                               "GIT_WORK_TREE",
                                               "GIT_INDEX_FILE",
                                               "GIT_COMMON_DIR",
                                               "GIT_OBJECT_DIRECTORY",
                                               "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                               "GIT_NAMESPACE",
                                               "GIT_PREFIX"};
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

// Ours is GIT_LITERAL_PATHSPECS=1; git refuses it beside any other global
// pathspec switch, so an inherited one would fail every path command.
bool isPathspecSwitch(std::string_view key) {
  return key == "GIT_LITERAL_PATHSPECS" || key == "GIT_GLOB_PATHSPECS" ||
         key == "GIT_NOGLOB_PATHSPECS" || key == "GIT_ICASE_PATHSPECS";
}

}  // namespace

std::vector<std::string> GitChildEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  for (std::string& e :
       base::ScrubbedChildEnvironment(base::CurrentEnvironment(), {.drop_api_keys = true})) {
    const std::string_view key = keyOf(e);
    if (isLocaleKey(e) || key == "GIT_TERMINAL_PROMPT" || isRepositoryOverride(key) ||
        isPathspecSwitch(key)) {
      continue;
    }
    env.push_back(std::move(e));
  }
  env.emplace_back("LC_ALL=C");
  // Nothing may wait for a password on a terminal nobody reads.
  env.emplace_back("GIT_TERMINAL_PROMPT=0");
  // Paths we pass come from users and name files: ":(top)" or "*.tmp" must
  // not widen a stage or a diff to other files. No command of ours uses
  // pathspec magic.
  env.emplace_back("GIT_LITERAL_PATHSPECS=1");
  for (const std::string& e : extra) env.push_back(e);
  return env;
}

std::string RedactSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& raw : secrets) {
    std::string_view secret = base::TrimSpace(raw);
    if (secret.empty()) continue;
    size_t pos = 0;
    while ((pos = text.find(secret, pos)) != std::string::npos) {
      text.replace(pos, secret.size(), base::kRedacted);
      pos += base::kRedacted.size();
    }
  }
  return text;
}

std::string ExitText(const base::ExitStatus& status) {
  if (status.signal != 0) {
    std::string name = ::strsignal(status.signal);
    if (!name.empty()) {
      name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    }
    return "signal: " + name;
  }
  return "exit status " + std::to_string(status.code);
}

base::Result<GitOutput> ExecGit(const base::Context& ctx, const GitCommand& cmd) {
  std::vector<std::string> argv = {"git", "-c", "color.ui=never", "-c", "core.quotePath=true"};
  argv.insert(argv.end(), cmd.args.begin(), cmd.args.end());
  auto [run_ctx, cancel] = base::Context::WithTimeout(ctx, cmd.timeout);
  base::SubprocessOptions opts{.argv = std::move(argv),
                               .cwd = base::Trimmed(cmd.dir).empty() ? "" : cmd.dir,
                               .env = GitChildEnvironment(cmd.extra_env),
                               .pipe_stdout = true,
                               .pipe_stderr = true};
  auto r = base::RunCommand(run_ctx, std::move(opts));
  cancel();
  if (!r) return base::Fail(r.error());
  return GitOutput{r->status, std::move(r->out), std::move(r->err)};
}

base::Result<std::string> RunGit(const base::Context& ctx, const GitCommand& cmd) {
  std::string joined = base::JoinStrings(cmd.args, " ");
  auto r = ExecGit(ctx, cmd);
  std::string process_error;
  std::string output;
  if (!r) {
    process_error = r.error().message();
  } else if (!r->status.Success()) {
    process_error = ExitText(r->status);
    output = base::Trimmed(base::Trimmed(r->err) + "\n" + base::Trimmed(r->out));
  } else {
    return base::Trimmed(r->out);
  }
  joined = RedactSecrets(joined, cmd.secrets);
  output = RedactSecrets(output, cmd.secrets);
  process_error = RedactSecrets(process_error, cmd.secrets);
  if (output.empty()) return base::Fail(base::Errorf("git {}: {}", joined, process_error));
  return base::Fail(base::Errorf("git {}: {} ({})", joined, process_error, output));
}

}  // namespace velmora::worktrees
