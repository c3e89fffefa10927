// The skill a direct-model turn's "$name" prompt loads, found in the working
// tree of the chat's session.
//
//   SkillReplyResolverDeps deps{.store = store, .environment_provider = provider,
//                               .library = library};
//   auto skill = resolveSkillForReply(ctx, deps, chat_id, "tidy");  // skill->content
//
// With an environment provider the session's runner reads it ("skill/resolve"
// with the worktree as the project's directory); without one the server's
// own skills library reads it from the worktree. A runner reply that is not
// ok becomes its error.
//
// Thread-safety: a pure function over thread-safe collaborators.
#pragma once

#include <memory>
#include <string>

#include "api/store/store.h"
#include "base/context.h"
#include "base/error.h"
#include "execprovider/interfaces.h"
#include "skills/service.h"

namespace velmora::api {

struct SkillReplyResolverDeps {
  std::shared_ptr<api::Store> store;  // required
  // The store's stored project read (StorePorts::project_stored); null: read live.
  WorkspaceProjectStoredProjectionStore* project_stored = nullptr;
  std::shared_ptr<execprovider::EnvironmentProvider> environment_provider;
  std::shared_ptr<const skills::Service> library;  // the road without a provider
};

base::Result<skills::ResolvedSkill> resolveSkillForReply(const base::Context& ctx,
                                                         const SkillReplyResolverDeps& deps,
                                                         const std::string& chat_id,
                                                         const std::string& skill_name);

}  // namespace velmora::api
