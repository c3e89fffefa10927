// The tool registry: a named set of tools, each with its definition, kind and
// handler, and the tool result record every handler returns.
//
// Every tool set of the system is one registry: the server's tool servers, a
// direct-model turn's tools and the runner's local tool executor. A handler
// returns a `ToolResult` or an error; `Execute` turns an error into an error
// result, so a failing tool never fails the call itself.
//
//   auto reg = NewToolRegistry();
//   VM_RETURN_IF_ERROR(reg->Register(def, "read", ReadHandler));
//   VM_ASSIGN_OR_RETURN(ToolResult r, reg->Execute(ctx, "read_file", args));
//   ExecutorAdapter plain(reg);  // text view for the turn loop
//
// Thread-safety: thread-safe. Handlers run outside the registry's lock, so
// any number of calls run at once, also while tools are being registered.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log/log.h"
#include "providers/llm/types.h"

namespace velmora::mcp {

inline const base::Error ErrToolNotFound = base::Error::New("tool not found");
inline const base::Error ErrToolAlreadyRegistered = base::Error::New("tool already registered");
inline const base::Error ErrEmptyToolName = base::Error::New("tool name cannot be empty");
inline const base::Error ErrNilHandler = base::Error::New("handler cannot be nil");

// A tool's kind as given at registration ("read", "edit", "search",
// "execute", "other", "fetch", "websearch"); never checked.
using ToolKind = std::string;

struct ContentBlock {
  std::string type;
  std::string text;       // "text", left out when empty
  std::string data;       // "data", left out when empty
  std::string mime_type;  // "mime_type", left out when empty
  bool operator==(const ContentBlock&) const = default;
};

struct ToolResult {
  std::vector<ContentBlock> content;
  std::string structured_content;  // raw JSON text; left out when empty
  bool is_error = false;           // "is_error", left out when false
  bool operator==(const ToolResult&) const = default;
};

// {"content":[...],"structuredContent":...,"is_error":true}, members left
// out as noted on the fields.
std::string ToolResultJSON(const ToolResult& r);

ToolResult NewTextResult(std::string text);
// `json` is the JSON's own text; it is kept as a copy in the structured field.
ToolResult NewStructuredTextResult(std::string text, std::string_view json);
ToolResult NewErrorResult(std::string text);

// Handlers get the call's context and the normalised raw JSON arguments.
using ToolHandler =
    std::function<base::Result<ToolResult>(const base::Context& ctx, std::string_view args)>;

struct RegisteredTool {
  llm::Tool tool;
  ToolKind kind;
  ToolHandler handler;
};

// Trimmed-empty or "null" arguments become "{}"; anything else is passed on
// exactly as it arrived, untrimmed.
std::string NormalizeToolArguments(std::string_view raw);

// The names a front end answers; a registered tool counts as one only when
// its kind is "other" too.
bool IsFrontendToolName(std::string_view name);

class ToolRegistry {
 public:
  explicit ToolRegistry(log::Logger logger);

  // Fails with "tool name cannot be empty", "handler cannot be nil" or
  // "tool already registered" (the first registration stays).
  base::Status Register(llm::Tool tool, ToolKind kind, ToolHandler handler);

  // Runs one tool. Errors: "tool not found" for an unknown name, the
  // context's error when it is already done (the handler is not called). A
  // handler's error comes back as an error result, not as an error.
  base::Result<ToolResult> Execute(const base::Context& ctx, std::string_view name,
                                   std::string_view args) const;

  std::optional<RegisteredTool> Get(std::string_view name) const;
  // The definitions of every tool, in no defined order.
  std::vector<llm::Tool> List() const;
  bool Has(std::string_view name) const;
  // The kind and true, or an empty kind and false for an unknown name.
  std::pair<ToolKind, bool> GetKind(std::string_view name) const;
  // True when the name is registered with kind "other" and is one of the
  // front-end tool names.
  bool IsFrontendTool(std::string_view name) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, RegisteredTool, std::less<>> tools_;
  log::Logger logger_;
};

std::shared_ptr<ToolRegistry> NewToolRegistry();

// The error of a tool that reported an error result through the text view;
// its text is the result's first block.
inline const base::Error ErrToolExecution = base::Error::New("tool execution error");
base::Error ToolExecutionError(std::string message);

// The plain-text view of a tool set.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual base::Result<std::string> Execute(const base::Context& ctx, std::string_view name,
                                            std::string_view args) = 0;
  virtual std::string GetFrontendToolType(std::string_view name) = 0;
  virtual bool IsFrontendTool(std::string_view name) = 0;
};

class ExecutorAdapter final : public Executor {
 public:
  explicit ExecutorAdapter(std::shared_ptr<ToolRegistry> registry)
      : registry_(std::move(registry)) {}

  // The registry's errors unchanged; an error result as a `ToolExecutionError`
  // with its first block's text; else the first block's text when it is of
  // type "text", or empty text.
  base::Result<std::string> Execute(const base::Context& ctx, std::string_view name,
                                    std::string_view args) override;
  // The front-end type is the tool's own name when it is a front-end tool.
  std::string GetFrontendToolType(std::string_view name) override;
  bool IsFrontendTool(std::string_view name) override;

 private:
  std::shared_ptr<ToolRegistry> registry_;
};

std::unique_ptr<ExecutorAdapter> NewExecutorAdapter(std::shared_ptr<ToolRegistry> registry);

}  // namespace velmora::mcp
