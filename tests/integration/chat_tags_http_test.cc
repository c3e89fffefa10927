// Chat tags over HTTP on the real `velmora api`: a newcomer signed in on a
// workspace bootstrapped from a git repository tags a chat, finds the tag
// again under its plain spelling, pages the workspace's vocabulary, is
// refused a thirteenth tag and removes one by id.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

struct Answer {
  int status = 0;
  Json body;
  std::string raw;
  std::string error() const {
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>() : raw;
  }
};

// The real server in a home folder of its own, signed in as the local
// developer (or not at all, for `anonymous` calls).
class TagsServer {
 public:
  ~TagsServer() {
    if (child_) ::kill(child_->pid(), SIGKILL);
    if (!home_.empty()) fs::remove_all(home_);
  }

  bool Start() {
    home_ = fs::temp_directory_path() / ("velmora-tags-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
    base::SubprocessOptions opts;
    opts.argv = {std::string(VELMORA_BIN_DIR) + "/velmora", "api", "-p", "0"};
    opts.env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "VELMORA_ENV=development",
                "VELMORA_LOCAL_AUTH_ENABLED=true", "GIT_CONFIG_NOSYSTEM=1"};
    opts.cwd = home_.string();
    opts.pipe_stdout = true;
    auto started = base::Subprocess::Start(opts);
    if (!started) return false;
    child_ = std::move(*started);
    std::string line = testing::ReadLine(child_->stdout_fd());
    if (line.empty()) return false;
    port_ = Json::parse(line)["port"].get<int>();
    host_ = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    std::string start =
        testing::HttpExchange(port_,
                              "GET /api/auth/start?provider=local_dev&client_kind=desktop "
                              "HTTP/1.1\r\n" +
                                  host_ + "Connection: close\r\n\r\n");
    size_t at = start.find("\r\n\r\n");
    if (at == std::string::npos) return false;
    token_ = Json::parse(start.substr(at + 4), nullptr, false).value("session_token", "");
    return !token_.empty();
  }

  Answer Call(const std::string& method, const std::string& path, const std::string& body = "",
              bool anonymous = false) {
    std::string auth = anonymous ? "" : "Authorization: Bearer " + token_ + "\r\n";
    std::string reply = testing::HttpExchange(
        port_, method + " " + path + " HTTP/1.1\r\n" + host_ + auth +
                   "Content-Type: application/json\r\nContent-Length: " +
                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    Answer a;
    if (reply.size() < 12) return a;
    a.status = std::stoi(reply.substr(9, 3));
    size_t at = reply.find("\r\n\r\n");
    if (at == std::string::npos) return a;
    std::string rest = reply.substr(at + 4);
    a.raw = rest;
    size_t open = rest.find_first_of("{["), close = rest.find_last_of("}]");
    if (open != std::string::npos && close != std::string::npos) {
      a.body = Json::parse(rest.substr(open, close - open + 1), nullptr, false);
    }
    return a;
  }

  const fs::path& home() const { return home_; }

 private:
  fs::path home_;
  std::unique_ptr<base::Subprocess> child_;
  int port_ = 0;
  std::string host_;
  std::string token_;
};

TEST(ChatTagsHTTPTest, ANewcomerTagsAChat) {
  TagsServer server;
  ASSERT_TRUE(server.Start());
  fs::path repo = fs::canonical(server.home()) / "projects" / "app";
  fs::create_directories(repo);
  testing::RunGit(repo.string(), {"init", "-q", "-b", "main"});
  testing::RunGit(repo.string(), {"commit", "-q", "--allow-empty", "-m", "init"});

  Answer ws = server.Call("POST", "/api/workspaces/bootstrap", Json{{"path", repo}}.dump());
  ASSERT_EQ(ws.status, 200) << ws.raw;
  const std::string ws_id = ws.body["id"];
  const std::string project_id = ws.body["workspace_projects"][0]["id"];
  Answer session =
      server.Call("POST", "/api/sessions",
                  Json{{"workspace_id", ws_id}, {"workspace_project_id", project_id}}.dump());
  ASSERT_TRUE(session.status == 200 || session.status == 201) << session.raw;
  Answer made = server.Call("POST", "/api/chats", Json{{"session_id", session.body["id"]}}.dump());
  ASSERT_EQ(made.status, 201) << made.raw;
  const std::string chat = made.body["id"];
  const std::string tags = "/api/chats/" + chat + "/tags";
  const std::string vocabulary = "/api/workspaces/" + ws_id + "/tags";

  Answer first = server.Call("POST", tags, Json{{"label", "#Needs  Review"}}.dump());
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["chat_id"], chat);
  EXPECT_EQ(first.body["tag"]["label"], "Needs Review");
  EXPECT_EQ(first.body["tag"]["normalized_label"], "needs review");
  EXPECT_EQ(first.body["tag"]["source"], "user");
  EXPECT_FALSE(first.body.contains("already_present"));
  const std::string tag_id = first.body["tag"]["id"];

  Answer again = server.Call("POST", tags, Json{{"label", "needs review"}}.dump());
  ASSERT_EQ(again.status, 200) << again.raw;
  EXPECT_EQ(again.body["already_present"], true);
  EXPECT_EQ(again.body["tag"]["id"], tag_id);

  // Eleven more make twelve; the thirteenth is refused and changes nothing.
  for (int i = 1; i <= 11; ++i) {
    ASSERT_EQ(server.Call("POST", tags, Json{{"label", "t" + std::to_string(i)}}.dump()).status,
              200);
  }
  Answer thirteenth = server.Call("POST", tags, Json{{"label", "one too many"}}.dump());
  EXPECT_EQ(thirteenth.status, 400);
  EXPECT_EQ(thirteenth.error(), "constraint violation");

  // The vocabulary one tag at a time, following the cursor to the end.
  std::vector<std::string> seen;
  std::string cursor;
  for (int i = 0; i < 20; ++i) {
    Answer page =
        server.Call("GET", vocabulary + "?limit=1" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(page.status, 200) << page.raw;
    EXPECT_EQ(page.body["totalTags"], 12);
    ASSERT_EQ(page.body["tags"].size(), 1u);
    seen.push_back(page.body["tags"][0]["normalized_label"]);
    if (!page.body["page"]["hasMore"].get<bool>()) break;
    cursor = page.body["page"]["nextCursor"];
  }
  EXPECT_EQ(seen.size(), 12u);
  EXPECT_EQ(seen.front(), "needs review");  // ties by label: "needs review" < "t1"
  EXPECT_EQ(server.Call("GET", vocabulary + "?limit=101").error(),
            "limit must be between 1 and 100");
  EXPECT_EQ(server.Call("GET", vocabulary + "?cursor=YWI%3D").error(), "invalid cursor");

  // The chat lists carry the tags.
  Answer listed = server.Call("GET", "/api/chats?workspace_id=" + ws_id);
  ASSERT_EQ(listed.status, 200) << listed.raw;
  EXPECT_EQ(listed.body[0]["tags"].size(), 12u);

  Answer removed = server.Call("DELETE", tags + "/" + tag_id);
  ASSERT_EQ(removed.status, 200) << removed.raw;
  EXPECT_EQ(removed.body["removed"], true);
  EXPECT_EQ(removed.body["tags"].size(), 11u);
  Answer gone = server.Call("DELETE", tags + "/" + tag_id);
  EXPECT_EQ(gone.status, 200);
  EXPECT_FALSE(gone.body.contains("removed"));
  EXPECT_EQ(server.Call("DELETE", tags + "/tag_unknown").error(), "chat not found");

  // Without a session the routes are closed.
  Answer anonymous = server.Call("POST", tags, Json{{"label", "x"}}.dump(), true);
  EXPECT_EQ(anonymous.status / 100, 4) << anonymous.raw;
  EXPECT_NE(anonymous.status, 200);
}

}  // namespace
}  // namespace velmora
