#include "runnertool/skillops/service.h"

#include <utility>

#include "base/strings.h"

namespace velmora::skillops {

namespace {

constexpr std::string_view kSkillOperationFailed = "skill_operation_failed";
const base::Error kWorkdirRequired = base::Error::New("project workdir is required");

rp::OperationResult skillFailure(const base::Error& err) {
  std::string text = err.message();
  if (base::TrimSpace(text).empty()) text = "skill operation failed";
  return {.ok = false, .error = std::move(text), .error_code = std::string(kSkillOperationFailed)};
}

std::optional<std::vector<rp::InstalledSkill>> copySkills(
    const std::vector<skills::InstalledSkill>& in) {
  if (in.empty()) return std::nullopt;
  std::vector<rp::InstalledSkill> out;
  out.reserve(in.size());
  for (const skills::InstalledSkill& s : in) {
    out.push_back({.name = s.name,
                   .path = s.path,
                   .agents = s.agents.empty() ? std::nullopt
                                              : std::optional<std::vector<std::string>>(s.agents)});
  }
  return out;
}

}  // namespace

Service::Service()
    : skills_(skills::NewService()),
      guard_(capabilityguard::New({std::string(rp::kCapabilitySkillWrite)})) {}

Service New(const std::vector<Option>& options) {
  Service svc;
  for (const Option& o : options) o(svc);
  return svc;
}

Option WithSkills(skills::Service s) {
  return [s = std::move(s)](Service& svc) { svc.set_skills(s); };
}

base::Result<rp::SkillListResponse> Service::List(const base::Context& ctx,
                                                  const rp::SkillListRequest& req) {
  const std::string dir = base::Trimmed(req.project.workdir_hint);
  if (dir.empty()) return rp::SkillListResponse{.operation_result = skillFailure(kWorkdirRequired)};
  skills::ListResult listed = skills_.ListInstalled(ctx, dir);
  return rp::SkillListResponse{.operation_result = {.ok = true},
                               .skills = copySkills(listed.skills)};
}

base::Result<rp::SkillResolveResponse> Service::Resolve(const base::Context&,
                                                        const rp::SkillResolveRequest& req) {
  const std::string dir = base::Trimmed(req.project.workdir_hint);
  if (dir.empty()) {
    return rp::SkillResolveResponse{.operation_result = skillFailure(kWorkdirRequired)};
  }
  auto skill = skills_.ResolveSkill(dir, req.skill_name);
  if (!skill) return rp::SkillResolveResponse{.operation_result = skillFailure(skill.error())};
  return rp::SkillResolveResponse{.operation_result = {.ok = true},
                                  .name = skill->name,
                                  .path = skill->path,
                                  .content = std::move(skill->content)};
}

base::Result<rp::SkillInstallResponse> Service::Install(const base::Context& ctx,
                                                        const rp::SkillInstallRequest& req) {
  const std::string dir = base::Trimmed(req.project.workdir_hint);
  if (dir.empty()) {
    return rp::SkillInstallResponse{.operation_result = skillFailure(kWorkdirRequired)};
  }
  rp::OperationResult refused =
      guard_.Check(rp::kCapabilitySkillWrite, req.scope, req.lease, /*lease_required=*/true);
  if (!refused.ok) return rp::SkillInstallResponse{.operation_result = std::move(refused)};

  skills::Service::InstallOutcome out = skills_.Install(ctx, {.workspace_path = dir,
                                                              .source = req.source,
                                                              .skill_id = req.skill_id,
                                                              .chat_provider = req.chat_provider,
                                                              .global = req.global});
  if (out.result) {
    skills::InstallResult& r = *out.result;
    rp::SkillInstallResponse reply{
        .operation_result = {.ok = !out.error},
        .success = r.success,
        .install_ref = r.install_ref,
        .agents =
            r.agents.empty() ? std::nullopt : std::optional<std::vector<std::string>>(r.agents),
        .stdout_text = std::move(r.stdout_text),
        .stderr_text = std::move(r.stderr_text),
        .warnings = r.warnings,
        .skills = copySkills(r.skills)};
    if (out.error) {
      reply.operation_result.error = out.error->message();
      reply.operation_result.error_code = "skill_install_failed";
    }
    return reply;
  }
  if (out.error) return rp::SkillInstallResponse{.operation_result = skillFailure(*out.error)};
  return rp::SkillInstallResponse{.operation_result = {.ok = true}, .success = true};
}

}  // namespace velmora::skillops
