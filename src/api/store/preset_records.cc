/*
 * Settles which icon and emoji a preset carries, and writes presets and their requests as JSON
 * objects. The pair is looked up in one fixed table, first by icon name and then by emoji, with
 * the first row as the fallback. The writers fill an ordered object, so the order of the
 * assignments is the order of the keys in the output.
 */
#include "api/store/preset_records.h"

#include <array>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/strings.h"

namespace velmora::api {
namespace {

using ojson = nlohmann::ordered_json;

struct IconEmoji {
  std::string_view icon;
  std::string_view emoji;
};

// Icon names and their own emoji. Only the first ten rows are reached by
// emoji too; later rows reuse an earlier emoji and are reached by name alone.
constexpr std::array<IconEmoji, 14> kPresetIcons = {{
    {"zap", "\u26A1"},
    {"brain", "\U0001F9E0"},
    {"bot", "\U0001F916"},
    {"sparkles", "\u2726"},
    {"flame", "\U0001F525"},
    {"lightbulb", "\U0001F4A1"},
    {"target", "\U0001F3AF"},
    {"rocket", "\U0001F680"},
    {"shield-check", "\U0001F6E1\uFE0F"},
    {"palette", "\U0001F3A8"},
    {"cpu", "\u26A1"},
    {"code-2", "\u2726"},
    {"compass", "\U0001F3AF"},
    {"wrench", "\U0001F916"},
}};
constexpr size_t kEmojiAliasRows = 10;

// An optional that holds an empty string is still written, as ""; only a null one leaves its key
// out.
void putIfSet(ojson& j, const char* key, const std::optional<std::string>& v) {
  if (v) j[key] = *v;
}

}  // namespace

std::pair<std::string, std::string> normalizePresetIdentity(const std::string& icon_name,
                                                            const std::string& emoji) {
  std::string icon = base::ToLowerASCII(std::string(base::TrimSpace(icon_name)));
  bool emoji_blank = base::TrimSpace(emoji).empty();
  for (const auto& row : kPresetIcons) {
    if (row.icon == icon) return {icon, emoji_blank ? std::string(row.emoji) : emoji};
  }
  // The emoji is compared untrimmed, so one with a trailing space matches no row and ends at the
  // fallback below.
  for (size_t i = 0; i < kEmojiAliasRows; ++i) {
    if (kPresetIcons[i].emoji == emoji) return {std::string(kPresetIcons[i].icon), emoji};
  }
  // An unknown emoji is kept beside "zap"; a blank one, which no row can match, is replaced by the
  // first row's.
  return {"zap", emoji_blank ? std::string(kPresetIcons[0].emoji) : emoji};
}

void to_json(ojson& j, const Preset& v) {
  j = ojson::object();
  j["id"] = v.id;
  j["workspace_id"] = v.workspace_id;
  j["name"] = v.name;
  j["emoji"] = v.emoji;
  if (!v.icon_name.empty()) j["icon_name"] = v.icon_name;
  j["provider"] = v.provider;
  putIfSet(j, "model", v.model);
  putIfSet(j, "acp_mode", v.acp_mode);
  putIfSet(j, "acp_model", v.acp_model);
  j["sort_order"] = v.sort_order;
  j["is_builtin"] = v.is_builtin;
  j["created_at"] = FormatTimeJSON(v.created_at);
  j["updated_at"] = FormatTimeJSON(v.updated_at);
}

void to_json(ojson& j, const CreatePresetRequest& v) {
  j = ojson::object();
  j["name"] = v.name;
  j["emoji"] = v.emoji;
  if (!v.icon_name.empty()) j["icon_name"] = v.icon_name;
  j["provider"] = v.provider;
  putIfSet(j, "model", v.model);
  putIfSet(j, "acp_mode", v.acp_mode);
  putIfSet(j, "acp_model", v.acp_model);
}

// A request with nothing set gives {}, and a sort order of 0 is written because presence is
// tested, not value.
void to_json(ojson& j, const UpdatePresetRequest& v) {
  j = ojson::object();
  putIfSet(j, "name", v.name);
  putIfSet(j, "emoji", v.emoji);
  putIfSet(j, "icon_name", v.icon_name);
  putIfSet(j, "provider", v.provider);
  putIfSet(j, "model", v.model);
  putIfSet(j, "acp_mode", v.acp_mode);
  putIfSet(j, "acp_model", v.acp_model);
  if (v.sort_order) j["sort_order"] = *v.sort_order;
}

}  // namespace velmora::api
