/*
 * Calls the preset endpoints directly as handler functions over a store fixture, with no HTTP
 * server in between. The harness bootstraps one workspace as account "a" and then calls endpoints
 * by operation name as "a" or "b", so success and refused access can both be checked. One test
 * pins how icon names and emoji complete each other; the other takes a preset through create,
 * rename, list and delete, with refusals in between. The steps of that second test build on each
 * other, since later calls reuse the id and the names stored earlier.
 */
#include "api/workspaces/preset_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/serving/request_identity.h"
#include "api/serving/request_identity_testing.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "api/workspaces/workspace_handler.h"
#include "base/http/testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;

using testing::As;

struct PresetHandlerHarness {
  testing::StoreFixture f;
  // The deleter does nothing because the fixture keeps ownership of the store; a normal one would
  // free it twice. Members initialise in declaration order, so f must stay above store, and store
  // above presets.
  std::shared_ptr<api::Store> store{f.store.get(), [](auto*) {}};
  std::map<std::string, http::Handler> presets = PresetHandlers(store);
  std::string ws_id;

  PresetHandlerHarness() {
    f.AddAccount("a");
    f.AddAccount("b");
    auto ws = NewWorkspaceHandler(
        {.store = store, .ports = WorkspaceStorePortsOf(SQLiteStorePorts(*f.store))});
    http::Request r;
    r.body = Json{{"path", f.MakeDir("p")}}.dump();
    r.context = As("a");
    http::RecordingResponseWriter w;
    ws->Handlers().at("BootstrapWorkspace")(w, r);
    EXPECT_EQ(w.status(), 200) << w.body();
    ws_id = Json::parse(w.body())["id"];
  }
  http::RecordingResponseWriter Call(const std::string& op, const std::string& id,
                                     const std::string& body = "", const std::string& who = "a") {
    http::Request r;
    r.body = body;
    r.context = As(who);
    // An empty id leaves the path value unset, which is how the "id is required" cases are made.
    if (!id.empty()) r.SetPathValue("id", id);
    http::RecordingResponseWriter w;
    presets.at(op)(w, r);
    return w;
  }
};

TEST(PresetHandlerTest, IconsAndEmojiAreNormalised) {
  PresetHandlerHarness h;
  struct Case {
    std::string icon, emoji, want_icon, want_emoji;
  } cases[] = {
      {" Brain ", "", "brain", "\U0001F9E0"},
      {"cpu", "", "cpu", "\u26A1"},
      {"wrench", "x", "wrench", "x"},
      {"", "\U0001F680", "rocket", "\U0001F680"},
      {"", "\U0001F6E1\uFE0F", "shield-check", "\U0001F6E1\uFE0F"},
      {"nope", "", "zap", "\u26A1"},
      {"nope", "q", "zap", "q"},
  };
  // All cases share one workspace, so the counter gives p0, p1 and so on; a repeated name would be
  // answered 409 instead of 201.
  int n = 0;
  for (const auto& c : cases) {
    Json body{{"name", "p" + std::to_string(n++)},
              {"provider", "codex"},
              {"icon_name", c.icon},
              {"emoji", c.emoji}};
    auto w = h.Call("CreatePreset", h.ws_id, body.dump());
    ASSERT_EQ(w.status(), 201) << w.body();
    Json j = Json::parse(w.body());
    EXPECT_EQ(j.value("icon_name", ""), c.want_icon) << c.icon;
    EXPECT_EQ(j.value("emoji", ""), c.want_emoji) << c.icon;
  }
}

TEST(PresetHandlerTest, LifecycleAndRefusals) {
  PresetHandlerHarness h;
  const std::string body = Json{{"name", "Fast"}, {"provider", "codex"}}.dump();
  auto made = h.Call("CreatePreset", h.ws_id, body);
  ASSERT_EQ(made.status(), 201) << made.body();
  const std::string id = Json::parse(made.body())["id"];
  struct Case {
    std::string op, id, body, who;
    int status;
    std::string error;
  } cases[] = {
      {"CreatePreset", h.ws_id, body, "a", 409,
       "preset with this name already exists in workspace"},
      {"CreatePreset", h.ws_id, R"({"provider":"codex"})", "a", 400, "name is required"},
      {"CreatePreset", h.ws_id, R"({"name":"x"})", "a", 400, "provider is required"},
      {"CreatePreset", h.ws_id, "{", "a", 400, "invalid request body"},
      {"CreatePreset", h.ws_id, body, "b", 403, "workspace access denied"},
      {"CreatePreset", "", body, "a", 400, "workspace id is required"},
      {"GetPreset", "", "", "a", 400, "preset id is required"},
      {"GetPreset", "pre_missing", "", "a", 404, "preset not found"},
      {"GetPreset", id, "", "b", 403, "workspace access denied"},
  };
  for (const auto& c : cases) {
    auto w = h.Call(c.op, c.id, c.body, c.who);
    EXPECT_EQ(w.status(), c.status) << c.op << " " << c.body << ": " << w.body();
    EXPECT_EQ(Json::parse(w.body())["error"], c.error) << c.op << " " << c.body;
  }
  // A second preset must exist so that renaming the first one to "Slow" collides with another
  // preset.
  ASSERT_EQ(h.Call("CreatePreset", h.ws_id, R"({"name":"Slow","provider":"codex"})").status(), 201);
  auto renamed = h.Call("UpdatePreset", id, R"({"name":"Slow"})");
  EXPECT_EQ(renamed.status(), 409) << renamed.body();
  auto updated = h.Call("UpdatePreset", id, R"({"name":"Quick"})");
  ASSERT_EQ(updated.status(), 200) << updated.body();
  EXPECT_EQ(Json::parse(updated.body())["name"], "Quick");
  // The two are "Quick", renamed from "Fast", and "Slow"; the refused creates above left nothing
  // behind.
  EXPECT_EQ(Json::parse(h.Call("ListPresets", h.ws_id).body()).size(), 2u);
  EXPECT_EQ(h.Call("DeletePreset", id).status(), 204);
  EXPECT_EQ(h.Call("GetPreset", id).status(), 404);
}

}  // namespace
}  // namespace velmora::api
