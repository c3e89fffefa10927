// A chat reads idle once its turn's end frame is out, on the real `velmora
// api` with its runner, for turns of the fake model and of the scripted
// agent that answer or fail: several chats at once each send
// their next message (with an idempotency key, so a refusal would stay
// terminal) the instant the last turn's "message_complete" (or, for a turn
// that fails, its "error") arrives, half of them following the turn stream,
// half the workspace event stream. The
// server holds every turn's release a while before freeing its chat
// (VELMORA_TEST_TURN_RELEASE_DELAY_MS), so a frame that went out before the
// release would meet a busy chat every time. Last, a turn whose end cannot
// be written (a full disk) still ends with an "error", and its chat takes
// the next message once the disk is free. A turn the agent fails after some
// chunks (a JSON-RPC error, an over-long line, its own exit) has its partial
// answer stored before its "error" goes out: a read of the chat the instant
// that frame arrives finds it, and the next message, sent at that instant,
// is stored after it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr int kChats = 4;
constexpr int kTurnsPerChat = 4;

// An open event stream on a connection of its own, read as bytes arrive.
struct EndFrameStream {
  int fd = -1;
  std::string buffer;  // what has arrived and not been taken as frames yet

  ~EndFrameStream() {
    if (fd >= 0) ::close(fd);
  }

  // GET `path` as an event stream; false when no connection was made.
  bool Open(int port, const std::string& path, const std::string& token) {
    fd = base::testing::DialTCP(port, "127.0.0.1", std::chrono::seconds(30));
    if (fd < 0) return false;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nAuthorization: Bearer " + token +
                            "\r\nAccept: text/event-stream\r\n\r\n";
    return ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  }

  // Reads what is there; false once the server closed the stream.
  bool Read() {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) buffer.append(chunk, static_cast<size_t>(n));
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
  }

  // The whole frames received so far, each as its event name and its data
  // (through the guarded parser; discarded when there is none).
  std::vector<std::pair<std::string, Json>> TakeFrames() {
    std::vector<std::pair<std::string, Json>> out;
    for (size_t end; (end = buffer.find("\n\n")) != std::string::npos;) {
      std::string event;
      Json data = Json::value_t::discarded;
      size_t pos = 0;
      const std::string frame = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      while (pos <= frame.size()) {
        size_t nl = frame.find('\n', pos);
        if (nl == std::string::npos) nl = frame.size();
        std::string line = frame.substr(pos, nl - pos);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A chunk size may sit before the frame's first line.
        if (size_t at = line.find("event: "); at != std::string::npos) {
          event = line.substr(at + 7);
        }
        if (line.starts_with("data: ")) {
          if (auto v = base::ParseJSON(line.substr(6))) data = std::move(*v);
        }
        pos = nl + 1;
      }
      out.emplace_back(std::move(event), std::move(data));
    }
    return out;
  }
};

class TurnEndFrameE2E : public testing::ModelServerTest {
 protected:
  TurnEndFrameE2E() : ModelServerTest("velmora-turn-end-frame") {}

  // The server holding each turn's release, signed in, a workspace with
  // kChats chats on one session; their ids in `chats`.
  void Boot(std::vector<std::string>& chats, std::string& workspace_id) {
    ASSERT_NO_FATAL_FAILURE(StartServer({"VELMORA_TEST_TURN_RELEASE_DELAY_MS=150"}));
    ASSERT_NO_FATAL_FAILURE(SignIn());
    ASSERT_NO_FATAL_FAILURE(AddModelProvider());
    const testing::ChatIDs first = BootstrapOwnChat();
    ASSERT_FALSE(first.chat_id.empty());
    workspace_id = first.workspace_id;
    chats = {first.chat_id};
    while (chats.size() < kChats) {
      Answer made = Call("POST", "/api/chats", Json{{"session_id", first.session_id}}.dump());
      ASSERT_EQ(made.status, 201) << made.raw;
      chats.push_back(made.body["id"]);
    }
  }

  // kTurnsPerChat messages to each chat at once, each sent (with an
  // idempotency key) the instant the chat's last turn told its end
  // (`end_type`: "message_complete", or "error" for turns that fail); chats
  // of even index follow their turn stream, the others the workspace stream.
  // None may be refused, and every one is stored (and answered, when the
  // turns complete).
  void SendEachOnTheLastEndFrame(const std::vector<std::string>& chats,
                                 const std::string& workspace_id, const std::string& provider,
                                 const std::string& model,
                                 const std::string& end_type = "message_complete") {
    // The workspace stream is open before the first message, so it carries
    // every turn's end.
    EndFrameStream workspace;
    ASSERT_TRUE(workspace.Open(port_, "/api/workspaces/" + workspace_id + "/events", token_));

    // Chats of even index follow their turn stream, the others the workspace
    // stream.
    struct EndFrameChatRun {
      std::string chat_id;
      bool by_turn_stream = false;
      int sent = 0;
      std::string turn_id;  // of the turn running now; empty once all are done
      std::unique_ptr<EndFrameStream> stream;
    };
    std::vector<EndFrameChatRun> runs;
    for (int i = 0; i < kChats; ++i)
      runs.push_back({.chat_id = chats[i], .by_turn_stream = i % 2 == 0});
    std::vector<std::string> refusals;

    // Sends the chat's next message; follows its turn stream when it goes by it.
    auto send = [&](EndFrameChatRun& run) {
      const std::string key = run.chat_id + "-" + std::to_string(run.sent);
      Answer sent = Call("POST", "/api/chats/" + run.chat_id + "/turns",
                         Json{{"prompt", "turn " + std::to_string(run.sent)},
                              {"provider", provider},
                              {"model", model}}
                             .dump(),
                         {{"Idempotency-Key", key}});
      ++run.sent;
      if (sent.status != 201) {
        refusals.push_back(run.chat_id + " message " + std::to_string(run.sent) + ": " +
                           std::to_string(sent.status) + " " + sent.raw);
        run.turn_id.clear();
        return;
      }
      run.turn_id = sent.body["turn_id"];
      if (!run.by_turn_stream) return;
      run.stream = std::make_unique<EndFrameStream>();
      ASSERT_TRUE(run.stream->Open(
          port_, "/api/chats/" + run.chat_id + "/turns/" + run.turn_id + "/stream", token_));
    };
    // The turn ended: the next message goes out at once.
    auto ended = [&](EndFrameChatRun& run) {
      run.stream.reset();
      if (run.sent < kTurnsPerChat) {
        send(run);
      } else {
        run.turn_id.clear();
      }
    };

    for (EndFrameChatRun& run : runs) ASSERT_NO_FATAL_FAILURE(send(run));
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    auto busy = [&] {
      for (const EndFrameChatRun& run : runs) {
        if (!run.turn_id.empty()) return true;
      }
      return false;
    };
    while (busy()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "turns did not end";
      std::vector<pollfd> fds = {{.fd = workspace.fd, .events = POLLIN}};
      for (const EndFrameChatRun& run : runs) {
        if (run.stream) fds.push_back({.fd = run.stream->fd, .events = POLLIN});
      }
      ASSERT_GE(::poll(fds.data(), fds.size(), 1000), 0);
      ASSERT_TRUE(workspace.Read()) << "the workspace stream ended";
      for (const auto& [event, data] : workspace.TakeFrames()) {
        if (data.is_discarded()) continue;
        const std::string type = data.value("type", "");
        for (EndFrameChatRun& run : runs) {
          if (run.by_turn_stream || run.turn_id.empty() ||
              data.value("turn_id", "") != run.turn_id) {
            continue;
          }
          for (const char* other : {"message_complete", "error", "cancelled"}) {
            if (other != end_type) {
              ASSERT_NE(type, other) << data.dump();
            }
          }
          if (type == end_type) {
            ASSERT_NO_FATAL_FAILURE(ended(run));
          }
        }
      }
      for (EndFrameChatRun& run : runs) {
        if (!run.stream) continue;
        const bool open = run.stream->Read();
        bool complete = false;
        for (const auto& [event, data] : run.stream->TakeFrames()) {
          complete = complete || event == end_type;
        }
        if (complete) {
          ASSERT_NO_FATAL_FAILURE(ended(run));
        } else {
          ASSERT_TRUE(open) << run.chat_id << ": the turn stream ended without its " << end_type;
        }
      }
    }
    EXPECT_TRUE(refusals.empty()) << ::testing::PrintToString(refusals);

    // Every message was stored, and answered when the turns complete: two
    // per turn in each chat.
    for (const EndFrameChatRun& run : runs) {
      Answer read = Call("GET", "/api/chats/" + run.chat_id);
      ASSERT_EQ(read.status, 200) << read.raw;
      size_t users = 0;
      for (const Json& m : read.body["messages"]) users += m.value("role", "") == "user";
      EXPECT_EQ(users, static_cast<size_t>(kTurnsPerChat)) << read.raw;
      if (end_type == "message_complete") {
        EXPECT_EQ(read.body["messages"].size(), 2u * kTurnsPerChat) << read.raw;
      }
    }
  }
};

TEST_F(TurnEndFrameE2E, ANextMessageToTheModelSentOnTheEndFrameIsNeverRefusedBusy) {
  std::vector<std::string> chats;
  std::string workspace_id;
  ASSERT_NO_FATAL_FAILURE(Boot(chats, workspace_id));
  for (int i = 0; i < kChats * kTurnsPerChat; ++i) {
    Script({{"script", "openai_text"}, {"tokens", {"ok"}}});
  }
  SendEachOnTheLastEndFrame(chats, workspace_id, "lab-gpu", "qwen");
}

// A model that refuses every request (a 401 is never retried): each turn
// ends with its "error".
TEST_F(TurnEndFrameE2E, ANextMessageToTheModelSentOnAFailedTurnsEndFrameIsNeverRefusedBusy) {
  std::vector<std::string> chats;
  std::string workspace_id;
  ASSERT_NO_FATAL_FAILURE(Boot(chats, workspace_id));
  for (int i = 0; i < kChats * kTurnsPerChat; ++i) {
    Script({{"status", 401},
            {"headers", {{"Content-Type", "application/json"}}},
            {"body", R"({"error":{"message":"no such key"}})"}});
  }
  SendEachOnTheLastEndFrame(chats, workspace_id, "lab-gpu", "qwen", "error");
}

// A model whose answer is empty: the turn fails with two errors, its own
// and the turn's, and the chat is free when the first goes out.
TEST_F(TurnEndFrameE2E, ANextMessageToTheModelSentOnAnEmptyAnswersEndFrameIsNeverRefusedBusy) {
  std::vector<std::string> chats;
  std::string workspace_id;
  ASSERT_NO_FATAL_FAILURE(Boot(chats, workspace_id));
  for (int i = 0; i < kChats * kTurnsPerChat; ++i) {
    Script({{"script", "openai_text"}, {"tokens", Json::array()}});
  }
  SendEachOnTheLastEndFrame(chats, workspace_id, "lab-gpu", "qwen", "error");
}

// The same with an agent: the scripted agent answers every prompt, run by
// the server's real runner.
TEST_F(TurnEndFrameE2E, ANextMessageToAnAgentSentOnTheEndFrameIsNeverRefusedBusy) {
  std::vector<std::string> chats;
  std::string workspace_id;
  ASSERT_NO_FATAL_FAILURE(Boot(chats, workspace_id));
  ASSERT_NO_FATAL_FAILURE(AddScriptedAgent(R"({"prompt": [{"op": "updates", "n": 1}]})"));
  SendEachOnTheLastEndFrame(chats, workspace_id, "fake-agent", "");
}

// An agent that answers every prompt with an error after a first chunk.
TEST_F(TurnEndFrameE2E, ANextMessageToAnAgentSentOnAFailedTurnsEndFrameIsNeverRefusedBusy) {
  std::vector<std::string> chats;
  std::string workspace_id;
  ASSERT_NO_FATAL_FAILURE(Boot(chats, workspace_id));
  ASSERT_NO_FATAL_FAILURE(AddScriptedAgent(
      R"({"prompt": [{"op": "updates", "n": 1},
                     {"op": "reply_error", "error": {"code": -32603, "message": "agent broke"}}]})"));
  SendEachOnTheLastEndFrame(chats, workspace_id, "fake-agent", "", "error");
}

// The disk under the data folder fills while a turn streams (the server's
// file size limit drops to nothing, so every write it makes fails as on a
// full disk; SIGXFSZ is ignored, so the write fails rather than the
// server): the live reader gets every token and then an "error" saying the
// turn could not be saved, never a "message_complete". Once the disk is
// free the chat takes the next message at once, which completes, and a
// cancel of the failed turn answers that it was not running. For a model
// and for an agent.
TEST_F(TurnEndFrameE2E, AFullDiskMidTurnEndsTheTurnWithAnErrorAndTheChatTakesTheNextMessage) {
  ignore_file_size_signal_ = true;
  std::vector<std::string> chats;
  std::string workspace_id;
  ASSERT_NO_FATAL_FAILURE(Boot(chats, workspace_id));
  ASSERT_NO_FATAL_FAILURE(AddScriptedAgent(
      R"({"prompt": [{"op": "updates", "n": 1}, {"op": "sleep", "s": 3},
                     {"op": "updates", "n": 1}]})"));
  rlimit unlimited = {};
  ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_FSIZE, nullptr, &unlimited), 0);
  auto fill = [&](bool full) {
    rlimit l = unlimited;
    if (full) l.rlim_cur = 0;
    ASSERT_EQ(::prlimit(server_->pid(), RLIMIT_FSIZE, &l, nullptr), 0) << errno;
  };

  for (bool agent : {false, true}) {
    SCOPED_TRACE(agent ? "agent" : "model");
    const std::string chat = chats[agent ? 1 : 0];
    const std::string provider = agent ? "fake-agent" : "lab-gpu";
    const std::string model = agent ? "" : "qwen";
    auto send = [&](const std::string& prompt) {
      return Call("POST", "/api/chats/" + chat + "/turns",
                  Json{{"prompt", prompt}, {"provider", provider}, {"model", model}}.dump());
    };
    // Reads the turn's stream until it ends; its frames by name and data.
    auto follow = [&](const std::string& turn_id, bool fill_on_first_token) {
      std::vector<std::pair<std::string, Json>> frames;
      EndFrameStream stream;
      EXPECT_TRUE(
          stream.Open(port_, "/api/chats/" + chat + "/turns/" + turn_id + "/stream", token_));
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      bool filled = false;
      while (std::chrono::steady_clock::now() < deadline) {
        pollfd p = {.fd = stream.fd, .events = POLLIN};
        (void)::poll(&p, 1, 1000);
        const bool open = stream.Read();
        for (auto& f : stream.TakeFrames()) {
          if (f.first.empty()) continue;
          if (fill_on_first_token && !filled && f.first == "token") {
            fill(true);
            filled = true;
            if (!agent) ReleaseModel();
          }
          frames.push_back(std::move(f));
        }
        // The stream ends with its body's last chunk or with the connection.
        if (!open || stream.buffer.find("0\r\n\r\n") != std::string::npos) break;
      }
      EXPECT_TRUE(!fill_on_first_token || filled) << "no token arrived";
      return frames;
    };

    // Two frames, the second a token, then the model waits to be released.
    if (!agent) Script({{"script", "openai_text"}, {"tokens", {"Hel", "lo"}}, {"hold_after", 2}});
    Answer first = send("hello");
    ASSERT_EQ(first.status, 201) << first.raw;
    const std::string failed_turn = first.body["turn_id"];
    std::vector<std::pair<std::string, Json>> frames = follow(failed_turn, true);
    ASSERT_FALSE(frames.empty());
    for (const auto& [event, data] : frames) EXPECT_NE(event, "message_complete") << data.dump();
    EXPECT_EQ(frames.back().first, "error");
    EXPECT_EQ(frames.back().second["data"].value("message", ""), "runtime state persistence failed")
        << frames.back().second.dump();

    // The disk is freed: the next message is taken at once and answered.
    ASSERT_NO_FATAL_FAILURE(fill(false));
    if (!agent) Script({{"script", "openai_text"}, {"tokens", {"ok"}}});
    Answer next = send("again");
    ASSERT_EQ(next.status, 201) << next.raw;
    frames = follow(next.body["turn_id"], false);
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back().first, "message_complete");

    Answer cancel = Call("POST", "/api/chats/" + chat + "/turns/" + failed_turn + "/cancel");
    ASSERT_EQ(cancel.status, 200) << cancel.raw;
    EXPECT_EQ(cancel.body["cancelled"], false) << cancel.raw;
  }
}

// One way an agent fails its prompt after it streamed part of its answer:
// the step that ends the prompt.
struct AgentFailure {
  std::string name;
  Json end;
};

void PrintTo(const AgentFailure& f, std::ostream* os) { *os << f.name; }

class FailedAgentTurnE2E : public TurnEndFrameE2E,
                           public ::testing::WithParamInterface<AgentFailure> {};

constexpr int kLineBound = 1 << 20;

// Many times over, each on a chat of its own: the instant the failed turn's
// "error" arrives on its stream, the chat is read on one connection and the
// next message sent on another. Every read has the partial answer, and the
// chat reads the question, its answer, then the next message. (After the
// agent's own exit the next message fails too, its process gone: the chat
// asks for a reconnect.)
TEST_P(FailedAgentTurnE2E, ThePartialAnswerIsStoredBeforeTheErrorGoesOut) {
  constexpr int kTrials = 20;
  std::ofstream(home_ / "velmora-server.yaml")
      << "acp:\n  jsonrpc:\n    max_line_bytes: " << kLineBound << "\n";
  ASSERT_NO_FATAL_FAILURE(StartServer());
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const testing::ChatIDs first = BootstrapOwnChat();
  ASSERT_FALSE(first.chat_id.empty());
  ASSERT_NO_FATAL_FAILURE(AddScriptedAgent("{}"));

  auto chunk = [](const std::string& text) {
    return Json{{"op", "update"},
                {"update",
                 {{"sessionUpdate", "agent_message_chunk"},
                  {"content", {{"type", "text"}, {"text", text}}}}}};
  };
  // Sends `steps` to the agent on `chat`; the turn's id, or "" when refused.
  auto send = [&](const std::string& chat, const Json& steps) -> std::string {
    Answer sent =
        Call("POST", "/api/chats/" + chat + "/turns",
             Json{{"prompt", "steps:" + steps.dump()}, {"provider", "fake-agent"}}.dump());
    EXPECT_EQ(sent.status, 201) << sent.raw;
    return sent.status == 201 ? sent.body.value("turn_id", "") : "";
  };
  // The chat's questions and answers in order, each as its role and turn.
  auto order = [](const Json& messages) {
    std::vector<std::string> out;
    for (const Json& m : messages) {
      const std::string role = m.value("role", "");
      if (role == "user" || role == "assistant") out.push_back(role + " " + m.value("turn_id", ""));
    }
    return out;
  };

  for (int k = 0; k < kTrials; ++k) {
    SCOPED_TRACE("trial " + std::to_string(k));
    std::string chat = first.chat_id;
    if (k > 0) {
      Answer made = Call("POST", "/api/chats", Json{{"session_id", first.session_id}}.dump());
      ASSERT_EQ(made.status, 201) << made.raw;
      chat = made.body.value("id", "");
    }
    const std::string answer = "answer " + std::to_string(k) + " in two chunks";
    const std::string failed = send(chat, Json::array({chunk("answer " + std::to_string(k)),
                                                       chunk(" in two chunks"), GetParam().end}));
    ASSERT_FALSE(failed.empty());
    EndFrameStream stream;
    ASSERT_TRUE(stream.Open(port_, "/api/chats/" + chat + "/turns/" + failed + "/stream", token_));
    const auto deadline = std::chrono::steady_clock::now() + base::testing::Scaled(60s);
    bool ended = false;
    while (!ended) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the turn did not end";
      pollfd p = {.fd = stream.fd, .events = POLLIN};
      ASSERT_GE(::poll(&p, 1, 1000), 0);
      const bool open = stream.Read();
      for (const auto& [event, data] : stream.TakeFrames()) {
        ASSERT_NE(event, "message_complete") << data.dump();
        ended = ended || event == "error";
      }
      ASSERT_TRUE(ended || open) << "the turn stream ended without its error";
    }
    std::string next;
    std::jthread sender([&] { next = send(chat, Json::array({chunk("next")})); });
    Answer read = Call("GET", "/api/chats/" + chat);
    ASSERT_EQ(read.status, 200) << read.raw;
    std::optional<std::string> stored;
    for (const Json& m : read.body["messages"]) {
      if (m.value("role", "") == "assistant" && m.value("turn_id", "") == failed) {
        stored = m.value("content", "");
      }
    }
    EXPECT_EQ(stored, answer) << read.raw;
    sender.join();
    ASSERT_FALSE(next.empty());

    read = Call("GET", "/api/chats/" + chat);
    ASSERT_EQ(read.status, 200) << read.raw;
    std::vector<std::string> got = order(read.body["messages"]);
    got.resize(std::min<size_t>(got.size(), 3));
    EXPECT_EQ(got,
              (std::vector<std::string>{"user " + failed, "assistant " + failed, "user " + next}));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ends, FailedAgentTurnE2E,
    ::testing::Values(
        AgentFailure{"AJsonRpcError",
                     {{"op", "reply_error"}, {"error", {{"code", -32603}, {"message", "broke"}}}}},
        AgentFailure{"AnOverlongLine", {{"op", "overlong_reply"}, {"n", 2 * kLineBound}}},
        AgentFailure{"ItsOwnExit", {{"op", "exit"}, {"code", 3}}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace velmora
