/*
 * Fills tool registries at start-up from registration functions handed in by callers, and ties the
 * workflow tools to the chat that calls them. The product path walks a list of names through a
 * registration table. The backend path registers the default tools, then an optional title tool,
 * then copies in workflow tools whose names are still free. The workflow registry is built in a
 * fixed order: load the built-in definitions, store them, then register the tools over two
 * resolvers that turn a chat id into its instance and its project. What outlives a build is held
 * by closures, and the first failure ends it with an error naming the step.
 */
#include "api/tools/velmora_tools_registry.h"

#include <utility>

#include "api/serving/workflow_store.h"
#include "base/quote.h"
#include "base/strings.h"
#include "mcp/tools/tools.h"
#include "workflows/activation.h"
#include "workflows/tools/workflow_tools.h"
#include "workflows/workflow_definition.h"

namespace velmora::api {

// The order here is the registration order. The default table has no set_thread_title entry, so a
// caller that passes no names must add one first or the fill fails on the first name.
const std::vector<std::string>& VelmoraTableToolNames() {
  static const std::vector<std::string> kNames = {"set_thread_title", kAskUserQuestionToolName};
  return kNames;
}

VelmoraToolRegistrations DefaultVelmoraToolRegistrations() {
  VelmoraToolRegistrations out;
  // `deps` is read when the fill runs, not when the table is made. Its pointers go on unchecked,
  // so registering with empty deps still works and the tool reports what it lacks when it is
  // called.
  out.table[kAskUserQuestionToolName] = {
      [](mcp::ToolRegistry& registry, const VelmoraToolRegistryDeps& deps) {
        return registerAskUserQuestionTool(&registry, deps.store, deps.tool_requests,
                                           deps.workspace_events);
      }};
  return out;
}

base::Status registerVelmoraTools(mcp::ToolRegistry& registry, const VelmoraToolRegistryDeps& deps,
                                  const VelmoraToolRegistrations& registrations,
                                  const std::vector<std::string>& names) {
  // An empty list means the default names, not "no tools". A failure part way leaves the earlier
  // tools in `registry`: with {a, b} and no entry for b, a stays registered.
  for (const std::string& name : names.empty() ? VelmoraTableToolNames() : names) {
    auto it = registrations.table.find(name);
    // An entry whose function is empty counts as no entry; calling an empty std::function would
    // throw.
    if (it == registrations.table.end() || !it->second.register_tool) {
      return base::Fail(
          base::Errorf("register Velmora tool {}: missing registration", base::Quote(name)));
    }
    if (auto st = it->second.register_tool(registry, deps); !st) {
      return base::Fail(base::Wrap(st.error(), "register Velmora tool {}", base::Quote(name)));
    }
  }
  // Unlike a table name, absent thread tools are no error: without a store or without the function
  // this step is skipped.
  if (deps.store && registrations.thread_tools) {
    if (auto st = registrations.thread_tools(registry, deps); !st) {
      return base::Fail(base::Wrap(st.error(), "register thread tools"));
    }
  }
  return base::Ok();
}

base::Result<std::shared_ptr<mcp::ToolRegistry>> buildVelmoraToolsRegistry(
    const VelmoraToolRegistryDeps& deps, const VelmoraToolRegistrations& registrations,
    const std::vector<std::string>& names) {
  auto registry = mcp::NewToolRegistry();
  // On failure the partly filled registry is dropped here. The error already names the tool, so it
  // is not wrapped again.
  if (auto st = registerVelmoraTools(*registry, deps, registrations, names); !st) {
    return base::Fail(st.error());
  }
  return registry;
}

base::Status registerBuiltinWorkflows(workflows::ArtifactStore& store,
                                      const std::vector<workflows::WorkflowDefinition>& defs) {
  const base::Context ctx = base::Context::Background();
  // Definitions are stored one by one, and those before a failing one stay stored. A lookup that
  // gives no result does not stop the loop; the registration then decides.
  for (const auto& def : defs) {
    // A draft's row keeps its workspace on a registration without one; a
    // built-in must be offered everywhere, so such a row is refused.
    if (auto scoped = store.GetWorkflowWithScope(ctx, def.id);
        scoped && scoped->second.workspace_id) {
      // Reads, for example, as: register builtin workflow "ai-dlc": the id belongs to a draft of
      // workspace "ws1".
      return base::Fail(base::Wrap(base::Errorf("the id belongs to a draft of workspace {}",
                                                base::Quote(*scoped->second.workspace_id)),
                                   "register builtin workflow {}", base::Quote(def.id)));
    }
    if (auto st = store.RegisterWorkflow(ctx, def, std::string(workflows::kWorkflowSourceBuiltin));
        !st) {
      return base::Fail(
          base::Wrap(st.error(), "register builtin workflow {}", base::Quote(def.id)));
    }
  }
  return base::Ok();
}

tools::InstanceResolver workflowInstanceResolverForChats(std::shared_ptr<api::Store> store,
                                                         workflows::ArtifactStore* artifacts,
                                                         std::shared_ptr<void> keep_alive) {
  // The body never uses `keep_alive`; capturing it is what keeps the raw `artifacts` pointer
  // valid, in copies of the resolver too. When it is null, the caller must keep the store alive
  // longer than the resolver.
  return [store, artifacts, keep_alive](const std::string& raw_chat_id)
             -> base::Result<std::optional<workflows::WorkflowInstance>> {
    // The caller's context may be cancelled by the time a late tool call
    // resolves; the chat's binding is read on its own.
    const base::Context ctx = base::Context::Background();
    std::string chat_id = base::Trimmed(raw_chat_id);
    if (chat_id.empty()) {
      return base::Fail(base::Error::New("workflow instance resolver: chatID is required"));
    }
    // Checked on each call rather than when the resolver is made, so making one over null stores
    // succeeds and using it fails.
    if (!store || !artifacts) {
      return base::Fail(base::Error::New("workflow instance resolver: store is required"));
    }
    auto chat = store->GetChatMeta(ctx, chat_id);
    if (!chat) {
      return base::Fail(base::Wrap(chat.error(), "workflow instance resolver: get chat {}",
                                   base::Quote(chat_id)));
    }
    // An absent id and a blank one both count as unbound.
    std::string instance_id =
        chat->workflow_instance_id ? base::Trimmed(*chat->workflow_instance_id) : "";
    if (instance_id.empty()) {
      return base::Fail(
          base::Errorf("workflow instance resolver: chat {} is not bound to a workflow instance",
                       base::Quote(chat_id)));
    }
    auto instance = artifacts->GetInstance(ctx, instance_id);
    if (!instance) {
      return base::Fail(base::Wrap(instance.error(),
                                   "workflow instance resolver: get workflow instance {}",
                                   base::Quote(instance_id)));
    }
    auto session = store->GetSession(ctx, chat->session_id);
    if (!session) {
      return base::Fail(base::Wrap(session.error(), "workflow instance resolver: get session {}",
                                   base::Quote(chat->session_id)));
    }
    // The chat row only names an instance; its session says which workspace the chat belongs to. A
    // chat in a session of ws_b that names an instance of ws_a is refused here.
    workflows::WorkflowSessionScope scope{session->workspace_id, session->workspace_project_id};
    if (auto st = workflows::validateWorkflowInstanceSessionAccess(&*instance, &scope); !st) {
      return base::Fail(base::Wrap(st.error(), "workflow instance resolver"));
    }
    // The optional is filled on this path. An unbound chat is reported above as an error, not as
    // an empty optional.
    return std::optional<workflows::WorkflowInstance>(std::move(*instance));
  };
}

tools::SessionProjectResolver workspaceProjectResolverForChats(std::shared_ptr<api::Store> store) {
  return [store](const std::string& raw_chat_id) -> base::Result<std::string> {
    const base::Context ctx = base::Context::Background();
    std::string chat_id = base::Trimmed(raw_chat_id);
    if (chat_id.empty()) {
      return base::Fail(base::Error::New("workflow session resolver: chatID is required"));
    }
    if (!store) return base::Fail(base::Error::New("workflow session resolver: store is required"));
    auto chat = store->GetChatMeta(ctx, chat_id);
    if (!chat) {
      return base::Fail(
          base::Wrap(chat.error(), "workflow session resolver: get chat {}", base::Quote(chat_id)));
    }
    auto session = store->GetSession(ctx, chat->session_id);
    if (!session) {
      return base::Fail(base::Wrap(session.error(), "workflow session resolver: get session {}",
                                   base::Quote(chat->session_id)));
    }
    // A session without a project is a success with an empty string, so callers must tell "" from
    // a failure.
    return session->workspace_project_id ? base::Trimmed(*session->workspace_project_id)
                                         : std::string();
  };
}

namespace {

// Shared by both public builders, which differ in who owns the workflow store. Without a store it
// returns before `builtins` is read, so a broken tree goes unnoticed then.
base::Result<std::shared_ptr<mcp::ToolRegistry>> buildWorkflowToolRegistryKeeping(
    std::shared_ptr<api::Store> store, workflows::ArtifactStore* artifacts,
    const workflows::FileTree& builtins, std::shared_ptr<void> keep_alive) {
  auto registry = mcp::NewToolRegistry();
  // Without a workflow store there is nothing to register into.
  if (!artifacts) return registry;
  // A binary whose built-in workflows do not load must never serve.
  auto loaded = workflows::loadBuiltinWorkflowsFromFS(builtins);
  if (!loaded) return base::Fail(base::Wrap(loaded.error(), "load builtin workflows"));
  // The built-ins are in the store before a tool exists that could look one up.
  if (auto st = registerBuiltinWorkflows(*artifacts, *loaded); !st) return base::Fail(st.error());
  // The instance resolver holds the workflow store for as long as the tools live.
  if (auto st = tools::RegisterWorkflowTools(
          registry.get(), artifacts,
          workflowInstanceResolverForChats(store, artifacts, std::move(keep_alive)),
          workspaceProjectResolverForChats(store));
      !st) {
    return base::Fail(base::Wrap(st.error(), "register workflow MCP tools"));
  }
  return registry;
}

}  // namespace

base::Result<std::shared_ptr<mcp::ToolRegistry>> buildStoreWorkflowToolRegistry(
    std::shared_ptr<api::Store> store, WorkflowArtifactStoreProvider* own_workflows,
    const workflows::FileTree& builtins) {
  auto artifacts = WorkflowStoreFor(own_workflows);
  // Taken before the call because the order in which arguments are evaluated is not fixed: get()
  // beside std::move(artifacts) could run after the move and give null.
  workflows::ArtifactStore* raw = artifacts.get();
  return buildWorkflowToolRegistryKeeping(std::move(store), raw, builtins, std::move(artifacts));
}

base::Result<std::shared_ptr<mcp::ToolRegistry>> buildWorkflowToolRegistry(
    std::shared_ptr<api::Store> store, workflows::ArtifactStore* artifacts,
    const workflows::FileTree& builtins) {
  // No keep-alive is passed, so the caller's store must outlive the registry and its tools.
  return buildWorkflowToolRegistryKeeping(std::move(store), artifacts, builtins, nullptr);
}

// The order of the three steps settles name clashes. A title tool with a default tool's name is an
// error, while a workflow tool with a taken name is skipped.
base::Result<std::shared_ptr<mcp::ToolRegistry>> buildBackendToolRegistry(
    const std::string& work_dir, std::shared_ptr<api::Store> store,
    WorkflowArtifactStoreProvider* own_workflows, const VelmoraToolRegister& chat_title_tool) {
  auto registry = mcp::NewToolRegistry();
  if (auto st = tools::RegisterAllTools(*registry, tools::NewToolsContext(work_dir)); !st) {
    return base::Fail(base::Wrap(st.error(), "register default MCP tools"));
  }
  if (chat_title_tool) {
    // Just the store is filled in; a title registration given here finds the other dependencies
    // null.
    if (auto st = chat_title_tool(*registry, VelmoraToolRegistryDeps{.store = store}); !st) {
      return base::Fail(base::Wrap(st.error(), "register chat title MCP tool"));
    }
  }
  // A staging registry: its entries are registered again in the one returned. Without a workflow
  // store it is empty and the loop does nothing.
  auto workflow = buildStoreWorkflowToolRegistry(store, own_workflows);
  if (!workflow) return base::Fail(workflow.error());
  for (const llm::Tool& t : (*workflow)->List()) {
    if (registry->Has(t.name)) continue;  // a built-in name is never replaced
    auto entry = (*workflow)->Get(t.name);
    if (!entry) continue;
    if (auto st = registry->Register(entry->tool, entry->kind, entry->handler); !st) {
      return base::Fail(
          base::Wrap(st.error(), "register workflow MCP tool {}", base::Quote(t.name)));
    }
  }
  return registry;
}

}  // namespace velmora::api
