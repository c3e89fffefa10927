// Attachments and the workspace queue reaching real turns on the real
// `velmora api` with its `velmora-runner` child and a fake OpenAI-compatible
// model: a file uploaded as multipart and sent with a message reaches the
// model as a footer line naming the artifact, and messages queued behind a
// running turn run together as one turn once it ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api_server_testing.h"
#include "base/base64.h"
#include "base/context.h"
#include "base/http/client/client.h"
#include "base/subprocess.h"
#include "base/testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// An answer as the tests read it. A status of 0 means the fetch itself failed. The body is a
// discarded Json when the text was not JSON, and value() throws on anything but an object, so
// check the status before reading fields.
struct QueuedAnswer {
  int status = 0;
  std::string raw;
  Json body;
  std::string content_type;
};

// A python fake of tests/fakes on loopback; gone with this object.
struct QueuedFake {
  // Stays null until a child was started; the destructor relies on that.
  std::unique_ptr<base::Subprocess> proc;
  std::string base;
  // Starts the named script from VELMORA_FAKES_DIR and blocks until it prints its port. On false
  // the fake is unusable, but a child that did start is still held in proc, so the destructor ends
  // it.
  bool Start(const std::string& script) {
    auto started = base::Subprocess::Start(
        {.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/" + script, "--watch-stdin"},
         .pipe_stdin = true,
         .pipe_stdout = true});
    if (!started) return false;
    proc = std::move(*started);
    std::string line = testing::ReadLine(proc->stdout_fd());
    if (!line.starts_with("PORT ")) return false;
    base = "http://127.0.0.1:" + line.substr(5);
    return true;
  }
  // Kills the child's whole process group, then waits so that no zombie stays behind.
  ~QueuedFake() {
    if (!proc) return;
    (void)proc->KillGroup();
    (void)proc->Wait(base::Context::Background());
  }
};

// Gives each test a fresh home directory, fake model, server and signed-in chat. Tests script the
// model's next answer, send turns over HTTP, wait for the chat to fall idle, and then read from
// the fake's request log what the model was asked.
class QueuedAttachmentTurnsE2E : public ::testing::Test {
 protected:
  // The order matters: the server runs inside home_, and the sign-in step registers the fake's
  // address as a provider, so both must exist by then. A fatal assertion leaves only the helper it
  // is in, hence the wrappers, which stop the setup too.
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("velmora-queued-turns-" + std::to_string(::getpid()));
    // A killed earlier run that had the same process id may have left its directory behind.
    fs::remove_all(home_);
    fs::create_directories(home_);
    ASSERT_TRUE(model_.Start("model_apis.py"));
    ASSERT_NO_FATAL_FAILURE(startServer());
    ASSERT_NO_FATAL_FAILURE(signInWithAChat());
  }
  // GoogleTest calls this even after a fatal failure in SetUp, so server_ may still be null. The
  // server is killed and reaped before its home is removed, so that it cannot write there during
  // the removal. The fake model goes later, with the fixture.
  void TearDown() override {
    if (server_) {
      ::kill(server_->pid(), SIGKILL);
      (void)server_->Wait(base::Context::Background());
    }
    fs::remove_all(home_);
  }

  void startServer() {
    base::SubprocessOptions opts;
    // Port 0 asks for any free port, so parallel runs do not collide; the real one is read back
    // below.
    opts.argv = {std::string(VELMORA_BIN_DIR) + "/velmora", "api", "-p", "0"};
    // HOME and the cache directory lie inside the test's own directory, and GIT_CONFIG_NOSYSTEM
    // keeps the machine's system-wide git settings from changing the outcome.
    opts.env = base::testing::WithSanitizerOptions(
        {"HOME=" + home_.string(), "PATH=/usr/bin:/bin",
         "XDG_CACHE_HOME=" + (home_ / "cache").string(), "VELMORA_ENV=development",
         "VELMORA_LOCAL_AUTH_ENABLED=true", "GIT_CONFIG_NOSYSTEM=1"});
    opts.cwd = home_.string();
    opts.pipe_stdout = true;
    auto started = base::Subprocess::Start(opts);
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    // The first stdout line is a JSON object with the chosen port. Reading it also serves as the
    // wait for startup, so no request goes out before the port is known.
    std::string line = testing::ReadLine(server_->stdout_fd());
    ASSERT_FALSE(line.empty());
    port_ = Json::parse(line)["port"].get<int>();
  }

  // Sends one request to the server and returns once the whole body is read, so it does not suit
  // an endless stream. A failed fetch records a test failure and returns status 0, which then
  // fails the caller's status check as well.
  QueuedAnswer call(const std::string& method, const std::string& path,
                    const std::string& body = "",
                    std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest req{
        .method = method, .url = "http://127.0.0.1:" + std::to_string(port_) + path, .body = body};
    if (!token_.empty()) req.headers.Set("Authorization", "Bearer " + token_);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    // The caller's headers go in last so that an upload's multipart Content-Type replaces the JSON
    // default set above.
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    auto got = client_.Fetch(base::Context::Background(), req, 8 << 20);
    EXPECT_TRUE(got) << got.error().message();
    if (!got) return {};
    // Parsing without exceptions lets answers with an empty or plain text body through; raw still
    // holds their text for failure messages.
    return {got->status, got->body, Json::parse(got->body, nullptr, false),
            got->headers.Get("Content-Type")};
  }

  // Hands the fake model its next answer. Call it before the turn that needs the answer, because
  // the fake gives answers in the order they were scripted.
  void script(const Json& answer) {
    auto got = client_.Fetch(
        base::Context::Background(),
        {.method = "POST", .url = model_.base + "/_fake/script", .body = answer.dump()}, 1 << 20);
    ASSERT_TRUE(got && got->status == 200);
  }

  // Development sign-in, the fake model as a local provider, a workspace
  // from a git repository, a session and a chat on it.
  void signInWithAChat() {
    QueuedAnswer start = call("GET", "/api/auth/start?provider=local_dev&client_kind=desktop");
    ASSERT_EQ(start.status, 200) << start.raw;
    // From here on call() sends this token; the sign-in request itself went out without one.
    token_ = start.body.value("session_token", "");
    ASSERT_FALSE(token_.empty());
    QueuedAnswer provider = call("POST", "/api/llm/local-providers",
                                 Json{{"id", "lab-gpu"},
                                      {"display_name", "Lab GPU"},
                                      {"base_url", model_.base + "/v1"},
                                      {"api_key", "sk-local-test"},
                                      {"models", {{{"id", "qwen"}, {"display_name", "Qwen"}}}}}
                                     .dump());
    ASSERT_TRUE(provider.status == 200 || provider.status == 201) << provider.raw;
    // Resolves symbolic links in the temporary path, which requires home_ to exist already.
    fs::path repo = fs::canonical(home_) / "projects" / "app";
    fs::create_directories(repo);
    testing::RunGit(repo.string(), {"init", "-q", "-b", "main"});
    // An empty commit gives main a HEAD without needing any file in the repository.
    testing::RunGit(repo.string(), {"commit", "-q", "--allow-empty", "-m", "init"});
    QueuedAnswer ws = call("POST", "/api/workspaces/bootstrap", Json{{"path", repo}}.dump());
    ASSERT_EQ(ws.status, 200) << ws.raw;
    ws_id_ = ws.body["id"];
    QueuedAnswer session =
        call("POST", "/api/sessions",
             Json{{"workspace_id", ws_id_},
                  {"workspace_project_id", ws.body["workspace_projects"][0]["id"]}}
                 .dump());
    ASSERT_TRUE(session.status == 200 || session.status == 201) << session.raw;
    QueuedAnswer chat = call("POST", "/api/chats", Json{{"session_id", session.body["id"]}}.dump());
    ASSERT_EQ(chat.status, 201) << chat.raw;
    chat_id_ = chat.body["id"];
  }

  // The body of every chat completion the model was asked for, in order.
  std::vector<Json> completionBodies() {
    std::vector<Json> out;
    auto got = client_.Fetch(base::Context::Background(),
                             {.method = "GET", .url = model_.base + "/_fake/requests"}, 32 << 20);
    // A failed fetch or an unreadable log looks like no requests at all, so the callers' checks on
    // the count fail rather than crash.
    if (!got) return out;
    Json log = Json::parse(got->body, nullptr, false);
    if (!log.is_array()) return out;
    for (const Json& r : log) {
      // The log also holds requests to other paths, which must not count as completions.
      if (r.value("path", "").find("chat/completions") == std::string::npos) continue;
      // A logged body may be a string of JSON text or already a parsed value; both come out as a
      // value.
      out.push_back(r["body"].is_string()
                        ? Json::parse(r["body"].get<std::string>(), nullptr, false)
                        : r["body"]);
    }
    return out;
  }

  // The last user message of every chat completion the model was asked for.
  std::vector<std::string> promptsSeen() {
    std::vector<std::string> out;
    auto got = client_.Fetch(base::Context::Background(),
                             {.method = "GET", .url = model_.base + "/_fake/requests"}, 8 << 20);
    if (!got) return out;
    Json log = Json::parse(got->body, nullptr, false);
    if (!log.is_array()) return out;
    for (const Json& r : log) {
      if (r.value("path", "").find("chat/completions") == std::string::npos) continue;
      Json body = r["body"].is_string() ? Json::parse(r["body"].get<std::string>(), nullptr, false)
                                        : r["body"];
      // Requests without a messages array are skipped, so the result can be shorter than
      // completionBodies().
      if (!body.is_object() || !body["messages"].is_array()) continue;
      std::string last;
      for (const Json& m : body["messages"]) {
        // Later matches overwrite earlier ones, which leaves the last. Only plain string content
        // counts: a user message made of parts, such as one with an image, is passed over, and the
        // entry is empty if no other user message has text.
        if (m.value("role", "") == "user" && m["content"].is_string()) last = m["content"];
      }
      out.push_back(last);
    }
    return out;
  }

  // Follows the workspace event stream from its start (a new client is
  // given what the hub still holds) until an envelope matches; false when
  // none did within 30 s or the stream broke.
  bool waitForWorkspaceEvent(const std::function<bool(const Json&)>& match) {
    // The 30 seconds cover the whole wait, not each read, so a steady flow of events that do not
    // match cannot prolong it.
    auto [ctx, cancel] =
        base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
    http::ClientRequest req{.method = "GET",
                            .url = "http://127.0.0.1:" + std::to_string(port_) +
                                   "/api/workspaces/" + ws_id_ + "/events"};
    req.headers.Set("Authorization", "Bearer " + token_);
    req.headers.Set("Accept", "text/event-stream");
    auto resp = client_.Do(ctx, req);
    bool found = false;
    std::string pending;
    while (resp && !found) {
      auto chunk = (*resp)->Read();
      if (!chunk || chunk->empty()) break;
      // A chunk can end in the middle of a line. The unfinished tail stays in pending until its
      // newline arrives: "data: {" followed by "}\n" is parsed once, as one line.
      pending.append(chunk->data(), chunk->size());
      for (size_t nl; !found && (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        // Other stream fields and the blank lines between events carry no envelope.
        if (!line.starts_with("data:")) continue;
        Json ev = Json::parse(line.substr(5), nullptr, false);
        // The matchers call value(), which throws on anything but an object, so other JSON never
        // reaches them.
        found = ev.is_object() && match(ev);
      }
    }
    cancel();
    return found;
  }

  // Only an explicit false counts as idle. An answer object without the field reads as still
  // active, so a wait goes on instead of ending early.
  bool chatIdle() {
    return call("GET", "/api/chats/" + chat_id_ + "/turns/active").body.value("active", true) ==
           false;
  }

  std::string ws_id_;
  std::string chat_id_;
  fs::path home_;
  QueuedFake model_;
  std::unique_ptr<base::Subprocess> server_;
  int port_ = 0;
  // Empty until sign-in; call() then leaves out the Authorization header.
  std::string token_;
  http::Client client_;
};

TEST_F(QueuedAttachmentTurnsE2E, AnUploadedFileReachesTheModelAsAFooterLine) {
  const std::string boundary = "velmora-test-boundary";
  // The blank line ends the part's headers. The newline after "milk" belongs to the file, while
  // the CRLF before the closing boundary belongs to the delimiter.
  const std::string upload = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"notes.txt\"\r\nContent-Type: text/plain\r\n\r\n"
                             "remember the milk\n\r\n--" +
                             boundary + "--\r\n";
  QueuedAnswer stored = call("POST", "/api/chats/" + chat_id_ + "/attachments", upload,
                             {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  ASSERT_EQ(stored.status, 200) << stored.raw;
  const std::string artifact = stored.body["attachment"].value("artifactId", "");
  ASSERT_TRUE(artifact.starts_with("att_")) << stored.raw;

  script({{"script", "openai_text"}, {"tokens", {"Noted"}}});
  QueuedAnswer created = call("POST", "/api/chats/" + chat_id_ + "/turns",
                              Json{{"prompt", "What does the file say?"},
                                   {"provider", "lab-gpu"},
                                   {"model", "qwen"},
                                   {"attachments", {{{"artifactId", artifact}}}}}
                                  .dump());
  ASSERT_EQ(created.status, 201) << created.raw;
  ASSERT_TRUE(base::testing::Eventually([&] { return chatIdle(); }));

  std::vector<std::string> prompts = promptsSeen();
  // One message must cause exactly one completion request; the check after the refused turn
  // compares against this same count.
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0],
            "What does the file say?\n\n[attached file: " + artifact + " (notes.txt, text/plain)]");
  // The stored message keeps the prompt as typed and names its attachment.
  QueuedAnswer read = call("GET", "/api/chats/" + chat_id_);
  ASSERT_EQ(read.status, 200) << read.raw;
  const Json& user = read.body["messages"][0];
  EXPECT_EQ(user["content"], "What does the file say?");
  ASSERT_EQ(user["attachments"].size(), 1u) << read.raw;
  EXPECT_EQ(user["attachments"][0]["artifactId"], artifact);

  // An artifact the chat does not own is refused before any turn.
  QueuedAnswer foreign =
      call("POST", "/api/chats/" + chat_id_ + "/turns",
           Json{{"prompt", "and this?"}, {"attachments", {{{"artifactId", "att_x"}}}}}.dump());
  EXPECT_EQ(foreign.status, 400) << foreign.raw;
  // The count is still one, so the refused message never got as far as the model.
  EXPECT_EQ(promptsSeen().size(), 1u);
}

// An image sent with the first message is sent to the model again, as an
// image, with the second; the system prompt names the workspace and lists
// the product's own tools.
TEST_F(QueuedAttachmentTurnsE2E, AnUploadedImageReachesTheModelAgainWithTheNextMessage) {
  // The length is given explicitly because the literal contains zero bytes, at the first of which
  // a plain C string would end.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20);
  const std::string boundary = "velmora-image-boundary";
  const std::string upload = "--" + boundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; "
                             "filename=\"dot.png\"\r\nContent-Type: image/png\r\n\r\n" +
                             png + "\r\n--" + boundary + "--\r\n";
  QueuedAnswer stored = call("POST", "/api/chats/" + chat_id_ + "/attachments", upload,
                             {{"Content-Type", "multipart/form-data; boundary=" + boundary}});
  ASSERT_EQ(stored.status, 200) << stored.raw;
  const std::string artifact = stored.body["attachment"].value("artifactId", "");
  ASSERT_TRUE(artifact.starts_with("att_")) << stored.raw;

  const std::string turns = "/api/chats/" + chat_id_ + "/turns";
  script({{"script", "openai_text"}, {"tokens", {"A dot"}}});
  QueuedAnswer first = call("POST", turns,
                            Json{{"prompt", "What is this?"},
                                 {"provider", "lab-gpu"},
                                 {"model", "qwen"},
                                 {"attachments", {{{"artifactId", artifact}}}}}
                                .dump());
  ASSERT_EQ(first.status, 201) << first.raw;
  ASSERT_TRUE(base::testing::Eventually([&] { return chatIdle(); }));
  // The first turn has ended by now, so this answer can only go to the second one.
  script({{"script", "openai_text"}, {"tokens", {"Still a dot"}}});
  // This turn names neither provider nor model, yet it must reach the same fake, as the count of
  // two requests below shows.
  QueuedAnswer second = call("POST", turns, Json{{"prompt", "And now?"}}.dump());
  ASSERT_EQ(second.status, 201) << second.raw;
  ASSERT_TRUE(base::testing::Eventually([&] { return chatIdle(); }));

  std::vector<Json> bodies = completionBodies();
  ASSERT_EQ(bodies.size(), 2u);
  const std::string image_url = "data:image/png;base64," + base::Base64Encode(png);
  const std::string with_footer =
      "What is this?\n\n[attached file: " + artifact + " (dot.png, image/png)]";
  for (size_t i = 0; i < bodies.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i + 1));
    const Json& messages = bodies[i]["messages"];
    ASSERT_TRUE(messages.is_array() && !messages.empty()) << bodies[i].dump();
    // The user message of the first turn, with its image, in both requests.
    const Json* asked = nullptr;
    for (const Json& m : messages) {
      // Content with an image is an array of parts, whereas plain text such as "And now?" is a
      // string, so this picks out the first turn's message in both requests.
      if (m.value("role", "") == "user" && m["content"].is_array()) asked = &m;
    }
    ASSERT_NE(asked, nullptr) << "no image in " << messages.dump();
    // The image part comes first, then the prompt with its footer.
    ASSERT_EQ((*asked)["content"].size(), 2u) << asked->dump();
    EXPECT_EQ((*asked)["content"][0]["image_url"]["url"], image_url);
    EXPECT_EQ((*asked)["content"][1]["text"], with_footer);
  }
  const Json& later = bodies[1]["messages"];
  EXPECT_EQ(later.back()["role"], "user");
  EXPECT_EQ(later.back()["content"], "And now?");

  // The system prompt: the workspace by its name and the product's tools.
  ASSERT_EQ(later.front()["role"], "system");
  const std::string system = later.front()["content"];
  // The name is read from the server, so the check does not depend on how bootstrap derives it.
  const std::string ws_name = call("GET", "/api/workspaces/" + ws_id_).body.value("name", "");
  ASSERT_FALSE(ws_name.empty());
  EXPECT_NE(system.find("Workspace name: " + ws_name + "\n"), std::string::npos) << system;
  // The leading dash and trailing colon match a tool's own list entry, not a mere mention of its
  // name in the text.
  for (const char* tool : {"- set_thread_title: ", "- velmora_AskUserQuestion: ",
                           "- read_attachment: ", "- read_file: ", "- execute_command: "}) {
    EXPECT_NE(system.find(tool), std::string::npos) << tool << " missing from\n" << system;
  }
}

// Holds one turn open on a model that does not answer, queues three messages behind it, then
// cancels it and checks that a single further request carries all three prompts.
TEST_F(QueuedAttachmentTurnsE2E, MessagesQueuedBehindARunningTurnRunAsOneTurn) {
  const std::string turns = "/api/chats/" + chat_id_ + "/turns";
  script({{"no_answer", true}});
  QueuedAnswer slow =
      call("POST", turns,
           Json{{"prompt", "take your time"}, {"provider", "lab-gpu"}, {"model", "qwen"}}.dump());
  ASSERT_EQ(slow.status, 201) << slow.raw;
  const std::string slow_id = slow.body["turn_id"];
  // The model answers in the order it was scripted: the slow turn must hold
  // the stalling answer before anything else can ask for one.
  ASSERT_TRUE(base::testing::Eventually([&] { return promptsSeen().size() == 1; }))
      << "the slow turn never reached the model";
  ASSERT_EQ(promptsSeen()[0], "take your time");

  const std::string items = "/api/workspaces/" + ws_id_ + "/queue/items";
  std::string last_id;
  for (const char* prompt : {"first", "second", "third"}) {
    QueuedAnswer queued = call(
        "POST", items,
        Json{{"chat_id", chat_id_}, {"prompt", prompt}, {"provider", "lab-gpu"}, {"model", "qwen"}}
            .dump());
    ASSERT_EQ(queued.status, 201) << queued.raw;
    // After the loop this is the id of "third", the item the event wait below looks for.
    last_id = queued.body["id"];
  }
  // Once a claim that holds the last item was refused as busy, every later
  // claim takes all three; a cancel before that could start the first alone.
  ASSERT_TRUE(waitForWorkspaceEvent([&](const Json& ev) {
    const Json data = ev.value("data", Json::object());
    return ev.value("type", "") == "queue_item_updated" &&
           data.value("reason", "") == "dispatch_deferred" &&
           data.value("item", Json::object()).value("id", "") == last_id;
  })) << "the queued items were never refused as one busy batch";
  // Scripted before the cancel, because the queued batch may start as soon as the slow turn ends
  // and needs its answer ready.
  script({{"script", "openai_text"}, {"tokens", {"All", " three"}}});
  ASSERT_EQ(call("POST", turns + "/" + slow_id + "/cancel").status, 200);

  ASSERT_TRUE(base::testing::Eventually([&] {
    QueuedAnswer list = call("GET", items);
    // The size check matters: an empty list would pass the loop below without any item having
    // completed.
    if (!list.body.is_array() || list.body.size() != 3) return false;
    for (const Json& i : list.body) {
      if (i.value("status", "") != "completed") return false;
    }
    return true;
  })) << call("GET", items).raw;
  for (const Json& i : call("GET", items).body) {
    EXPECT_EQ(i.value("progress", 0), 100) << i.dump();
    EXPECT_FALSE(i.contains("error")) << i.dump();
  }
  std::vector<std::string> prompts = promptsSeen();
  // One request for the slow turn and one for the batch; had the three messages run separately,
  // there would be four.
  ASSERT_EQ(prompts.size(), 2u);
  // The prompts are joined in queue order with a blank line between them.
  EXPECT_EQ(prompts[1], "first\n\nsecond\n\nthird");
  ASSERT_TRUE(base::testing::Eventually([&] { return chatIdle(); }));
}

}  // namespace
}  // namespace velmora
