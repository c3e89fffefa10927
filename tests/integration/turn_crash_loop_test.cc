// Crash loop of the turn HTTP road: a slow turn is started with an
// idempotency key and followed on its stream, then `velmora api` is killed
// with SIGKILL mid-turn (in some rounds after a progressive save of the
// answer, or right after a turn's "message_complete" reached the client) and
// restarted on the same database. After each restart the database is intact,
// every durable event the client saw is in the runtime event log, the killed
// turn reads cancelled (its stream's replay ending with that event), a saved
// answer reads interrupted and the start key answers with the same turn,
// starting nothing. VELMORA_CRASH_TRIALS sets the number of rounds
// (bench/ crash_trials.sh runs many); each round prints one "CRASH_TRIAL" line.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

extern char** environ;

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "api_server_testing.h"
#include "base/context.h"
#include "base/subprocess.h"
#include "base/testing.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// One frame of a server-sent event stream; id 0 when it had no id line.
struct Frame {
  int64_t id = 0;
  std::string event;
};

// Takes the complete frames off the front of `buf`.
std::vector<Frame> takeFrames(std::string& buf) {
  std::vector<Frame> out;
  for (size_t end; (end = buf.find("\n\n")) != std::string::npos;) {
    Frame f;
    std::istringstream lines(buf.substr(0, end));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("id: ", 0) == 0) f.id = std::stoll(line.substr(4));
      if (line.rfind("event: ", 0) == 0) f.event = line.substr(7);
    }
    if (!f.event.empty() || f.id != 0) out.push_back(std::move(f));
    buf.erase(0, end + 2);
  }
  return out;
}

// A turn stream read on a raw socket, so what the client saw is exactly the
// bytes that reached it.
class StreamReader {
 public:
  // `last_event_id` > 0: resumes as a reconnecting EventSource does.
  StreamReader(int port, const std::string& path, const std::string& token,
               int64_t last_event_id = 0) {
    fd_ = base::testing::DialTCP(port);
    if (fd_ < 0) return;
    const std::string resume =
        last_event_id > 0 ? "\r\nLast-Event-ID: " + std::to_string(last_event_id) : "";
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nAuthorization: Bearer " + token + resume +
                            "\r\nAccept: text/event-stream\r\n\r\n";
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~StreamReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return fd_ >= 0; }

  // Reads what arrives within `wait_ms`; false once the peer closed.
  bool Pump(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return !closed_;
    char buf[8192];
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    raw_.append(buf, static_cast<size_t>(n));
    if (!headers_done_) {
      size_t at = raw_.find("\r\n\r\n");
      if (at == std::string::npos) return true;
      status_line_ = raw_.substr(0, raw_.find("\r\n"));
      std::string head = raw_.substr(0, at);
      for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      chunked_ = head.find("transfer-encoding: chunked") != std::string::npos;
      raw_.erase(0, at + 4);
      headers_done_ = true;
    }
    if (chunked_) {
      body_ += dechunk();
    } else {
      body_ += raw_;
      raw_.clear();
    }
    for (Frame& f : takeFrames(body_)) frames_.push_back(std::move(f));
    return true;
  }
  // Reads until the peer closes (the server was killed).
  void Drain() {
    while (!closed_ && Pump(5000)) {
    }
  }
  // Reads until the response ends (its last chunk) or the peer closes, for
  // up to a minute.
  void ReadToEnd() {
    for (int i = 0; i < 600 && !closed_ && !ended_; ++i) (void)Pump(100);
  }

  const std::vector<Frame>& frames() const { return frames_; }
  const std::string& status_line() const { return status_line_; }
  int tokens() const {
    int n = 0;
    for (const Frame& f : frames_) n += f.event == "token";
    return n;
  }

 private:
  // Strips the chunked transfer framing from what has arrived.
  std::string dechunk() {
    std::string out;
    while (true) {
      if (chunk_left_ == 0) {
        size_t eol = raw_.find("\r\n");
        if (eol == std::string::npos) break;
        const std::string size = raw_.substr(0, eol);
        raw_.erase(0, eol + 2);
        if (size.empty()) continue;  // the CRLF after a chunk's data
        chunk_left_ = std::stoul(size, nullptr, 16);
        if (chunk_left_ == 0) {
          ended_ = true;
          break;
        }
      }
      const size_t take = std::min(chunk_left_, raw_.size());
      if (take == 0) break;
      out += raw_.substr(0, take);
      raw_.erase(0, take);
      chunk_left_ -= take;
    }
    return out;
  }

  int fd_ = -1;
  bool closed_ = false;
  bool ended_ = false;  // the last chunk arrived
  bool headers_done_ = false;
  bool chunked_ = false;
  std::string status_line_;
  std::string raw_;
  std::string body_;
  size_t chunk_left_ = 0;
  std::vector<Frame> frames_;
};

// A read-only look at the server's SQLite file while it runs.
class ReadOnlyDB {
 public:
  explicit ReadOnlyDB(const fs::path& file) {
    const std::string uri = "file:" + file.string() + "?mode=ro";
    if (sqlite3_open_v2(uri.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) !=
        SQLITE_OK) {
      error_ = db_ ? sqlite3_errmsg(db_) : "open failed";
    }
    if (db_) sqlite3_busy_timeout(db_, 10000);
  }
  ~ReadOnlyDB() { sqlite3_close(db_); }
  const std::string& error() const { return error_; }

  // The rows of a query with text parameters, every column as text.
  std::vector<std::vector<std::string>> Query(const std::string& sql,
                                              const std::vector<std::string>& args = {}) {
    std::vector<std::vector<std::string>> rows;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return rows;
    }
    for (size_t i = 0; i < args.size(); ++i) {
      sqlite3_bind_text(st, static_cast<int>(i + 1), args[i].c_str(), -1, SQLITE_TRANSIENT);
    }
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        const unsigned char* v = sqlite3_column_text(st, c);
        row.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
    return rows;
  }

 private:
  sqlite3* db_ = nullptr;
  std::string error_;
};

int trialCount() {
  const char* v = std::getenv("VELMORA_CRASH_TRIALS");
  if (v == nullptr || *v == '\0') return 3;
  const int n = std::atoi(v);
  return n > 0 ? n : 3;
}

class TurnCrashLoop : public testing::ModelServerTest {
 protected:
  TurnCrashLoop() : ModelServerTest("velmora-crash-loop") {}

  // A (re)start on the same database, signed in again.
  void startServer() {
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(SignIn());
  }

  // The model's next answer alone, whatever an earlier round left queued.
  void script(const Json& answer) {
    ASSERT_NO_FATAL_FAILURE(ResetModel());
    ASSERT_NO_FATAL_FAILURE(Script(answer));
  }

  // The chat's stored message of `turn_id` in `role`, or null.
  Json storedMessage(const std::string& chat_id, const std::string& turn_id,
                     const std::string& role) {
    Answer read = Call("GET", "/api/chats/" + chat_id);
    if (read.status != 200 || !read.body.contains("messages")) return nullptr;
    for (const Json& m : read.body["messages"]) {
      if (m.value("turn_id", "") == turn_id && m.value("role", "") == role) return m;
    }
    return nullptr;
  }

  fs::path dbFile() const { return home_ / ".velmora-dev" / "velmora.dev.db"; }
};

TEST_F(TurnCrashLoop, KilledMidTurnTheServerRestartsWithEveryEventTheClientSaw) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const std::string chat_id = SetUpChat();
  ASSERT_FALSE(chat_id.empty());
  const std::string turns = "/api/chats/" + chat_id + "/turns";

  const int trials = trialCount();
  int64_t lost_total = 0;
  const std::set<std::string> durable = {"error",
                                         "steering",
                                         "cancelled",
                                         "message_complete",
                                         "permission_request",
                                         "permission_resolved",
                                         "agent_run.status_changed"};
  const std::string message =
      Json{{"prompt", "Count slowly"}, {"provider", "lab-gpu"}, {"model", "qwen"}}.dump();
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    // The durable frames the client saw, by turn: (turn_seq, event type).
    std::vector<std::pair<std::string, Frame>> seen_durable;
    auto collect = [&](const std::string& turn_id, const StreamReader& stream) {
      for (const Frame& f : stream.frames()) {
        if (f.id > 0 && durable.contains(f.event)) seen_durable.emplace_back(turn_id, f);
      }
    };

    // After a restart: the file is intact and every durable frame the client
    // saw is in the log with its type; answers the stored status of `turn_id`.
    auto checkDatabase = [&](const std::string& turn_id, int64_t& lost) -> std::string {
      ReadOnlyDB db(dbFile());
      EXPECT_TRUE(db.error().empty()) << db.error();
      if (!db.error().empty()) return "";
      auto integrity = db.Query("PRAGMA integrity_check");
      EXPECT_EQ(integrity, std::vector<std::vector<std::string>>{{"ok"}});
      for (const auto& [tid, f] : seen_durable) {
        auto row =
            db.Query("SELECT event_type FROM runtime_events WHERE turn_id = ? AND turn_seq = ?",
                     {tid, std::to_string(f.id)});
        if (row.size() != 1 || row[0][0] != f.event) {
          ++lost;
          ADD_FAILURE() << "seen " << f.event << " #" << f.id << " of " << tid
                        << " is not in the runtime event log";
        }
      }
      lost_total += lost;
      auto stored = db.Query("SELECT status FROM runtime_turns WHERE id = ?", {turn_id});
      EXPECT_EQ(stored.size(), 1u);
      return stored.size() == 1 ? stored[0][0] : "";
    };

    // A short turn followed to its end, so the client has seen a durable
    // "message_complete" before the crash.
    ASSERT_NO_FATAL_FAILURE(script({{"script", "openai_text"}, {"tokens", {"Done", " now"}}}));
    Answer quick =
        Call("POST", turns, message, {{"Idempotency-Key", "done-" + std::to_string(trial)}});
    ASSERT_EQ(quick.status, 201) << quick.raw;
    const std::string quick_id = quick.body["turn_id"];
    {
      StreamReader stream(port_, turns + "/" + quick_id + "/stream", token_);
      ASSERT_TRUE(stream.connected());
      auto completed = [&] {
        for (const Frame& f : stream.frames()) {
          if (f.event == "message_complete") return true;
        }
        return false;
      };
      while (!completed() && stream.Pump(30000)) {
      }
      ASSERT_TRUE(completed()) << "the short turn never completed";
      collect(quick_id, stream);
    }
    // Every third round kills the server the moment the client saw the
    // short turn's "message_complete", while the server may still be
    // finishing that turn: the event must survive and the turn must end
    // either completed or cancelled, never left running.
    if (trial % 3 == 2) {
      ASSERT_NO_FATAL_FAILURE(KillServer());
      ASSERT_NO_FATAL_FAILURE(startServer());
      int64_t lost = 0;
      const std::string status = checkDatabase(quick_id, lost);
      EXPECT_TRUE(status == "completed" || status == "cancelled") << status;
      EXPECT_EQ(Call("GET", turns + "/active").body.value("active", true), false);
      std::printf("CRASH_TRIAL %d seen_durable=%zu lost=%lld after_save=0 at_complete=1\n", trial,
                  seen_durable.size(), static_cast<long long>(lost));
      std::fflush(stdout);
      continue;
    }
    ASSERT_TRUE(base::testing::Eventually(
        [&] { return Call("GET", turns + "/active").body.value("active", true) == false; }));

    // The other rounds kill the server mid-turn, every other one after a
    // progressive save of the answer.
    const bool after_save = trial % 3 == 1;
    std::vector<std::string> tokens;
    for (int i = 0; i < 200; ++i) tokens.push_back(" t" + std::to_string(i));
    ASSERT_NO_FATAL_FAILURE(
        script({{"script", "openai_text"}, {"tokens", tokens}, {"delay_ms", 40}}));

    const std::string key = "crash-" + std::to_string(trial);
    Answer created = Call("POST", turns, message, {{"Idempotency-Key", key}});
    ASSERT_EQ(created.status, 201) << created.raw;
    const std::string turn_id = created.body["turn_id"];

    StreamReader stream(port_, turns + "/" + turn_id + "/stream", token_);
    ASSERT_TRUE(stream.connected());
    // Follow the turn until the kill point: the first tokens, or a stored
    // (progressively saved) assistant message.
    bool ready = false;
    for (int spins = 0; !ready && spins < 600; ++spins) {
      ASSERT_TRUE(stream.Pump(100)) << "the stream ended before the kill";
      if (stream.tokens() < 3) continue;
      ready = !after_save || !storedMessage(chat_id, turn_id, "assistant").is_null();
    }
    ASSERT_TRUE(ready) << "no kill point reached; " << stream.tokens() << " tokens seen";
    EXPECT_NE(stream.status_line().find(" 200 "), std::string::npos) << stream.status_line();

    ASSERT_NO_FATAL_FAILURE(KillServer());
    // Everything that reached the client's socket counts as seen.
    stream.Drain();
    collect(turn_id, stream);
    ASSERT_FALSE(seen_durable.empty());

    ASSERT_NO_FATAL_FAILURE(startServer());

    {
      int64_t lost = 0;
      EXPECT_EQ(checkDatabase(turn_id, lost), "cancelled");
      std::printf("CRASH_TRIAL %d seen_durable=%zu lost=%lld after_save=%d\n", trial,
                  seen_durable.size(), static_cast<long long>(lost), after_save ? 1 : 0);
      std::fflush(stdout);
    }

    Answer active = Call("GET", turns + "/active");
    ASSERT_EQ(active.status, 200) << active.raw;
    EXPECT_EQ(active.body.value("active", true), false) << active.raw;

    // The killed turn's stream replays what was stored and ends with the
    // recovery's "cancelled", so a client following it learns that it ended.
    {
      StreamReader replay(port_, turns + "/" + turn_id + "/stream", token_);
      ASSERT_TRUE(replay.connected());
      for (int i = 0; i < 100; ++i) {
        if (!replay.frames().empty() && replay.frames().back().event == "cancelled") break;
        if (!replay.Pump(100)) break;
      }
      EXPECT_NE(replay.status_line().find(" 200 "), std::string::npos) << replay.status_line();
      ASSERT_FALSE(replay.frames().empty()) << "an empty replay of the killed turn";
      EXPECT_EQ(replay.frames().back().event, "cancelled");
    }

    // A browser's EventSource reconnects with the last id it saw, not from
    // 0: it too learns that the turn ended, from an event numbered above
    // every one it saw; reconnecting again with that event's own id still
    // ends with it rather than with an empty answer.
    {
      int64_t last_seen = 0;
      for (const Frame& f : stream.frames()) last_seen = std::max(last_seen, f.id);
      ASSERT_GT(last_seen, 0);
      auto resume = [&](int64_t from) {
        StreamReader resumed(port_, turns + "/" + turn_id + "/stream", token_, from);
        EXPECT_TRUE(resumed.connected());
        for (int i = 0; i < 100; ++i) {
          if (!resumed.frames().empty() && resumed.frames().back().event == "cancelled") break;
          if (!resumed.Pump(100)) break;
        }
        EXPECT_NE(resumed.status_line().find(" 200 "), std::string::npos) << resumed.status_line();
        return resumed.frames();
      };
      std::vector<Frame> got = resume(last_seen);
      ASSERT_FALSE(got.empty()) << "an empty stream for a reader resuming after #" << last_seen;
      EXPECT_EQ(got.back().event, "cancelled");
      EXPECT_GT(got.back().id, last_seen);
      const int64_t closing = got.back().id;
      got = resume(closing);
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got.back().event, "cancelled");
      EXPECT_EQ(got.back().id, closing);
    }

    if (after_save) {
      Json saved = storedMessage(chat_id, turn_id, "assistant");
      ASSERT_FALSE(saved.is_null());
      EXPECT_EQ(saved.value("interrupted", false), true) << saved.dump();
      EXPECT_FALSE(saved.value("content", "").empty()) << saved.dump();
    }

    // The start command completed when its turn started, so the key keeps
    // answering with that turn and starts nothing new.
    Answer again = Call("POST", turns, message, {{"Idempotency-Key", key}});
    EXPECT_EQ(again.status, 201) << again.raw;
    EXPECT_EQ(again.body.value("turn_id", ""), turn_id) << again.raw;
    EXPECT_EQ(Call("GET", turns + "/active").body.value("active", true), false);
  }
  std::printf("CRASH_TOTAL trials=%d lost=%lld\n", trials, static_cast<long long>(lost_total));
}

// Direct-model turns cancelled while the model still streams tokens: each
// turn's stream, live and replayed afterwards, ends with its "cancelled" (or
// its "message_complete", when the model finished first) and holds nothing
// after it. VELMORA_CRASH_TRIALS sets the number of turns (times four).
TEST_F(TurnCrashLoop, ACancelledTurnsStreamEndsWithItsCancel) {
  ASSERT_NO_FATAL_FAILURE(startServer());
  const std::string chat_id = SetUpChat();
  ASSERT_FALSE(chat_id.empty());
  const std::string turns = "/api/chats/" + chat_id + "/turns";
  std::vector<std::string> tokens;
  for (int i = 0; i < 400; ++i) tokens.push_back(" t" + std::to_string(i));
  const int trials = trialCount() * 4;
  int late = 0;
  int cancels = 0;
  for (int trial = 0; trial < trials; ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    // Tokens as fast as the model fake sends them, so some are under way
    // when the cancel lands.
    ASSERT_NO_FATAL_FAILURE(
        script({{"script", "openai_text"}, {"tokens", tokens}, {"delay_ms", trial % 2}}));
    Answer created =
        Call("POST", turns,
             Json{{"prompt", "Count fast"}, {"provider", "lab-gpu"}, {"model", "qwen"}}.dump(),
             {{"Idempotency-Key", "cancel-" + std::to_string(trial)}});
    ASSERT_EQ(created.status, 201) << created.raw;
    const std::string turn_id = created.body["turn_id"];
    StreamReader live(port_, turns + "/" + turn_id + "/stream", token_);
    ASSERT_TRUE(live.connected());
    for (int spins = 0; live.tokens() < 2 && spins < 300; ++spins) {
      if (!live.Pump(100)) break;
    }
    Answer cancelled = Call("POST", turns + "/" + turn_id + "/cancel", "{}");
    // A turn that finished first may answer the cancel as not running.
    if (cancelled.status != 200 && cancelled.status != 202 && cancelled.status != 204) {
      EXPECT_EQ(cancelled.status, 409) << cancelled.raw;
    }
    live.ReadToEnd();
    // The first event that ends the turn ("cancelled", or "message_complete"
    // when the model finished first) is the last of the stream.
    bool was_cancelled = false;
    auto endsWithItsEnd = [&](const std::vector<Frame>& frames, const char* which) {
      ASSERT_FALSE(frames.empty()) << which;
      size_t at = frames.size();
      for (size_t i = 0; i < frames.size() && at == frames.size(); ++i) {
        const std::string& e = frames[i].event;
        if (e == "cancelled" || e == "message_complete" || e == "error") at = i;
      }
      ASSERT_LT(at, frames.size()) << which << ": the stream never says how the turn ended";
      was_cancelled = frames[at].event == "cancelled";
      if (at + 1 != frames.size()) {
        ++late;
        ADD_FAILURE() << which << ": " << frames.size() - at - 1 << " events after "
                      << frames[at].event << ", the first " << frames[at + 1].event;
      }
    };
    endsWithItsEnd(live.frames(), "live");
    StreamReader replay(port_, turns + "/" + turn_id + "/stream", token_);
    replay.ReadToEnd();
    endsWithItsEnd(replay.frames(), "replay");
    cancels += was_cancelled ? 1 : 0;
    ASSERT_TRUE(base::testing::Eventually(
        [&] { return Call("GET", turns + "/active").body.value("active", true) == false; }));
  }
  std::printf("CANCEL_TRIALS trials=%d cancelled=%d late=%d\n", trials, cancels, late);
  // Most turns are still streaming when their cancel lands.
  EXPECT_GE(cancels, trials / 2);
}

bool eventSourceClientInstalled() {
  return fs::exists(std::string(VELMORA_FAKES_DIR) +
                    "/eventsource-check/node_modules/eventsource/package.json") &&
         (fs::exists("/usr/bin/node") || fs::exists("/usr/local/bin/node"));
}

// A real EventSource client (the npm `eventsource` package) follows a turn
// through a relay; the server is killed mid-turn and restarted on another
// port, which the relay then reaches. The client reconnects by itself with
// the id of the last event it saw and must receive the turn's "cancelled",
// numbered above that id.
TEST_F(TurnCrashLoop, AnEventSourceResumingAKilledTurnWithItsLastIdSeesItEnd) {
  if (!eventSourceClientInstalled()) {
    GTEST_SKIP() << "node or the npm packages of tests/fakes/eventsource-check are missing "
                    "(scripts/install-deps.sh installs them)";
  }
  ASSERT_NO_FATAL_FAILURE(startServer());
  const std::string chat_id = SetUpChat();
  ASSERT_FALSE(chat_id.empty());
  const std::string turns = "/api/chats/" + chat_id + "/turns";
  std::vector<std::string> tokens;
  for (int i = 0; i < 300; ++i) tokens.push_back(" t" + std::to_string(i));
  ASSERT_NO_FATAL_FAILURE(
      script({{"script", "openai_text"}, {"tokens", tokens}, {"delay_ms", 40}}));
  Answer created =
      Call("POST", turns,
           Json{{"prompt", "Count slowly"}, {"provider", "lab-gpu"}, {"model", "qwen"}}.dump(),
           {{"Idempotency-Key", "eventsource-crash"}});
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string turn_id = created.body["turn_id"];

  const fs::path port_file = home_ / "follow-port";
  auto writePort = [&](int port) {
    const fs::path tmp = home_ / "follow-port.tmp";
    {
      std::ofstream out(tmp);
      out << port << "\n";
    }
    fs::rename(tmp, port_file);
  };
  writePort(port_);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("FOLLOW_PORT_FILE=" + port_file.string());
  const std::string dir = std::string(VELMORA_FAKES_DIR) + "/eventsource-check";
  auto node =
      base::Subprocess::Start({.argv = {"node", dir + "/follow.mjs", std::to_string(port_),
                                        turns + "/" + turn_id + "/stream", "1000000000", token_},
                               .env = env,
                               .pipe_stdout = true,
                               .inherit_stderr = true});
  ASSERT_TRUE(node) << node.error().message();

  // The client's lines as they come; false once it has ended.
  std::vector<std::string> lines;
  std::string partial;
  auto read = [&](int wait_ms) {
    pollfd p{(*node)->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return true;
    char buf[4096];
    ssize_t n = ::read((*node)->stdout_fd(), buf, sizeof buf);
    if (n <= 0) return false;
    partial.append(buf, static_cast<size_t>(n));
    for (size_t eol; (eol = partial.find('\n')) != std::string::npos;) {
      lines.push_back(partial.substr(0, eol));
      partial.erase(0, eol + 1);
    }
    return true;
  };
  auto events = [&](const std::string& type) {
    int n = 0;
    for (const auto& l : lines) n += l.starts_with("event ") && l.ends_with(" " + type);
    return n;
  };
  for (int spins = 0; events("token") < 3 && spins < 600; ++spins) {
    ASSERT_TRUE(read(100)) << "the client ended before the kill";
  }
  ASSERT_GE(events("token"), 3);

  ASSERT_NO_FATAL_FAILURE(KillServer());
  // Whatever reached the client before the kill counts as seen.
  for (int i = 0; i < 5; ++i) (void)read(100);
  int64_t last_seen = 0;
  for (const auto& l : lines) {
    if (l.starts_with("event ")) last_seen = std::max<int64_t>(last_seen, std::stoll(l.substr(6)));
  }
  ASSERT_GT(last_seen, 0);
  ASSERT_NO_FATAL_FAILURE(StartServer());  // the client keeps its token
  writePort(port_);

  bool ended = false;
  for (int spins = 0; !ended && spins < 900; ++spins) ended = !read(100);
  auto exited = (*node)->Wait(base::Context::Background());
  std::string all;
  if (exited) all = "client exit " + std::to_string(exited->code) + "\n";
  for (const auto& l : lines) {
    if (!l.starts_with("data ")) all += l + "\n";
  }
  std::erase_if(lines, [](const std::string& l) { return l.starts_with("data "); });
  ASSERT_TRUE(ended) << all;
  ASSERT_GE(lines.size(), 2u) << all;
  EXPECT_EQ(lines.back(), "done") << all;
  const std::string closing = lines[lines.size() - 2];
  ASSERT_TRUE(closing.starts_with("event ") && closing.ends_with(" cancelled")) << all;
  EXPECT_GT(std::stoll(closing.substr(6)), last_seen) << all;
  // It resumed with its last id, not from the start.
  bool resumed = false;
  for (const auto& l : lines) resumed = resumed || l == "connect " + std::to_string(last_seen);
  EXPECT_TRUE(resumed) << all;
  EXPECT_EQ(events("cancelled"), 1) << all;
}

}  // namespace
}  // namespace velmora
