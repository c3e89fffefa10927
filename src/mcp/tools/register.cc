// Registration of the built-in tool sets.
#include "mcp/tools/tools.h"

namespace velmora::tools {

ToolsContext NewToolsContext(std::string_view workspace) {
  return ToolsContext{.validator = NewPathValidator(workspace),
                      .pending_store = std::make_shared<PendingRequestStore>(),
                      .spec_store = std::make_shared<SpecStore>(),
                      .frontend_notify = nullptr,
                      .command = {},
                      .fetch = {}};
}

base::Status RegisterFileTools(mcp::ToolRegistry& reg, const PathValidator& v) {
  VM_RETURN_IF_ERROR(reg.Register(ReadFileDef(), "read", MakeReadFileHandler(v)));
  VM_RETURN_IF_ERROR(reg.Register(WriteFileDef(), "edit", MakeWriteFileHandler(v)));
  VM_RETURN_IF_ERROR(reg.Register(EditFileDef(), "edit", MakeEditFileHandler(v)));
  VM_RETURN_IF_ERROR(reg.Register(ListFilesDef(), "read", MakeListFilesHandler(v)));
  return reg.Register(SearchFilesDef(), "search", MakeSearchFilesHandler(v));
}

base::Status RegisterCommandTool(mcp::ToolRegistry& reg, const PathValidator& v,
                                 CommandOptions opts) {
  return reg.Register(ExecuteCommandDef(), "execute", MakeExecuteCommandHandler(v, opts));
}

base::Status RegisterAllTools(mcp::ToolRegistry& reg, const ToolsContext& tc) {
  VM_RETURN_IF_ERROR(RegisterFileTools(reg, tc.validator));
  VM_RETURN_IF_ERROR(RegisterCommandTool(reg, tc.validator, tc.command));
  VM_RETURN_IF_ERROR(reg.Register(HumanApprovalDef(), "other",
                                  MakeHumanApprovalHandler(tc.pending_store, tc.frontend_notify)));
  VM_RETURN_IF_ERROR(
      reg.Register(OptionsSelectorDef(), "other",
                   MakeOptionsSelectorHandler(tc.pending_store, tc.frontend_notify)));
  VM_RETURN_IF_ERROR(reg.Register(FetchURLDef(), "fetch", MakeFetchURLHandler(tc.fetch)));
  VM_RETURN_IF_ERROR(reg.Register(WebSearchDef(), "websearch", MakeWebSearchHandler()));
  VM_RETURN_IF_ERROR(reg.Register(WriteSpecDef(), "edit", MakeWriteSpecHandler(tc.spec_store)));
  VM_RETURN_IF_ERROR(reg.Register(ReadSpecDef(), "read", MakeReadSpecHandler(tc.spec_store)));
  return reg.Register(UpdateStatusDef(), "edit", MakeUpdateStatusHandler(tc.spec_store));
}

}  // namespace velmora::tools
