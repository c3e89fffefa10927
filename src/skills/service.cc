/*
 * Finds, lists, installs and resolves agent skills, each a directory holding a SKILL.md. Search
 * asks a registry over HTTP and turns its JSON into items with an install reference. Install
 * checks such a reference, runs the installer through npx by way of the Runner, then lists the
 * workspace again, so its result shows the directories as they are after the run. ListInstalled
 * and ResolveSkill take a skill's name from its front matter and fall back to the directory name.
 * The to_json functions at the end give the results their JSON form.
 */
#include "skills/service.h"

#include <poll.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "base/child_env.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/regular_file.h"
#include "base/strings.h"
#include "base/subprocess.h"
#include "paths/paths.h"

namespace velmora::skills {

namespace fs = std::filesystem;

namespace {

// A registry answer larger than this is no search result.
constexpr size_t kMaxSearchBody = 8 << 20;
constexpr size_t kMaxErrorBody = 2048;
// What the default runner keeps of each output; the response keeps far less.
constexpr size_t kMaxRunnerOutput = 1 << 20;

// Several agents may share a directory: nine rows name .agents/skills, so a skill found there is
// reported for nine agents.
struct AgentDir {
  std::string_view agent;
  std::string_view dir;
};

// Skill directory of each agent, relative to a project root.
constexpr AgentDir kAgentDirs[] = {
    {"universal", ".agents/skills"},      {"amp", ".agents/skills"},
    {"cline", ".agents/skills"},          {"codex", ".agents/skills"},
    {"cursor", ".agents/skills"},         {"gemini-cli", ".agents/skills"},
    {"github-copilot", ".agents/skills"}, {"kimi-cli", ".agents/skills"},
    {"opencode", ".agents/skills"},       {"claude-code", ".claude/skills"},
    {"augment", ".augment/skills"},       {"codebuddy", ".codebuddy/skills"},
    {"droid", ".factory/skills"},         {"goose", ".goose/skills"},
    {"quill", ".quill/skills"},           {"kilo", ".kilocode/skills"},
    {"mistral-vibe", ".vibe/skills"},     {"pi", ".pi/skills"},
    {"qoder", ".qoder/skills"},           {"qwen-code", ".qwen/skills"},
};

// The agent is the name handed to the installer. Provider names are compared exactly, and a
// provider without a row, or with "universal", adds no agent of its own.
struct ProviderAgent {
  std::string_view provider;
  std::string_view agent;
};

constexpr ProviderAgent kProviderAgents[] = {
    {"amp-acp", "amp"},
    {"auggie", "augment"},
    {"autohand", "universal"},
    {"claude-acp", "claude-code"},
    {"cline", "cline"},
    {"codebuddy-code", "codebuddy"},
    {"codex-acp", "codex"},
    {"corust-agent", "universal"},
    {"crow-cli", "universal"},
    {"cursor", "cursor"},
    {"dimcode", "universal"},
    {"factory-droid", "droid"},
    {"gemini", "gemini-cli"},
    {"github-copilot-cli", "github-copilot"},
    {"goose", "goose"},
    {"quill", "quill"},
    {"kilo", "kilo"},
    {"kimi", "kimi-cli"},
    {"minion-code", "universal"},
    {"mistral-vibe", "mistral-vibe"},
    {"opencode", "opencode"},
    {"pi-acp", "pi"},
    {"qoder", "qoder"},
    {"qwen-code", "qwen-code"},
    {"stakpak", "universal"},
};

// Where a skill is looked up by its metadata, each list in byte order.
constexpr std::string_view kProjectMetadataDirs[] = {
    ".agents/skills",  ".augment/skills", ".claude/skills", ".codebuddy/skills", ".codex/skills",
    ".factory/skills", ".goose/skills",   ".quill/skills",  ".kilocode/skills",  ".pi/skills",
    ".qoder/skills",   ".qwen/skills",    ".vibe/skills"};
constexpr std::string_view kHomeMetadataDirs[] = {".claude/skills", ".codex/skills",
                                                  ".config/agents/skills"};

// Normalising works on the text alone, so ".." is resolved without looking at the disk, and an
// absolute b would replace a. Callers here pass relative right-hand parts.
std::string joinPath(std::string_view a, std::string_view b) {
  return (fs::path(a) / fs::path(b)).lexically_normal().string();
}

// Entries of `dir` that are directories themselves (a link is not one),
// in byte order; a missing or unreadable directory has none.
std::vector<std::string> subdirectories(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    // A fault while listing ends the walk but keeps the names found so far.
    if (ec) break;
    std::error_code st_ec;
    if (it->symlink_status(st_ec).type() == fs::file_type::directory) {
      out.push_back(it->path().filename().string());
    }
  }
  // The system lists entries in no fixed order; sorting makes the first match in ResolveSkill
  // repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// SKILL.md exists and is no directory (it may still be unreadable).
bool skillFilePresent(const std::string& file) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(file, ec);
  return !ec && fs::exists(st) && st.type() != fs::file_type::directory;
}

// Keeps plain absence apart from other read faults: ResolveSkill passes over the first in silence
// and logs the second.
struct ReadFailure {
  bool not_found = false;
  std::string text;
};

std::expected<std::string, ReadFailure> readSkillFile(const std::string& file) {
  auto got = base::ReadRegularFile(file, kMaxSkillFileBytes);
  if (got) return std::move(*got);
  const base::FileReadError& e = got.error();
  // ENOENT means the file is missing, ENOTDIR that a part of the path is not a directory. Both are
  // normal when trying candidate paths; anything else counts as a real failure.
  return std::unexpected(ReadFailure{
      .not_found = e.kind == base::FileFault::kSystem && (e.err == ENOENT || e.err == ENOTDIR),
      .text = e.Text()});
}

// Printable ASCII and UTF-8 bytes, without the bytes a shell gives meaning
// to: no reference needs them, and the installer hands references on to
// other tools.
bool isRefChar(unsigned char c) {
  // The parameter is unsigned so that UTF-8 bytes from 0x80 up pass this test; as negative signed
  // values they would fall below 0x20 and be refused.
  if (c <= 0x20 || c == 0x7f) return false;
  return std::string_view(";|&$`<>(){}[]\\'\"!*?").find(static_cast<char>(c)) ==
         std::string_view::npos;
}

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// Names joined by "/", none empty, "." or "..": the registry's owner/repo
// and skill names. A path of this disk, a URL of another host and a name
// that climbs out are not of this form.
bool isRegistryPath(std::string_view s) {
  // Takes one name per round. "owner/repo" passes in two rounds, while "/tmp", "owner//repo" and
  // "owner/repo/" each yield an empty name and fail. A single name without a slash passes too.
  while (true) {
    const size_t slash = s.find('/');
    const std::string_view name = s.substr(0, slash);
    if (name.empty() || name == "." || name == ".." ||
        !std::all_of(name.begin(), name.end(), isNameChar)) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    s.remove_prefix(slash + 1);
  }
}

// The registry's references are owner/repo with an optional "@skill"
// (and its lone ids); the installer would also take a local path, a git or
// https address of any host, or read a leading "-" as an option, so anything
// else is refused before it runs.
base::Status checkInstallRef(std::string_view ref) {
  // Length comes first, so an oversized reference is neither scanned nor quoted in the message.
  if (ref.size() > kMaxInstallRefBytes) {
    return base::Fail(
        base::Errorf("install reference must be at most {} bytes", kMaxInstallRefBytes));
  }
  if (ref.starts_with('-') || !std::all_of(ref.begin(), ref.end(), [](char c) {
        return isRefChar(static_cast<unsigned char>(c));
      })) {
    return base::Fail(base::Errorf("invalid install reference {}", base::Quote(ref)));
  }
  // Splits at the first "@"; without one, substr takes the whole reference. A second "@" lands in
  // the skill part, where isNameChar refuses it, and "owner/repo@" fails on its empty skill.
  const size_t at = ref.find('@');
  if (!isRegistryPath(ref.substr(0, at)) ||
      (at != std::string_view::npos && !isRegistryPath(ref.substr(at + 1)))) {
    return base::Fail(base::Errorf(
        "invalid install reference {}: expected owner/repo or owner/repo@skill", base::Quote(ref)));
  }
  return base::Ok();
}

// Slashes inside stay: "/owner/repo/" becomes "owner/repo".
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

std::string joinAgents(const std::vector<std::string>& agents) {
  return base::JoinStrings(std::span<const std::string>(agents), ",");
}

// Reads up to `cap` bytes, then drains; appends to `out`. False at end of file.
bool pump(int fd, std::string& out, size_t cap) {
  char buf[16384];
  ssize_t n = ::read(fd, buf, sizeof buf);
  // An interrupted or not yet ready read keeps the stream open for another try; other errors are
  // treated like its end.
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  // Past the cap the bytes are still read but dropped, or the child would block on a full pipe.
  // With 1040000 bytes held and a cap of 1048576, 8576 bytes of a 16384-byte chunk are kept.
  size_t room = out.size() < cap ? cap - out.size() : 0;
  out.append(buf, std::min(room, static_cast<size_t>(n)));
  return true;
}

// Runs a program as a child process and collects both outputs. The error is set when the child
// does not start, cannot be waited for, dies by a signal or exits with a failure; output collected
// up to then is kept beside it.
class ExecRunner : public Runner {
 public:
  RunOutcome Run(const base::Context& ctx, const std::string& dir, const std::string& program,
                 const std::vector<std::string>& args) override {
    RunOutcome out;
    base::SubprocessOptions opts;
    opts.argv.push_back(program);
    opts.argv.insert(opts.argv.end(), args.begin(), args.end());
    opts.cwd = dir;
    opts.env = base::ScrubbedChildEnvironment(base::CurrentEnvironment());
    opts.pipe_stdout = true;
    opts.pipe_stderr = true;
    auto child = base::Subprocess::Start(opts);
    if (!child) {
      out.error = child.error();
      return out;
    }
    base::Subprocess& p = **child;
    bool out_open = true, err_open = true;
    // Both pipes are served in one loop, because reading one to its end first could leave the
    // child stuck writing to the other. A finished context ends the loop early.
    while ((out_open || err_open) && !ctx.Done()) {
      // poll skips an entry whose descriptor is negative and reports no events for it, so a closed
      // stream does not wake the loop again.
      pollfd fds[2] = {{out_open ? p.stdout_fd() : -1, POLLIN, 0},
                       {err_open ? p.stderr_fd() : -1, POLLIN, 0}};
      // The 100 ms limit bounds how long a silent child can delay the next look at ctx.
      int n = ::poll(fds, 2, 100);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      // POLLHUP counts too: a closed pipe may report it without POLLIN, and it takes the read that
      // returns 0 to mark the stream as ended.
      if (out_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        out_open = pump(p.stdout_fd(), out.out, kMaxRunnerOutput);
      }
      if (err_open && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
        err_open = pump(p.stderr_fd(), out.err, kMaxRunnerOutput);
      }
    }
    // Waiting comes after the reading, since a child with unread output may never exit.
    auto status = p.Wait(ctx);
    if (!status) {
      out.error = status.error();
    } else if (!status->Success()) {
      out.error = status->signal != 0 ? base::Errorf("signal: {}", status->signal)
                                      : base::Errorf("exit status {}", status->code);
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<Runner> NewExecRunner() { return std::make_shared<ExecRunner>(); }

// Replaces the five characters below and copies the rest: "c++ & go" becomes "c%2B%2B%20%26%20go".
std::string queryEscape(std::string_view q) {
  std::string out;
  out.reserve(q.size());
  for (char c : q) {
    switch (c) {
      case ' ':
        out += "%20";
        break;
      case '+':
        out += "%2B";
        break;
      case '#':
        out += "%23";
        break;
      case '&':
        out += "%26";
        break;
      case '?':
        out += "%3F";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// "owner/repo" with "pdf" gives "owner/repo@pdf". A source that already names a skill, such as
// "owner/repo@docx", wins over skill_id, and an empty source gives "" whatever the id.
std::string buildInstallRef(std::string_view source, std::string_view skill_id) {
  std::string src = base::Trimmed(source), id = base::Trimmed(skill_id);
  if (src.empty()) return "";
  if (src.find('@') == std::string::npos && !id.empty()) return src + "@" + id;
  return src;
}

// The check runs on the joined string, the very one Install hands to the installer, so a bad skill
// id is caught as well as a bad source.
base::Result<std::string> CheckedInstallRef(std::string_view source, std::string_view skill_id) {
  std::string ref = buildInstallRef(source, skill_id);
  if (ref.empty()) return base::Fail(base::Error::New("source or skill_id is required"));
  VM_RETURN_IF_ERROR(checkInstallRef(ref));
  return ref;
}

// "claude-acp" gives "universal" and "claude-code", while "autohand" or an unknown provider gives
// "universal" alone. Skipping the universal rows keeps that agent from being listed twice.
std::vector<std::string> resolveInstallAgents(std::string_view chat_provider) {
  std::vector<std::string> agents{"universal"};
  std::string_view p = base::TrimSpace(chat_provider);
  for (const ProviderAgent& row : kProviderAgents) {
    if (row.provider == p && row.agent != "universal") agents.emplace_back(row.agent);
  }
  return agents;
}

std::string trimForResponse(std::string_view text, size_t limit) {
  std::string_view t = base::TrimSpace(text);
  if (t.size() <= limit) return std::string(t);
  // The limit counts bytes of the trimmed text and not the note: 12 bytes with a limit of 10 give
  // 10 bytes plus the note.
  return std::string(t.substr(0, limit)) + "\n... (truncated)";
}

// Front matter must begin on the first line and be closed by a second "---". The lines "---",
// "name: pdf", "---" give "pdf". Content without both markers, or without a usable name, gives the
// fallback.
std::string skillNameFromContent(std::string_view content, std::string_view fallback) {
  std::vector<std::string> lines = base::Split(content, "\n");
  if (lines.empty() || base::TrimSpace(lines[0]) != "---") return std::string(fallback);
  for (size_t i = 1; i < lines.size(); ++i) {
    if (base::TrimSpace(lines[i]) != "---") continue;
    std::string yaml;
    for (size_t k = 1; k < i; ++k) yaml += lines[k] + "\n";
    try {
      YAML::Node doc = YAML::Load(yaml);
      // A list, a map or a bare "name:" is no scalar and leads to the fallback.
      if (doc.IsMap() && doc["name"] && doc["name"].IsScalar()) {
        std::string name = base::Trimmed(doc["name"].as<std::string>());
        if (!name.empty()) return name;
      }
    } catch (const std::exception&) {
      // Broken front matter names nothing; the directory's name stands.
    }
    // The first closing marker settles it; a later "---" belongs to the body.
    return std::string(fallback);
  }
  return std::string(fallback);
}

// Trailing slashes go, so that the paths joined on later do not double them. Absent collaborators
// get defaults: the default logger, an HTTP client with a 20 second timeout and a runner that
// starts real processes. An empty search base is accepted here and shows up only when Search runs.
Service NewService(ServiceOptions options) {
  Service s;
  s.workspace_root_ = base::Trimmed(options.workspace_root);
  std::string base = base::Trimmed(options.search_api_base);
  while (!base.empty() && base.back() == '/') base.pop_back();
  s.search_api_base_ = std::move(base);
  std::string site = base::Trimmed(options.site_url);
  while (!site.empty() && site.back() == '/') site.pop_back();
  s.site_url_ = std::move(site);
  s.logger_ = options.logger ? *options.logger : log::Default();
  s.http_ = options.http_client ? std::move(options.http_client)
                                : std::make_shared<const http::Client>(
                                      http::ClientOptions{.timeout = std::chrono::seconds(20)});
  s.runner_ = options.runner ? std::move(options.runner) : NewExecRunner();
  return s;
}

void SetHomeForTesting(Service& s, std::string home) { s.home_override_ = std::move(home); }

// The caller's path wins, then the configured root, then the current directory, or "." if that
// cannot be determined. The path is not checked to exist.
std::string Service::workspacePath(std::string_view given) const {
  std::string p = base::Trimmed(given);
  if (!p.empty()) return p;
  if (!workspace_root_.empty()) return workspace_root_;
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? "." : cwd.string();
}

base::Result<SearchResult> Service::Search(const base::Context& ctx, std::string_view query,
                                           int64_t limit) const {
  std::string q = base::Trimmed(query);
  // A blank query succeeds with no hits, even when no registry is configured.
  if (q.empty()) return SearchResult{};
  if (search_api_base_.empty()) return base::Fail(ErrRegistryNotConfigured);
  // Out-of-range limits fall back to 10 instead of being clamped: 0 and 51 both become 10.
  if (limit < 1 || limit > 50) limit = 10;
  const std::string url =
      fmt::format("{}/api/search?q={}&limit={}", search_api_base_, queryEscape(q), limit);
  auto resp = http_->Do(ctx, {.method = "GET", .url = url});
  if (!resp) return base::Fail(resp.error());
  http::Response& r = **resp;
  if (r.status() != 200) {
    std::string body;
    // Stops at the cap, at the end or at a read error, and what was read still goes into the
    // message. With 2000 bytes held and a chunk of 500, 48 more are taken.
    while (body.size() < kMaxErrorBody) {
      auto chunk = r.Read();
      if (!chunk || chunk->empty()) break;
      body.append(chunk->substr(0, kMaxErrorBody - body.size()));
    }
    r.Close();
    return base::Fail(base::Errorf("skills search failed: {} {} ({})", r.status(), r.reason(),
                                   base::TrimSpace(body)));
  }
  auto body = r.ReadAll(kMaxSearchBody);
  r.Close();
  if (!body) return base::Fail(body.error());
  auto doc = base::ParseJSON(*body);
  if (!doc) return base::Fail(doc.error());
  SearchResult out;
  // get<> throws when a field has the wrong type, say a number as name. The handler below turns
  // that into an error for the whole search, so no partial list gets out.
  try {
    if (!doc->is_object())
      return base::Fail(base::Error::New("decode skills search: not an object"));
    // A missing key and a null both read as "", and as 0 in number below.
    auto text = [](const nlohmann::json& o, const char* key) {
      auto it = o.find(key);
      return it == o.end() || it->is_null() ? std::string() : it->get<std::string>();
    };
    auto number = [](const nlohmann::json& o, const char* key) {
      auto it = o.find(key);
      return it == o.end() || it->is_null() ? int64_t{0} : it->get<int64_t>();
    };
    out.query = text(*doc, "query");
    // The registry's own figure, not the length of the list read below.
    out.count = number(*doc, "count");
    if (auto it = doc->find("skills"); it != doc->end() && !it->is_null()) {
      if (!it->is_array()) return base::Fail(base::Error::New("decode skills search: skills"));
      for (const nlohmann::json& hit : *it) {
        if (!hit.is_object()) return base::Fail(base::Error::New("decode skills search: skill"));
        SearchItem item{.id = text(hit, "id"),
                        .skill_id = text(hit, "skillId"),
                        .name = text(hit, "name"),
                        .source = text(hit, "source"),
                        .installs = number(hit, "installs")};
        // "owner/repo" and "pdf" give "owner/repo@pdf". The reference is not checked here;
        // CheckedInstallRef does that before an install.
        item.install_ref = !item.source.empty() && !item.skill_id.empty()
                               ? item.source + "@" + item.skill_id
                               : base::Trimmed(item.id);
        if (!site_url_.empty()) {
          item.url = site_url_ + "/" + trimSlashes(item.source) + "/" + trimSlashes(item.skill_id);
        }
        out.skills.push_back(std::move(item));
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("decode skills search: {}", e.what()));
  }
  return out;
}

// Walks the directory of each agent and merges skills by name, so one present in several places is
// listed once with the agents of all of them. The map and the set put names and agents in byte
// order.
ListResult Service::ListInstalled(const base::Context&, std::string_view workspace_path) const {
  const std::string root = workspacePath(workspace_path);
  struct Found {
    std::string path;
    std::set<std::string> agents;
  };
  std::map<std::string, Found> by_name;
  for (const AgentDir& row : kAgentDirs) {
    const std::string dir = joinPath(root, row.dir);
    const bool preferred = row.dir == ".agents/skills";
    for (const std::string& entry : subdirectories(dir)) {
      const std::string skill_dir = joinPath(dir, entry);
      const std::string file = joinPath(skill_dir, "SKILL.md");
      if (!skillFilePresent(file)) continue;
      auto text = readSkillFile(file);
      // An unreadable SKILL.md still counts as an installed skill, under its directory name.
      std::string name = text ? skillNameFromContent(*text, entry) : entry;
      auto [it, fresh] = by_name.try_emplace(name);
      // A copy in .agents/skills supplies the path whatever the order of the table; otherwise the
      // first directory found keeps it.
      if (fresh || preferred) it->second.path = skill_dir;
      it->second.agents.emplace(row.agent);
    }
  }
  ListResult out;
  for (auto& [name, found] : by_name) {
    out.skills.push_back(
        {.name = name, .path = found.path, .agents = {found.agents.begin(), found.agents.end()}});
  }
  return out;
}

// An invalid reference returns before anything runs. A failed run returns the filled result
// together with the error, so the caller can still show the output.
Service::InstallOutcome Service::Install(const base::Context& ctx,
                                         const InstallRequest& req) const {
  const std::string dir = workspacePath(req.workspace_path);
  auto checked = CheckedInstallRef(req.source, req.skill_id);
  if (!checked) return {.error = checked.error()};
  const std::string ref = std::move(*checked);
  const std::vector<std::string> agents = resolveInstallAgents(req.chat_provider);
  logger_.Info("installing skill",
               {log::String("install_ref", ref), log::String("agents", joinAgents(agents)),
                log::String("workspace", dir)});
  // The first --yes is for npx itself, the later -y for the installer. For provider "claude-acp"
  // the tail reads: add owner/repo --agent universal claude-code -y.
  std::vector<std::string> args{"--yes", std::string(kInstallerPackage), "add", ref, "--agent"};
  args.insert(args.end(), agents.begin(), agents.end());
  args.emplace_back("-y");
  if (req.global) args.emplace_back("--global");
  const auto started = std::chrono::steady_clock::now();
  RunOutcome run = runner_->Run(ctx, dir, "npx", args);
  const int64_t duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - started)
                                  .count();
  // The listing is read after a failed run too, because an installer may have written files before
  // it failed.
  InstallResult result{.success = !run.error,
                       .install_ref = ref,
                       .agents = agents,
                       .stdout_text = trimForResponse(run.out),
                       .stderr_text = trimForResponse(run.err),
                       .skills = ListInstalled(ctx, dir).skills};
  if (run.error) {
    // A child that never started has no output, so the run error fills in for it.
    if (result.stderr_text.empty()) result.stderr_text = run.error->message();
    // Logged beside the run error to tell a cancelled or expired context from an installer that
    // failed by itself.
    base::Status ctx_err = ctx.Err();
    logger_.Warn(
        "skill install command failed",
        {log::String("install_ref", ref), log::String("agents", joinAgents(agents)),
         log::String("workspace", dir), log::Int("duration_ms", duration_ms),
         log::String("context_error", ctx_err ? "" : ctx_err.error().message()),
         log::String("error", run.error->message()), log::String("stdout", result.stdout_text),
         log::String("stderr", result.stderr_text)});
    return {.result = std::move(result), .error = base::Wrap(*run.error, "skill install failed")};
  }
  logger_.Info(
      "skill install command completed",
      {log::String("install_ref", ref), log::String("agents", joinAgents(agents)),
       log::String("workspace", dir), log::Int("duration_ms", duration_ms),
       log::String("stdout", result.stdout_text), log::String("stderr", result.stderr_text),
       log::Int("installed_skill_count", static_cast<int64_t>(result.skills.size()))});
  return {.result = std::move(result)};
}

// Tries the paths that the name itself gives, and only then opens skills one by one to compare the
// names in their metadata. In both passes the workspace comes before the home directory. "$pdf"
// and "pdf" ask for the same skill.
base::Result<ResolvedSkill> Service::ResolveSkill(std::string_view workspace_path,
                                                  std::string_view name_in) const {
  std::string_view n = name_in;
  if (n.starts_with('$')) n.remove_prefix(1);
  const std::string name = base::Trimmed(n);
  if (name.empty()) return base::Fail(base::Error::New("skill name is required"));
  // The name becomes part of a path below, and joinPath would resolve ".." and leave the skill
  // directory. The test is broad: "a..b" is refused too.
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) {
    return base::Fail(base::Errorf("invalid skill name {}", base::Quote(name)));
  }
  const std::string root = workspacePath(workspace_path);
  // Stays empty when the home directory is unknown, which leaves the user directories out of both
  // passes.
  std::string home;
  if (home_override_) {
    home = *home_override_;
  } else if (auto h = paths::HomeDir()) {
    home = *h;
  }

  // Returns nothing on a failure, so the search goes on with the next candidate and one unreadable
  // file does not stop it.
  auto tryRead = [&](const std::string& file) -> std::optional<std::string> {
    auto text = readSkillFile(file);
    if (text) return std::move(*text);
    if (!text.error().not_found) {
      logger_.Warn("failed reading skill candidate",
                   {log::String("path", file), log::String("error", text.error().text)});
    }
    return std::nullopt;
  };

  // The order is the precedence: .agents, .codex, .claude, and the home directories after these.
  std::vector<std::string> direct = {joinPath(root, ".agents/skills/" + name + "/SKILL.md"),
                                     joinPath(root, ".codex/skills/" + name + "/SKILL.md"),
                                     joinPath(root, ".claude/skills/" + name + "/SKILL.md")};
  if (!home.empty()) {
    for (std::string_view d : {".codex/skills", ".claude/skills", ".config/agents/skills"}) {
      direct.push_back(joinPath(home, std::string(d) + "/" + name + "/SKILL.md"));
    }
  }
  for (const std::string& file : direct) {
    if (auto text = tryRead(file)) {
      // Members are initialised in the order written, so the name is taken from the text before
      // content moves it away. It may differ from the name asked for.
      return ResolvedSkill{
          .name = skillNameFromContent(*text, name), .path = file, .content = std::move(*text)};
    }
  }

  // Finds a skill whose directory name differs from its metadata: with "name: pdf" in pdf-tools, a
  // request for "pdf" ends here.
  auto byMetadata = [&](const std::string& base_dir,
                        std::span<const std::string_view> dirs) -> std::optional<ResolvedSkill> {
    for (std::string_view d : dirs) {
      const std::string dir = joinPath(base_dir, d);
      for (const std::string& entry : subdirectories(dir)) {
        const std::string file = joinPath(joinPath(dir, entry), "SKILL.md");
        if (!skillFilePresent(file)) continue;
        auto text = readSkillFile(file);
        // An unreadable file can match only by its directory name, as its metadata is unknown.
        const std::string meta = text ? skillNameFromContent(*text, entry) : entry;
        if (entry != name && meta != name) continue;
        if (!text) {
          if (!text.error().not_found) {
            logger_.Warn("failed reading skill candidate",
                         {log::String("path", file), log::String("error", text.error().text)});
          }
          continue;
        }
        return ResolvedSkill{.name = meta, .path = file, .content = std::move(*text)};
      }
    }
    return std::nullopt;
  };
  if (auto found = byMetadata(root, kProjectMetadataDirs)) return std::move(*found);
  if (!home.empty()) {
    if (auto found = byMetadata(home, kHomeMetadataDirs)) return std::move(*found);
  }
  return base::Fail(
      base::Errorf("skill {} not found in workspace or user skill directories", base::Quote(name)));
}

// ordered_json keeps the keys in the order given here, so the output has a stable layout.
void to_json(nlohmann::ordered_json& j, const SearchItem& v) {
  j = nlohmann::ordered_json{
      {"id", v.id},         {"skill_id", v.skill_id}, {"name", v.name},
      {"source", v.source}, {"installs", v.installs}, {"install_ref", v.install_ref},
      {"url", v.url}};
}

void to_json(nlohmann::ordered_json& j, const SearchResult& v) {
  // Starting from an explicit array makes an empty result [] rather than null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SearchItem& s : v.skills) list.push_back(s);
  j = nlohmann::ordered_json{{"query", v.query}, {"count", v.count}, {"skills", std::move(list)}};
}

void to_json(nlohmann::ordered_json& j, const InstalledSkill& v) {
  j = nlohmann::ordered_json{{"name", v.name}, {"path", v.path}, {"agents", v.agents}};
}

void to_json(nlohmann::ordered_json& j, const ListResult& v) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const InstalledSkill& s : v.skills) list.push_back(s);
  j = nlohmann::ordered_json{{"skills", std::move(list)}};
}

void to_json(nlohmann::ordered_json& j, const InstallResult& v) {
  j = nlohmann::ordered_json{{"success", v.success},
                             {"install_ref", v.install_ref},
                             {"agents", v.agents},
                             {"stdout", v.stdout_text},
                             {"stderr", v.stderr_text}};
  // Left out when empty, so a reader must treat the key as optional. Set at this point, it stands
  // before skills in the output.
  if (!v.warnings.empty()) j["warnings"] = v.warnings;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const InstalledSkill& s : v.skills) list.push_back(s);
  j["skills"] = std::move(list);
}

}  // namespace velmora::skills
