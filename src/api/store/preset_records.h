// Presets: named provider/model/agent combinations kept per workspace, as
// they cross the HTTP API, and the requests that create and change them.
//
//   CreatePresetRequest req{.name = "Review", .icon_name = "brain", .provider = "codex-acp"};
//   VM_ASSIGN_OR_RETURN(Preset p, store.CreatePreset(ctx, ws_id, req));
//   nlohmann::ordered_json j = p;   // {"id":"preset_...","workspace_id":...}
//
// Thread-safety: plain values.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <utility>

#include "api/store/time.h"

namespace velmora::api {

struct Preset {
  std::string id{};  // "preset_" + ULID
  std::string workspace_id{};
  std::string name{};  // unique within the workspace
  std::string emoji{};
  std::string icon_name{};  // omitted when empty
  std::string provider{};
  std::optional<std::string> model{};      // omitted when null
  std::optional<std::string> acp_mode{};   // omitted when null
  std::optional<std::string> acp_model{};  // omitted when null
  int64_t sort_order = 0;
  bool is_builtin = false;
  Time created_at{};
  Time updated_at{};
};

struct CreatePresetRequest {
  std::string name{};
  std::string emoji{};
  std::string icon_name{};
  std::string provider{};
  std::optional<std::string> model{};
  std::optional<std::string> acp_mode{};
  std::optional<std::string> acp_model{};
};

// A null member leaves the stored value as it is; the optional model fields
// can therefore be set or changed but never cleared.
struct UpdatePresetRequest {
  std::optional<std::string> name{};
  std::optional<std::string> emoji{};
  std::optional<std::string> icon_name{};
  std::optional<std::string> provider{};
  std::optional<std::string> model{};
  std::optional<std::string> acp_mode{};
  std::optional<std::string> acp_model{};
  std::optional<int64_t> sort_order{};
};

// The preset icon and emoji pair as stored: a known icon name (trimmed,
// lower-cased) keeps the given emoji or takes its own when the emoji is
// blank; else a known emoji (exact text) gives its icon; else "zap".
// Returns {icon_name, emoji}.
std::pair<std::string, std::string> normalizePresetIdentity(const std::string& icon_name,
                                                            const std::string& emoji);

void to_json(nlohmann::ordered_json& j, const Preset& v);
void to_json(nlohmann::ordered_json& j, const CreatePresetRequest& v);
void to_json(nlohmann::ordered_json& j, const UpdatePresetRequest& v);

}  // namespace velmora::api
