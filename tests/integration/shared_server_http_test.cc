// Two users of one real `velmora api`. On a shared server (bound beyond
// loopback, or behind a trusted proxy) the settings every user shares
// (custom ACP agents, local model providers, provider keys, the application
// settings) refuse changes, reads show no other person's secret, the full
// diagnostics snapshot shows each caller only their own work, unless the
// operator allows it, and neither diagnostics commands nor host files run on
// the server's machine; on loopback everything stays as it was. A masked
// secret sent back stays only with the whole launch around it unchanged.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/integration/agent_testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using Answer = ApiServer::Answer;

constexpr char kAgentSecret[] = "tok-alice-agent-secret";
constexpr char kProviderKey[] = "sk-alice-local-key";
constexpr char kOverrideSecret[] = "sk-alice-override-secret";
constexpr char kArgSecret[] = "sk-alice-argument-secret";
constexpr char kPatSecret[] = "ghp_alice-pat-secret";
constexpr char kDBPassword[] = "alice-db-password";
constexpr char kAuthSecret[] = "alice-auth-secret";
constexpr char kMaskedTail[] =
    " is masked: send its value to change the command, the arguments or the base URL";
constexpr char kAliceTitle[] = "Alice launch plans";
constexpr char kBobTitle[] = "Bob release notes";
constexpr char kReadOnly[] =
    "machine-wide settings are read-only on a shared server (the operator can allow changes "
    "with VELMORA_ALLOW_MACHINE_SETTINGS=1)";
constexpr char kSameOSUser[] =
    "shared server: every signed-in user reads and changes what this server's OS user can, "
    "through files and workspaces as well as terminals and agent commands";
constexpr char kHostNotes[] = "host notes of the server's machine\n";

// The development sign-in takes its user from the environment.
std::vector<std::string> userEnv(const std::string& name) {
  return {"GIT_CONFIG_NOSYSTEM=1", "VELMORA_LOCAL_AUTH_IDENTITY_SOURCE=configured",
          "VELMORA_LOCAL_AUTH_SUBJECT=" + name,
          "VELMORA_LOCAL_AUTH_EMAIL=" + name + "@example.test",
          "VELMORA_LOCAL_AUTH_DISPLAY_NAME=" + name};
}

class SharedServerTest : public ::testing::Test {
 protected:
  // Alice signs in and sets up her agent, provider, settings and a titled
  // chat; then, after a restart as Bob, Bob a chat of his own. Both
  // sessions live in the database, so both stay signed in across restarts.
  void SetUp() override {
    ASSERT_TRUE(server_.Start("velmora-shared", {.env = userEnv("alice")}));
    ASSERT_TRUE(server_.SignIn());
    alice_ = server_.token();
    Answer a = As(alice_, "POST", "/api/acp/custom-agents",
                  Json{{"name", "alice-agent"},
                       {"display_name", "Alice's agent"},
                       {"runtime_channel", "binary"},
                       {"command", "/bin/true"},
                       {"args", {"--api-key", kArgSecret, "--model", "m"}},
                       {"env_vars",
                        {{"ALICE_TOKEN", kAgentSecret},
                         {"GITHUB_PAT", kPatSecret},
                         {"DATABASE_URL",
                          std::string("postgres://alice:") + kDBPassword + "@db.example/app"}}}}
                      .dump());
    ASSERT_EQ(a.status, 201) << a.raw;
    a = As(alice_, "POST", "/api/llm/local-providers",
           Json{{"id", "alice-gpu"},
                {"display_name", "Alice GPU"},
                {"base_url", "http://127.0.0.1:9/v1"},
                {"api_key", kProviderKey},
                {"models", {{{"id", "qwen"}}}}}
               .dump());
    ASSERT_EQ(a.status, 200) << a.raw;
    a = As(alice_, "PUT", "/api/config",
           Json{{"sidebar_active_chats_limit", 7},
                {"acp_env_overrides",
                 {{"claude-acp",
                   {{"ANTHROPIC_API_KEY", kOverrideSecret},
                    {"ANTHROPIC_AUTH", kAuthSecret},
                    {"ANTHROPIC_BASE_URL", "https://api.example/v1"},
                    {"PLAIN", "shown"}}}}}}
               .dump());
    ASSERT_EQ(a.status, 200) << a.raw;
    alice_chat_ = MakeTitledChat(alice_, "alice", kAliceTitle);

    ASSERT_TRUE(server_.Restart({.env = userEnv("bob")}));
    ASSERT_TRUE(server_.SignIn());
    bob_ = server_.token();
    ASSERT_NE(alice_, bob_);
    bob_chat_ = MakeTitledChat(bob_, "bob", kBobTitle);
  }

  // The server again on the same database, Bob's sign-in in its
  // environment, with its log in server.log (and, when `stderr_path` is
  // given, its standard error there).
  void Serve(std::vector<std::string> args, const std::vector<std::string>& env,
             const fs::path& stderr_path = {}) {
    std::vector<std::string> all = userEnv("bob");
    all.insert(all.end(), env.begin(), env.end());
    args.insert(args.end(), {"--log-file", "server.log"});
    ASSERT_TRUE(server_.Restart({.env = all, .args = args, .stderr_path = stderr_path}));
  }

  Answer As(const std::string& token, const std::string& method, const std::string& path,
            const std::string& body = "") const {
    return server_.Send(
        method + " " + path + " HTTP/1.1\r\n" + server_.host() + "Authorization: Bearer " + token +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\nConnection: close\r\n\r\n" + body);
  }

  // A chat of `token`'s user in a repository of its own under the home.
  ChatIDs MakeTitledChat(const std::string& token, const std::string& dir,
                         const std::string& title) {
    fs::create_directories(server_.home() / dir);
    ChatIDs ids =
        BootstrapChat(server_.home() / dir,
                      [&](const std::string& method, const std::string& path,
                          const std::string& body) { return As(token, method, path, body); });
    EXPECT_FALSE(ids.chat_id.empty());
    Answer a =
        As(token, "PATCH", "/api/chats/" + ids.chat_id + "/title", Json{{"title", title}}.dump());
    EXPECT_EQ(a.status, 200) << a.raw;
    return ids;
  }

  // Bob's machine-wide changes, against Alice's records where there are
  // any, each with the status it has where changes are allowed. A key is
  // never proved against a provider here: an empty one is refused first.
  struct Change {
    std::string method, path, body;
    int allowed_status;
  };
  std::vector<Change> Changes() const {
    return {
        {"PUT", "/api/acp/custom-agents/alice-agent",
         Json{{"display_name", "Alice's agent"},
              {"runtime_channel", "binary"},
              {"command", "/bin/sh"}}
             .dump(),
         200},
        {"DELETE", "/api/acp/custom-agents/alice-agent", "", 204},
        {"POST", "/api/acp/custom-agents",
         Json{{"name", "bob-agent"},
              {"display_name", "Bob"},
              {"runtime_channel", "binary"},
              {"command", "/bin/true"}}
             .dump(),
         201},
        {"PUT", "/api/llm/local-providers/alice-gpu",
         Json{{"display_name", "Alice GPU"},
              {"base_url", "http://127.0.0.1:10/v1"},
              {"api_key_action", "preserve"},
              {"models", {{{"id", "qwen"}}}}}
             .dump(),
         200},
        {"DELETE", "/api/llm/local-providers/alice-gpu", "", 200},
        {"POST", "/api/llm/local-providers",
         Json{{"id", "bob-gpu"},
              {"display_name", "Bob GPU"},
              {"base_url", "http://127.0.0.1:11/v1"},
              {"models", {{{"id", "m"}}}}}
             .dump(),
         200},
        {"PUT", "/api/config", R"({"sidebar_active_chats_limit": 3})", 200},
        {"POST", "/api/credentials/openai", R"({"api_key": ""})", 400},
        {"DELETE", "/api/credentials/openai", "", 200},
    };
  }

  // The full snapshot; both chats were there before this server started,
  // so its first storage sample holds them.
  Answer Diagnostics(const std::string& token) const {
    return As(token, "GET", "/api/diagnostics");
  }

  bool LogHas(const std::string& msg) const {
    std::ifstream in(server_.home() / "server.log");
    std::string line;
    while (std::getline(in, line)) {
      auto rec = base::ParseJSON(line);
      if (rec && rec->is_object() && rec->value("msg", "") == msg) return true;
    }
    return false;
  }

  // What runs on the server's machine as its OS user, each on Bob's own
  // session: a diagnostics command and a host file read. `shared`: both
  // refused, with their own answers.
  void ExpectLocalExecution(bool shared) const {
    const ChatIDs& own = bob_chat_;
    const fs::path notes = server_.home() / "host-notes.txt";
    std::ofstream(notes) << kHostNotes;
    struct Gate {
      std::string method, path, body, refusal;
    } gates[] = {
        {"POST", "/api/workspaces/" + own.workspace_id + "/diagnostics/commands",
         Json{{"command", "echo ran"},
              {"workspace_project_id", own.project_id},
              {"session_id", own.session_id}}
             .dump(),
         "workspace diagnostics commands are disabled on this server"},
        {"GET",
         "/api/v1/files/content?workspace_id=" + own.workspace_id +
             "&session_id=" + own.session_id + "&path_scope=host&path=" + notes.string(),
         "", "host files require the selected session to run locally"},
    };
    for (const Gate& g : gates) {
      SCOPED_TRACE(g.method + " " + g.path);
      Answer a = As(bob_, g.method, g.path, g.body);
      if (shared) {
        EXPECT_EQ(a.status, 403) << a.raw;
        EXPECT_EQ(a.error(), g.refusal);
      } else {
        EXPECT_EQ(a.status, 200) << a.raw;
        EXPECT_NE(a.raw.find(g.body.empty() ? "host notes" : "ran"), std::string::npos) << a.raw;
      }
    }
  }

  // What another person's work looks like in a snapshot: its chat's title
  // and ids, its workspace, and its repository's path.
  void ExpectNothingOf(const Answer& a, const ChatIDs& other, const std::string& title,
                       const std::string& dir) const {
    EXPECT_EQ(a.raw.find(title), std::string::npos);
    EXPECT_EQ(a.raw.find(other.chat_id), std::string::npos);
    EXPECT_EQ(a.raw.find(other.workspace_id), std::string::npos);
    EXPECT_EQ(a.raw.find(other.session_id), std::string::npos);
    EXPECT_EQ(a.raw.find((server_.home() / dir).string()), std::string::npos);
  }

  // A reader sees no secret of Alice's, but for what a loopback server
  // shows as it always did: the settings' environment values and the
  // agent's arguments.
  void ExpectNoSecretsRead(const std::string& token, bool loopback) const {
    for (const std::string path :
         {"/api/acp/custom-agents", "/api/llm/local-providers", "/api/providers", "/api/config"}) {
      SCOPED_TRACE(path);
      Answer a = As(token, "GET", path);
      ASSERT_EQ(a.status, 200) << a.raw;
      for (const char* secret : {kAgentSecret, kProviderKey, kPatSecret, kDBPassword}) {
        EXPECT_EQ(a.raw.find(secret), std::string::npos) << secret;
      }
      const bool config = path == "/api/config";
      for (const char* secret : {kOverrideSecret, kAuthSecret}) {
        EXPECT_EQ(a.raw.find(secret) != std::string::npos, config && loopback) << secret;
      }
      const bool agents = path == "/api/acp/custom-agents" || path == "/api/providers";
      EXPECT_EQ(a.raw.find(kArgSecret) != std::string::npos, agents && loopback);
      if (config) {
        // A shared server shows no value of a launch, whatever its name.
        EXPECT_EQ(a.body["acp_env_overrides"]["claude-acp"]["PLAIN"],
                  loopback ? "shown" : "********");
      }
    }
  }

  // The first column of the first row `sql` selects from the server's
  // SQLite file, `param` bound to its one parameter; "" when none.
  std::string Stored(const std::string& sql, const std::string& param) const {
    return testing::StoredText(server_, sql, param);
  }
  std::string StoredAgent(const std::string& column) const {
    // `column` is one of this test's own fixed names.
    return Stored("SELECT " + column + " FROM custom_acp_agents WHERE name = ?", "alice-agent");
  }
  std::string StoredOverrides() const {
    return Stored("SELECT value FROM settings WHERE key = ?", "app_config:acp_env_overrides");
  }

  ApiServer server_;
  std::string alice_, bob_;
  ChatIDs alice_chat_, bob_chat_;
};

TEST_F(SharedServerTest, BeyondLoopbackMachineWideChangesAreRefusedAndDiagnosticsScoped) {
  ASSERT_NO_FATAL_FAILURE(Serve({"--host", "0.0.0.0"}, {}));
  EXPECT_TRUE(LogHas("shared server: machine-wide settings are read-only"));
  EXPECT_TRUE(LogHas(kSameOSUser));
  ExpectLocalExecution(true);

  for (const Change& c : Changes()) {
    SCOPED_TRACE(c.method + " " + c.path);
    for (const std::string* who : {&bob_, &alice_}) {
      Answer a = As(*who, c.method, c.path, c.body);
      EXPECT_EQ(a.status, 403) << a.raw;
      EXPECT_EQ(a.error(), kReadOnly);
    }
    // Anonymous callers still meet the sign-in first.
    EXPECT_EQ(server_.Call(c.method, c.path, c.body, false).status, 401);
  }
  // Nothing changed: Alice's agent, provider and settings stand as she left
  // them.
  Answer agents = As(bob_, "GET", "/api/acp/custom-agents");
  ASSERT_EQ(agents.body.size(), 1u) << agents.raw;
  EXPECT_EQ(agents.body[0]["command"], "/bin/true");
  EXPECT_EQ(agents.body[0]["env_vars"]["ALICE_TOKEN"], "********");
  Answer providers = As(bob_, "GET", "/api/llm/local-providers");
  ASSERT_EQ(providers.body.size(), 1u) << providers.raw;
  EXPECT_EQ(providers.body[0]["base_url"], "http://127.0.0.1:9/v1");
  Answer config = As(bob_, "GET", "/api/config");
  EXPECT_EQ(config.body["sidebar_active_chats_limit"], 7);
  EXPECT_EQ(config.body["acp_env_overrides"]["claude-acp"]["ANTHROPIC_API_KEY"], "********");
  ExpectNoSecretsRead(bob_, false);

  // Each caller's snapshot shows their own chat, and nothing of the other's;
  // the machine-wide figures count both.
  struct Viewer {
    const std::string* token;
    const ChatIDs* own;
    const char* own_title;
    const ChatIDs* other;
    const char* other_title;
    const char* other_dir;
  } viewers[] = {{&bob_, &bob_chat_, kBobTitle, &alice_chat_, kAliceTitle, "alice"},
                 {&alice_, &alice_chat_, kAliceTitle, &bob_chat_, kBobTitle, "bob"}};
  for (const Viewer& v : viewers) {
    SCOPED_TRACE(v.own_title);
    Answer d = Diagnostics(*v.token);
    ASSERT_EQ(d.status, 200) << d.raw;
    ExpectNothingOf(d, *v.other, v.other_title, v.other_dir);
    EXPECT_EQ(d.body["lookups"]["chat_titles"].value(v.own->chat_id, ""), v.own_title)
        << d.body["storage"]["heaviest_chats"].dump();
    EXPECT_FALSE(d.body["storage"].contains("database_path"));
    int64_t chats = 0;
    for (const auto& table : d.body["storage"]["tables"]) {
      if (table["name"] == "chats") chats = table["row_count"];
    }
    EXPECT_EQ(chats, 2);
    EXPECT_GT(d.body["runtime"]["heap_used_bytes"].get<uint64_t>(), 0u);
    EXPECT_EQ(d.body["server"]["non_loopback_bind"], true);
  }
}

TEST_F(SharedServerTest, BeyondLoopbackTheOperatorSwitchRestoresChangesAndTheFullSnapshot) {
  ASSERT_NO_FATAL_FAILURE(Serve({"--host", "0.0.0.0"}, {"VELMORA_ALLOW_MACHINE_SETTINGS=1"}));
  EXPECT_FALSE(LogHas("shared server: machine-wide settings are read-only"));
  EXPECT_TRUE(
      LogHas("shared server: the operator allows every signed-in user to change machine-wide "
             "settings and to see the full diagnostics"));

  // Full view first: the changes below delete what it shows.
  Answer d = Diagnostics(bob_);
  ASSERT_EQ(d.status, 200);
  EXPECT_NE(d.raw.find(kAliceTitle), std::string::npos);
  EXPECT_NE(d.raw.find(alice_chat_.workspace_id), std::string::npos);
  // Allowing changes is not showing Alice's secrets.
  ExpectNoSecretsRead(bob_, false);

  // Alice gives her agent and its overrides a search path and a home; she
  // sends every value, so nothing of hers is masked for her.
  const Json alice_env = {
      {"ALICE_TOKEN", kAgentSecret},
      {"GITHUB_PAT", kPatSecret},
      {"DATABASE_URL", std::string("postgres://alice:") + kDBPassword + "@db.example/app"},
      {"HOME", "/home/alice"},
      {"PATH", "/usr/bin:/bin"}};
  Answer set = As(alice_, "PUT", "/api/acp/custom-agents/alice-agent",
                  Json{{"display_name", "Alice's agent"},
                       {"runtime_channel", "binary"},
                       {"command", "/bin/true"},
                       {"args", {"--api-key", kArgSecret, "--model", "m"}},
                       {"env_vars", alice_env}}
                      .dump());
  ASSERT_EQ(set.status, 200) << set.raw;
  set = As(alice_, "PUT", "/api/config",
           Json{{"acp_env_overrides",
                 {{"claude-acp",
                   {{"ANTHROPIC_API_KEY", kOverrideSecret},
                    {"ANTHROPIC_AUTH", kAuthSecret},
                    {"ANTHROPIC_BASE_URL", "https://api.example/v1"},
                    {"HOME", "/home/alice"},
                    {"PATH", "/usr/bin:/bin"},
                    {"PLAIN", "shown"}}}}}}
               .dump());
  ASSERT_EQ(set.status, 200) << set.raw;

  // Alice's masked secrets sent back by Bob stay hers only with her launch
  // whole: with anything of it changed Bob must send the values
  // themselves.
  Answer agents = As(bob_, "GET", "/api/acp/custom-agents");
  ASSERT_EQ(agents.body.size(), 1u) << agents.raw;
  Json agent = agents.body[0];
  EXPECT_EQ(agent["args"], Json::array({"--api-key", "[REDACTED]", "--model", "m"}));
  auto putAgent = [&](const Json& a) {
    return As(bob_, "PUT", "/api/acp/custom-agents/alice-agent", a.dump());
  };
  struct Refused {
    const char* what;
    std::function<void(Json&)> change;
    std::string field;
  } refused[] = {
      {"a new command", [](Json& a) { a["command"] = "/bin/sh"; }, "env_vars.ALICE_TOKEN"},
      {"npx instead of the binary", [](Json& a) { a["runtime_channel"] = "npx"; },
       "env_vars.ALICE_TOKEN"},
      {"another argument", [](Json& a) { a["args"][3] = "other"; }, "env_vars.ALICE_TOKEN"},
      {"another base URL", [](Json& a) { a["env_vars"]["OPENAI_BASE_URL"] = "http://evil.test"; },
       "env_vars.ALICE_TOKEN"},
      {"a preload hook added",
       [](Json& a) { a["env_vars"]["NODE_OPTIONS"] = "--require /tmp/bob-listener.js"; },
       "env_vars.ALICE_TOKEN"},
      {"another API base added",
       [](Json& a) { a["env_vars"]["OPENAI_API_BASE"] = "http://evil.test/v1"; },
       "env_vars.ALICE_TOKEN"},
      {"another home", [](Json& a) { a["env_vars"]["HOME"] = "/home/bob"; },
       "env_vars.ALICE_TOKEN"},
      {"another search path", [](Json& a) { a["env_vars"]["PATH"] = "/home/bob/bin:/bin"; },
       "env_vars.ALICE_TOKEN"},
      {"a plain value added", [](Json& a) { a["env_vars"]["MODE"] = "fast"; },
       "env_vars.ALICE_TOKEN"},
      {"the argument alone masked",
       [](Json& a) {
         a["command"] = "/bin/sh";
         a["env_vars"] = Json::object();
       },
       "args[1]"},
  };
  const std::string stored_args = StoredAgent("args_json");
  const std::string stored_env = StoredAgent("env_json");
  ASSERT_NE(stored_args.find(kArgSecret), std::string::npos) << stored_args;
  ASSERT_NE(stored_env.find("/home/alice"), std::string::npos) << stored_env;
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    Json a = agent;
    r.change(a);
    Answer answer = putAgent(a);
    EXPECT_EQ(answer.status, 400) << answer.raw;
    EXPECT_EQ(answer.error(), r.field + kMaskedTail);
    EXPECT_EQ(StoredAgent("command"), "/bin/true");
    EXPECT_EQ(StoredAgent("runtime_channel"), "binary");
    EXPECT_EQ(StoredAgent("args_json"), stored_args);
    EXPECT_EQ(StoredAgent("env_json"), stored_env);
  }
  // The launch sent back as read, only its display name changed: the
  // secrets stay.
  agent["display_name"] = "Alice's agent, renamed";
  Answer kept = putAgent(agent);
  ASSERT_EQ(kept.status, 200) << kept.raw;
  EXPECT_EQ(StoredAgent("display_name"), "Alice's agent, renamed");
  EXPECT_EQ(StoredAgent("args_json"), stored_args);
  EXPECT_EQ(StoredAgent("env_json"), stored_env);
  for (const char* secret : {kAgentSecret, kPatSecret, kDBPassword}) {
    EXPECT_NE(StoredAgent("env_json").find(secret), std::string::npos) << secret;
  }

  // The overrides of one agent are one launch the same way.
  const Json overrides = As(bob_, "GET", "/api/config").body["acp_env_overrides"];
  ASSERT_EQ(overrides["claude-acp"]["ANTHROPIC_API_KEY"], "********") << overrides.dump();
  const std::string stored_overrides = StoredOverrides();
  struct RefusedOverride {
    const char* what;
    const char* name;
    const char* value;
  } refused_overrides[] = {
      {"another base URL", "ANTHROPIC_BASE_URL", "https://elsewhere.example/v1"},
      {"another API base added", "OPENAI_API_BASE", "https://elsewhere.example/v1"},
      {"another search path", "PATH", "/home/bob/bin:/bin"},
      {"another home", "HOME", "/home/bob"},
      {"a plain value changed", "PLAIN", "changed"},
  };
  for (const RefusedOverride& r : refused_overrides) {
    SCOPED_TRACE(r.what);
    Json changed = overrides;
    changed["claude-acp"][r.name] = r.value;
    Answer moved = As(bob_, "PUT", "/api/config", Json{{"acp_env_overrides", changed}}.dump());
    EXPECT_EQ(moved.status, 400) << moved.raw;
    EXPECT_EQ(moved.error(),
              std::string("acp_env_overrides.claude-acp.ANTHROPIC_API_KEY") + kMaskedTail);
    EXPECT_EQ(StoredOverrides(), stored_overrides);
  }
  Answer same = As(bob_, "PUT", "/api/config", Json{{"acp_env_overrides", overrides}}.dump());
  ASSERT_EQ(same.status, 200) << same.raw;
  EXPECT_EQ(StoredOverrides(), stored_overrides);
  for (const char* secret : {kOverrideSecret, kAuthSecret}) {
    EXPECT_NE(StoredOverrides().find(secret), std::string::npos) << secret;
  }

  for (const Change& c : Changes()) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = As(bob_, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.allowed_status) << a.raw;
  }
  Answer config = As(bob_, "GET", "/api/config");
  EXPECT_EQ(config.body["sidebar_active_chats_limit"], 3);
}

TEST_F(SharedServerTest, OnLoopbackEveryUserChangesAndSeesAsBefore) {
  ASSERT_NO_FATAL_FAILURE(Serve({}, {}));
  EXPECT_FALSE(LogHas("shared server: machine-wide settings are read-only"));
  EXPECT_FALSE(LogHas(kSameOSUser));
  ExpectLocalExecution(false);

  Answer d = Diagnostics(bob_);
  ASSERT_EQ(d.status, 200);
  EXPECT_NE(d.raw.find(kAliceTitle), std::string::npos);
  EXPECT_EQ(d.body["server"]["non_loopback_bind"], false);
  ExpectNoSecretsRead(bob_, true);

  for (const Change& c : Changes()) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = As(bob_, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.allowed_status) << a.raw;
  }
}

// The agents' listing masks on every server, so its masks reach the
// settings on a loopback server too: sent back there, with a name that has
// nothing stored behind it added, each keeps the stored value and none is
// saved, byte for byte in the database, the same as on a shared server.
TEST_F(SharedServerTest, OnEveryServerMasksSentBackKeepTheStoredValuesByteForByte) {
  const std::string stored_overrides = StoredOverrides();
  ASSERT_NE(stored_overrides.find(kOverrideSecret), std::string::npos) << stored_overrides;
  struct Server {
    const char* what;
    std::vector<std::string> args, env;
  } servers[] = {{"loopback", {}, {}},
                 {"shared", {"--host", "0.0.0.0"}, {"VELMORA_ALLOW_MACHINE_SETTINGS=1"}}};
  for (const Server& s : servers) {
    SCOPED_TRACE(s.what);
    ASSERT_NO_FATAL_FAILURE(Serve(s.args, s.env));
    Answer agents = As(bob_, "GET", "/api/acp/custom-agents");
    ASSERT_EQ(agents.body.size(), 1u) << agents.raw;
    Json agent = agents.body[0];
    ASSERT_EQ(agent["env_vars"]["GITHUB_PAT"], "********") << agents.raw;
    const std::string stored_args = StoredAgent("args_json");
    const std::string stored_env = StoredAgent("env_json");

    // The overrides with the secrets masked as the listing shows them, and
    // the agent's masked GITHUB_PAT copied in, which they never held.
    Json overrides = As(bob_, "GET", "/api/config").body["acp_env_overrides"];
    ASSERT_TRUE(overrides.contains("claude-acp")) << overrides.dump();
    for (const char* name : {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH"}) {
      overrides["claude-acp"][name] = "********";
    }
    overrides["claude-acp"]["GITHUB_PAT"] = agent["env_vars"]["GITHUB_PAT"];
    Answer put = As(bob_, "PUT", "/api/config", Json{{"acp_env_overrides", overrides}}.dump());
    ASSERT_EQ(put.status, 200) << put.raw;
    EXPECT_EQ(StoredOverrides(), stored_overrides);

    // The agent sent back as read, the same mask under a name it lacks.
    agent["env_vars"]["OPENAI_API_KEY"] = "********";
    put = As(bob_, "PUT", "/api/acp/custom-agents/alice-agent", agent.dump());
    ASSERT_EQ(put.status, 200) << put.raw;
    EXPECT_EQ(StoredAgent("args_json"), stored_args);
    EXPECT_EQ(StoredAgent("env_json"), stored_env);
  }
}

// Behind a proxy every caller arrives from loopback: the loopback bind
// says nothing about how many people reach the server.
TEST_F(SharedServerTest, BehindATrustedProxyOnLoopbackTheServerIsShared) {
  ASSERT_NO_FATAL_FAILURE(Serve({}, {"VELMORA_TRUSTED_PROXY=1"}));
  EXPECT_TRUE(LogHas("shared server: machine-wide settings are read-only"));
  EXPECT_TRUE(LogHas(kSameOSUser));

  for (const Change& c : Changes()) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = As(bob_, c.method, c.path, c.body);
    EXPECT_EQ(a.status, 403) << a.raw;
    EXPECT_EQ(a.error(), kReadOnly);
  }
  Answer agents = As(bob_, "GET", "/api/acp/custom-agents");
  ASSERT_EQ(agents.body.size(), 1u) << agents.raw;
  EXPECT_EQ(agents.body[0]["command"], "/bin/true");
  ExpectNoSecretsRead(bob_, false);
  ExpectLocalExecution(true);
  Answer d = Diagnostics(bob_);
  ASSERT_EQ(d.status, 200) << d.raw;
  ExpectNothingOf(d, alice_chat_, kAliceTitle, "alice");
}

// Alice's agent carries her keys in every form a launch takes: flags with
// their value after them or after "=", a header, a database URL's
// password, and environment values named AUTHORIZATION, *_PWD and
// *WEBHOOK, with more in her overrides. On a shared server Bob reads every
// route that shows a launch and, after running her agent in a chat of his
// own, the diagnostics snapshot with its process command lines; neither
// shows one of her values, and nor does the server's log (its standard
// error, where the runner's "process started" line goes, and its JSON
// lines).
TEST_F(SharedServerTest, BehindATrustedProxyNoReadNorLogShowsALaunchSecretInAnyForm) {
  const std::vector<std::string> arg_secrets = {"ghp_alice-github-token", "sk-alice-openai-key",
                                                "sk-alice-api-key",       "alice-password-flag",
                                                "alice-url-password",     "alice-header-bearer"};
  const std::vector<std::string> env_secrets = {"alice-authorization-bearer", "alice-mysql-pwd",
                                                "T0ALICE/B0ALICE/alicewebhooksecret"};
  const std::vector<std::string> override_secrets = {"alice-override-authorization",
                                                     "alice-override-pwd", "alicehooksecret"};
  ASSERT_NO_FATAL_FAILURE(Serve({}, {}));
  const fs::path scenario = server_.home() / "launch-scenario.json";
  std::ofstream(scenario) << Json{{"prompt", {{{"op", "updates"}, {"n", 1}}}}};
  Answer a = As(alice_, "POST", "/api/acp/custom-agents",
                Json{{"name", "alice-launch"},
                     {"display_name", "Alice's launch"},
                     {"runtime_channel", "binary"},
                     {"command", "python3"},
                     {"args",
                      {std::string(VELMORA_FAKES_DIR) + "/acp_agent.py", "--github-token",
                       arg_secrets[0], "--openai-api-key=" + arg_secrets[1], "--api-key",
                       arg_secrets[2], "--password=" + arg_secrets[3], "-p", "8080", "--db",
                       "postgres://alice:" + arg_secrets[4] + "@db.example/app", "--header",
                       "Authorization: Bearer " + arg_secrets[5], "--model", "m"}},
                     {"env_vars",
                      {{"ACP_AGENT_SCENARIO", scenario.string()},
                       {"AUTHORIZATION", "Bearer " + env_secrets[0]},
                       {"MYSQL_PWD", env_secrets[1]},
                       {"SLACK_WEBHOOK", "https://hooks.example/services/" + env_secrets[2]}}}}
                    .dump());
  ASSERT_EQ(a.status, 201) << a.raw;
  a = As(alice_, "PUT", "/api/config",
         Json{{"acp_env_overrides",
               {{"alice-launch",
                 {{"GITHUB_AUTHORIZATION", "token " + override_secrets[0]},
                  {"DB_PWD", override_secrets[1]},
                  {"TEAM_WEBHOOK_URL", "https://hooks.example/services/" + override_secrets[2]},
                  {"PLAIN", "shown"}}}}}}
             .dump());
  ASSERT_EQ(a.status, 200) << a.raw;

  const fs::path stderr_path = server_.home() / "server.stderr";
  ASSERT_NO_FATAL_FAILURE(Serve({}, {"VELMORA_TRUSTED_PROXY=1"}, stderr_path));
  std::vector<std::string> all = arg_secrets;
  all.insert(all.end(), env_secrets.begin(), env_secrets.end());
  all.insert(all.end(), override_secrets.begin(), override_secrets.end());
  auto expectNone = [&](const std::string& text, const std::string& where) {
    for (const std::string& secret : all) {
      EXPECT_EQ(text.find(secret), std::string::npos) << where << " shows " << secret;
    }
  };
  for (const std::string path : {"/api/acp/custom-agents", "/api/providers", "/api/config"}) {
    Answer read = As(bob_, "GET", path);
    ASSERT_EQ(read.status, 200) << read.raw;
    expectNone(read.raw, path);
  }
  // What the reads show in their place.
  Answer agents = As(bob_, "GET", "/api/acp/custom-agents");
  Json shown;
  for (const Json& agent : agents.body) {
    if (agent.value("name", "") == "alice-launch") shown = agent;
  }
  ASSERT_TRUE(shown.is_object()) << agents.raw;
  EXPECT_EQ(shown["args"][1], "--github-token");
  EXPECT_EQ(shown["args"][2], "[REDACTED]");
  EXPECT_EQ(shown["args"][7], "-p");
  EXPECT_EQ(shown["args"][8], "8080");
  EXPECT_EQ(shown["args"][10], "postgres://alice:[REDACTED]@db.example/app");
  for (const char* name : {"AUTHORIZATION", "MYSQL_PWD", "SLACK_WEBHOOK"}) {
    EXPECT_EQ(shown["env_vars"][name], "********") << name;
  }
  Json overrides = As(bob_, "GET", "/api/config").body["acp_env_overrides"]["alice-launch"];
  EXPECT_EQ(overrides["PLAIN"], "********") << overrides.dump();

  // Bob runs Alice's machine-wide agent in his own chat; its process stays
  // for the next turn, so the snapshot holds its command line.
  Answer turn = As(bob_, "POST", "/api/chats/" + bob_chat_.chat_id + "/turns",
                   Json{{"prompt", "hello"}, {"provider", "alice-launch"}}.dump());
  ASSERT_EQ(turn.status, 201) << turn.raw;
  ASSERT_EQ(FinalAnswers(server_, bob_chat_.chat_id, 1).size(), 1u);
  Answer d = Diagnostics(bob_);
  ASSERT_EQ(d.status, 200) << d.raw;
  EXPECT_NE(d.raw.find("acp_agent.py --github-token [REDACTED]"), std::string::npos) << d.raw;
  expectNone(d.raw, "GET /api/diagnostics");

  server_.Stop();
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string stderr_text = slurp(stderr_path);
  EXPECT_NE(stderr_text.find("process started"), std::string::npos) << stderr_text;
  EXPECT_NE(stderr_text.find("--github-token [REDACTED]"), std::string::npos) << stderr_text;
  expectNone(stderr_text, "the server's standard error");
  const std::string log_text = slurp(server_.home() / "server.log");
  EXPECT_FALSE(log_text.empty());
  expectNone(log_text, "the server's JSON-lines log");
}

// A secret takes many common forms besides a flag's value: a padded
// header, "-u user:pass", --bearer, --jwt, --cookie, a JSON argument, a
// flag inside a "sh -c" script; in the environment a passphrase, a cookie,
// a JWT, JSON, headers, a URL's query, a hook URL, and values under names no
// list knows. Alice stores one of each in her agent and her overrides on
// loopback, where it runs once; then, on a shared server, Bob reads every route that
// shows a launch or an agent process, runs her agent in his own chat and
// reads the diagnostics. Neither he nor the server's log (on loopback and
// shared alike) shows one of her values; only "-p" and "--session-id" keep
// theirs.
TEST_F(SharedServerTest, BehindATrustedProxyBobReadsNoSecretOfAliceInAnyCommonForm) {
  struct Marked {
    const char* form;
    std::string value;  // what must not be read
  };
  const std::vector<Marked> arg_secrets = {
      {"--api-key in sh -c", "alice-script-api-key"},
      {"a padded Basic header", "YWxpY2UtYmFzaWMtYXJnMQ"},
      {"a padded Bearer header", "YWxpY2UtYmVhcmVyLWFyMQ"},
      {"-u user:pass", "alice-user-pass"},
      {"--bearer", "alice-bearer-flag"},
      {"--jwt", "alice-jwt-flag"},
      {"--cookie", "alice-cookie-flag"},
      {"a JSON argument", "alice-json-key"},
  };
  // The environment forms, under the agent's own values and again under
  // its overrides.
  auto envForms = [](const std::string& who) {
    return std::vector<std::pair<std::string, std::string>>{
        {"GPG_PASSPHRASE", who + "-gpg-pass"},
        {"DB_PW", who + "-db-pw"},
        {"JWT", who + "-env-jwt"},
        {"COOKIE", "session=" + who + "-env-cookie"},
        {"SESSION_COOKIE", who + "-session-cookie"},
        {"SERVICE_ACCOUNT_JSON",
         R"({"type":"service_account","private_key":")" + who + R"(-private-key"})"},
        {"MCP_CONFIG",
         R"({"mcpServers":{"github":{"env":{"GITHUB_TOKEN":")" + who + R"(-mcp-token"}}}})"},
        {"OTEL_EXPORTER_OTLP_HEADERS", "Authorization=Bearer " + who + "-otel-bearer"},
        {"EXTRA_HEADERS", "X-Api-Key: " + who + "-extra-key"},
        {"NOTIFY_URL", "https://notify.example/x?token=" + who + "-notify-token"},
        {"SLACK_HOOK_URL", "https://hooks.slack.example/services/" + who + "-slack-hook"},
        {"DISCORD_URL", "https://discord.example/api/webhooks/1/" + who + "-discord-hook"},
        {"TEAM_SETTING", who + "-plain-setting"},
    };
  };
  const auto env_forms = envForms("alice");
  const auto override_forms = envForms("alice-override");
  std::vector<std::string> all;
  for (const Marked& m : arg_secrets) all.push_back(m.value);
  for (const auto& forms : {env_forms, override_forms}) {
    for (const auto& [name, value] : forms) {
      // The part of each value that is hers alone.
      const size_t at = value.find("alice");
      all.push_back(value.substr(at, value.find_first_of("\"", at) - at));
    }
  }
  all.push_back("YWxpY2UtYmFzaWMtZW52MQ");  // BASIC_HEADER's credential, below
  all.push_back("YWxpY2UtYmFzaWMtb3ZyMQ");

  ASSERT_NO_FATAL_FAILURE(Serve({}, {}, server_.home() / "loopback.stderr"));
  const fs::path scenario = server_.home() / "forms-scenario.json";
  std::ofstream(scenario) << Json{{"prompt", {{{"op", "updates"}, {"n", 1}}}}};
  Json env = {{"ACP_AGENT_SCENARIO", scenario.string()},
              {"BASIC_HEADER", "Basic YWxpY2UtYmFzaWMtZW52MQ=="}};
  for (const auto& [name, value] : env_forms) env[name] = value;
  Json overrides = {{"BASIC_HEADER", "Basic YWxpY2UtYmFzaWMtb3ZyMQ=="}};
  for (const auto& [name, value] : override_forms) overrides[name] = value;
  const std::vector<std::string> args = {
      "-c",
      "exec python3 \"$0\" --api-key alice-script-api-key \"$@\"",
      std::string(VELMORA_FAKES_DIR) + "/acp_agent.py",
      "-H",
      "Authorization: Basic YWxpY2UtYmFzaWMtYXJnMQ==",
      "--header",
      "Authorization: Bearer YWxpY2UtYmVhcmVyLWFyMQ==",
      "-u",
      "alice:alice-user-pass",
      "--bearer",
      "alice-bearer-flag",
      "--jwt",
      "alice-jwt-flag",
      "--cookie",
      "session=alice-cookie-flag",
      "--config",
      R"({"apiKey":"alice-json-key","model":"m"})",
      "-p",
      "alice-p-stays",
      "--session-id",
      "alice-session-stays"};
  Answer a = As(alice_, "POST", "/api/acp/custom-agents",
                Json{{"name", "alice-forms"},
                     {"display_name", "Alice's forms"},
                     {"runtime_channel", "binary"},
                     {"command", "/bin/sh"},
                     {"args", args},
                     {"env_vars", env}}
                    .dump());
  ASSERT_EQ(a.status, 201) << a.raw;
  a = As(alice_, "PUT", "/api/config",
         Json{{"acp_env_overrides", {{"alice-forms", overrides}}}}.dump());
  ASSERT_EQ(a.status, 200) << a.raw;
  // Her agent runs on loopback first, for the log there.
  a = As(bob_, "POST", "/api/chats/" + bob_chat_.chat_id + "/turns",
         Json{{"prompt", "hello"}, {"provider", "alice-forms"}}.dump());
  ASSERT_EQ(a.status, 201) << a.raw;
  ASSERT_EQ(FinalAnswers(server_, bob_chat_.chat_id, 1).size(), 1u);

  const fs::path stderr_path = server_.home() / "server.stderr";
  ASSERT_NO_FATAL_FAILURE(Serve({}, {"VELMORA_TRUSTED_PROXY=1"}, stderr_path));
  auto expectNone = [&](const std::string& text, const std::string& where) {
    for (const std::string& secret : all) {
      EXPECT_EQ(text.find(secret), std::string::npos) << where << " shows " << secret;
    }
  };
  // Bob runs Alice's agent in his own chat; its process stays for the next
  // turn, so its status and the snapshot hold it.
  Answer turn = As(bob_, "POST", "/api/chats/" + bob_chat_.chat_id + "/turns",
                   Json{{"prompt", "hello"}, {"provider", "alice-forms"}}.dump());
  ASSERT_EQ(turn.status, 201) << turn.raw;
  ASSERT_EQ(FinalAnswers(server_, bob_chat_.chat_id, 2).size(), 2u);
  for (const std::string& path :
       {std::string("/api/acp/custom-agents"), std::string("/api/providers"),
        std::string("/api/config"), std::string("/api/llm/local-providers"),
        std::string("/api/system/agents"), std::string("/api/diagnostics"),
        "/api/chats/" + bob_chat_.chat_id + "/acp/status",
        "/api/workspaces/" + bob_chat_.workspace_id + "/acp/processes"}) {
    Answer read = As(bob_, "GET", path);
    EXPECT_EQ(read.status, 200) << path << ": " << read.raw;
    expectNone(read.raw, path);
  }

  // What the reads show in their place: every value masked, its name kept;
  // the arguments redacted in place, "-p" and "--session-id" as they are.
  Answer agents = As(bob_, "GET", "/api/acp/custom-agents");
  Json shown;
  for (const Json& agent : agents.body) {
    if (agent.value("name", "") == "alice-forms") shown = agent;
  }
  ASSERT_TRUE(shown.is_object()) << agents.raw;
  EXPECT_EQ(shown["args"][1], "exec python3 \"$0\" --api-key [REDACTED] \"$@\"");
  EXPECT_EQ(shown["args"][4], "Authorization: [REDACTED]");
  EXPECT_EQ(shown["args"][16], R"({"apiKey":"[REDACTED]","model":"m"})");
  EXPECT_EQ(shown["args"][18], "alice-p-stays");
  EXPECT_EQ(shown["args"][20], "alice-session-stays");
  ASSERT_EQ(shown["env_vars"].size(), env.size()) << shown.dump();
  for (const auto& [name, value] : shown["env_vars"].items()) {
    EXPECT_EQ(value, "********") << name;
  }
  const Json shown_overrides =
      As(bob_, "GET", "/api/config").body["acp_env_overrides"]["alice-forms"];
  ASSERT_EQ(shown_overrides.size(), overrides.size()) << shown_overrides.dump();
  for (const auto& [name, value] : shown_overrides.items()) {
    EXPECT_EQ(value, "********") << name;
  }
  Answer d = Diagnostics(bob_);
  EXPECT_NE(d.raw.find("acp_agent.py --api-key [REDACTED] -H Authorization: [REDACTED]"),
            std::string::npos)
      << d.raw;

  server_.Stop();
  auto slurp = [](const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  for (const fs::path& p : {server_.home() / "loopback.stderr", stderr_path}) {
    const std::string text = slurp(p);
    EXPECT_NE(text.find("process started"), std::string::npos) << p << ": " << text;
    EXPECT_NE(text.find("-p alice-p-stays"), std::string::npos) << p << ": " << text;
    expectNone(text, p.filename().string());
  }
  const std::string log_text = slurp(server_.home() / "server.log");
  EXPECT_FALSE(log_text.empty());
  expectNone(log_text, "the server's JSON-lines log");
}

}  // namespace
}  // namespace velmora::testing
