// A turn stream whose reader stopped reading, on the real `velmora api` in
// production with error reporting on (a loopback ingest fake): the error
// reporter wraps every handler, and its writer must keep the features the
// stream relies on, so the reader, once dropped for falling behind, is cut
// off instead of holding its stream open until it reads again.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/subprocess.h"
#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

class StreamCutOffE2E : public testing::ModelServerTest {
 protected:
  StreamCutOffE2E() : ModelServerTest("velmora-stream-cutoff") {}

  // Whether a server log file under the home says `text`.
  bool LogSays(const std::string& text) const {
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_)) {
      if (!e.is_regular_file() || e.path().parent_path().filename() != "logs") continue;
      std::ifstream in(e.path());
      std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (all.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

// A connection with a small receive buffer that sends `request` and never
// reads until the test says so.
int StalledReader(int port, const std::string& request) {
  const int fd = base::testing::DialStalledReader(port, request);
  EXPECT_GE(fd, 0);
  return fd;
}

TEST_F(StreamCutOffE2E, WithErrorReportingAReaderThatStopsReadingIsCutOff) {
  // Sign-in and chat in development, then the same database served in
  // production, where error reporting runs.
  const std::string db = "VELMORA_DB_PATH=" + (home_ / "velmora.db").string();
  // A small queue per stream reader, so a stalled one falls behind soon.
  std::ofstream(home_ / "velmora-server.yaml") << "streaming:\n  turn_subscriber_buffer: 8\n";
  ASSERT_NO_FATAL_FAILURE(StartServer({db}));
  ASSERT_NO_FATAL_FAILURE(SignIn());
  const std::string chat_id = SetUpChat();
  ASSERT_FALSE(chat_id.empty());
  const std::string token = token_;
  KillServer();

  // The ingest fake prints its bare port.
  auto ingest = base::Subprocess::Start(
      {.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/sentry_ingest.py"},
       .pipe_stdout = true});
  ASSERT_TRUE(ingest) << ingest.error().message();
  struct Reap {
    base::Subprocess& p;
    ~Reap() {
      (void)p.KillGroup();
      (void)p.Wait(base::Context::Background());
    }
  } reap{**ingest};
  const std::string ingest_port = testing::ReadLine((*ingest)->stdout_fd());
  ASSERT_FALSE(ingest_port.empty());
  const std::string dsn = "http://publickey@127.0.0.1:" + ingest_port + "/42";
  ASSERT_NO_FATAL_FAILURE(StartServer({db, "VELMORA_ENV=production", "VELMORA_SENTRY_DSN=" + dsn}));
  token_ = token;
  ASSERT_TRUE(base::testing::Eventually([&] { return LogSays("Sentry enabled"); }))
      << "error reporting is not on, so this test shows nothing";

  // Many large tokens, paced so the stream keeps up until the reader's
  // buffers are full; its queue then fills and it is dropped.
  Script({{"script", "openai_text"},
          {"tokens", std::vector<std::string>(1000, std::string(8192, 'p'))},
          {"delay_ms", 1}});
  const std::string turns = "/api/chats/" + chat_id + "/turns";
  Answer created = Call(
      "POST", turns, Json{{"prompt", "Talk"}, {"provider", "lab-gpu"}, {"model", "qwen"}}.dump());
  ASSERT_EQ(created.status, 201) << created.raw;
  const std::string turn_id = created.body["turn_id"];

  const int fd = StalledReader(port_, "GET " + turns + "/" + turn_id +
                                          "/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                          "Authorization: Bearer " +
                                          token_ + "\r\nAccept: text/event-stream\r\n\r\n");
  // The turn ends while the reader still reads nothing.
  ASSERT_TRUE(base::testing::Eventually([&] {
    Answer active = Call("GET", turns + "/active");
    return active.body.is_object() && active.body["active"] == false;
  }));

  // Cut off: the connection ends without the body's last chunk. A stream
  // left open would now go on and finish it.
  const std::string got = base::testing::ReadToTheEnd(fd);
  ::close(fd);
  ASSERT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 200);
  // The stream route's own keep-alive reaches the client (proxies keep a
  // long-lived answer's connection for it).
  const std::string head = got.substr(0, got.find("\r\n\r\n"));
  EXPECT_NE(head.find("\r\nConnection: keep-alive"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_FALSE(got.ends_with("<open>"))
      << "the stream is still open after " << got.size() << " bytes";
  EXPECT_FALSE(got.ends_with("\r\n0\r\n\r\n")) << "the stream was never cut off";
}

}  // namespace
}  // namespace velmora
