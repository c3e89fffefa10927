// Turn transcript rebuild.
#include "api/turns/events/transcript_rebuild.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "state/runtimestate/runtime_event_storage_adapter.h"

namespace velmora::api {
namespace {

using nlohmann::ordered_json;

// A missing or null member reads as empty, so optional fields need no special case. Any other type
// throws, which makes applyTurnEventToAccumulator drop the whole event: {"content":5} adds no text
// at all.
std::string Str(const ordered_json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::invalid_argument(key);
  return it->get<std::string>();
}

// Same contract as Str with 0 as the default. A number written with a fraction, even 7.0, is not
// an integer to the parser and throws.
int64_t Int(const ordered_json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return 0;
  if (!it->is_number_integer()) throw std::invalid_argument(key);
  return it->get<int64_t>();
}

// Keeps "no target" apart from a target whose members are all empty.
std::optional<ToolCallTarget> Target(const ordered_json& o) {
  auto it = o.find("target");
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_object()) throw std::invalid_argument("target");
  // Filled by position with five strings, so this order must follow the struct's declaration; a
  // swap would still compile.
  return ToolCallTarget{Str(*it, "kind"), Str(*it, "rawPath"), Str(*it, "displayPath"),
                        Str(*it, "root"), Str(*it, "command")};
}

PositionBlock Position(const ordered_json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_object()) throw std::invalid_argument(key);
  return {Int(*it, "line"), Int(*it, "character")};
}

// Returns none for a missing or null member and an empty list for []. The tool_update branch
// passes that difference on to the accumulator, while tool_call folds both into an empty list.
std::optional<std::vector<ToolCallLocationBlock>> Locations(const ordered_json& o) {
  auto it = o.find("tool_locations");
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) throw std::invalid_argument("tool_locations");
  std::vector<ToolCallLocationBlock> out;
  for (const auto& l : *it) {
    if (!l.is_object()) throw std::invalid_argument("location");
    // One bad entry throws and loses the whole event, not just that location; a missing uri only
    // reads as empty.
    ToolCallLocationBlock b{Str(l, "uri"), std::nullopt};
    if (auto r = l.find("range"); r != l.end() && !r->is_null()) {
      if (!r->is_object()) throw std::invalid_argument("range");
      b.range = RangeBlock{Position(*r, "start"), Position(*r, "end")};
    }
    out.push_back(std::move(b));
  }
  return out;
}

std::vector<chatpayload::Block> Blocks(const ordered_json& o) {
  auto it = o.find("tool_content");
  if (it == o.end() || it->is_null()) return {};
  if (!it->is_array()) throw std::invalid_argument("tool_content");
  std::vector<chatpayload::Block> out;
  for (const auto& b : *it) {
    auto block = chatpayload::BlockFromJSON(b);
    // Skipping the refused block instead would leave a message with part of its content silently
    // gone.
    if (!block) throw std::invalid_argument("block");
    out.push_back(std::move(*block));
  }
  return out;
}

// "input" present and not null sets the flag and keeps the raw text.
std::pair<std::string, bool> Input(const ordered_json& o) {
  auto it = o.find("input");
  // Only absence and null clear the flag: "", 0, false and {} still count as input. A string is
  // dumped with its quotes, so the text stays valid JSON.
  if (it == o.end() || it->is_null()) return {"", false};
  return {base::DumpJSON(*it), true};
}

// Each branch decodes its fields before it changes the accumulator, so a decoder that throws
// leaves no half-applied event behind. Keep that order when adding a branch.
void Apply(MessageAccumulator& acc, const std::string& type, const ordered_json& d) {
  if (!d.is_object()) return;
  if (type == "token") {
    acc.AddContent(Str(d, "content"));
  } else if (type == "thinking") {
    acc.AddThinking(Str(d, "content"));
  } else if (type == "plan") {
    std::vector<PlanEntryData> entries;
    if (auto it = d.find("entries"); it != d.end() && !it->is_null()) {
      // Returning before SetPlan keeps the earlier plan when the entries are malformed. Missing or
      // null entries do reach SetPlan, with an empty list.
      if (!it->is_array()) return;
      for (const auto& e : *it) {
        if (!e.is_object()) return;
        entries.push_back({Str(e, "content"), Str(e, "priority"), Str(e, "status")});
      }
    }
    acc.SetPlan(entries);
  } else if (type == "tool_call") {
    std::string id = Str(d, "tool_call_id");
    // Later updates and results find their call by this id, so a call without one could never be
    // matched.
    if (id.empty()) return;
    auto [input, input_set] = Input(d);
    auto locations = Locations(d);
    acc.AddOrUpdateToolCall(
        {.parent_tool_call_id = Str(d, "parent_tool_call_id"),
         .id = id,
         .name = Str(d, "name"),
         .title = Str(d, "title"),
         .kind = Str(d, "kind"),
         .arguments = input_set ? input : "",
         .status = Str(d, "status"),
         .target = Target(d),
         .started_at = Int(d, "started_at"),
         .content = Blocks(d),
         .locations = locations.value_or(std::vector<ToolCallLocationBlock>{})});
  } else if (type == "tool_update") {
    std::string id = Str(d, "tool_call_id");
    if (id.empty()) return;
    auto [input, input_set] = Input(d);
    // input_set and the optional locations go along with the values, so the accumulator can tell a
    // field the update left out from one it set to empty.
    acc.UpsertToolCallFromUpdate(id, Str(d, "status"), Str(d, "title"), input_set, Locations(d),
                                 input, Blocks(d), Target(d), Str(d, "parent_tool_call_id"));
  } else if (type == "tool_result") {
    std::string id = Str(d, "tool_call_id");
    if (id.empty()) return;
    std::string error = Str(d, "error");
    std::string result = Str(d, "result");
    // As the stream processor does when the result arrives, so a rebuilt
    // message never shows a finished tool as still running.
    if (auto part = acc.FindToolCall(id)) part->status = "completed";
    // A non-empty error wins over the result: result "r" with error "e" records "e" and sets the
    // error flag. The call's status is "completed" in both cases.
    acc.AddToolResult(id, error.empty() ? result : error, !error.empty());
  } else if (type == "info_message") {
    acc.AddInfoMessage(Str(d, "id"), Str(d, "content"), Int(d, "created_at"));
  } else if (type == "steering") {
    // This payload spells its time createdAt, while info_message uses created_at. A key that does
    // not match would read as 0 without any error.
    SteeringEventData s{Str(d, "type"), Str(d, "id"), Str(d, "content"), Int(d, "createdAt"),
                        Str(d, "phase")};
    if (s.id.empty()) return;
    acc.UpsertSteering(s);
  } else if (type == "permission_request") {
    auto it = d.find("diff");
    // A request without a diff adds nothing to the message, so it is no error.
    if (it == d.end() || it->is_null()) return;
    if (!it->is_object()) return;
    acc.AttachToolCallDiff(Str(d, "tool_call_id"), Str(*it, "filePath"), Str(*it, "oldContent"),
                           Str(*it, "newContent"));
  }
}

// Filters by type before the data is parsed. The list must match the branches of Apply: a type
// handled there but missing here would never get that far.
bool Shapes(const std::string& type) {
  for (const char* t : {"token", "thinking", "plan", "tool_call", "tool_update", "tool_result",
                        "info_message", "steering", "permission_request"}) {
    if (type == t) return true;
  }
  return false;
}

}  // namespace

// The turn id and sequence are not looked at, so nothing here sorts or drops repeats: the order of
// the calls is the order of the message.
void applyTurnEventToAccumulator(MessageAccumulator* acc, const std::string& /*turn_id*/,
                                 int64_t /*seq*/, const std::string& type,
                                 const std::string& data) {
  if (!acc || !Shapes(type)) return;
  auto v = base::ParseOrderedJSON(data, base::kOwnJSONLimits);
  if (!v) return;
  // A member of the wrong type makes the whole event undecodable: it is
  // skipped. The decoders throw only std::invalid_argument; nlohmann's own
  // type errors are caught as well.
  try {
    Apply(*acc, type, *v);
  } catch (const std::exception&) {
  }
}

// Folds the events in the order of the vector, which the caller must already have sorted. A
// skipped event does not stop the ones after it.
MessageAccumulator accumulatorFromTurnEvents(const std::vector<ChatTurnEvent>& events) {
  MessageAccumulator acc;
  for (const auto& e : events) applyTurnEventToAccumulator(&acc, e.turn_id, e.seq, e.type, e.data);
  return acc;
}

// Converts to the live event type so that stored and live events go through the same decoders and
// cannot drift apart.
MessageAccumulator accumulatorFromDurableEvents(
    const std::vector<runtimeevents::DurableEvent>& events) {
  std::vector<ChatTurnEvent> converted;
  converted.reserve(events.size());
  for (const auto& e : events) {
    converted.push_back({e.turn_id, e.turn_seq, e.event_type, e.payload});
  }
  return accumulatorFromTurnEvents(converted);
}

// Two conversions, storage row to durable event to turn event, then one replay. Parts stay empty
// when no event shaped the message.
RebuiltTurnTranscript RebuildTurnTranscript(const std::vector<persistence::RuntimeEvent>& events) {
  std::vector<runtimeevents::DurableEvent> durable;
  durable.reserve(events.size());
  for (const auto& row : events) durable.push_back(runtimestate::RuntimeEventFromStorage(row));
  MessageAccumulator acc = accumulatorFromDurableEvents(durable);
  return {.parts = acc.MarshalParts(), .content = acc.Content()};
}

}  // namespace velmora::api
