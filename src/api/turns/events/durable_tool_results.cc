/*
 * Recovers tool results from a turn's stored events and merges them into the message being
 * accumulated for that turn. The replay function pages the events out of the port; the merge
 * function then turns each tool_result event into a message part, drops those already present, and
 * places the rest next to their tool calls. The merge does no I/O, so it works on whatever event
 * list the caller passes.
 */
#include "api/turns/events/durable_tool_results.h"

#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "base/json.h"
#include "persistence/errors.h"

namespace velmora::api {

// Null dependencies and an unknown turn both give an empty success, so callers see an error only
// when the lookup fails otherwise or a page read fails. A failure on a later page discards the
// events gathered so far.
base::Result<std::vector<runtimeevents::DurableEvent>> replayDurableTurnEvents(
    const base::Context& ctx, persistence::RuntimeTurnRepository* turns,
    runtimeevents::DurableEventPort* events, const std::string& turn_id) {
  std::vector<runtimeevents::DurableEvent> out;
  if (turns == nullptr || events == nullptr) return out;
  auto row = turns->GetByID(ctx, turn_id);
  if (!row) {
    if (base::Is(row.error(), persistence::ErrNotFound)) return out;
    return base::Fail(row.error());
  }
  int64_t cursor = 0;
  while (true) {
    auto page = events->ReplayThreadEvents(ctx, {.workspace_id = row->workspace_id,
                                                 .root_chat_id = row->root_chat_id,
                                                 .chat_id = row->chat_id,
                                                 .turn_id = row->id,
                                                 .after_workspace_seq = 0,
                                                 .after_turn_seq = cursor,
                                                 .limit = kDurableReplayPageSize});
    if (!page) return base::Fail(page.error());
    if (page->empty()) break;
    // The last event's turn_seq becomes the exclusive-looking lower bound of the next request, so
    // paging relies on events arriving in ascending turn_seq.
    cursor = page->back().turn_seq;
    size_t n = page->size();
    out.insert(out.end(), std::make_move_iterator(page->begin()),
               std::make_move_iterator(page->end()));
    // A short page ends the loop without another query; a last page that is exactly full costs one
    // more, which comes back empty.
    if (n < static_cast<size_t>(kDurableReplayPageSize)) break;
  }
  return out;
}

// Yields nothing for a payload that is not a JSON object or lacks a non-empty string tool_call_id.
// Non-string fields read as empty, and a non-empty error replaces the result text and sets
// is_error.
std::optional<MessagePart> durableToolResultPart(const runtimeevents::DurableEvent& event) {
  auto j = base::ParseJSON(event.payload, base::kOwnJSONLimits);
  if (!j || !j->is_object()) return std::nullopt;
  auto text = [&](const char* key) -> std::string {
    auto it = j->find(key);
    return it != j->end() && it->is_string() ? it->get<std::string>() : "";
  };
  std::string id = text("tool_call_id");
  if (id.empty()) return std::nullopt;
  std::string error = text("error");
  MessagePart part;
  part.type = "tool_result";
  part.tool_result = MessagePartToolResult{.tool_call_id = id,
                                           .content = error.empty() ? text("result") : error,
                                           .is_error = !error.empty()};
  return part;
}

// With parts [text, call A, result A, call B], a new result for A goes in at index 3, before call
// B. Results seen before their call do not count, and without a matching call the part is
// appended.
std::vector<MessagePart> insertToolResultAfterMatchingToolCall(std::vector<MessagePart> parts,
                                                               MessagePart part) {
  if (!part.tool_result) {
    parts.push_back(std::move(part));
    return parts;
  }
  const std::string& id = part.tool_result->tool_call_id;
  std::optional<size_t> last;
  bool call_seen = false;
  for (size_t i = 0; i < parts.size(); ++i) {
    const MessagePart& p = parts[i];
    if (p.type == "tool_call" && p.tool_call && p.tool_call->id == id) {
      call_seen = true;
      last = i;
    } else if (call_seen && p.type == "tool_result" && p.tool_result &&
               p.tool_result->tool_call_id == id) {
      last = i;
    }
  }
  if (!last || *last + 1 == parts.size()) {
    parts.push_back(std::move(part));
  } else {
    parts.insert(parts.begin() + static_cast<std::ptrdiff_t>(*last + 1), std::move(part));
  }
  return parts;
}

std::pair<MessageAccumulator, bool> mergeDurableToolResultsIntoAccumulator(
    MessageAccumulator acc, const std::vector<runtimeevents::DurableEvent>& events) {
  if (events.empty()) return {std::move(acc), false};
  std::vector<MessagePart> parts = acc.BuildParts();
  using Key = std::tuple<std::string, std::string, bool>;
  std::set<Key> seen;
  for (const auto& p : parts) {
    if (p.type == "tool_result" && p.tool_result && !p.tool_result->tool_call_id.empty()) {
      seen.insert({p.tool_result->tool_call_id, p.tool_result->content, p.tool_result->is_error});
    }
  }
  bool changed = false;
  for (const auto& ev : events) {
    if (ev.event_type != "tool_result") continue;
    auto part = durableToolResultPart(ev);
    if (!part) continue;
    Key key{part->tool_result->tool_call_id, part->tool_result->content,
            part->tool_result->is_error};
    // Identity is id, content and error flag together, so a repeated event is skipped, while a
    // different result for the same call is added after the earlier one.
    if (!seen.insert(key).second) continue;
    parts = insertToolResultAfterMatchingToolCall(std::move(parts), std::move(*part));
    changed = true;
  }
  // With nothing added, the original accumulator is handed back instead of one rebuilt from parts.
  if (!changed) return {std::move(acc), false};
  return {MessageAccumulator::FromParts(std::move(parts)), true};
}

}  // namespace velmora::api
