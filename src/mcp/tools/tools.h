// The built-in tools: five file tools, the command tool, two front-end
// interaction tools, two web tools and three spec tools, and how they are
// registered on a `ToolRegistry`.
//
// A `ToolsContext` holds what the handlers of one tool set share: the path
// validator of its workspace and the in-memory pending-request and spec
// stores. Handlers capture what they need at registration.
//
//   auto reg = mcp::NewToolRegistry();
//   VM_RETURN_IF_ERROR(RegisterAllTools(*reg, NewToolsContext(workdir)));
//
// Thread-safety: registration runs once before use; the handlers may then
// run concurrently (shared state is guarded where it lives).
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "mcp/registry.h"
#include "mcp/tools/interaction.h"
#include "mcp/tools/path_validator.h"
#include "mcp/tools/spec_store.h"

namespace velmora::tools {

// How the command tool treats the processes a command leaves behind.
struct CommandOptions {
  // Once the shell has exited, how long a child that still holds the output
  // pipe may go on before its group is killed.
  std::chrono::milliseconds pipe_grace{2000};
  // The largest output kept; the rest is counted and dropped while reading.
  int64_t max_output = 1024 * 1024;
};

// What fetch_url may reach and how it names itself.
struct FetchOptions {
  // Loopback, private, link-local and other internal addresses are refused
  // unless this is set (tests against loopback fixtures set it).
  bool allow_internal_addresses = false;
  // When set, decides alone which connected-to addresses are allowed.
  std::function<bool(const sockaddr*)> address_allowed{};
  // The site address in the User-Agent comment.
  std::string site_url = "https://velmora.dev";
};

struct ToolsContext {
  PathValidator validator;
  std::shared_ptr<PendingRequestStore> pending_store;
  std::shared_ptr<SpecStore> spec_store;
  std::shared_ptr<FrontendNotifier> frontend_notify;  // may be null
  CommandOptions command;
  FetchOptions fetch;
};

// Validator of `workspace`, empty stores, no notifier. Never fails.
ToolsContext NewToolsContext(std::string_view workspace);

// The thirteen tools in their fixed order; stops at the first refusal of the
// registry and returns it unchanged.
base::Status RegisterAllTools(mcp::ToolRegistry& reg, const ToolsContext& tc);
// read_file, write_file, edit_file, list_files, search_files.
base::Status RegisterFileTools(mcp::ToolRegistry& reg, const PathValidator& v);
// execute_command.
base::Status RegisterCommandTool(mcp::ToolRegistry& reg, const PathValidator& v,
                                 CommandOptions opts = {});

// The definitions, one per tool (title empty, no output schema, no
// annotations).
llm::Tool ReadFileDef();
llm::Tool WriteFileDef();
llm::Tool EditFileDef();
llm::Tool ListFilesDef();
llm::Tool SearchFilesDef();
llm::Tool ExecuteCommandDef();
llm::Tool HumanApprovalDef();
llm::Tool OptionsSelectorDef();
llm::Tool FetchURLDef();
llm::Tool WebSearchDef();
llm::Tool WriteSpecDef();
llm::Tool ReadSpecDef();
llm::Tool UpdateStatusDef();

mcp::ToolHandler MakeReadFileHandler(PathValidator v);
mcp::ToolHandler MakeWriteFileHandler(PathValidator v);
mcp::ToolHandler MakeEditFileHandler(PathValidator v);
mcp::ToolHandler MakeListFilesHandler(PathValidator v);
mcp::ToolHandler MakeSearchFilesHandler(PathValidator v);
mcp::ToolHandler MakeExecuteCommandHandler(PathValidator v, CommandOptions opts = {});
mcp::ToolHandler MakeHumanApprovalHandler(std::shared_ptr<PendingRequestStore> store,
                                          std::shared_ptr<FrontendNotifier> notify);
mcp::ToolHandler MakeOptionsSelectorHandler(std::shared_ptr<PendingRequestStore> store,
                                            std::shared_ptr<FrontendNotifier> notify);
mcp::ToolHandler MakeWriteSpecHandler(std::shared_ptr<SpecStore> store);
mcp::ToolHandler MakeReadSpecHandler(std::shared_ptr<SpecStore> store);
mcp::ToolHandler MakeUpdateStatusHandler(std::shared_ptr<SpecStore> store);
mcp::ToolHandler MakeFetchURLHandler(FetchOptions opts = {});
mcp::ToolHandler MakeWebSearchHandler();

// Writes `data` to a ".write_file_*" temporary beside `path`, flushes it,
// sets `mode` (when not 0) and renames it over `path`.
base::Status AtomicReplace(const std::string& path, std::string_view data, unsigned mode);

}  // namespace velmora::tools
