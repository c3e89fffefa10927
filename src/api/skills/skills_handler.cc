/*
 * Answers three workspace routes about skills by calling the skills library or the session's
 * runner and mapping each outcome to a status and a JSON body. The routes share one gate,
 * resolveSkillsSession, which authorizes the workspace before it looks at the session, and one
 * error table for its failures. Whether provider_ is set decides between runner and local library
 * for listing and installing; search does not depend on it for the work itself. Install checks
 * body, scope and reference in that order before it reads the chat, asks for a lease or calls a
 * runner. The routes only read the members set at construction.
 */
#include "api/skills/skills_handler.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "api/serving/execution_targets.h"
#include "api/serving/json_writer.h"
#include "api/serving/request_identity.h"
#include "api/serving/runner_capability_lease.h"
#include "api/serving/session_execution_target.h"
#include "base/json.h"
#include "base/strings.h"
#include "execprovider/execution_target.h"
#include "execprovider/operation_result.h"

namespace velmora::api {

namespace {

namespace rp = runnerproto;
namespace ep = execprovider;
using Json = nlohmann::ordered_json;

// These are matched with base::Is in writeSkillsPathResolutionError, so the 400 answers depend on
// returning these very values and not new errors with the same text. kResolverUnavailable has no
// case there and takes the general mapping at the end.
const base::Error kWorkspaceIDRequired = base::Error::New("workspace id is required");
const base::Error kSessionIDRequired = base::Error::New("session_id is required");
const base::Error kResolverUnavailable = base::Error::New("session path resolver is unavailable");

// Unicode characters, an ill-formed byte counting as one.
size_t characterCount(std::string_view s) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é" (C3 A9) counts as 1
  // although it is two bytes long.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// An absent list becomes an empty one, as do absent agents, so the answer carries "skills":[] and
// not null.
std::vector<skills::InstalledSkill> fromRunner(
    const std::optional<std::vector<rp::InstalledSkill>>& in) {
  std::vector<skills::InstalledSkill> out;
  for (const rp::InstalledSkill& s : in.value_or(std::vector<rp::InstalledSkill>{})) {
    out.push_back(
        {.name = s.name, .path = s.path, .agents = s.agents.value_or(std::vector<std::string>{})});
  }
  return out;
}

// A runner call that did not complete, a refusal of the session's execution
// target included (the request itself was sound): the route's status and the
// error's text.
void failRunnerCall(http::ResponseWriter& w, const base::Error& err, int status) {
  writeError(w, status, err.message());
}

// A member missing from the body stays empty, and install reads empty as not given: no scope means
// "project", no chat_id means no agent.
struct InstallBody {
  std::string source, skill_id, chat_id, scope;
};

// Every member is a text when present; null is no text (the body names
// none of them as nullable), so it is refused like a number would be.
std::optional<InstallBody> parseInstallBody(std::string_view body) {
  auto parsed = base::ParseOrderedJSON(body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  InstallBody out;
  // The pairs tie each key to its destination, so a new text member needs a field and a pair here.
  // Keys outside this list are ignored.
  for (auto [key, field] : {std::pair{"source", &out.source}, std::pair{"skill_id", &out.skill_id},
                            std::pair{"chat_id", &out.chat_id}, std::pair{"scope", &out.scope}}) {
    auto it = parsed->find(key);
    if (it == parsed->end()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return out;
}

}  // namespace

// Tests the specific errors first and leaves the rest to the shared session mapping. A missing
// identity and a refused workspace get the same 403 text, so the caller cannot tell them apart.
void writeSkillsPathResolutionError(http::ResponseWriter& w, const base::Error& err) {
  if (base::Is(err, kWorkspaceIDRequired) || base::Is(err, kSessionIDRequired)) {
    return writeError(w, 400, err.message());
  }
  if (base::Is(err, ErrWorkspaceAccessDenied) || base::Is(err, ErrMissingRequestIdentity)) {
    return writeError(w, 403, "workspace access denied");
  }
  if (base::Is(err, ErrNotFound)) return writeError(w, 404, "workspace not found");
  writeError(w, SessionPathResolutionStatusCode(err), SessionPathResolutionMessage(err));
}

SkillsHandler::SkillsHandler(SkillsHandlerDeps deps)
    : store_(deps.store),
      project_stored_(deps.project_stored),
      skills_(std::move(deps.skills)),
      authz_(deps.authorizer ? std::move(deps.authorizer) : NewWorkspaceAuthorizer(deps.store)),
      provider_(std::move(deps.environment_provider)) {}

std::shared_ptr<SkillsHandler> NewSkillsHandler(SkillsHandlerDeps deps) {
  return std::make_shared<SkillsHandler>(std::move(deps));
}

// Needs the handler to be owned by a shared_ptr, as NewSkillsHandler arranges; shared_from_this
// throws otherwise. Each endpoint holds its own reference, so the handler lives as long as any
// endpoint does.
std::map<std::string, http::Handler> SkillsHandler::Handlers() {
  auto bind = [self = shared_from_this()](auto method) -> http::Handler {
    return [self, method](http::ResponseWriter& w, http::Request& r) { ((*self).*method)(w, r); };
  };
  return {{"Search", bind(&SkillsHandler::search)},
          {"ListInstalled", bind(&SkillsHandler::listInstalled)},
          {"Install", bind(&SkillsHandler::install)}};
}

base::Result<SessionPathResolution> SkillsHandler::resolveSkillsSession(http::Request& r) const {
  const std::string workspace_id = r.PathValue("id");
  if (workspace_id.empty()) return base::Fail(kWorkspaceIDRequired);
  // Authorization comes before the session_id check, so a caller without access gets 403 whether
  // or not it named a session.
  if (auto ok = authz_->AuthorizeWorkspace(r.context, workspace_id); !ok) {
    return base::Fail(ok.error());
  }
  const std::string session_id = base::Trimmed(r.Query("session_id"));
  if (session_id.empty()) return base::Fail(kSessionIDRequired);
  if (!store_) return base::Fail(kResolverUnavailable);
  // With a runner in play the path comes from the stored projection; without one the resolver
  // works on the store directly.
  if (provider_) {
    return resolveSessionPathStoredProjection(r.context, *store_, project_stored_, workspace_id,
                                              session_id, "");
  }
  return SessionPathResolver(*store_).Resolve(r.context, workspace_id, session_id, "");
}

// Checks q and limit before the session, so a malformed query answers 400 even to a caller who
// would be refused the workspace.
void SkillsHandler::search(http::ResponseWriter& w, http::Request& r) const {
  const std::string q = base::Trimmed(r.Query("q"));
  if (q.empty()) return writeError(w, 400, "q query parameter is required");
  if (characterCount(q) < 2) {
    return writeError(w, 400, "q query parameter must be at least 2 characters");
  }
  int64_t limit = 10;
  if (const std::string raw = base::Trimmed(r.Query("limit")); !raw.empty()) {
    std::string_view digits = raw;
    // from_chars takes a minus sign but no plus, so one leading plus is removed by hand: "+5"
    // reads as 5.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), limit);
    // On "ten" or an overflowing number from_chars leaves limit at 10, so only ec reveals the
    // failure. "5x" parses as 5 without an error, and the end check refuses it.
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || limit <= 0) {
      return writeError(w, 400, "limit must be a positive integer");
    }
  }
  auto session = resolveSkillsSession(r);
  if (!session) return writeSkillsPathResolutionError(w, session.error());
  auto found = skills_->Search(r.context, q, limit);
  if (!found) {
    // No registry to ask is this server's configuration, not a neighbour
    // that failed.
    const bool unconfigured = base::Is(found.error(), skills::ErrRegistryNotConfigured);
    return writeError(w, unconfigured ? 503 : 502, found.error().message());
  }
  writeJSON(w, 200, Json(*found));
}

void SkillsHandler::listInstalled(http::ResponseWriter& w, http::Request& r) const {
  auto session = resolveSkillsSession(r);
  if (!session) return writeSkillsPathResolutionError(w, session.error());
  if (!provider_) {
    return writeJSON(w, 200, Json(skills_->ListInstalled(r.context, session->worktree_path)));
  }
  rp::SkillListRequest req{.project = sessionProjectRef(*session)};
  auto reply =
      provider_->SkillList(r.context, executionTargetForSessionRequest(r.context, *session), req);
  // Two failures are told apart: no reply at all, and a reply whose operation result is not ok.
  // Both answer 500, each with its own text.
  if (!reply) return failRunnerCall(w, reply.error(), 500);
  if (!reply->operation_result.ok) {
    return writeError(w, 500, ep::operationResultError(reply->operation_result).message());
  }
  writeJSON(w, 200, Json(skills::ListResult{.skills = fromRunner(reply->skills)}));
}

// Returns an empty name for a blank, refused, unreadable or non-"acp" chat alike; the install then
// goes on without an agent. It uses store_ unchecked, which holds because install calls it only
// after resolveSkillsSession has refused a null store.
std::string SkillsHandler::chatProvider(const base::Context& ctx,
                                        const std::string& chat_id) const {
  if (base::TrimSpace(chat_id).empty()) return "";
  // Only a chat the caller may see names the agent.
  if (auto ok = authz_->AuthorizeChat(ctx, chat_id); !ok) return "";
  auto meta = store_->GetChatMeta(ctx, chat_id);
  if (!meta || meta->provider_type != "acp") return "";
  return base::Trimmed(meta->provider_name);
}

void SkillsHandler::install(http::ResponseWriter& w, http::Request& r) const {
  auto session = resolveSkillsSession(r);
  if (!session) return writeSkillsPathResolutionError(w, session.error());
  std::optional<InstallBody> body = parseInstallBody(r.body);
  if (!body) return writeError(w, 400, "invalid request body");
  std::string scope = base::ToLowerASCII(base::TrimSpace(body->scope));
  if (scope.empty()) scope = "project";
  if (scope != "project" && scope != "global") {
    return writeError(w, 400, "scope must be 'project' or 'global'");
  }
  const bool global = scope == "global";
  // A reference the installer would refuse is the caller's mistake, told
  // before any runner is asked.
  if (auto ref = skills::CheckedInstallRef(body->source, body->skill_id); !ref) {
    return writeError(w, 400, ref.error().message());
  }
  const std::string provider = chatProvider(r.context, body->chat_id);

  if (!provider_) {
    skills::Service::InstallOutcome out =
        skills_->Install(r.context, {.workspace_path = session->worktree_path,
                                     .source = body->source,
                                     .skill_id = body->skill_id,
                                     .chat_provider = provider,
                                     .global = global});
    // A result is preferred over the bare error, so a failed install still returns its details,
    // with 502. Neither result nor error counts as plain success.
    if (out.result) return writeJSON(w, out.error ? 502 : 200, Json(*out.result));
    if (out.error) return writeError(w, 502, out.error->message());
    return writeJSON(w, 200, Json(skills::InstallResult{.success = true}));
  }

  const ep::ExecutionTarget target = executionTargetForSessionRequest(r.context, *session);
  // The same scope goes into the lease and into the request, so the two name the same target.
  const rp::ExecutionScope lease_scope = ep::RunnerCapabilityScopeForTarget(target);
  auto lease = RunnerCapabilityLeaseService(authz_, store_, project_stored_)
                   .Issue(r.context, {.scope = lease_scope,
                                      .capabilities = {std::string(rp::kCapabilitySkillWrite)},
                                      .reason = "skill_install"});
  if (!lease) {
    // Lease errors with a known HTTP meaning keep that status and message; the others become 500
    // with their own text.
    auto answer = RunnerCapabilityLeaseHTTPStatus(lease.error());
    return writeError(w, answer ? answer->status : 500,
                      answer ? answer->message : lease.error().message());
  }
  rp::SkillInstallRequest req{.scope = lease_scope,
                              .project = sessionProjectRef(*session),
                              .lease = *lease,
                              .source = body->source,
                              .skill_id = body->skill_id,
                              .chat_provider = provider,
                              .global = global};
  auto reply = provider_->SkillInstall(r.context, target, req);
  if (!reply) return failRunnerCall(w, reply.error(), 502);
  // The body is filled even when the operation failed, so the caller gets the installer's output
  // along with the 502. The status follows operation_result.ok, while success is passed on as the
  // runner reported it.
  skills::InstallResult result{.success = reply->success,
                               .install_ref = reply->install_ref,
                               .agents = reply->agents.value_or(std::vector<std::string>{}),
                               .stdout_text = reply->stdout_text,
                               .stderr_text = reply->stderr_text,
                               .warnings = reply->warnings,
                               .skills = fromRunner(reply->skills)};
  writeJSON(w, reply->operation_result.ok ? 200 : 502, Json(result));
}

}  // namespace velmora::api
