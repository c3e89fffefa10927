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
  j["kind"] = line.Kind;
  if (line.OldLine != 0) j["oldLine"] = line.OldLine;
  if (line.NewLine != 0) j["newLine"] = line.NewLine;
  if (!line.Text.empty()) j["text"] = line.Text;
  if (line.OmittedCount != 0) j["omittedCount"] = line.OmittedCount;
  return j;
}

ordered_json HunkToJSON(const DiffPreviewHunk& hunk) {
  ordered_json j = ordered_json::object();
  if (hunk.OldStart != 0) j["oldStart"] = hunk.OldStart;
  if (hunk.OldCount != 0) j["oldCount"] = hunk.OldCount;
  if (hunk.NewStart != 0) j["newStart"] = hunk.NewStart;
  if (hunk.NewCount != 0) j["newCount"] = hunk.NewCount;
  if (!hunk.Lines.empty()) {
    ordered_json lines = ordered_json::array();
    for (const auto& l : hunk.Lines) lines.push_back(LineToJSON(l));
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
  j["type"] = b.Type;
  if (!b.Path.empty()) j["path"] = b.Path;
  j["additions"] = b.Additions;
  j["removals"] = b.Removals;
  j["truncated"] = b.Truncated;
  j["omittedLines"] = b.OmittedLines;
  j["omittedBytes"] = b.OmittedBytes;
  j["hunks"] = HunksToJSON(b.Hunks);
  return j;
}

// Text previews always carry renderAs, both line arrays and the counters.
ordered_json TextPreviewToJSON(const Block& b) {
  ordered_json j = ordered_json::object();
  j["type"] = b.Type;
  j["renderAs"] = b.RenderAs;
  if (!b.Path.empty()) j["path"] = b.Path;
  if (!b.TerminalID.empty()) j["terminalId"] = b.TerminalID;
  j["headLines"] = StringArray(b.HeadLines);
  j["tailLines"] = StringArray(b.TailLines);
  j["totalLines"] = b.TotalLines;
  j["totalBytes"] = b.TotalBytes;
  j["omittedLines"] = b.OmittedLines;
  j["omittedBytes"] = b.OmittedBytes;
  j["truncated"] = b.Truncated;
  return j;
}

base::Result<ordered_json> PlainToJSON(const Block& b) {
  ordered_json j = ordered_json::object();
  j["type"] = b.Type;
  auto text = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  auto number = [&j](const char* key, int64_t v) {
    if (v != 0) j[key] = v;
  };
  text("content", b.Content);
  text("path", b.Path);
  text("oldText", b.OldText);
  text("newText", b.NewText);
  text("terminalId", b.TerminalID);
  text("rawType", b.RawType);
  if (!b.RawContent.empty()) {
    auto raw = base::ParseOrderedJSON(b.RawContent);
    if (!raw) return base::Fail(base::Wrap(raw.error(), "marshal block rawContent"));
    j["rawContent"] = std::move(*raw);
  }
  text("renderAs", b.RenderAs);
  if (!b.HeadLines.empty()) j["headLines"] = StringArray(b.HeadLines);
  if (!b.TailLines.empty()) j["tailLines"] = StringArray(b.TailLines);
  number("totalLines", b.TotalLines);
  number("totalBytes", b.TotalBytes);
  number("omittedLines", b.OmittedLines);
  number("omittedBytes", b.OmittedBytes);
  if (b.Truncated) j["truncated"] = true;
  number("additions", b.Additions);
  number("removals", b.Removals);
  if (!b.Hunks.empty()) j["hunks"] = HunksToJSON(b.Hunks);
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
  VM_RETURN_IF_ERROR(ReadString(v, "kind", l.Kind));
  VM_RETURN_IF_ERROR(ReadInt(v, "oldLine", l.OldLine));
  VM_RETURN_IF_ERROR(ReadInt(v, "newLine", l.NewLine));
  VM_RETURN_IF_ERROR(ReadString(v, "text", l.Text));
  VM_RETURN_IF_ERROR(ReadInt(v, "omittedCount", l.OmittedCount));
  return l;
}

base::Result<DiffPreviewHunk> HunkFromJSON(const ordered_json& v) {
  DiffPreviewHunk h;
  if (v.is_null()) return h;
  if (!v.is_object()) return base::Fail(WrongType("hunk", "an object"));
  VM_RETURN_IF_ERROR(ReadInt(v, "oldStart", h.OldStart));
  VM_RETURN_IF_ERROR(ReadInt(v, "oldCount", h.OldCount));
  VM_RETURN_IF_ERROR(ReadInt(v, "newStart", h.NewStart));
  VM_RETURN_IF_ERROR(ReadInt(v, "newCount", h.NewCount));
  if (const ordered_json* lines = Member(v, "lines")) {
    if (!lines->is_array()) return base::Fail(WrongType("lines", "an array"));
    for (const auto& e : *lines) {
      VM_ASSIGN_OR_RETURN(DiffPreviewLine l, LineFromJSON(e));
      h.Lines.push_back(std::move(l));
    }
  }
  return h;
}

}  // namespace

base::Result<ordered_json> BlockToJSON(const Block& block) {
  if (block.Type == "file_diff_preview" || block.Type == "diff_preview") {
    return DiffPreviewToJSON(block);
  }
  if (block.Type == "text_preview" || block.Type == "output_preview") {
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
  VM_RETURN_IF_ERROR(ReadString(v, "type", b.Type));
  VM_RETURN_IF_ERROR(ReadString(v, "content", b.Content));
  VM_RETURN_IF_ERROR(ReadString(v, "path", b.Path));
  VM_RETURN_IF_ERROR(ReadString(v, "oldText", b.OldText));
  VM_RETURN_IF_ERROR(ReadString(v, "newText", b.NewText));
  VM_RETURN_IF_ERROR(ReadString(v, "terminalId", b.TerminalID));
  VM_RETURN_IF_ERROR(ReadString(v, "rawType", b.RawType));
  // The source's content is kept whatever it is, a null included.
  if (auto it = v.find("rawContent"); it != v.end()) b.RawContent = base::DumpJSON(*it);
  VM_RETURN_IF_ERROR(ReadString(v, "renderAs", b.RenderAs));
  VM_RETURN_IF_ERROR(ReadStrings(v, "headLines", b.HeadLines));
  VM_RETURN_IF_ERROR(ReadStrings(v, "tailLines", b.TailLines));
  VM_RETURN_IF_ERROR(ReadInt(v, "totalLines", b.TotalLines));
  VM_RETURN_IF_ERROR(ReadInt(v, "totalBytes", b.TotalBytes));
  VM_RETURN_IF_ERROR(ReadInt(v, "omittedLines", b.OmittedLines));
  VM_RETURN_IF_ERROR(ReadInt(v, "omittedBytes", b.OmittedBytes));
  VM_RETURN_IF_ERROR(ReadBool(v, "truncated", b.Truncated));
  VM_RETURN_IF_ERROR(ReadInt(v, "additions", b.Additions));
  VM_RETURN_IF_ERROR(ReadInt(v, "removals", b.Removals));
  if (const ordered_json* hunks = Member(v, "hunks")) {
    if (!hunks->is_array()) return base::Fail(WrongType("hunks", "an array"));
    for (const auto& e : *hunks) {
      VM_ASSIGN_OR_RETURN(DiffPreviewHunk h, HunkFromJSON(e));
      b.Hunks.push_back(std::move(h));
    }
  }
  return b;
}

base::Result<Block> UnmarshalBlock(std::string_view json) {
  VM_ASSIGN_OR_RETURN(ordered_json v, base::ParseOrderedJSON(json));
  return BlockFromJSON(v);
}

}  // namespace velmora::chatpayload
