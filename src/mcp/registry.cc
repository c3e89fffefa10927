// The tool registry and tool results.
#include "mcp/registry.h"

#include <array>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/strings.h"

namespace velmora::mcp {

namespace {

// IsFrontendToolName compares against these exactly, case included. The array size is written out,
// so adding a name means raising it.
constexpr std::array<std::string_view, 4> kFrontendToolNames = {
    "human_approval", "options_selector", "show_diff", "form_input"};

}  // namespace

// Empty text, data and MIME type are left out of a block, and is_error is written only when true.
// Structured content that does not parse as JSON is dropped, while the text blocks are still sent.
std::string ToolResultJSON(const ToolResult& r) {
  nlohmann::ordered_json content = nlohmann::ordered_json::array();
  for (const ContentBlock& b : r.content) {
    nlohmann::ordered_json block = {{"type", b.type}};
    if (!b.text.empty()) block["text"] = b.text;
    if (!b.data.empty()) block["data"] = b.data;
    if (!b.mime_type.empty()) block["mime_type"] = b.mime_type;
    content.push_back(std::move(block));
  }
  nlohmann::ordered_json out = {{"content", std::move(content)}};
  if (!r.structured_content.empty()) {
    auto parsed = base::ParseOrderedJSON(r.structured_content);
    if (parsed) out["structuredContent"] = std::move(*parsed);
  }
  if (r.is_error) out["is_error"] = true;
  return base::DumpJSON(out);
}

ToolResult NewTextResult(std::string text) {
  return ToolResult{.content = {ContentBlock{.type = "text", .text = std::move(text)}}};
}

ToolResult NewStructuredTextResult(std::string text, std::string_view json) {
  ToolResult r = NewTextResult(std::move(text));
  r.structured_content = std::string(json);
  return r;
}

ToolResult NewErrorResult(std::string text) {
  ToolResult r = NewTextResult(std::move(text));
  r.is_error = true;
  return r;
}

// Only blank input and "null" are replaced, so " null " becomes "{}". Anything else is passed on
// as it came, spaces included and without a check that it is JSON.
std::string NormalizeToolArguments(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  if (t.empty() || t == "null") return "{}";
  return std::string(raw);
}

bool IsFrontendToolName(std::string_view name) {
  for (std::string_view n : kFrontendToolNames) {
    if (n == name) return true;
  }
  return false;
}

ToolRegistry::ToolRegistry(log::Logger logger) : logger_(std::move(logger)) {}

std::shared_ptr<ToolRegistry> NewToolRegistry() {
  return std::make_shared<ToolRegistry>(
      log::Default().With({log::String("component", "tool_registry")}));
}

base::Status ToolRegistry::Register(llm::Tool tool, ToolKind kind, ToolHandler handler) {
  if (tool.name.empty()) return base::Fail(ErrEmptyToolName);
  if (!handler) return base::Fail(ErrNilHandler);
  // Copied first because the tool is moved into the map below, while the name is still needed as
  // the key and for the log.
  std::string name = tool.name;
  {
    // The check and the insertion share one exclusive lock, so of two threads registering the same
    // name exactly one succeeds. The first registration stays as it was.
    std::unique_lock lock(mu_);
    if (tools_.contains(name)) return base::Fail(ErrToolAlreadyRegistered);
    tools_.emplace(name, RegisteredTool{std::move(tool), kind, std::move(handler)});
  }
  logger_.Debug("tool registered", {log::String("name", name), log::String("kind", kind)});
  return base::Ok();
}

// Returns an error only for an unknown tool or a context that has already ended. A handler that
// fails yields a successful Result holding an error result, so its message reaches the caller as
// tool output.
base::Result<ToolResult> ToolRegistry::Execute(const base::Context& ctx, std::string_view name,
                                               std::string_view args) const {
  // The handler is copied out under the lock and called without it, so a slow tool does not hold
  // up Register and a handler may use the registry itself.
  ToolHandler handler;
  {
    std::shared_lock lock(mu_);
    auto it = tools_.find(name);
    if (it != tools_.end()) handler = it->second.handler;
  }
  // Register refuses empty handlers, so an empty one here means the name was not found.
  if (!handler) {
    logger_.Warn("tool not found", {log::String("name", name)});
    return base::Fail(ErrToolNotFound);
  }
  // Checked after the lookup: an unknown name is reported as such even when the context has ended.
  if (auto done = ctx.Err(); !done) return base::Fail(done.error());

  auto start = std::chrono::steady_clock::now();
  std::string normalized = NormalizeToolArguments(args);
  base::Result<ToolResult> result = handler(ctx, normalized);
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  if (!result) {
    logger_.Error("tool execution failed",
                  {log::String("name", name), log::String("error", result.error().message()),
                   log::Int("duration_ms", elapsed)});
    return NewErrorResult(result.error().message());
  }
  logger_.Debug("tool execution complete",
                {log::String("name", name), log::Int("duration_ms", elapsed),
                 log::Bool("is_error", result->is_error)});
  return result;
}

// Returns a copy, which stays valid after the lock is released.
std::optional<RegisteredTool> ToolRegistry::Get(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return std::nullopt;
  return it->second;
}

std::vector<llm::Tool> ToolRegistry::List() const {
  std::shared_lock lock(mu_);
  std::vector<llm::Tool> out;
  out.reserve(tools_.size());
  for (const auto& [name, t] : tools_) out.push_back(t.tool);
  return out;
}

bool ToolRegistry::Has(std::string_view name) const {
  std::shared_lock lock(mu_);
  return tools_.find(name) != tools_.end();
}

std::pair<ToolKind, bool> ToolRegistry::GetKind(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  if (it == tools_.end()) return {"", false};
  return {it->second.kind, true};
}

// Name and kind must both fit: "show_diff" registered with kind "other" qualifies, but not under
// another kind, and not when it is unregistered.
bool ToolRegistry::IsFrontendTool(std::string_view name) const {
  std::shared_lock lock(mu_);
  auto it = tools_.find(name);
  return it != tools_.end() && it->second.kind == "other" && IsFrontendToolName(name);
}

base::Error ToolExecutionError(std::string message) {
  return base::Error::WithCause(std::move(message), ErrToolExecution);
}

// Reduces a result to the text of its first block. An error result with content becomes a failed
// Result caused by ErrToolExecution, undoing the wrapping done by the registry's Execute; a first
// block that is not text gives an empty string.
base::Result<std::string> ExecutorAdapter::Execute(const base::Context& ctx, std::string_view name,
                                                   std::string_view args) {
  VM_ASSIGN_OR_RETURN(ToolResult r, registry_->Execute(ctx, name, args));
  if (r.is_error && !r.content.empty()) return base::Fail(ToolExecutionError(r.content[0].text));
  if (!r.content.empty() && r.content[0].type == "text") return r.content[0].text;
  return std::string();
}

// The tool's type is its own name; an empty string means it is not a front-end tool.
std::string ExecutorAdapter::GetFrontendToolType(std::string_view name) {
  return registry_->IsFrontendTool(name) ? std::string(name) : std::string();
}

bool ExecutorAdapter::IsFrontendTool(std::string_view name) {
  return registry_->IsFrontendTool(name);
}

// The adapter shares ownership, so the registry lives at least as long as it does.
std::unique_ptr<ExecutorAdapter> NewExecutorAdapter(std::shared_ptr<ToolRegistry> registry) {
  return std::make_unique<ExecutorAdapter>(std::move(registry));
}

}  // namespace velmora::mcp
