#include "runner/turn_update_preview.h"

#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/strings.h"
#include "chatpayload/block.h"
#include "chatpayload/compaction.h"
#include "chatpayload/tool_content.h"
#include "runnerproto/wire.h"

namespace velmora::runner {
namespace {

namespace rp = runnerproto;

constexpr size_t kPreviewBytes = chatpayload::kToolOutputPreviewBytes;
// What the kept content blocks of a reduced call may take together: room
// for the preview of one block even when its text escapes six bytes a byte.
constexpr size_t kContentBytes = 8 * kPreviewBytes;
// What a notification's envelope around its params takes, with room to spare:
// {"jsonrpc":"2.0","method":"turn/update","params":...}
constexpr size_t kEnvelopeBytes = 96;

// A block's texts, a lower bound of its encoding: a block over the budget by
// this alone is never encoded just to be measured.
size_t textBytes(const rp::ToolContentBlock& b) {
  return b.type.size() + b.content.text.size() + b.path.size() + b.old_text.size() +
         b.new_text.size() + b.terminal_id.size();
}
size_t textBytes(const rp::ToolLocationBlock& l) { return l.path.size(); }

// `b` as it may go out: itself, or its preview when its text is over the
// preview bound and compaction shortens it; none when it would have to go
// whole and is too large for that.
std::optional<rp::ToolContentBlock> sendable(const rp::ToolContentBlock& b) {
  if (textBytes(b) <= kPreviewBytes) return b;
  auto preview = chatpayload::ToolContentPreview(b.type, b.content.text, b.path, b.old_text,
                                                 b.new_text, b.terminal_id);
  if (!preview) return std::nullopt;
  return rp::ToolContentBlock{.type = std::move(preview->type),
                              .content = rp::RawJSON{std::move(preview->content)},
                              .path = b.path,
                              .terminal_id = b.terminal_id};
}

// The leading entries of `all` whose encodings fit `budget` together, each
// as `keep` gives it. Bytes bound the values too: a value takes at least two.
template <typename T, typename Keep>
std::vector<T> leading(const std::vector<T>& all, size_t budget, Keep keep) {
  std::vector<T> out;
  size_t left = budget;
  for (const T& entry : all) {
    std::optional<T> kept = keep(entry);
    if (!kept || textBytes(*kept) > left) break;
    const size_t size = rp::ToJSONText(*kept).size() + 1;  // and its comma
    if (size > left) break;
    left -= size;
    out.push_back(std::move(*kept));
  }
  return out;
}

std::string cut(const std::string& text) {
  return std::string(base::TruncateUTF8(text, kPreviewBytes));
}

rp::ToolContentBlock cutMark(size_t blocks_left_out, size_t locations_left_out, size_t bytes_total,
                             size_t bytes_left_out) {
  const chatpayload::Block mark =
      chatpayload::ListCutMark(blocks_left_out, locations_left_out, bytes_total, bytes_left_out);
  auto text = chatpayload::MarshalBlock(mark);
  return rp::ToolContentBlock{.type = mark.type, .content = rp::RawJSON{text ? *text : ""}};
}

template <typename T>
size_t textBytesOf(const std::vector<T>& all, size_t from) {
  size_t n = 0;
  for (size_t i = from; i < all.size(); ++i) n += textBytes(all[i]);
  return n;
}

std::string* textOf(rp::TurnEvent& ev) {
  if (ev.type == rp::kEventTypeToken) return &ev.token;
  if (ev.type == rp::kEventTypeThinking) return &ev.thinking;
  return nullptr;
}

}  // namespace

size_t TurnEventTextBytes(const rp::TurnEvent& ev) {
  size_t n = ev.token.size() + ev.thinking.size() + ev.error.size() + ev.tool_input.text.size() +
             ev.tool_result.size() + ev.tool_error.size() + textBytesOf(ev.tool_content, 0);
  if (ev.tool_locations) n += textBytesOf(*ev.tool_locations, 0);
  return n;
}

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
      .tool_content = leading(ev.tool_content, kContentBytes, sendable),
      .tool_locations_null = ev.tool_locations_null,
  };
  if (ev.tool_input.text.size() <= kPreviewBytes) {
    out.tool_input = ev.tool_input;
    out.tool_input_set = ev.tool_input_set;
  }
  if (ev.tool_locations) {
    out.tool_locations = leading(*ev.tool_locations, kPreviewBytes,
                                 [](const rp::ToolLocationBlock& l) { return l; });
  }
  const size_t blocks_cut = ev.tool_content.size() - out.tool_content.size();
  const size_t locations_cut =
      ev.tool_locations ? ev.tool_locations->size() - out.tool_locations->size() : 0;
  if (blocks_cut > 0 || locations_cut > 0) {
    size_t total = textBytesOf(ev.tool_content, 0);
    size_t left_out = textBytesOf(ev.tool_content, out.tool_content.size());
    if (ev.tool_locations) {
      total += textBytesOf(*ev.tool_locations, 0);
      left_out += textBytesOf(*ev.tool_locations, out.tool_locations->size());
    }
    out.tool_content.push_back(cutMark(blocks_cut, locations_cut, total, left_out));
  }
  return out;
}

std::optional<DividedTextEvent> DivideTextEvent(rp::TurnEvent& ev, size_t max_message_bytes,
                                                size_t max_part_bytes) {
  std::string* text = textOf(ev);
  // Most text fits at a glance: even escaped six bytes a byte, it leaves half
  // the message to the rest of the event.
  if (text == nullptr || 12 * text->size() <= max_message_bytes) {
    return std::nullopt;
  }
  DividedTextEvent out;
  out.text = std::move(*text);
  text->clear();
  // The rest of the event as it is written, its text left empty.
  const size_t rest = rp::ToJSONText(ev).size() + kEnvelopeBytes;
  // An event whose other members fill the message is not helped by pieces.
  const size_t room = rest < max_message_bytes / 2 ? max_message_bytes - rest : 0;
  if (room == 0 || base::JSONStringPrefixWithin(out.text, room) == out.text.size()) {
    *text = std::move(out.text);
    return std::nullopt;
  }
  // A part holds at least one character (an escape takes at most six
  // bytes), so every step moves on.
  const size_t part_bytes = std::max<size_t>(std::min(room, max_part_bytes), 6);
  std::string_view left = out.text;
  while (!left.empty()) {
    const size_t n = base::JSONStringPrefixWithin(left, part_bytes);
    left.remove_prefix(n);
    out.ends.push_back(out.text.size() - left.size());
  }
  out.shell = std::move(ev);
  return out;
}

rp::TurnEvent DividedTextEvent::Piece(size_t i) const {
  const size_t from = i == 0 ? 0 : ends[i - 1];
  rp::TurnEvent piece = shell;
  *textOf(piece) = text.substr(from, ends[i] - from);
  return piece;
}

}  // namespace velmora::runner
