#include "runner/tool_executor.h"

#include "base/quote.h"

namespace velmora::runner {

std::vector<llm::Tool> NoToolExecutor::Tools() { return {}; }

base::Result<std::string> NoToolExecutor::Execute(const base::Context&, std::string_view name,
                                                  std::string_view) {
  // Nothing was offered, so the model invented the call. An empty success
  // would tell it the tool ran; the error lets it answer without the tool.
  return base::Fail(base::Errorf("runner: execute {}: tool not found", base::Quote(name)));
}

}  // namespace velmora::runner
