// Skills end to end on the real `velmora api` with its real `velmora-runner`
// child and the fake model on loopback: a skill placed under `.agents/skills`
// of the session's worktree is listed by the skills route through the runner,
// a direct-model prompt "$tidy rest" reaches the model with the skill loaded
// into its system prompt and "rest" as the user's words, and text that merely
// starts with "$" (`$PATH/bin is missing, why?`) reaches it unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

constexpr char kSkillText[] =
    "---\nname: tidy\ndescription: keeps things tidy\n---\nAlways sort the imports first.\n";

class SkillTurnE2E : public testing::ModelServerTest {
 protected:
  SkillTurnE2E() : ModelServerTest("velmora-skill-turn") {}

  void SetUp() override {
    ModelServerTest::SetUp();
    // An installer stand-in that records its arguments where it runs.
    const fs::path bin = home_ / "fakebin";
    fs::create_directories(bin);
    std::ofstream(bin / "npx") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > npx-args\necho installed\n";
    fs::permissions(bin / "npx", fs::perms::owner_all);
    ASSERT_NO_FATAL_FAILURE(StartServer({"PATH=" + bin.string() + ":/usr/bin:/bin"}));
    ASSERT_NO_FATAL_FAILURE(SignIn());
    ASSERT_NO_FATAL_FAILURE(AddModelProvider());
    ids_ = testing::BootstrapChat(
        home_, [this](const std::string& method, const std::string& path, const std::string& body) {
          return Call(method, path, body);
        });
    ASSERT_FALSE(ids_.chat_id.empty());
    Answer session = Call("GET", "/api/sessions/" + ids_.session_id);
    ASSERT_EQ(session.status, 200) << session.raw;
    worktree_ = session.body.value("worktree_path", "");
    ASSERT_TRUE(fs::is_directory(worktree_)) << session.raw;
  }

  // Runs one turn with `prompt` to its end; the JSON body of the model's
  // request, or null.
  Json Turn(const std::string& prompt) {
    ResetModel();
    Script({{"script", "openai_text"}, {"tokens", {"ok"}}});
    const std::string turns = "/api/chats/" + ids_.chat_id + "/turns";
    Answer created = Call(
        "POST", turns, Json{{"prompt", prompt}, {"provider", "lab-gpu"}, {"model", "qwen"}}.dump());
    EXPECT_EQ(created.status, 201) << created.raw;
    if (created.status != 201) return nullptr;
    const std::string turn_id = created.body["turn_id"];
    Answer stream =
        Call("GET", turns + "/" + turn_id + "/stream", "", {{"Accept", "text/event-stream"}});
    EXPECT_EQ(stream.raw.find("event: error"), std::string::npos) << stream.raw;
    EXPECT_NE(stream.raw.find("event: message_complete"), std::string::npos) << stream.raw;
    auto got = client_.Fetch(base::Context::Background(), {.url = model_.base + "/_fake/requests"},
                             8 << 20);
    EXPECT_TRUE(got && got->status == 200);
    if (!got) return nullptr;
    Json requests = Json::parse(got->body, nullptr, false);
    EXPECT_EQ(requests.size(), 1u) << got->body;
    if (requests.size() != 1) return nullptr;
    return Json::parse(requests[0]["body"].get<std::string>(), nullptr, false);
  }

  static std::string LastUser(const Json& request) {
    std::string out;
    for (const Json& m : request["messages"]) {
      if (m.value("role", "") == "user") {
        out = m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
      }
    }
    return out;
  }
  static std::string System(const Json& request) {
    for (const Json& m : request["messages"]) {
      if (m.value("role", "") == "system") return m["content"].get<std::string>();
    }
    return "";
  }

  testing::ChatIDs ids_;
  fs::path worktree_;
};

TEST_F(SkillTurnE2E, ADollarPathReachesTheModelUnchanged) {
  Json request = Turn("$PATH/bin is missing, why?");
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(LastUser(request), "$PATH/bin is missing, why?");
  EXPECT_EQ(System(request).find("Loaded skill"), std::string::npos);
}

TEST_F(SkillTurnE2E, AProjectSkillIsListedAndLoadedIntoTheTurn) {
  fs::create_directories(worktree_ / ".agents" / "skills" / "tidy");
  std::ofstream(worktree_ / ".agents" / "skills" / "tidy" / "SKILL.md") << kSkillText;

  Answer listed = Call("GET", "/api/workspaces/" + ids_.workspace_id +
                                  "/skills/installed?session_id=" + ids_.session_id);
  ASSERT_EQ(listed.status, 200) << listed.raw;
  ASSERT_EQ(listed.body["skills"].size(), 1u) << listed.raw;
  EXPECT_EQ(listed.body["skills"][0]["name"], "tidy");
  EXPECT_EQ(listed.body["skills"][0]["path"], (worktree_ / ".agents" / "skills" / "tidy").string());

  Json request = Turn("$tidy rest");
  ASSERT_TRUE(request.is_object());
  EXPECT_EQ(LastUser(request), "rest");
  const std::string system = System(request);
  EXPECT_NE(system.find("Loaded skill `$tidy`"), std::string::npos) << system;
  EXPECT_NE(system.find("Always sort the imports first."), std::string::npos) << system;

  // A skill that is nowhere ends the turn with its own error, not the model.
  ResetModel();
  const std::string turns = "/api/chats/" + ids_.chat_id + "/turns";
  Answer created =
      Call("POST", turns,
           Json{{"prompt", "$absent go"}, {"provider", "lab-gpu"}, {"model", "qwen"}}.dump());
  ASSERT_EQ(created.status, 201) << created.raw;
  Answer stream = Call("GET", turns + "/" + created.body["turn_id"].get<std::string>() + "/stream",
                       "", {{"Accept", "text/event-stream"}});
  EXPECT_NE(stream.raw.find("SKILL_NOT_FOUND"), std::string::npos) << stream.raw;
  EXPECT_NE(stream.raw.find("Skill $absent could not be loaded: skill \\\"absent\\\" not found"),
            std::string::npos)
      << stream.raw;

  // An install runs the installer in the worktree under the runner's lease
  // check, with the reference as its own argument.
  Answer installed =
      Call("POST",
           "/api/workspaces/" + ids_.workspace_id + "/skills/install?session_id=" + ids_.session_id,
           Json{{"source", "acme/skills"}, {"skill_id", "pdf"}}.dump());
  ASSERT_EQ(installed.status, 200) << installed.raw;
  EXPECT_EQ(installed.body["success"], true) << installed.raw;
  EXPECT_EQ(installed.body["stdout"], "installed");
  EXPECT_EQ(installed.body["skills"][0]["name"], "tidy");
  std::ifstream args(worktree_ / "npx-args");
  std::string all((std::istreambuf_iterator<char>(args)), {});
  EXPECT_EQ(all, "--yes\nskills@1.4.1\nadd\nacme/skills@pdf\n--agent\nuniversal\n-y\n");
  Answer option =
      Call("POST",
           "/api/workspaces/" + ids_.workspace_id + "/skills/install?session_id=" + ids_.session_id,
           Json{{"source", "--registry=http://x"}}.dump());
  // A reference that reads as an option is the client's mistake, refused
  // before anything runs.
  EXPECT_EQ(option.status, 400) << option.raw;
  EXPECT_EQ(option.body.value("error", ""), "invalid install reference \"--registry=http://x\"");
  std::ifstream again(worktree_ / "npx-args");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(again)), {}), all);

  // Search without a configured registry says so.
  Answer search = Call("GET", "/api/workspaces/" + ids_.workspace_id +
                                  "/skills/search?q=pdf&session_id=" + ids_.session_id);
  EXPECT_EQ(search.status, 503) << search.raw;
  EXPECT_EQ(search.body.value("error", ""), "skills registry is not configured");
}

}  // namespace
}  // namespace velmora
