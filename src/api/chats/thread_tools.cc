// The thread tools' shared rules (scope, access, limits, cursors, times, the
// audit wrapper) and the title tool.
#include "api/chats/thread_tools.h"

#include <nlohmann/json.hpp>

#include "api/chats/chat_tag_handler.h"
#include "api/chats/thread_tools_internal.h"
#include "api/serving/request_identity.h"
#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "mcp/chat_context.h"
#include "velmoratools/definitions.h"
#include "velmoratools/set_chat_title_input.h"

namespace velmora::api {

namespace {

// Bridges the auditor interface to the audit logger. It expects a non-null logger, which the
// factory NewAuditLoggerThreadToolAuditor ensures.
class AuditLoggerAuditor final : public ThreadToolAuditor {
 public:
  explicit AuditLoggerAuditor(std::shared_ptr<AuditLogger> logger) : logger_(std::move(logger)) {}
  void LogToolCall(const base::Context& ctx, const LogContext& where, const std::string& tool_name,
                   const std::string& tool_kind, const std::string& status, int64_t duration_ms,
                   const nlohmann::json& details,
                   const std::optional<std::string>& error_message) override {
    logger_->LogToolCall(ctx, where, tool_name, tool_kind, status, duration_ms, details,
                         error_message);
  }

 private:
  std::shared_ptr<AuditLogger> logger_;
};

// Plain substring search with exact case, so the caller lowers the text first and writes the
// needles in lower case.
bool containsAny(const std::string& text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string::npos) return true;
  }
  return false;
}

// Expects one space between words, since the pieces of a split at a single space are counted: "Fix
// login bug" gives 3. The empty title is answered separately as 0.
size_t wordCount(const std::string& normalized_title) {
  if (normalized_title.empty()) return 0;
  return base::Split(normalized_title, " ").size();
}

// The title handler over the store.
base::Result<mcp::ToolResult> setThreadTitle(const base::Context& ctx, api::Store& store,
                                             std::string_view args) {
  // The calling chat is required even when the arguments name another thread, because it is the
  // default target and the value that "another" is measured against.
  std::optional<std::string> calling = mcp::ChatIDFromContext(ctx);
  if (!calling) return base::Fail(base::Error::New("set_thread_title: thread context is required"));
  auto input = velmoratools::ParseSetChatTitleInputFull(args);
  if (!input) return base::Fail(base::Wrap(input.error(), "set_thread_title"));

  std::string target = *calling;
  // A thread id equal to the calling chat counts as no id, so a call that names its own thread
  // needs no workspace scope.
  if (!input->thread_id.empty() && input->thread_id != *calling) {
    // Another thread: only within the caller's workspace.
    auto scope = resolveVelmoraToolScope(ctx);
    if (!scope) {
      return base::Fail(base::Wrap(
          scope.error(), "set_thread_title: titling another thread requires workspace context"));
    }
    VM_RETURN_IF_ERROR(authorizeThread(ctx, store, input->thread_id, *scope));
    // The target changes only after the access check has passed; until then it is still the
    // calling chat.
    target = input->thread_id;
  }
  // The calling chat is the token's (or the turn's) own: no further check.
  if (auto s = store.UpdateChatTitle(ctx, target, input->title); !s) {
    return base::Fail(base::Wrap(s.error(), "set_thread_title"));
  }
  // The structured result reports the thread that was really changed, which is the calling chat
  // when no id was given.
  return threadToolResult("set_thread_title",
                          fmt::format("Thread title set to {}.", base::Quote(input->title)),
                          {{"schemaVersion", 1}, {"threadId", target}, {"title", input->title}});
}

}  // namespace

// --- shared helpers

base::Result<mcp::ToolResult> threadToolResult(const std::string& tool_name, std::string text,
                                               std::map<std::string, OJson> members) {
  OJson structured = OJson::object();
  // The map iterates in key order and the JSON object keeps insertion order, so equal members give
  // equal text whatever order the caller wrote them in.
  for (auto& [k, v] : members) structured[k] = std::move(v);  // ascending key order
  std::string json;
  // An exception from the encoding is turned into an error that names the tool, so it does not
  // escape from a handler that reports failure by its result.
  try {
    json = base::DumpJSON(structured);
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("{}: marshal result: {}", tool_name, e.what()));
  }
  return mcp::NewStructuredTextResult(std::move(text), json);
}

// Builds one tag for a tool answer. The first four members are always present; the time and the
// source are left out when empty instead of being sent as "".
OJson threadTagToolItem(const ChatTagSummary& tag) {
  OJson j = OJson::object();
  j["id"] = tag.id;
  j["label"] = tag.label;
  j["normalizedLabel"] = tag.normalized_label;
  j["colorKey"] = tag.color_key;
  if (std::string at = formatToolTime(tag.applied_at); !at.empty()) j["appliedAt"] = at;
  if (!tag.source.empty()) j["source"] = tag.source;
  return j;
}

OJson threadTagToolItems(const std::vector<ChatTagSummary>& tags) {
  OJson out = OJson::array();
  for (const auto& t : tags) out.push_back(threadTagToolItem(t));
  return out;
}

// Looks the definition up by name. An unknown name gives a tool with only its name set, so a
// misspelt name is not reported here.
llm::Tool threadToolDefinition(std::string_view name) {
  for (llm::Tool& t : velmoratools::AllVelmoraToolDefs()) {
    if (t.name == name) return std::move(t);
  }
  return llm::Tool{.name = std::string(name)};
}

// Decodes the arguments into a map keyed by the known spelling of each name, so the getters can
// look up by exact name. Types are not checked here but in the getter for each member.
base::Result<ToolArgs> ToolArgs::Decode(std::string_view raw,
                                        std::initializer_list<std::string_view> known,
                                        bool strict) {
  auto parsed = base::ParseOrderedJSON(raw);
  if (!parsed) return base::Fail(parsed.error());
  ToolArgs args;
  // JSON null counts as "no arguments": each getter then gives its default.
  if (parsed->is_null()) return args;
  if (!parsed->is_object())
    return base::Fail(base::Error::New("json: arguments are not an object"));
  for (const auto& [k, v] : parsed->items()) {
    std::string_view match;
    for (std::string_view name : known) {
      if (k == name) {
        match = name;
        break;
      }
      // Remembers the first name that matches when case is ignored, but the loop goes on, since a
      // later name may match exactly.
      if (match.empty() && base::EqualFoldASCII(k, name)) match = name;
    }
    if (match.empty()) {
      // Strict decoding refuses the whole call for one unknown key; otherwise the key is passed
      // over.
      if (strict) return base::Fail(base::Errorf("json: unknown field {}", base::Quote(k)));
      continue;
    }
    // An exact key wins over one that only matches ignoring case.
    if (k == match || !args.members_.contains(std::string(match))) {
      args.members_[std::string(match)] = v;
    }
  }
  return args;
}

// An absent member and a null one both give "", so a caller cannot tell them from an empty string.
base::Result<std::string> ToolArgs::String(std::string_view name) const {
  auto it = members_.find(std::string(name));
  if (it == members_.end() || it->second.is_null()) return std::string();
  if (!it->second.is_string()) {
    return base::Fail(base::Errorf("json: {} must be a string", std::string(name)));
  }
  return it->second.get<std::string>();
}

// Absent or null gives 0, which resolveLimit in turn reads as "use the default".
base::Result<int64_t> ToolArgs::Int(std::string_view name) const {
  auto it = members_.find(std::string(name));
  if (it == members_.end() || it->second.is_null()) return int64_t{0};
  // A number written with a fraction is refused even if it is whole: 5.0 is not an integer here.
  if (!it->second.is_number_integer()) {
    return base::Fail(base::Errorf("json: {} must be an integer", std::string(name)));
  }
  // Integers above the signed range are held as unsigned. Without this test 9223372036854775808
  // would turn negative in the conversion below.
  if (it->second.is_number_unsigned() &&
      it->second.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    return base::Fail(base::Errorf("json: {} is out of range", std::string(name)));
  }
  return it->second.get<int64_t>();
}

// Unlike the other getters this one keeps "not given" apart from a value, so false can be told
// from an absent member.
base::Result<std::optional<bool>> ToolArgs::Bool(std::string_view name) const {
  auto it = members_.find(std::string(name));
  if (it == members_.end() || it->second.is_null()) return std::optional<bool>();
  if (!it->second.is_boolean()) {
    return base::Fail(base::Errorf("json: {} must be a boolean", std::string(name)));
  }
  return std::optional<bool>(it->second.get<bool>());
}

void publishVelmoraThreadTagsUpdated(const std::shared_ptr<WorkspaceEventHub>& hub,
                                     const std::string& workspace_id, const std::string& thread_id,
                                     const std::vector<ChatTagSummary>& tags) {
  // Without a hub, a workspace or a thread there is no place to send the event, so nothing is
  // published.
  if (!hub || base::Trimmed(workspace_id).empty() || base::Trimmed(thread_id).empty()) return;
  // A lost announcement never fails the tool: the change is stored.
  (void)hub->PublishChatEvent(workspace_id, thread_id, "chat_tags_updated",
                              chatTagsUpdatedEventData(thread_id, tags));
}

// --- the framework

std::shared_ptr<ThreadToolAuditor> NewAuditLoggerThreadToolAuditor(
    std::shared_ptr<AuditLogger> logger) {
  // Null in, null out: the registration functions take a null auditor as "no auditing" and then
  // add no wrapper.
  if (!logger) return nullptr;
  return std::make_shared<AuditLoggerAuditor>(std::move(logger));
}

std::string VelmoraToolScope::resolveTargetThread(std::string_view requested) const {
  std::string id = base::Trimmed(requested);
  return id.empty() ? current_thread_id : id;
}

// Account, workspace and calling thread must all be present, so a handler given a scope need not
// test them for blanks. Any missing one gives the same error.
base::Result<VelmoraToolScope> resolveVelmoraToolScope(const base::Context& ctx) {
  RequestIdentityPtr identity = RequestIdentityFromContext(ctx);
  if (!identity) return base::Fail(ErrVelmoraToolScopeRequired);
  VelmoraToolScope scope{.account_id = base::Trimmed(identity->account_id),
                         .workspace_id = base::Trimmed(identity->workspace_id),
                         .current_thread_id = mcp::ChatIDFromContext(ctx).value_or("")};
  if (scope.account_id.empty() || scope.workspace_id.empty() || scope.current_thread_id.empty()) {
    return base::Fail(ErrVelmoraToolScopeRequired);
  }
  return scope;
}

// Resolves the scope anew at each call, from that call's context, and never reaches the inner
// handler if this fails.
mcp::ToolHandler withVelmoraToolScope(ScopedToolHandler handler) {
  return [handler = std::move(handler)](const base::Context& ctx,
                                        std::string_view args) -> base::Result<mcp::ToolResult> {
    VM_ASSIGN_OR_RETURN(VelmoraToolScope scope, resolveVelmoraToolScope(ctx));
    return handler(ctx, scope, args);
  };
}

// Allows a thread, archived or live, whose session lies in the scope's workspace. An unknown chat,
// a failed store read and a foreign workspace all end in the same denial, so the answer does not
// tell them apart.
base::Status authorizeThread(const base::Context& ctx, api::Store& store,
                             const std::string& thread_id, const VelmoraToolScope& scope) {
  // The message names the thread, and ErrThreadAccessDenied is kept as the cause.
  auto denied = [&] {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: thread {}", ErrThreadAccessDenied.message(), base::Quote(thread_id)),
        ErrThreadAccessDenied));
  };
  auto meta = store.GetChatMetaIncludingArchived(ctx, thread_id);
  if (!meta) return denied();
  auto session = store.GetSession(ctx, meta->session_id);
  if (!session || session->workspace_id != scope.workspace_id) return denied();
  return base::Ok();
}

// With default 20 and maximum 100, a request of 0 or -3 gives 20, 7 gives 7 and 500 gives 100. The
// cast comes last, when the value is already known to fit an int. The default itself is not held
// to the maximum.
int resolveLimit(int64_t requested, int default_limit, int max_limit) {
  if (requested <= 0) return default_limit;
  if (requested > max_limit) return max_limit;
  return static_cast<int>(requested);
}

// A blank cursor is valid and decodes to "". Any decoding failure is replaced by the one cursor
// error, without its details. The decoded text is not interpreted here.
base::Result<std::string> decodeThreadCursor(std::string_view text) {
  std::string trimmed = base::Trimmed(text);
  if (trimmed.empty()) return std::string();
  auto decoded = decodeUnpaddedURLBase64(trimmed);
  if (!decoded) return base::Fail(ErrInvalidThreadCursor);
  return decoded;
}

// A zero time gives "", which threadTagToolItem uses to leave out "appliedAt".
std::string formatToolTime(const Time& t) {
  if (t.IsZero()) return "";
  return FormatTimeSeconds(Time(t.instant(), 0));
}

// Sorts an error by words in its message, ignoring case, so rewording an error can change its
// category. The tests run in order and the first hit wins: "title is required for update" is
// "invalid_input", though "update" also appears among the storage words.
std::string titleToolAuditErrorCategory(const base::Error* err) {
  if (err == nullptr) return "unknown";
  std::string text = base::ToLowerASCII(err->message());
  if (containsAny(text, {"invalid input", "title is required", "characters or fewer"})) {
    return "invalid_input";
  }
  // "requires workspace context" is the wording setThreadTitle uses when another thread is named
  // without a scope.
  if (containsAny(text, {"access denied", "requires workspace context",
                         "authenticated identity required"})) {
    return "unauthorized";
  }
  if (containsAny(text, {"update", "store", "database", "sqlite"})) return "storage_error";
  return "unknown";
}

// Runs the handler, then records the call with its status and target, and returns the handler's
// result unchanged. The extra title details are added only for the tool named "set_thread_title".
mcp::ToolHandler withThreadToolAudit(std::string tool_name, mcp::ToolHandler handler,
                                     std::shared_ptr<ThreadToolAuditor> auditor) {
  return [tool_name = std::move(tool_name), handler = std::move(handler),
          auditor = std::move(auditor)](const base::Context& ctx,
                                        std::string_view args) -> base::Result<mcp::ToolResult> {
    const bool title_tool = tool_name == "set_thread_title";
    std::optional<velmoratools::SetChatTitleInput> title;
    if (title_tool) {
      // The arguments are parsed again for the audit alone. If that fails, the title stays unset
      // and its text, length and word count are left out, while the call is still recorded.
      if (auto parsed = velmoratools::ParseSetChatTitleInputFull(args)) title = std::move(*parsed);
    }

    base::Result<mcp::ToolResult> result = handler(ctx, args);

    RequestIdentityPtr identity = RequestIdentityFromContext(ctx);
    std::string account_id = identity ? identity->account_id : "";
    std::string workspace_id = identity ? identity->workspace_id : "";
    std::string source_chat = mcp::ChatIDFromContext(ctx).value_or("");
    std::string target = source_chat;
    // Lenient decoding, so the tool's other arguments do not matter. If the arguments do not
    // decode, or "threadId" is blank or not a string, the calling chat stays as the target.
    if (auto decoded = ToolArgs::Decode(args, {"threadId"}, false)) {
      if (auto id = decoded->String("threadId"); id && !base::Trimmed(*id).empty()) {
        target = base::Trimmed(*id);
      }
    }
    std::string status = "success";
    std::optional<std::string> error_message;
    if (!result) {
      status = "error";
      // Only a failed call has a message to record. A result that is merely flagged as an error,
      // below, sets the status and leaves the message unset.
      error_message = result.error().message();
    } else if (result->is_error) {
      status = "error";
    }

    nlohmann::json details = nlohmann::json::object();
    details["source_chat_id"] = source_chat;
    details["account_id"] = account_id;
    details["target_thread_id"] = target;
    if (title_tool) {
      details["tool_name"] = "set_thread_title";
      details["title_event_source"] = "set_chat_title";
      details["delivery_path"] = "server_tool";
      // If the title input did not parse, the scope is recorded as "current_thread", even when a
      // thread id was present in the arguments.
      bool sibling = title && !title->thread_id.empty() && title->thread_id != source_chat;
      details["target_scope"] = sibling ? "sibling_thread" : "current_thread";
      details["result"] = status;
      if (status == "error") {
        // A result flagged as an error has no error object, so null is passed and the category
        // becomes "unknown".
        details["error_category"] = titleToolAuditErrorCategory(result ? nullptr : &result.error());
      }
      if (title) {
        details["thread_title"] = title->title;
        details["title_length"] = velmoratools::CountRunes(title->title);
        details["title_word_count"] = wordCount(title->title);
      }
    }
    LogContext where{.workspace_id = workspace_id};
    // The chat is set only when known, so an absent chat is not recorded as an empty id.
    if (!source_chat.empty()) where.chat_id = source_chat;
    if (auditor) {
      auditor->LogToolCall(ctx, where, tool_name, "velmora_thread_tool", status, 0, details,
                           error_message);
    }
    return result;
  };
}

// Registers the title tool by itself. It is not wrapped in the scope check, because a chat may
// title itself without a workspace; setThreadTitle resolves the scope when another thread is
// named.
base::Status registerChatTitleTool(mcp::ToolRegistry* registry, std::shared_ptr<api::Store> store,
                                   std::shared_ptr<ThreadToolAuditor> auditor) {
  if (registry == nullptr) return base::Fail(base::Error::New("title tool: registry is required"));
  if (!store) return base::Fail(base::Error::New("title tool: store is required"));
  // The lambda holds a shared pointer, so the store lives as long as the registered handler.
  mcp::ToolHandler handler = [store](const base::Context& ctx, std::string_view args) {
    return setThreadTitle(ctx, *store, args);
  };
  if (auditor) handler = withThreadToolAudit("set_thread_title", std::move(handler), auditor);
  return registry->Register(threadToolDefinition("set_thread_title"), "other", std::move(handler));
}

// Registers every handler that threadToolHandlers returns. All required parts are checked before
// the first registration, so a missing one leaves the registry untouched.
base::Status registerThreadTools(mcp::ToolRegistry* registry, std::shared_ptr<api::Store> store,
                                 std::shared_ptr<WorkspaceEventHub> hub,
                                 ThreadPartsSummary summarize,
                                 std::shared_ptr<ThreadToolAuditor> auditor) {
  if (registry == nullptr)
    return base::Fail(base::Error::New("thread tools: registry is required"));
  if (!store) return base::Fail(base::Error::New("thread tools: store is required"));
  if (!summarize) return base::Fail(base::Error::New("thread tools: a parts summary is required"));
  for (auto& [name, scoped] : threadToolHandlers(store, hub, std::move(summarize))) {
    mcp::ToolHandler handler = withVelmoraToolScope(std::move(scoped));
    // Wrapped outside the scope check, so a call without scope is audited too.
    if (auditor) handler = withThreadToolAudit(name, std::move(handler), auditor);
    // The first refusal ends the loop and is returned with the tool's name; tools registered
    // before it are not taken back.
    if (auto s = registry->Register(threadToolDefinition(name), "other", std::move(handler)); !s) {
      return base::Fail(base::Wrap(s.error(), "thread tools: register {}", base::Quote(name)));
    }
  }
  return base::Ok();
}

}  // namespace velmora::api
