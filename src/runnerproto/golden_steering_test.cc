/*
 * Pins the JSON of steering requests and receipts, and the verdicts of TurnSteerRequest::Validate.
 * The record test hands typed rows to RunGoldenRows, while the validation test walks its own table
 * of requests and exact error messages. Both build on one shared valid request, which the
 * validation cases alter one by one.
 */
#include <gtest/gtest.h>

#include "runnerproto/golden_test_util.h"
#include "runnerproto/steering.h"

namespace velmora::runnerproto {
namespace {

// All five members are nonblank because Validate rejects a request in which any of them is blank.
// The values also appear in the JSON literals below, so edit both together.
TurnSteerRequest validRequest() {
  return {.chat_id = "c1",
          .turn_id = "turn_1",
          .process_id = "p1",
          .attempt_id = "a1",
          .prompt = "also update the README"};
}

TEST(RunnerProtoGolden, SteeringRecords) {
  // A request writes all five members even when empty, whereas a receipt leaves out an empty
  // reason. SteeringReceipt carries over the four ids of the request and drops its prompt.
  const GoldenRow rows[] = {
      Golden("request: empty members written", TurnSteerRequest{},
             R"({"chat_id":"","turn_id":"","process_id":"","attempt_id":"","prompt":""})"),
      Golden("request", validRequest(),
             R"({"chat_id":"c1","turn_id":"turn_1","process_id":"p1","attempt_id":"a1",)"
             R"("prompt":"also update the README"})"),
      Golden("receipt: injected has no reason",
             TurnSteerReceipt{.chat_id = "c1",
                              .turn_id = "turn_1",
                              .process_id = "p1",
                              .attempt_id = "a1",
                              .outcome = "injected"},
             R"({"chat_id":"c1","turn_id":"turn_1","process_id":"p1","attempt_id":"a1",)"
             R"("outcome":"injected"})"),
      Golden("receipt made by the server",
             SteeringReceipt(validRequest(), kSteerOutcomeUncertain, "receipt_mismatch"),
             R"({"chat_id":"c1","turn_id":"turn_1","process_id":"p1","attempt_id":"a1",)"
             R"("outcome":"uncertain","reason":"receipt_mismatch"})"),
      Parses("receipt: unknown keys ignored", R"({"outcome":"not_consumed","reason":"busy","x":1})",
             TurnSteerReceipt{.outcome = "not_consumed", .reason = "busy"}),
      Refuses<TurnSteerReceipt>("receipt: outcome of the wrong type", R"({"outcome":1})",
                                R"(member "outcome": want a string, got an integer)"),
      Refuses<TurnSteerRequest>("request: prompt as a list", R"({"prompt":["a"]})",
                                R"(member "prompt": want a string, got an array)"),
  };
  RunGoldenRows(rows);
}

TEST(RunnerProtoGolden, SteeringValidate) {
  constexpr const char* kMissing =
      "steering requires chat, turn, process, attempt and nonempty prompt";
  constexpr const char* kTooLong = "steering prompt exceeds 1 MiB";
  // Each call alters a fresh valid request, so a verdict can come only from the members its lambda
  // touched.
  auto with = [](auto change) {
    TurnSteerRequest r = validRequest();
    change(r);
    return r;
  };
  // The limit is inclusive and counts bytes: 1 << 20 is 1048576 and passes, 1048577 fails. One x
  // plus 1048576 blanks is also 1048577 and fails, though trimming would leave a single byte. The
  // no-break space used as process id must count as blank, so trimming ASCII blanks alone is not
  // enough.
  struct Case {
    const char* name;
    TurnSteerRequest req;
    const char* error;  // nullptr: valid
  } cases[] = {
      {"valid", validRequest(), nullptr},
      {"prompt of exactly 1 MiB",
       with([](TurnSteerRequest& r) { r.prompt = std::string(1 << 20, 'x'); }), nullptr},
      {"prompt one byte over",
       with([](TurnSteerRequest& r) { r.prompt = std::string((1 << 20) + 1, 'x'); }), kTooLong},
      // The limit counts the untrimmed prompt.
      {"blanks push the prompt over",
       with([](TurnSteerRequest& r) { r.prompt = "x" + std::string(1 << 20, ' '); }), kTooLong},
      {"prompt of blanks", with([](TurnSteerRequest& r) { r.prompt = " \t\n"; }), kMissing},
      {"blank attempt", with([](TurnSteerRequest& r) { r.attempt_id = "  "; }), kMissing},
      {"empty chat", with([](TurnSteerRequest& r) { r.chat_id.clear(); }), kMissing},
      {"empty turn", with([](TurnSteerRequest& r) { r.turn_id.clear(); }), kMissing},
      {"empty process", with([](TurnSteerRequest& r) { r.process_id = "\u00a0"; }), kMissing},
      // Emptiness is checked before the size.
      {"over the limit with empty ids", with([](TurnSteerRequest& r) {
         r.prompt = std::string((1 << 20) + 1, 'x');
         r.chat_id.clear();
       }),
       kMissing},
  };
  for (const auto& tc : cases) {
    base::Status st = tc.req.Validate();
    if (tc.error == nullptr) {
      EXPECT_TRUE(st) << tc.name << ": " << st.error().message();
    } else {
      // Fatal because the next line reads error(), which needs a failed status. It ends the whole
      // test, so later cases do not run.
      ASSERT_FALSE(st) << tc.name;
      EXPECT_EQ(st.error().message(), tc.error) << tc.name;
    }
  }
}

}  // namespace
}  // namespace velmora::runnerproto
