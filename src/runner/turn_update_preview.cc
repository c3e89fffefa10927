#include "runner/turn_update_preview.h"

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "chatpayload/compaction.h"
#include "runnerproto/wire.h"

namespace velmora::runner {
namespace {

namespace rp = runnerproto;

constexpr size_t kPreviewBytes = chatpayload::kToolOutputPreviewBytes;

// A block's texts, a lower bound of its encoding: a block over the budget by
// this alone is never encoded just to be measured.
size_t textBytes(const rp::ToolContentBlock& b) {
  return b.type.size() + b.content.text.size() + b.path.size() + b.old_text.size() +
         b.new_text.size() + b.terminal_id.size();
}
size_t textBytes(const rp::ToolLocationBlock& l) { return l.path.size(); }

// The leading entries of `all` whose encodings fit the preview bound
// together. Bytes bound the values too: a value takes at least two.
template <typename T>
std::vector<T> leading(const std::vector<T>& all) {
  std::vector<T> out;
  size_t left = kPreviewBytes;
  for (const T& entry : all) {
    if (textBytes(entry) > left) break;
    const size_t size = rp::ToJSONText(entry).size() + 1;  // and its comma
    if (size > left) break;
    left -= size;
    out.push_back(entry);
  }
  return out;
}

std::string cut(const std::string& text) {
  return std::string(base::TruncateUTF8(text, kPreviewBytes));
}

}  // namespace

std::optional<rp::TurnEvent> ReducedTurnEvent(const rp::TurnEvent& ev) {
  if (ev.type != rp::kEventTypeToolCall && ev.type != rp::kEventTypeToolUpdate &&
      ev.type != rp::kEventTypeToolResult) {
    return std::nullopt;
  }
  rp::TurnEvent out{
      .parent_tool_call_id = ev.parent_tool_call_id,
      .turn_id = ev.turn_id,
      .seq = ev.seq,
      .type = ev.type,
      .tool_call_id = ev.tool_call_id,
      .tool_name = ev.tool_name,
      .tool_result = cut(ev.tool_result),
      .tool_error = cut(ev.tool_error),
      .tool_title = ev.tool_title,
      .tool_kind = ev.tool_kind,
      .tool_status = ev.tool_status,
      .tool_started_at_ms = ev.tool_started_at_ms,
      .tool_content = leading(ev.tool_content),
      .tool_locations_null = ev.tool_locations_null,
  };
  if (ev.tool_input.text.size() <= kPreviewBytes) {
    out.tool_input = ev.tool_input;
    out.tool_input_set = ev.tool_input_set;
  }
  if (ev.tool_locations) out.tool_locations = leading(*ev.tool_locations);
  return out;
}

}  // namespace velmora::runner
