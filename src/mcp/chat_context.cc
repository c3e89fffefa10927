/*
 * Stores a trimmed chat id in a derived context and reads it back. A blank id is stored as well,
 * so it hides an id set further out and reads as none.
 */
#include "mcp/chat_context.h"

#include "base/strings.h"

namespace velmora::mcp {

namespace {
// Private key: nothing else stores values under it.
const base::ContextKey<std::string> kChatIDKey{"mcp_chat_id"};
}  // namespace

base::Context WithChatID(const base::Context& ctx, std::string_view chat_id) {
  return ctx.WithValue(kChatIDKey, base::Trimmed(chat_id));
}

std::optional<std::string> ChatIDFromContext(const base::Context& ctx) {
  const std::string* id = ctx.Value(kChatIDKey);
  if (id == nullptr) return std::nullopt;
  std::string trimmed = base::Trimmed(*id);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

}  // namespace velmora::mcp
