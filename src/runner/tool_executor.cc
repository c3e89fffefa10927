#include "runner/tool_executor.h"

namespace velmora::runner {

std::vector<llm::Tool> NoToolExecutor::Tools() { return {}; }

base::Result<std::string> NoToolExecutor::Execute(const base::Context&, std::string_view,
                                                  std::string_view) {
  return std::string();
}

}  // namespace velmora::runner
