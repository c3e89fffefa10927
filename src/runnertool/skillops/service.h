// The runner's skill service: lists the skills installed in a project
// ("skill/list"), reads one ("skill/resolve") and installs one from the
// skills registry ("skill/install", under a "skill.write" lease), through
// the runner's own skills library on the project directory the request
// names (`project.workdir_hint`).
//
// The lease is no authentication: it is checked for consistency with the
// request and for expiry only; the runner's connection to the server is the
// trust boundary.
//
//   auto svc = std::make_shared<skillops::Service>(skillops::New());
//   rp::SkillListResponse r = svc->List(ctx, req).value();  // refusals inside r
//
// Every failure is a reply with `ok` false; the returned error is always
// empty. Empty lists go out as JSON null.
//
// Thread-safety: immutable after New; calls may run at once.
#pragma once

#include <functional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "runner/services/services.h"
#include "runnerproto/operations.h"
#include "runnertool/capabilityguard/guard.h"
#include "skills/service.h"

namespace velmora::skillops {

namespace rp = runnerproto;

class Service;
using Option = std::function<void(Service&)>;

class Service : public runner::SkillService {
 public:
  base::Result<rp::SkillListResponse> List(const base::Context& ctx,
                                           const rp::SkillListRequest& req) override;
  base::Result<rp::SkillResolveResponse> Resolve(const base::Context& ctx,
                                                 const rp::SkillResolveRequest& req) override;
  base::Result<rp::SkillInstallResponse> Install(const base::Context& ctx,
                                                 const rp::SkillInstallRequest& req) override;

  void set_skills(skills::Service s) { skills_ = std::move(s); }
  void set_guard(capabilityguard::Guard g) { guard_ = std::move(g); }

 private:
  friend Service New(const std::vector<Option>& options);
  Service();

  skills::Service skills_;
  capabilityguard::Guard guard_;
};

Service New(const std::vector<Option>& options = {});

// An option that replaces the skills library (tests: a stub installer).
Option WithSkills(skills::Service s);

}  // namespace velmora::skillops
