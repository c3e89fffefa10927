/*
 * Builds an assistant message out of streamed text, thinking, tool calls, results, plans and
 * notes, and converts its parts to and from JSON. Text of one type grows in an open run, which
 * flush closes into a part before a part of another kind is appended, so parts keep their order of
 * arrival. A tool call record is shared by its part and an id map, so an update found through the
 * map shows up where the part stands. Marshalling encodes the closed parts and the open run in
 * place, either strictly or in a storable form that reduces the tool calls it cannot store.
 */
#include "api/turns/events/message_accumulator.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <utility>

#include "base/json.h"
#include "base/strings.h"
#include "chatpayload/compaction.h"
#include "chatpayload/tool_content.h"

namespace velmora::api {
namespace {

using nlohmann::ordered_json;

bool isBlank(std::string_view s) { return base::TrimSpace(s).empty(); }

// id, name, title, kind and status are written even when empty, the other keys only when set.
// Fails when the arguments are not valid JSON within the limits or a content block does not
// encode.
base::Result<ordered_json> toolCallToJSON(const MessagePartToolCall& c) {
  ordered_json j = ordered_json::object();
  if (!c.parent_tool_call_id.empty()) j["parent_tool_call_id"] = c.parent_tool_call_id;
  j["id"] = c.id;
  j["name"] = c.name;
  j["title"] = c.title;
  j["kind"] = c.kind;
  // Arguments are held as JSON text but embedded as a value, not as a quoted string, so they have
  // to parse first. Text cut off in the middle of an object fails the whole call.
  if (!c.arguments.empty()) {
    auto args = base::ParseOrderedJSON(c.arguments, base::kOwnJSONLimits);
    if (!args) return base::Fail(base::Wrap(args.error(), "marshal tool call arguments"));
    j["arguments"] = std::move(*args);
  }
  j["status"] = c.status;
  if (c.target) j["target"] = ToolCallTargetToJSON(*c.target);
  if (c.started_at != 0) j["started_at"] = c.started_at;
  if (!c.content.empty()) {
    VM_ASSIGN_OR_RETURN(ordered_json blocks, chatpayload::BlocksToJSON(c.content));
    j["content"] = std::move(blocks);
  }
  if (!c.locations.empty()) {
    ordered_json locs = ordered_json::array();
    for (const auto& l : c.locations) locs.push_back(ToolCallLocationToJSON(l));
    j["locations"] = std::move(locs);
  }
  return j;
}

// Only a tool call can make this fail. ParseMessageParts and readToolCall read the same key names,
// and writeParts repeats the type and content keys for runs, so a change to the format has to be
// made in all of them.
base::Result<ordered_json> partToJSON(const MessagePart& p) {
  ordered_json j = ordered_json::object();
  if (!p.phase.empty()) j["phase"] = p.phase;
  j["type"] = p.type;
  if (!p.id.empty()) j["id"] = p.id;
  if (!p.content.empty()) j["content"] = p.content;
  if (p.created_at != 0) j["createdAt"] = p.created_at;
  if (p.tool_call) {
    VM_ASSIGN_OR_RETURN(ordered_json call, toolCallToJSON(*p.tool_call));
    j["toolCall"] = std::move(call);
  }
  if (p.tool_result) {
    ordered_json r = ordered_json::object();
    r["toolCallId"] = p.tool_result->tool_call_id;
    r["content"] = p.tool_result->content;
    r["isError"] = p.tool_result->is_error;
    if (p.tool_result->duration_ms != 0) r["durationMs"] = p.tool_result->duration_ms;
    j["toolResult"] = std::move(r);
  }
  if (!p.entries.empty()) {
    ordered_json entries = ordered_json::array();
    for (const auto& e : p.entries) {
      entries.push_back({{"content", e.content}, {"priority", e.priority}, {"status", e.status}});
    }
    j["entries"] = std::move(entries);
  }
  return j;
}

// Decoding: a member of the wrong JSON type fails the whole document, as a
// strict decoder would; null leaves the field empty.
struct Reader {
  // Borrowed: the JSON object must outlive the reader.
  const ordered_json& obj;
  // Once false it stays false, so a caller can read all members first and check once at the end.
  bool ok = true;

  std::string str(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return "";
    if (!it->is_string()) {
      ok = false;
      return "";
    }
    return it->get<std::string>();
  }
  // Only JSON integers pass: 5 is read, while 5.0 is a floating-point value and fails the
  // document.
  int64_t integer(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return 0;
    if (!it->is_number_integer()) {
      ok = false;
      return 0;
    }
    return it->get<int64_t>();
  }
  bool boolean(const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return false;
    if (!it->is_boolean()) {
      ok = false;
      return false;
    }
    return it->get<bool>();
  }
  // A null result means either absent or null, with ok unchanged, or the wrong type, with ok
  // cleared. A caller that skips on null must therefore still check ok. The pointer refers into
  // obj.
  const ordered_json* member(const char* key, bool (ordered_json::*is)() const noexcept) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    if (!((*it).*is)()) {
      ok = false;
      return nullptr;
    }
    return &*it;
  }
};

// A missing position is accepted and leaves `out` as it was. A position of the wrong type also
// arrives here as null, so the caller has to check its own reader for that.
bool readPosition(const ordered_json* j, PositionBlock& out) {
  if (j == nullptr) return true;
  Reader r{*j};
  out.line = r.integer("line");
  out.character = r.integer("character");
  return r.ok;
}

// Fills `c` as it goes and returns false at malformed nested values, so after a failure `c` may be
// half filled and has to be dropped.
bool readToolCall(const ordered_json& j, MessagePartToolCall& c) {
  Reader r{j};
  c.parent_tool_call_id = r.str("parent_tool_call_id");
  c.id = r.str("id");
  c.name = r.str("name");
  c.title = r.str("title");
  c.kind = r.str("kind");
  // Arguments may be any JSON value, so they go back to text without a type check. An explicit
  // null becomes the text null here, whereas for the other members it means unset.
  if (auto it = j.find("arguments"); it != j.end()) c.arguments = base::DumpJSON(*it);
  c.status = r.str("status");
  if (const ordered_json* t = r.member("target", &ordered_json::is_object)) {
    Reader tr{*t};
    c.target = ToolCallTarget{tr.str("kind"), tr.str("rawPath"), tr.str("displayPath"),
                              tr.str("root"), tr.str("command")};
    // Each nested object has a reader of its own, whose failure the outer `r` does not see, so it
    // is checked on the spot.
    if (!tr.ok) return false;
  }
  c.started_at = r.integer("started_at");
  if (const ordered_json* blocks = r.member("content", &ordered_json::is_array)) {
    for (const auto& b : *blocks) {
      auto block = chatpayload::BlockFromJSON(b);
      if (!block) return false;
      c.content.push_back(std::move(*block));
    }
  }
  if (const ordered_json* locs = r.member("locations", &ordered_json::is_array)) {
    for (const auto& l : *locs) {
      if (!l.is_object()) return false;
      Reader lr{l};
      ToolCallLocationBlock loc{.uri = lr.str("uri")};
      if (const ordered_json* range = lr.member("range", &ordered_json::is_object)) {
        RangeBlock rb;
        Reader rr{*range};
        // rr.ok comes last on purpose: the two member calls before it may clear it, and
        // readPosition accepts the null they return in that case.
        if (!readPosition(rr.member("start", &ordered_json::is_object), rb.start) ||
            !readPosition(rr.member("end", &ordered_json::is_object), rb.end) || !rr.ok) {
          return false;
        }
        loc.range = rb;
      }
      if (!lr.ok) return false;
      c.locations.push_back(std::move(loc));
    }
  }
  return r.ok;
}

// Gives `existing` followed by those diff blocks of `incoming` it does not hold yet; other
// incoming blocks are dropped. Each candidate is compared with the growing output, so a diff
// repeated within `incoming` is added once.
std::vector<chatpayload::Block> appendUniqueDiffBlocks(
    const std::vector<chatpayload::Block>& existing,
    const std::vector<chatpayload::Block>& incoming) {
  std::vector<chatpayload::Block> out = existing;
  // Two blocks are the same when their encoded forms are equal. If either does not encode, the
  // main fields are compared instead.
  auto same = [](const chatpayload::Block& a, const chatpayload::Block& b) {
    auto ja = chatpayload::MarshalBlock(a);
    auto jb = chatpayload::MarshalBlock(b);
    if (ja && jb) return *ja == *jb;
    return a.type == b.type && a.path == b.path && a.old_text == b.old_text &&
           a.new_text == b.new_text && a.content == b.content;
  };
  for (const auto& b : incoming) {
    if (!IsDiffBlock(b)) continue;
    bool dup = std::any_of(out.begin(), out.end(), [&](const chatpayload::Block& o) {
      return IsDiffBlock(o) && same(o, b);
    });
    if (!dup) out.push_back(b);
  }
  return out;
}

bool hasDiffBlock(const std::vector<chatpayload::Block>& blocks) {
  return std::any_of(blocks.begin(), blocks.end(), IsDiffBlock);
}

// What a call shows once an update brought the (non-empty) content `next`.
// Content replaces what was shown, keeping its diffs; an update whose only
// content is the runner's mark of cut lists had none of its own (its
// locations were cut), so the call keeps what it showed and takes the mark in
// place of an earlier one.
std::vector<chatpayload::Block> updatedContent(const std::vector<chatpayload::Block>& shown,
                                               std::vector<chatpayload::Block> next) {
  // all_of is true for an empty list, which is why `next` must not be empty. Example: shown [text,
  // mark 1] with next [mark 2] gives [text, mark 2], so marks do not pile up.
  if (std::all_of(next.begin(), next.end(), chatpayload::IsListCutMark)) {
    std::vector<chatpayload::Block> out;
    out.reserve(shown.size() + next.size());
    for (const auto& b : shown) {
      if (!chatpayload::IsListCutMark(b)) out.push_back(b);
    }
    std::move(next.begin(), next.end(), std::back_inserter(out));
    return out;
  }
  // New content goes first and the old diffs follow: shown [text a, diff d] with next [text b]
  // gives [text b, diff d]. If `next` brings a diff of its own, it replaces everything shown.
  if (hasDiffBlock(shown) && !hasDiffBlock(next)) return appendUniqueDiffBlocks(next, shown);
  return next;
}

}  // namespace

// The type alone does not decide: a block under another type name that carries old text, new text
// or hunks is kept and deduplicated as a diff too.
bool IsDiffBlock(const chatpayload::Block& b) {
  return b.type == "file_diff" || b.type == "file_diff_preview" || !b.old_text.empty() ||
         !b.new_text.empty() || !b.hunks.empty();
}

namespace {

// The open run of a message: a text or thinking part not closed yet, seen
// where the accumulator holds it.
struct OpenRun {
  // Both members are views into the accumulator's strings, valid only until the run changes or is
  // closed.
  std::string_view type;
  std::string_view content;
};

// A part of its type and text alone (a text or thinking run): it is written
// straight into the array, not through a tree that would copy its text.
bool isRun(const MessagePart& p) {
  // A part with any of these fields set must go through partToJSON, since the direct writer knows
  // only type and content and would lose the rest. A new field in MessagePart has to be tested
  // here as well.
  return p.phase.empty() && p.id.empty() && p.created_at == 0 && !p.tool_call && !p.tool_result &&
         p.entries.empty();
}

// The parts as a JSON array: "[", then `each` on every part that is not a
// run, then `open`, and "]". Runs are written as partToJSON writes them (the
// same keys, in the same order, through the same string writer), without a
// copy of their text; the text is reserved for up front, so the array is
// not grown (and held twice) on the way.
template <typename Part>
std::string writeParts(std::span<const MessagePart> parts, const OpenRun* open, Part&& each) {
  // Two bytes for the brackets, and 32 per part for keys and punctuation; a text run with content
  // needs 28 of them. Escapes and tool calls can exceed this estimate, and then the string simply
  // grows.
  size_t bytes = 2;
  for (const MessagePart& p : parts) bytes += p.content.size() + 32;
  if (open != nullptr) bytes += open->content.size() + 32;
  std::string out;
  out.reserve(bytes);
  out = "[";
  auto run = [&](std::string_view type, std::string_view content) {
    // A size above 1 means an element already follows the bracket. Testing the text rather than
    // the part's index keeps the commas right when `each` writes nothing for a part.
    if (out.size() > 1) out += ',';
    out += "{\"type\":";
    base::AppendJSONString(out, type);
    if (!content.empty()) {
      out += ",\"content\":";
      base::AppendJSONString(out, content);
    }
    out += '}';
  };
  for (const MessagePart& p : parts) {
    if (isRun(p)) {
      run(p.type, p.content);
    } else {
      each(out, p);
    }
  }
  // The open run is the newest output, so it goes behind all closed parts.
  if (open != nullptr) run(open->type, open->content);
  out += ']';
  return out;
}

// Appends `j` to the array text `out` ("[" so far, or "[...").
void appendElement(std::string& out, const ordered_json& j) {
  if (out.size() > 1) out += ',';
  out += base::DumpJSON(j);
}

// All or nothing: one part that does not encode fails the whole array, and the first error is the
// one returned.
base::Result<std::string> marshalParts(std::span<const MessagePart> parts, const OpenRun* open) {
  std::optional<base::Error> failed;
  std::string out = writeParts(parts, open, [&](std::string& into, const MessagePart& p) {
    // writeParts has no way to stop early, so after a failure the remaining calls just return.
    if (failed) return;
    auto j = partToJSON(p);
    if (!j) {
      failed = j.error();
      return;
    }
    appendElement(into, *j);
  });
  if (failed) return base::Fail(std::move(*failed));
  return out;
}

}  // namespace

// Takes finished parts with no open run; an empty vector gives an empty array.
base::Result<std::string> MarshalMessageParts(const std::vector<MessagePart>& parts) {
  return marshalParts(parts, nullptr);
}

namespace {

// The bytes a tool call's content holds, for the preview that stands for it.
int64_t contentBytes(const std::vector<chatpayload::Block>& blocks) {
  // Only these four fields count, not paths or hunks: 10 bytes of content with 5 of old and 7 of
  // new text make 22.
  int64_t n = 0;
  for (const auto& b : blocks) {
    n += static_cast<int64_t>(b.content.size() + b.old_text.size() + b.new_text.size() +
                              b.raw_content.size());
  }
  return n;
}

// A part the store takes as it is: it encodes, and its tool call compacts.
std::optional<ordered_json> storablePart(const MessagePart& p) {
  auto j = partToJSON(p);
  if (!j) return std::nullopt;
  if (!p.tool_call) return std::move(*j);
  // The compaction works on an array of parts, so the part is tried in an array of one. Its output
  // serves only as a test; the part is returned uncompacted.
  ordered_json one = ordered_json::array();
  one.push_back(*j);
  if (!chatpayload::CompactMessagePartsJSON(base::DumpJSON(one))) return std::nullopt;
  return std::move(*j);
}

// Writes what it can instead of failing. A tool call that cannot be stored is tried again without
// arguments and content, and its id is appended to `reduced`, which is not cleared first.
std::string marshalStorableParts(std::span<const MessagePart> parts, const OpenRun* open,
                                 std::vector<std::string>& reduced) {
  return writeParts(parts, open, [&](std::string& out, const MessagePart& p) {
    if (auto j = storablePart(p)) {
      appendElement(out, *j);
      return;
    }
    if (!p.tool_call) return;  // only a tool call can fail to encode
    reduced.push_back(p.tool_call->id);
    MessagePart cut = p;
    // The copied part still points to the accumulator's own record, so the cut needs a new one;
    // clearing through the shared pointer would empty the live call.
    cut.tool_call = std::make_shared<MessagePartToolCall>(*p.tool_call);
    cut.tool_call->arguments.clear();
    cut.tool_call->content.clear();
    // The preview stands for content omitted in full: 22 bytes give a total of 22 and 22 omitted.
    // Content that holds no bytes gets no preview.
    if (const int64_t bytes = contentBytes(p.tool_call->content); bytes > 0) {
      cut.tool_call->content.push_back({.type = "text_preview",
                                        .total_bytes = bytes,
                                        .omitted_bytes = bytes,
                                        .truncated = true});
    }
    // If even the reduced call cannot be stored, the part is left out, and its id in `reduced` is
    // the only trace of it.
    if (auto j = storablePart(cut)) appendElement(out, *j);
  });
}

}  // namespace

std::string MarshalStorableMessageParts(const std::vector<MessagePart>& parts,
                                        std::vector<std::string>& reduced) {
  return marshalStorableParts(parts, nullptr, reduced);
}

// Reads what MarshalMessageParts writes. One malformed part fails the whole document, while
// unknown keys are ignored and missing ones, even the type, leave their fields empty.
base::Result<std::vector<MessagePart>> ParseMessageParts(std::string_view json) {
  VM_ASSIGN_OR_RETURN(ordered_json doc, base::ParseOrderedJSON(json, base::kOwnJSONLimits));
  if (!doc.is_array()) return base::Fail(base::Error::New("message parts: not a JSON array"));
  std::vector<MessagePart> out;
  for (const auto& j : doc) {
    if (!j.is_object()) return base::Fail(base::Error::New("message parts: part is not an object"));
    Reader r{j};
    MessagePart p;
    p.phase = r.str("phase");
    p.type = r.str("type");
    p.id = r.str("id");
    p.content = r.str("content");
    p.created_at = r.integer("createdAt");
    if (const ordered_json* call = r.member("toolCall", &ordered_json::is_object)) {
      p.tool_call = std::make_shared<MessagePartToolCall>();
      if (!readToolCall(*call, *p.tool_call)) {
        return base::Fail(base::Error::New("message parts: malformed toolCall"));
      }
    }
    if (const ordered_json* res = r.member("toolResult", &ordered_json::is_object)) {
      Reader rr{*res};
      p.tool_result = MessagePartToolResult{rr.str("toolCallId"), rr.str("content"),
                                            rr.boolean("isError"), rr.integer("durationMs")};
      // Checked after all four members are read, as the reader collects their type errors.
      if (!rr.ok) return base::Fail(base::Error::New("message parts: malformed toolResult"));
    }
    if (const ordered_json* entries = r.member("entries", &ordered_json::is_array)) {
      for (const auto& e : *entries) {
        if (!e.is_object()) return base::Fail(base::Error::New("message parts: malformed entry"));
        Reader er{e};
        p.entries.push_back({er.str("content"), er.str("priority"), er.str("status")});
        if (!er.ok) return base::Fail(base::Error::New("message parts: malformed entry"));
      }
    }
    // Has to come after the member calls above: a toolCall that is a string, for example, yields
    // null there, skips its block and is caught only here.
    if (!r.ok) return base::Fail(base::Error::New("message parts: member of the wrong type"));
    out.push_back(std::move(p));
  }
  return out;
}

// --- MessageAccumulator

bool MessageAccumulator::openRunIsPart() const {
  // flush, BuildParts and both marshalling methods rely on this one test, so they agree on whether
  // the open run counts as a part.
  if (current_type_.empty() || current_buf_.empty()) return false;
  // A thinking run of white space is noise; a text run of it is output.
  return !(current_type_ == "thinking" && isBlank(current_buf_));
}

// Closes the open run, dropping it when it does not count as a part. Type and buffer end up empty
// either way, so a second call adds nothing. It has to run before anything is appended to
// flushed_parts_, or text received earlier would land behind the new part.
void MessageAccumulator::flush() {
  VM_DCHECK_OWNED(owner_);
  if (openRunIsPart()) {
    flushed_parts_.push_back(
        MessagePart{.type = current_type_, .content = std::move(current_buf_)});
  }
  current_type_.clear();
  // Needed after the move as well, since a moved-from string holds an unspecified value.
  current_buf_.clear();
}

// Text of the same type extends the run and a change of type closes it: text "a", text "b",
// thinking "c" leave a closed text part "ab" and an open thinking run "c".
void MessageAccumulator::appendRun(const char* type, std::string_view text) {
  VM_DCHECK_OWNED(owner_);
  // While the buffer is lent out, anything appended here would be overwritten by ReturnContent.
  VM_DCHECK(!lent_);
  // Bumped by the methods that change the message. flush does not touch it, because closing a run
  // leaves the result of BuildParts the same.
  ++revision_;
  if (current_type_ != type) {
    flush();
    current_type_ = type;
  }
  current_buf_.append(text);
}

void MessageAccumulator::AddContent(std::string_view text) { appendRun("text", text); }
void MessageAccumulator::AddThinking(std::string_view text) { appendRun("thinking", text); }

// Adds a new part, or merges into the record with the same id, where set fields of the update win
// and empty ones keep the stored value. A stored title "Read" with an update of status "completed"
// and no title keeps "Read" and becomes completed. A call without an id is ignored.
void MessageAccumulator::AddOrUpdateToolCall(const MessagePartToolCall& call) {
  if (call.id.empty()) return;
  flush();
  ++revision_;
  MessagePartToolCall copy = call;
  if (!copy.content.empty()) copy.content = chatpayload::CompactBlocks(copy.content);

  auto it = tool_calls_.find(call.id);
  if (it == tool_calls_.end()) {
    auto rec = std::make_shared<MessagePartToolCall>(std::move(copy));
    tool_calls_[call.id] = rec;
    flushed_parts_.push_back(MessagePart{.type = "tool_call", .tool_call = rec});
    return;
  }
  MessagePartToolCall& stored = *it->second;
  MessagePartToolCall merged;
  merged.id = stored.id;
  // The reverse of the fields below: a parent id once stored is not replaced by a later one.
  merged.parent_tool_call_id =
      !stored.parent_tool_call_id.empty() ? stored.parent_tool_call_id : copy.parent_tool_call_id;
  merged.name = copy.name.empty() ? stored.name : copy.name;
  merged.title = copy.title.empty() ? stored.title : copy.title;
  merged.kind = copy.kind.empty() ? stored.kind : copy.kind;
  merged.status = copy.status.empty() ? stored.status : copy.status;
  merged.arguments = copy.arguments.empty() ? stored.arguments : copy.arguments;
  merged.target = copy.target ? copy.target : stored.target;
  merged.started_at = copy.started_at != 0 ? copy.started_at : stored.started_at;
  merged.content =
      copy.content.empty() ? stored.content : updatedContent(stored.content, copy.content);
  merged.locations = copy.locations;  // an update without locations clears them
  stored = std::move(merged);         // in place: the part keeps its position
}

// An unknown id first gets a placeholder call, then new and known calls take the same update path.
// For a new call that second pass brings the values it already has.
void MessageAccumulator::UpsertToolCallFromUpdate(
    const std::string& id, const std::string& status, const std::string& title, bool input_present,
    const std::optional<std::vector<ToolCallLocationBlock>>& locations, const std::string& input,
    const std::vector<chatpayload::Block>& content, const std::optional<ToolCallTarget>& target,
    const std::string& parent_tool_call_id) {
  if (id.empty()) return;
  ++revision_;
  if (!tool_calls_.count(id)) {
    MessagePartToolCall placeholder{.parent_tool_call_id = parent_tool_call_id,
                                    .id = id,
                                    .name = "tool",
                                    .title = title,
                                    .kind = "other",
                                    .status = status,
                                    .target = target,
                                    .content = content};
    // input_present tells an empty input from none at all. An empty one is stored as the text
    // null, because an empty arguments string means unset and would be left out of the JSON.
    if (input_present) placeholder.arguments = input.empty() ? "null" : input;
    if (locations) placeholder.locations = *locations;
    AddOrUpdateToolCall(placeholder);
  }
  // The lookup cannot fail: the id was in the map already or AddOrUpdateToolCall has just put it
  // there.
  auto& call = *tool_calls_.at(id);
  if (call.parent_tool_call_id.empty()) call.parent_tool_call_id = parent_tool_call_id;
  UpdateToolCallWithContentLocationsAndTarget(id, status, title, locations, target, content);
  if (input_present) call.arguments = input.empty() ? "null" : input;
}

// Changes a known call only; an unknown id is ignored and leaves the revision alone. Unlike
// AddOrUpdateToolCall it does not close the open run, and missing locations keep the old ones,
// while a present but empty list clears them.
void MessageAccumulator::UpdateToolCallWithContentLocationsAndTarget(
    const std::string& id, const std::string& status, const std::string& title,
    const std::optional<std::vector<ToolCallLocationBlock>>& locations,
    const std::optional<ToolCallTarget>& target, const std::vector<chatpayload::Block>& content) {
  auto it = tool_calls_.find(id);
  if (it == tool_calls_.end()) return;
  ++revision_;
  MessagePartToolCall& call = *it->second;
  if (!status.empty()) call.status = status;
  if (!title.empty()) call.title = title;
  if (!content.empty()) {
    call.content = updatedContent(call.content, chatpayload::CompactBlocks(content));
  }
  if (locations) call.locations = *locations;
  if (target) call.target = target;
}

// Adds a file diff to a call unless the call already holds the same one. An unknown id gets a new
// call in progress without a name, which a later AddOrUpdateToolCall can fill in.
void MessageAccumulator::AttachToolCallDiff(const std::string& id, const std::string& path,
                                            const std::string& old_text,
                                            const std::string& new_text) {
  if (id.empty()) return;
  flush();
  ++revision_;
  chatpayload::Block block{
      .type = "file_diff", .path = path, .old_text = old_text, .new_text = new_text};
  // Compacted before the comparison, because this method stores diffs in compacted form and
  // duplicates are found by their encoded blocks.
  std::vector<chatpayload::Block> compacted = chatpayload::CompactBlocks({block});
  auto it = tool_calls_.find(id);
  if (it != tool_calls_.end()) {
    it->second->content = appendUniqueDiffBlocks(it->second->content, compacted);
    return;
  }
  auto rec = std::make_shared<MessagePartToolCall>(
      MessagePartToolCall{.id = id, .status = "in_progress", .content = std::move(compacted)});
  tool_calls_[id] = rec;
  flushed_parts_.push_back(MessagePart{.type = "tool_call", .tool_call = rec});
}

// Appends at the end without looking for the call or for an earlier result, so a second result for
// the same id makes a second part. Placing a result behind its call is up to the caller.
void MessageAccumulator::AddToolResult(const std::string& id, const std::string& content,
                                       bool is_error) {
  if (id.empty()) return;
  flush();
  ++revision_;
  flushed_parts_.push_back(MessagePart{
      .type = "tool_result",
      .tool_result =
          MessagePartToolResult{.tool_call_id = id, .content = content, .is_error = is_error}});
}

// Hands out the live record, not a copy: a change made through it shows in the message but does
// not bump the revision.
std::shared_ptr<MessagePartToolCall> MessageAccumulator::FindToolCall(const std::string& id) const {
  auto it = tool_calls_.find(id);
  return it == tool_calls_.end() ? nullptr : it->second;
}

// The first non-empty plan takes its place among the parts and later ones overwrite it there. An
// empty plan removes the part, so the next non-empty one is appended at the end instead of
// returning to the old place.
void MessageAccumulator::SetPlan(const std::vector<PlanEntryData>& entries) {
  flush();
  ++revision_;
  plan_ = entries;
  auto first_plan = [&] {
    return std::find_if(flushed_parts_.begin(), flushed_parts_.end(),
                        [](const MessagePart& p) { return p.type == "plan"; });
  };
  if (!entries.empty()) {
    MessagePart part{.type = "plan", .entries = entries};
    // end() stands for both cases without a part to overwrite: no plan was placed yet, or none was
    // found.
    auto it = plan_flushed_ ? first_plan() : flushed_parts_.end();
    if (it != flushed_parts_.end()) {
      *it = std::move(part);
    } else {
      flushed_parts_.push_back(std::move(part));
    }
    plan_flushed_ = true;
    return;
  }
  if (plan_flushed_) {
    if (auto it = first_plan(); it != flushed_parts_.end()) flushed_parts_.erase(it);
  }
  plan_flushed_ = false;
}

// The text is trimmed before the check, so a note of white space adds nothing and does not even
// close the open run.
void MessageAccumulator::AddInfoMessage(const std::string& id, const std::string& content,
                                        int64_t created_at) {
  std::string text = base::Trimmed(content);
  if (text.empty()) return;
  flush();
  ++revision_;
  flushed_parts_.push_back(MessagePart{.type = "info",
                                       .id = base::Trimmed(id),
                                       .content = std::move(text),
                                       .created_at = created_at});
}

// For a known id only the phase changes; content and time stay as first given, and the open run
// stays open. A new event closes the run and is appended.
void MessageAccumulator::UpsertSteering(const SteeringEventData& event) {
  ++revision_;
  for (auto& p : flushed_parts_) {
    if (p.type == "steering" && p.id == event.id) {
      p.phase = event.phase;
      return;
    }
  }
  flush();
  flushed_parts_.push_back(MessagePart{.phase = event.phase,
                                       .type = "steering",
                                       .id = event.id,
                                       .content = event.content,
                                       .created_at = event.created_at});
}

// Joins the text parts without a separator and leaves out thinking and info notes. The open run
// comes last because it is the newest text.
std::string MessageAccumulator::Content() const {
  std::string out;
  for (const auto& p : flushed_parts_) {
    if (p.type == "text") out += p.content;
  }
  if (current_type_ == "text") out += current_buf_;
  return out;
}

// Gives the same answer as testing Content() for empty, without building the string.
bool MessageAccumulator::ContentEmpty() const {
  if (current_type_ == "text" && !current_buf_.empty()) return false;
  return std::none_of(flushed_parts_.begin(), flushed_parts_.end(),
                      [](const MessagePart& p) { return p.type == "text" && !p.content.empty(); });
}

// Moves the message text out without a copy, which works only when the open text run is all of it;
// with an earlier text part, or no open text run, it returns nullopt. Until ReturnContent the run
// reads as empty, so Content would miss the lent text.
std::optional<std::string> MessageAccumulator::LendContent() {
  VM_DCHECK(!lent_);
  if (current_type_ != "text") return std::nullopt;
  if (std::any_of(flushed_parts_.begin(), flushed_parts_.end(),
                  [](const MessagePart& p) { return p.type == "text"; })) {
    return std::nullopt;
  }
  lent_ = true;
  // exchange leaves a defined, empty buffer behind, which a plain move does not promise.
  return std::exchange(current_buf_, std::string());
}

// The run's type stayed "text" while the buffer was out, so putting the string back restores the
// run as it was.
void MessageAccumulator::ReturnContent(std::string text) {
  VM_DCHECK(lent_);
  lent_ = false;
  current_buf_ = std::move(text);
}

// Counts parts rather than map entries, so a call without an id, which FromParts keeps out of the
// map, is counted too.
int64_t MessageAccumulator::ToolCallParts() const {
  return std::count_if(flushed_parts_.begin(), flushed_parts_.end(),
                       [](const MessagePart& p) { return p.type == "tool_call"; });
}

// Blank thinking does not count, but text of white space does. A part of a type not named here,
// such as steering, counts by its presence alone.
bool MessageAccumulator::HasContent() const {
  if (!tool_calls_.empty() || !plan_.empty()) return true;
  for (const auto& p : flushed_parts_) {
    if (p.type == "info" || p.type == "text") {
      if (!p.content.empty()) return true;
    } else if (p.type == "plan") {
      if (!p.entries.empty()) return true;
    } else if (p.type == "thinking") {
      if (!isBlank(p.content)) return true;
    } else if (p.type == "tool_call") {
      if (p.tool_call) return true;
    } else if (p.type == "tool_result") {
      if (p.tool_result) return true;
    } else {
      return true;
    }
  }
  if (current_buf_.empty()) return false;
  // The same rule as openRunIsPart: only a blank thinking run is ignored.
  return !(current_type_ == "thinking" && isBlank(current_buf_));
}

// Stricter than HasContent: blank text does not count, and thinking does not count at all. A
// message that holds nothing but the thought "hm" has content but no visible response.
bool MessageAccumulator::HasVisibleResponseContent() const {
  if (current_type_ == "text" && !isBlank(current_buf_)) return true;
  for (const auto& p : flushed_parts_) {
    if (p.type == "info" || p.type == "text") {
      if (!isBlank(p.content)) return true;
    } else if (p.type == "plan") {
      if (!p.entries.empty()) return true;
    } else if (p.type == "thinking") {
      continue;
    } else if (p.type == "tool_call") {
      if (p.tool_call) return true;
    } else if (p.type == "tool_result") {
      if (p.tool_result) return true;
    } else {
      return true;
    }
  }
  return !tool_calls_.empty() || !plan_.empty();
}

// Starts without an open run, so text added next makes a new part even behind a text part. The map
// points to the records of the given parts, which stay shared with other copies of those parts.
// For a repeated call id the map takes the last record; of several plans the first counts, the one
// SetPlan would replace.
MessageAccumulator MessageAccumulator::FromParts(std::vector<MessagePart> parts) {
  MessageAccumulator acc;
  for (const auto& p : parts) {
    if (p.type == "tool_call" && p.tool_call && !p.tool_call->id.empty()) {
      acc.tool_calls_[p.tool_call->id] = p.tool_call;
    }
    if (p.type == "plan" && !acc.plan_flushed_) {
      acc.plan_ = p.entries;
      acc.plan_flushed_ = true;
    }
  }
  // Moved only after the loop, which still reads the parts.
  acc.flushed_parts_ = std::move(parts);
  return acc;
}

// The open run becomes the last part of the result but stays open here. The parts are copies, yet
// their tool call records are shared, so later updates of a call show in a list built earlier.
std::vector<MessagePart> MessageAccumulator::BuildParts() const {
  VM_DCHECK_OWNED(owner_);
  std::vector<MessagePart> out;
  out.reserve(flushed_parts_.size() + 1);
  out.insert(out.end(), flushed_parts_.begin(), flushed_parts_.end());
  if (auto open = openRunPart()) out.push_back(std::move(*open));
  return out;
}

std::optional<MessagePart> MessageAccumulator::openRunPart() const {
  if (!openRunIsPart()) return std::nullopt;
  // Copies the buffer, so the run can go on growing.
  return MessagePart{.type = current_type_, .content = current_buf_};
}

// The parts are encoded where they stand, the open run too, without the
// copies BuildParts makes.
std::optional<std::string> MessageAccumulator::MarshalParts() const {
  VM_DCHECK_OWNED(owner_);
  // Holds views only; nothing changes the run while the parts are encoded.
  const OpenRun open{current_type_, current_buf_};
  const bool has_open = openRunIsPart();
  if (flushed_parts_.empty() && !has_open) return std::nullopt;
  auto json = marshalParts(flushed_parts_, has_open ? &open : nullptr);
  // The error is dropped, so nullopt means either an empty message or a part that did not encode.
  if (!json) return std::nullopt;
  return std::move(*json);
}

// Unlike MarshalParts it gives nullopt only for an empty message. Tool calls that cannot be stored
// are reduced or left out, so the result may be an empty array, and `reduced` names the calls
// concerned.
std::optional<std::string> MessageAccumulator::MarshalStorableParts(
    std::vector<std::string>& reduced) const {
  VM_DCHECK_OWNED(owner_);
  const OpenRun open{current_type_, current_buf_};
  const bool has_open = openRunIsPart();
  if (flushed_parts_.empty() && !has_open) return std::nullopt;
  return marshalStorableParts(flushed_parts_, has_open ? &open : nullptr, reduced);
}

}  // namespace velmora::api
