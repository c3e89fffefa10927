/*
 * Checks ReadTurnUpdateNotification against a reference built in usualRoad, which parses the whole
 * document and then decodes the params. One test lists texts the reader must take and compares
 * both results; the next lists texts it must hand back as nullopt. The last mutates accepted
 * messages at random and asks, through expectAgrees, only that the two roads never contradict each
 * other. The three need one another: a reader that took nothing would pass the last two and fail
 * the first.
 */
#include "runnerproto/turn_update_reader.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "runnerproto/message.h"
#include "runnerproto/protocol.h"

namespace velmora::runnerproto {
namespace {

// Both roads get these same limits, so a difference in outcome can't come from the settings. The
// refusal test depends on the values: its inputs nest 100 arrays against a depth of 64 and hold
// 5001 numbers against 4096 values.
const base::JSONLimits kLimits{.max_depth = 64, .max_values = 4096};

// What the usual road makes of `text`: the document, then the record decoded
// from its params; nullopt where it delivers no turn events (refused,
// another message, a request, or params that do not decode).
std::optional<std::vector<TurnEvent>> usualRoad(std::string_view text) {
  auto doc = base::ParseOrderedJSON(text, kLimits);
  if (!doc || !doc->is_object() || !doc->contains("method")) return std::nullopt;
  // A missing id and a null one both mean a notification. An id of any other type, even an object,
  // makes the message a request, which yields no turn events here.
  if (auto id = doc->find("id"); id != doc->end() && !id->is_null()) return std::nullopt;
  const Json& method = (*doc)["method"];
  if (!method.is_string()) return std::nullopt;
  // Missing params are handed on as a null pointer, which keeps them distinct from params that are
  // present but null. The decoding helper decides what each means.
  const Json* params = doc->contains("params") ? &(*doc)["params"] : nullptr;
  if (method == kMethodTurnUpdate) {
    auto ev = DecodeNotificationParams<TurnEvent>(params);
    if (!ev) return std::nullopt;
    return std::vector<TurnEvent>{std::move(*ev)};
  }
  if (method == kMethodTurnUpdates) {
    auto batch = DecodeNotificationParams<TurnEventBatch>(params);
    if (!batch) return std::nullopt;
    return std::move(batch->events);
  }
  return std::nullopt;
}

// The reader either leaves a text to the usual road or reads it exactly as
// that road does.
void expectAgrees(std::string_view text) {
  // A nullopt passes here, since leaving a text alone is allowed whatever the reference makes of
  // it. Only a text the reader claims is compared.
  auto direct = ReadTurnUpdateNotification(text, kLimits);
  if (!direct) return;
  auto usual = usualRoad(text);
  // ASSERT_TRUE returns from this helper alone, which keeps the dereference below from running on
  // an empty optional. The calling test carries on and has to look for the failure itself.
  ASSERT_TRUE(usual) << "taken, but the usual road refuses: " << text;
  EXPECT_TRUE(*direct == *usual) << "read differently: " << text;
}

// Params are spliced in unescaped and unchecked, so a case can pass broken JSON on purpose. The
// method is written ahead of params because the reader refuses the opposite order.
std::string notification(std::string_view method, const std::string& params) {
  return R"({"jsonrpc":"2.0","method":")" + std::string(method) + R"(","params":)" + params + "}";
}

TEST(TurnUpdateReaderTest, TakesWhatTheRunnerSendsAndReadsItAsTheDecoderDoes) {
  // The token holds a non-ASCII letter, a quote and a newline, so its text passes through escaping
  // on the way out and unescaping on the way in.
  const TurnEvent token{.turn_id = "t", .seq = 7, .type = "token", .token = "H\u00e9\"llo\n"};
  // The context_used of 5000000000 doesn't fit in 32 bits, so a narrowed integer anywhere on the
  // way would show up as a different event.
  const TurnEvent usage{.turn_id = "t",
                        .seq = 8,
                        .type = "usage_update",
                        .tool_input_set = true,
                        .context_used = 5000000000,
                        .total_cost = 0.0125,
                        .has_total_cost = true};
  const TurnEvent result{.turn_id = "u",
                         .seq = 1,
                         .type = "tool_result",
                         .tool_call_id = "c",
                         .tool_result = std::string(5000, 'x')};
  // Each entry must be taken, not merely agreed upon. A batch with an empty events array, or with
  // no events member at all, is still taken and gives an empty list.
  const std::vector<std::string> taken = {
      notification(kMethodTurnUpdate, ToJSONText(token)),
      notification(kMethodTurnUpdate, ToJSONText(usage)),
      notification(kMethodTurnUpdates,
                   ToJSONText(TurnEventBatch{.events = {token, result, usage}})),
      notification(kMethodTurnUpdates, R"({"events":[]})"),
      notification(kMethodTurnUpdates, R"({})"),
      // A null id is still a notification; unknown members anywhere are
      // skipped, whatever their shape; null members read as absent.
      R"({"id":null,"method":"turn/update","params":{"turn_id":"t","x":[{"y":[1,{}]}],"seq":2}})",
      R"({"method":"turn/update","params":{"turn_id":"t","plan":null,"wire_error":null},"z":{}})",
      notification(kMethodTurnUpdates, R"({"more":{"events":1},"events":[{"seq":1}],"n":[]})"),
      // Numbers as the decoder takes them: a whole cost, the largest seq.
      notification(kMethodTurnUpdate, R"({"total_cost":2,"seq":9223372036854775807})"),
      notification(kMethodTurnUpdate, R"({"total_cost":-1.5e3,"seq":-4})"),
      notification(kMethodTurnUpdate, R"({"tu\u0072n_id":"esc\u00e9\ud83d\ude00"})"),
      " \n" + notification(kMethodTurnUpdate, R"({"turn_id":"t"})") + " \t",
  };
  for (const std::string& text : taken) {
    SCOPED_TRACE(text);
    auto direct = ReadTurnUpdateNotification(text, kLimits);
    ASSERT_TRUE(direct) << "left to the usual road";
    auto usual = usualRoad(text);
    ASSERT_TRUE(usual);
    EXPECT_TRUE(*direct == *usual);
  }
  // The loop above only shows that both roads agree, which they could also do on a wrong result.
  // Here the batch is compared with the structs it was encoded from, in the order they were sent.
  auto three = ReadTurnUpdateNotification(
      notification(kMethodTurnUpdates,
                   ToJSONText(TurnEventBatch{.events = {token, result, usage}})),
      kLimits);
  ASSERT_TRUE(three);
  ASSERT_EQ(three->size(), 3u);
  EXPECT_EQ((*three)[0], token);
  EXPECT_EQ((*three)[1], result);
  EXPECT_EQ((*three)[2], usage);
}

TEST(TurnUpdateReaderTest, LeavesEverythingElseToTheUsualRoad) {
  std::string deep = std::string(100, '[') + std::string(100, ']');
  std::string wide = "[";
  // 5000 rounds of "0," and the closing "0" give 5001 values in a flat array, so this text breaks
  // the value limit without coming near the depth limit.
  for (int i = 0; i < 5000; ++i) wide += "0,";
  wide += "0]";
  // The cases fail at different stages. "turn/lifecycle" stops at the search of the message head,
  // while "turn/updatex" contains the searched prefix and is refused only when the whole method
  // name is compared.
  const std::vector<std::string> left = {
      // Other messages, requests, replies.
      notification("turn/lifecycle", R"({"turn_id":"t","status":"completed"})"),
      notification("turn/updatex", R"({"turn_id":"t"})"),
      R"({"jsonrpc":"2.0","id":1,"method":"turn/update","params":{"turn_id":"t"}})",
      R"({"jsonrpc":"2.0","id":"a","method":"turn/update","params":{"turn_id":"t"}})",
      R"({"jsonrpc":"2.0","id":{},"method":"turn/update","params":{"turn_id":"t"}})",
      R"({"jsonrpc":"2.0","id":1,"result":{"method":"turn/update"}})",
      R"([{"jsonrpc":"2.0","method":"turn/update","params":{"turn_id":"t"}}])",
      R"("turn/update")",
      // Shapes read in another order or with repeats.
      R"({"params":{"turn_id":"t"},"method":"turn/update"})",
      R"({"method":"turn/update","method":"turn/update","params":{"turn_id":"t"}})",
      R"({"method":"turn/update","params":{"turn_id":"t"},"params":{"turn_id":"u"}})",
      notification(kMethodTurnUpdate, R"({"turn_id":"t","turn_id":"u"})"),
      notification(kMethodTurnUpdates, R"({"events":[{"seq":1}],"events":[]})"),
      R"({"method":"turn/update"})",
      notification(kMethodTurnUpdate, "null"),
      notification(kMethodTurnUpdates, R"({"events":null})"),
      notification(kMethodTurnUpdates, R"({"events":[null]})"),
      // Members of other types, and the nested ones.
      notification(kMethodTurnUpdate, R"({"seq":"1"})"),
      notification(kMethodTurnUpdate, R"({"seq":1.0})"),
      notification(kMethodTurnUpdate, R"({"seq":9223372036854775808})"),
      notification(kMethodTurnUpdate, R"({"token":7})"),
      notification(kMethodTurnUpdate, R"({"has_total_cost":1})"),
      notification(kMethodTurnUpdate, R"({"tool_input":{"path":"a"}})"),
      notification(kMethodTurnUpdate, R"({"plan":[{"content":"x"}]})"),
      notification(kMethodTurnUpdate, R"({"wire_error":{"message":"x"}})"),
      notification(kMethodTurnUpdate, "[]"),
      notification(kMethodTurnUpdates, R"({"events":{}})"),
      notification(kMethodTurnUpdates, R"({"events":[[]]})"),
      // Invalid text and text past the limits.
      notification(kMethodTurnUpdate, R"({"turn_id":"t"})") + "x",
      notification(kMethodTurnUpdate, R"({"turn_id":"t")"),
      notification(kMethodTurnUpdate, "{\"token\":\"\xff\"}"),
      notification(kMethodTurnUpdate, "{\"token\":\"a\x01\"}"),
      notification(kMethodTurnUpdate, R"({"token":"\ud800"})"),
      notification(kMethodTurnUpdate, R"({"x":)" + deep + "}"),
      notification(kMethodTurnUpdate, R"({"x":)" + wide + "}"),
  };
  for (const std::string& text : left) {
    // The trace is cut because the wide case alone runs to more than 10000 characters.
    SCOPED_TRACE(text.substr(0, 200));
    EXPECT_FALSE(ReadTurnUpdateNotification(text, kLimits));
  }
}

// Texts near the runner's own, broken in every way mutation finds, are
// either left alone or read exactly as the usual road reads them.
TEST(TurnUpdateReaderTest, MutatedMessagesAgreeWithTheUsualRoad) {
  // Unedited, both seeds are messages the reader takes, so a small edit often lands near the
  // border between taken and refused. They carry escapes, an unknown nested member, a null id and
  // a null member to give the edits something to break.
  const std::vector<std::string> seeds = {
      notification(kMethodTurnUpdates,
                   R"({"events":[{"turn_id":"t","seq":1,"type":"token","token":"a\"b"},)"
                   R"({"turn_id":"t","seq":2,"type":"thinking","thinking":"\u00e9","x":[1]},)"
                   R"({"turn_id":"t","seq":3,"total_cost":0.5,"has_total_cost":true}]})"),
      R"({"jsonrpc":"2.0","id":null,"method":"turn/update","params":{"turn_id":"t","seq":1,)"
      R"("type":"token","token":"x","plan":null,"context_used":12,"tool_input_set":false}})",
  };
  // Mostly characters with a meaning in JSON: brackets, quotes, the backslash, number parts and
  // the letters of the literals. The control byte and the bytes above 0x7f let edits also produce
  // invalid strings and broken UTF-8.
  const std::string alphabet = "{}[]:,\"\\ 0-1.eE+nulltruefalse\x01\xff\xc3\xa9uabs";
  // The seed is fixed and the standard defines this generator's output, so a failing text turns up
  // again on every run.
  std::mt19937 rng(52);
  for (int i = 0; i < 20000; ++i) {
    std::string text = seeds[i % seeds.size()];
    const int edits = 1 + static_cast<int>(rng() % 3);
    // An erase can empty a short text, and the modulo by its size below would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const size_t at = rng() % text.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0:
          text[at] = c;
          break;
        case 1:
          // Removes one to four bytes; std::string::erase stops at the end of the text when fewer
          // remain.
          text.erase(at, 1 + rng() % 4);
          break;
        default:
          text.insert(at, 1, c);
      }
    }
    expectAgrees(text);
    // Stops at the first disagreement, whose message already holds the text, instead of reporting
    // up to 20000 of them.
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace velmora::runnerproto
