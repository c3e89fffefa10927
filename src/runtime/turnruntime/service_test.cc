/*
 * Tests the turn service against a registry that records the calls it gets instead of running
 * turns. Comparing the record with a list shows what was forwarded, in which order and with which
 * arguments, and an empty record shows that a check stopped the request first. Covered are the
 * checks of a start, the forwarding of the other operations, and their errors for a blank turn id
 * or an absent registry.
 */
#include "runtime/turnruntime/service.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace velmora::turnruntime {
namespace {

// Records each forwarded call as "op|turn|arg".
class RecordingRegistry : public TurnRegistry {
 public:
  base::Result<TurnRef> StartTurn(const base::Context&, const turnruntime::StartTurn& r) override {
    calls.push_back("start|" + r.chat_id);
    return TurnRef{.turn_id = "turn_1"};
  }
  base::Result<TurnSnapshot> LookupTurn(const base::Context&, const std::string& id) override {
    calls.push_back("lookup|" + id);
    return TurnSnapshot{.turn_id = id};
  }
  base::Status CancelTurn(const base::Context&, const std::string& id,
                          const std::string& reason) override {
    calls.push_back("cancel|" + id + "|" + reason);
    return base::Ok();
  }
  base::Result<TurnSnapshot> CompleteTurn(const base::Context&, const std::string& id) override {
    calls.push_back("complete|" + id);
    return TurnSnapshot{.turn_id = id, .status = "completed"};
  }
  base::Status FailTurn(const base::Context&, const std::string& id,
                        const std::string& message) override {
    calls.push_back("fail|" + id + "|" + message);
    return base::Ok();
  }
  base::Status AcknowledgePersistence(const base::Context&, const std::string& id) override {
    calls.push_back("ack|" + id);
    return base::Ok();
  }
  // Grows in call order. Arguments are stored as received, spaces included, so unwanted trimming
  // would show.
  std::vector<std::string> calls;
};

// The row "account first" leaves all three ids blank and still expects the account error, which
// pins the order of the checks. The other failing rows break one field each.
TEST(TurnRuntimeService, StartValidation) {
  struct Case {
    const char* name;
    StartTurn request;
    std::string want;
  } cases[] = {
      {"ok", {"acc", "ws", "c", {.family = "llm", .provider_id = "openai"}}, ""},
      {"account first", {" ", "", "", {}}, "turnruntime: missing account id"},
      {"workspace",
       {"acc", " ", "c", {.family = "llm", .provider_id = "x"}},
       "turnruntime: missing workspace id"},
      {"chat",
       {"acc", "ws", "", {.family = "llm", .provider_id = "x"}},
       "turnruntime: missing chat id"},
      {"route",
       {"acc", "ws", "c", {.family = "LLM", .provider_id = "x"}},
       "unsupported provider family"},
  };
  for (const auto& c : cases) {
    RecordingRegistry reg;
    Service svc(&reg);
    auto got = svc.StartTurn(base::Context::Background(), c.request);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << c.name;
      EXPECT_EQ(reg.calls, std::vector<std::string>{"start|c"});
    } else {
      // ASSERT stops the test on an unexpected success, because the next line reads an error that
      // would not exist.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want) << c.name;
      EXPECT_TRUE(reg.calls.empty()) << c.name;
    }
  }
}

TEST(TurnRuntimeService, TurnOperationsForward) {
  RecordingRegistry reg;
  Service svc(&reg);
  base::Context ctx;
  // The spaces around this id must reach the registry, as the expected "lookup| turn_1 " shows.
  ASSERT_TRUE(svc.LookupTurn(ctx, " turn_1 "));
  ASSERT_TRUE(svc.CancelTurn(ctx, "turn_1", "  "));
  ASSERT_TRUE(svc.CancelTurn(ctx, "turn_1", " timeout "));
  ASSERT_TRUE(svc.CompleteTurn(ctx, "turn_1"));
  ASSERT_TRUE(svc.FailTurn(ctx, "turn_1", ""));
  ASSERT_TRUE(svc.FailTurn(ctx, "turn_1", " boom "));
  ASSERT_TRUE(svc.AcknowledgePersistence(ctx, "turn_1"));
  EXPECT_EQ(reg.calls,
            (std::vector<std::string>{"lookup| turn_1 ", "cancel|turn_1|user_requested",
                                      "cancel|turn_1|timeout", "complete|turn_1", "fail|turn_1|",
                                      "fail|turn_1| boom ", "ack|turn_1"}));
}

TEST(TurnRuntimeService, BlankTurnIDAndAbsentRegistry) {
  RecordingRegistry reg;
  Service svc(&reg);
  Service none(nullptr);
  base::Context ctx;
  // One signature for the five operations lets a single loop test them. Lookup and completion
  // return a snapshot, so their wrappers drop it and pass on only success or the error.
  std::vector<std::function<base::Status(const Service&, const std::string&)>> ops = {
      [&](const Service& s, const std::string& id) -> base::Status {
        auto r = s.LookupTurn(ctx, id);
        if (!r) return base::Fail(r.error());
        return base::Ok();
      },
      [&](const Service& s, const std::string& id) { return s.CancelTurn(ctx, id, "r"); },
      [&](const Service& s, const std::string& id) -> base::Status {
        auto r = s.CompleteTurn(ctx, id);
        if (!r) return base::Fail(r.error());
        return base::Ok();
      },
      [&](const Service& s, const std::string& id) { return s.FailTurn(ctx, id, "m"); },
      [&](const Service& s, const std::string& id) { return s.AcknowledgePersistence(ctx, id); },
  };
  // Each operation runs twice: with a blank id on a service that has a registry, and with a usable
  // id on one that has none, so each error has a single cause.
  for (size_t i = 0; i < ops.size(); ++i) {
    auto blank = ops[i](svc, "  ");
    ASSERT_FALSE(blank) << i;
    EXPECT_EQ(blank.error().message(), "turnruntime: missing turn id") << i;
    auto absent = ops[i](none, "turn_1");
    ASSERT_FALSE(absent) << i;
    EXPECT_EQ(absent.error().message(), "turnruntime: turns port unavailable") << i;
  }
  EXPECT_TRUE(reg.calls.empty());
}

}  // namespace
}  // namespace velmora::turnruntime
