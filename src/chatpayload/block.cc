#include "chatpayload/block.h"

#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace velmora::chatpayload {

namespace {

using nlohmann::ordered_json;

ordered_json StringArray(const std::vector<std::string>& lines) {
  ordered_json out = ordered_json::array();
  for (const auto& l : lines) out.push_back(l);
  return out;
}

ordered_json LineToJSON(const DiffPreviewLine& line) {
  ordered_json j = ordered_json::object();
  j["kind"] = line.kind;
  if (line.old_line != 0) j["oldLine"] = line.old_line;
  if (line.new_line != 0) j["newLine"] = line.new_line;
  if (!line.text.empty()) j["text"] = line.text;
  if (line.omitted_count != 0) j["omittedCount"] = line.omitted_count;
  return j;
}

ordered_json HunkToJSON(const DiffPreviewHunk& hunk) {
  ordered_json j = ordered_json::object();
  if (hunk.old_start != 0) j["oldStart"] = hunk.old_start;
  if (hunk.old_count != 0) j["oldCount"] = hunk.old_count;
  if (hunk.new_start != 0) j["newStart"] = hunk.new_start;
  if (hunk.new_count != 0) j["newCount"] = hunk.new_count;
  if (!hunk.lines.empty()) {
    ordered_json lines = ordered_json::array();
    for (const auto& l : hunk.lines) lines.push_back(LineToJSON(l));
    j["lines"] = std::move(lines);
  }
  return j;
}

ordered_json HunksToJSON(const std::vector<DiffPreviewHunk>& hunks) {
  ordered_json out = ordered_json::array();
  for (const auto& h : hunks) out.push_back(HunkToJSON(h));
  return out;
}

// Diff previews always carry their counters and an array of hunks.
ordered_json DiffPreviewToJSON(const Block& b) {
  ordered_json j = ordered_json::object();
  j["type"] = b.type;
  if (!b.path.empty()) j["path"] = b.path;
  j["additions"] = b.additions;
  j["removals"] = b.removals;
  j["truncated"] = b.truncated;
  j["omittedLines"] = b.omitted_lines;
  j["omittedBytes"] = b.omitted_bytes;
  j["hunks"] = HunksToJSON(b.hunks);
  return j;
}

// Text previews always carry renderAs, both line arrays and the counters.
ordered_json TextPreviewToJSON(const Block& b) {
  ordered_json j = ordered_json::object();
  j["type"] = b.type;
  j["renderAs"] = b.render_as;
  if (!b.path.empty()) j["path"] = b.path;
  if (!b.terminal_id.empty()) j["terminalId"] = b.terminal_id;
  j["headLines"] = StringArray(b.head_lines);
  j["tailLines"] = StringArray(b.tail_lines);
  j["totalLines"] = b.total_lines;
  j["totalBytes"] = b.total_bytes;
  j["omittedLines"] = b.omitted_lines;
  j["omittedBytes"] = b.omitted_bytes;
  j["truncated"] = b.truncated;
  return j;
}

base::Result<ordered_json> PlainToJSON(const Block& b) {
  ordered_json j = ordered_json::object();
  j["type"] = b.type;
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto number = [&j](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  text("content", b.content);
  text("path", b.path);
  text("oldText", b.old_text);
  text("newText", b.new_text);
  text("terminalId", b.terminal_id);
  text("rawType", b.raw_type);
  if (!b.raw_content.empty()) {
    auto raw = base::ParseOrderedJSON(b.raw_content, base::kOwnJSONLimits);
    if (!raw) return base::Fail(base::Wrap(raw.error(), "marshal block rawContent"));
    j["rawContent"] = std::move(*raw);
  }
  text("renderAs", b.render_as);
  if (!b.head_lines.empty()) j["headLines"] = StringArray(b.head_lines);
  if (!b.tail_lines.empty()) j["tailLines"] = StringArray(b.tail_lines);
  number("totalLines", b.total_lines);
  number("totalBytes", b.total_bytes);
  number("omittedLines", b.omitted_lines);
  number("omittedBytes", b.omitted_bytes);
  if (b.truncated) j["truncated"] = true;
  number("additions", b.additions);
  number("removals", b.removals);
  if (!b.hunks.empty()) j["hunks"] = HunksToJSON(b.hunks);
  return j;
}

// Decoding helpers: a missing or null member leaves the field as it is; a
// member of the wrong JSON type is an error naming the member.
base::Error WrongType(std::string_view key, std::string_view want) {
  return base::Errorf("decode block: {} is not {}", key, want);
}

const ordered_json* Member(const ordered_json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Status ReadString(const ordered_json& obj, const char* key, std::string& out) {
  const ordered_json* v = Member(obj, key);
  if (!v) return base::Ok();
  if (!v->is_string()) return base::Fail(WrongType(key, "a string"));
  out = v->get_ref<const std::string&>();
  return base::Ok();
}

base::Status ReadInt(const ordered_json& obj, const char* key, int64_t& out) {
  const ordered_json* v = Member(obj, key);
  if (!v) return base::Ok();
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return base::Fail(WrongType(key, "a 64-bit integer"));
    }
    out = static_cast<int64_t>(u);
    return base::Ok();
  }
  if (!v->is_number_integer()) return base::Fail(WrongType(key, "an integer"));
  out = v->get<int64_t>();
  return base::Ok();
}

base::Status ReadBool(const ordered_json& obj, const char* key, bool& out) {
  const ordered_json* v = Member(obj, key);
  if (!v) return base::Ok();
  if (!v->is_boolean()) return base::Fail(WrongType(key, "a boolean"));
  out = v->get<bool>();
  return base::Ok();
}

base::Status ReadStrings(const ordered_json& obj, const char* key, std::vector<std::string>& out) {
  const ordered_json* v = Member(obj, key);
  if (!v) return base::Ok();
  if (!v->is_array()) return base::Fail(WrongType(key, "an array"));
  out.clear();
  for (const auto& e : *v) {
    if (e.is_null()) {
      out.emplace_back();
    } else if (e.is_string()) {
      out.push_back(e.get_ref<const std::string&>());
    } else {
      return base::Fail(WrongType(key, "an array of strings"));
    }
  }
  return base::Ok();
}

base::Result<DiffPreviewLine> LineFromJSON(const ordered_json& v) {
  DiffPreviewLine l;
  if (v.is_null()) return l;
  if (!v.is_object()) return base::Fail(WrongType("hunk line", "an object"));
  VM_RETURN_IF_ERROR(ReadString(v, "kind", l.kind));
  VM_RETURN_IF_ERROR(ReadInt(v, "oldLine", l.old_line));
  VM_RETURN_IF_ERROR(ReadInt(v, "newLine", l.new_line));
  VM_RETURN_IF_ERROR(ReadString(v, "text", l.text));
  VM_RETURN_IF_ERROR(ReadInt(v, "omittedCount", l.omitted_count));
  return l;
}

base::Result<DiffPreviewHunk> HunkFromJSON(const ordered_json& v) {
  DiffPreviewHunk h;
  if (v.is_null()) return h;
  if (!v.is_object()) return base::Fail(WrongType("hunk", "an object"));
  VM_RETURN_IF_ERROR(ReadInt(v, "oldStart", h.old_start));
  VM_RETURN_IF_ERROR(ReadInt(v, "oldCount", h.old_count));
  VM_RETURN_IF_ERROR(ReadInt(v, "newStart", h.new_start));
  VM_RETURN_IF_ERROR(ReadInt(v, "newCount", h.new_count));
  if (const ordered_json* lines = Member(v, "lines")) {
    if (!lines->is_array()) return base::Fail(WrongType("lines", "an array"));
    for (const auto& e : *lines) {
      VM_ASSIGN_OR_RETURN(DiffPreviewLine l, LineFromJSON(e));
      h.lines.push_back(std::move(l));
    }
  }
  return h;
}

}  // namespace

base::Result<ordered_json> BlockToJSON(const Block& block) {
  if (block.type == "file_diff_preview" || block.type == "diff_preview") {
    return DiffPreviewToJSON(block);
  }
  if (block.type == "text_preview" || block.type == "output_preview") {
    return TextPreviewToJSON(block);
  }
  return PlainToJSON(block);
}

base::Result<std::string> MarshalBlock(const Block& block) {
  VM_ASSIGN_OR_RETURN(ordered_json j, BlockToJSON(block));
  return base::DumpJSON(j);
}

base::Result<ordered_json> BlocksToJSON(const std::vector<Block>& blocks) {
  ordered_json out = ordered_json::array();
  for (const auto& b : blocks) {
    VM_ASSIGN_OR_RETURN(ordered_json j, BlockToJSON(b));
    out.push_back(std::move(j));
  }
  return out;
}

base::Result<Block> BlockFromJSON(const ordered_json& v) {
  if (!v.is_object()) return base::Fail(base::Error::New("decode block: not a JSON object"));
  Block b;
  VM_RETURN_IF_ERROR(ReadString(v, "type", b.type));
  VM_RETURN_IF_ERROR(ReadString(v, "content", b.content));
  VM_RETURN_IF_ERROR(ReadString(v, "path", b.path));
  VM_RETURN_IF_ERROR(ReadString(v, "oldText", b.old_text));
  VM_RETURN_IF_ERROR(ReadString(v, "newText", b.new_text));
  VM_RETURN_IF_ERROR(ReadString(v, "terminalId", b.terminal_id));
  VM_RETURN_IF_ERROR(ReadString(v, "rawType", b.raw_type));
  // The source's content is kept whatever it is, a null included.
  if (auto it = v.find("rawContent"); it != v.end()) b.raw_content = base::DumpJSON(*it);
  VM_RETURN_IF_ERROR(ReadString(v, "renderAs", b.render_as));
  VM_RETURN_IF_ERROR(ReadStrings(v, "headLines", b.head_lines));
  VM_RETURN_IF_ERROR(ReadStrings(v, "tailLines", b.tail_lines));
  VM_RETURN_IF_ERROR(ReadInt(v, "totalLines", b.total_lines));
  VM_RETURN_IF_ERROR(ReadInt(v, "totalBytes", b.total_bytes));
  VM_RETURN_IF_ERROR(ReadInt(v, "omittedLines", b.omitted_lines));
  VM_RETURN_IF_ERROR(ReadInt(v, "omittedBytes", b.omitted_bytes));
  VM_RETURN_IF_ERROR(ReadBool(v, "truncated", b.truncated));
  VM_RETURN_IF_ERROR(ReadInt(v, "additions", b.additions));
  VM_RETURN_IF_ERROR(ReadInt(v, "removals", b.removals));
  if (const ordered_json* hunks = Member(v, "hunks")) {
    if (!hunks->is_array()) return base::Fail(WrongType("hunks", "an array"));
    for (const auto& e : *hunks) {
      VM_ASSIGN_OR_RETURN(DiffPreviewHunk h, HunkFromJSON(e));
      b.hunks.push_back(std::move(h));
    }
  }
  return b;
}

base::Result<Block> UnmarshalBlock(std::string_view json) {
  VM_ASSIGN_OR_RETURN(ordered_json v, base::ParseOrderedJSON(json));
  return BlockFromJSON(v);
}

}  // namespace velmora::chatpayload
