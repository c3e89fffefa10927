// The calling chat of a tool call, carried by the call's context.
//
// The MCP endpoint puts the chat of its path there, and the runner's
// tool-execute callback the chat of the turn; tools that act on "the current
// thread" read it back. Tools never take the calling chat from their
// arguments, so an agent cannot pose as another chat.
//
//   base::Context call = WithChatID(ctx, " chat_1 ");
//   std::optional<std::string> id = ChatIDFromContext(call);  // "chat_1"
//
// Thread-safety: contexts are immutable values; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"

namespace velmora::mcp {

// A context carrying `chat_id`, trimmed.
base::Context WithChatID(const base::Context& ctx, std::string_view chat_id);

// The carried chat id, trimmed; nullopt when none or blank.
std::optional<std::string> ChatIDFromContext(const base::Context& ctx);

}  // namespace velmora::mcp
