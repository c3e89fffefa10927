/*
 * Runs the checkpoint and provider event writes of a finished turn against in-memory writers, with
 * no database behind them. One object plays both writers and records each argument and deadline,
 * so a test calls the functions first and reads the vectors afterwards. The early tests pin the
 * metadata and deadline helpers, the later ones the stored fields of a completed turn and the
 * outcome of failing, blank and prefilled input. Scenarios that count entries start from a new
 * recorder, since the size checks assume empty vectors.
 */
#include "api/turns/events/turn_completion.h"

#include <gtest/gtest.h>

#include "base/log/testing.h"

namespace velmora::api {
namespace {

using namespace std::chrono_literals;

// The two writers, recording what they were handed and with which deadline.
class RecordingWriters : public RunnerCallbackResumeCheckpointWriter,
                         public RunnerCallbackProviderEventWriter {
 public:
  // Consulted only after a call has been recorded, so a failed write still appears in the vectors.
  bool fail = false;
  std::vector<ChatResumeCheckpoint> checkpoints;
  std::vector<ChatProviderEvent> events;
  // Shared by both methods, so one full completion adds two entries; nullopt marks a call whose
  // context had no deadline.
  std::vector<std::optional<base::Context::Clock::time_point>> deadlines;

  base::Status UpdateChatResumeCheckpoint(const base::Context& ctx, const std::string&,
                                          const ChatResumeCheckpoint& cp) override {
    deadlines.push_back(ctx.Deadline());
    checkpoints.push_back(cp);
    return fail ? base::Fail(base::Error::New("disk full")) : base::Ok();
  }
  base::Status AddChatProviderEvent(const base::Context& ctx,
                                    const ChatProviderEvent& ev) override {
    deadlines.push_back(ctx.Deadline());
    events.push_back(ev);
    return fail ? base::Fail(base::Error::New("disk full")) : base::Ok();
  }
};

// The chat records of a turn go to the recording writers.
TurnCompletionWriters writersOf(RecordingWriters& w) {
  // Both pointers refer to the same object through its two bases and own nothing, so w must
  // outlive every use of the result.
  return {.checkpoints = &w, .provider_events = &w};
}

TEST(TurnCompletion, MetadataKeepsOnlyNonBlankValuesInKeyOrder) {
  log::Logger logger;
  struct Case {
    std::map<std::string, std::string> in;
    std::string out;
  };
  for (const Case& c : {
           Case{{}, "{}"},
           Case{{{"state", " "}, {"requested_provider", ""}}, "{}"},
           Case{{{"state", "stopped_for_provider_switch"}, {"requested_provider", " "}},
                R"({"state":"stopped_for_provider_switch"})"},
           Case{{{"z", " keep "}, {"a", "<b>"}}, R"({"a":"\u003cb\u003e","z":" keep "})"},
       }) {
    EXPECT_EQ(marshalChatProviderEventMetadata(c.in, logger), c.out);
  }
}

TEST(TurnCompletion, StoreWritesGetADeadlineOnlyWhenTheCallerHasNone) {
  auto [plain, release] = ensureStoreWriteDeadline(base::Context::Background());
  ASSERT_TRUE(plain.Deadline());
  // The clock is read after the deadline was set, so the time left can only have shrunk and a slow
  // run cannot break this check.
  EXPECT_LE(*plain.Deadline() - base::Context::Clock::now(), kStoreWriteDeadline);
  release();
  auto [mine, cancel] = base::Context::WithTimeout(base::Context::Background(), 1h);
  auto [kept, noop] = ensureStoreWriteDeadline(mine);
  EXPECT_EQ(kept.Deadline(), mine.Deadline());  // a longer deadline is not shortened
  noop();
  // Releasing the pass-through result must leave the caller's own context running; only its own
  // cancel function may end it.
  EXPECT_FALSE(mine.Done());
  cancel();
}

TEST(TurnCompletion, CheckpointAndProviderEventOfACompletedTurn) {
  using Write = ChatResumeCheckpoint::ACPSessionWrite;
  // The stored_ members are what the checkpoint should hold, with nullopt for a blank value; the
  // event_ members are plain strings. The model is trimmed for both records, the session only for
  // the checkpoint: " sess_1 " is stored as "sess_1" but reaches the event with its spaces.
  struct Case {
    std::string model, session;
    std::optional<std::string> stored_model, stored_session;
    std::string event_model, event_session;
    bool keep = false;
    // Rows with keep set expect the other mode and no stored session, even where "sess_1" was
    // passed in.
    Write write = Write::kReplace;
  };
  for (const Case& c : {
           Case{" gpt-4o ", "", "gpt-4o", std::nullopt, "gpt-4o", ""},
           Case{"", "   ", std::nullopt, std::nullopt, "", "   "},
           Case{"m", " sess_1 ", "m", "sess_1", "m", " sess_1 "},
           // An agent turn: the event names the session the chat holds, the
           // checkpoint leaves it to the runner's own report.
           Case{"m", "sess_1", "m", std::nullopt, "m", "sess_1", true, Write::kKeepWhenAbsent},
           Case{"m", "", "m", std::nullopt, "m", "", true, Write::kKeepWhenAbsent},
       }) {
    RecordingWriters w;
    log::Logger logger;
    recordTurnCompletion(base::Context::Background(), writersOf(w),
                         {.chat_id = "chat_1",
                          .message_id = "",
                          .provider_type = "acp",
                          .provider_name = "claude",
                          .model = c.model,
                          .process_id = "proc_1",
                          .acp_session_id = c.session,
                          .keep_acp_session = c.keep},
                         logger);
    // Stops the test here on a wrong count, because the next line indexes the first element.
    ASSERT_EQ(w.checkpoints.size(), 1u);
    const ChatResumeCheckpoint& cp = w.checkpoints[0];
    EXPECT_EQ(cp.message_id, std::optional<std::string>(""));  // present even when empty
    EXPECT_EQ(cp.provider_model, c.stored_model);
    EXPECT_EQ(cp.acp_session_id, c.stored_session);
    EXPECT_EQ(cp.acp_session_write, c.write);
    // No clock is passed in, so the exact time is unknown and only its presence can be checked.
    EXPECT_FALSE(cp.completed_at.IsZero());
    ASSERT_EQ(w.events.size(), 1u);
    const ChatProviderEvent& ev = w.events[0];
    EXPECT_EQ(ev.event_type, "turn_completed");
    EXPECT_EQ(ev.provider_model, c.event_model);
    EXPECT_EQ(ev.acp_session_id, c.event_session);
    EXPECT_EQ(ev.metadata, "{}");
    EXPECT_TRUE(ev.id.starts_with("cpe_"));
    // Four characters of prefix plus 26 of identifier, 30 in total.
    EXPECT_EQ(ev.id.size(), 4u + 26u);
    // The caller's context has no deadline, so each one seen here was added on the way to the
    // writer.
    for (const auto& d : w.deadlines) EXPECT_TRUE(d);
  }
}

// The function returns nothing, so the captured log is the only sign of a failed write.
TEST(TurnCompletion, FailedWritesAreLoggedAndSwallowed) {
  RecordingWriters w;
  w.fail = true;
  auto capture = std::make_shared<log::testing::CaptureHandler>();
  log::Logger logger(capture);
  recordTurnCompletion(base::Context::Background(), writersOf(w),
                       {.chat_id = "chat_1", .provider_type = "llm", .provider_name = "openai"},
                       logger);
  std::vector<std::string> messages;
  for (const auto& r : capture->Records()) messages.push_back(r.message);
  // The second message shows that a failed checkpoint does not keep the event from being tried,
  // and the order shows the checkpoint goes first.
  EXPECT_EQ(messages, (std::vector<std::string>{"failed to update chat resume checkpoint",
                                                "failed to append chat provider event"}));
  // Blank chats and event types are nothing to write.
  RecordingWriters quiet;
  appendChatProviderEvent(base::Context::Background(), &quiet,
                          {.chat_id = "chat_1", .event_type = " "}, logger);
  updateChatResumeCheckpoint(base::Context::Background(), &quiet, " ", {}, logger);
  EXPECT_TRUE(quiet.events.empty());
  EXPECT_TRUE(quiet.checkpoints.empty());
  // An event that names its id and time keeps them.
  ChatProviderEvent given{.id = "cpe_given", .chat_id = "chat_1", .event_type = "x"};
  // An instant 1000 seconds after the epoch is far from the present, so a replaced timestamp could
  // not pass by chance.
  given.created_at = Time(base::TimePoint(std::chrono::seconds(1000)));
  appendChatProviderEvent(base::Context::Background(), &quiet, given, logger);
  // The vector was still empty a few lines above, so this single entry is the prefilled event.
  ASSERT_EQ(quiet.events.size(), 1u);
  EXPECT_EQ(quiet.events[0].id, "cpe_given");
  EXPECT_EQ(quiet.events[0].created_at.instant(), base::TimePoint(std::chrono::seconds(1000)));
}

}  // namespace
}  // namespace velmora::api
