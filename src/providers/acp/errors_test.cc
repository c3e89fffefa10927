/*
 * Checks classification from raw error to the text a user sees. Tables of cases run errors through
 * ClassifyError and compare the record field by field, which pins the order in which code, data,
 * wording and stage are consulted. Further tests wrap a classified error and look it up again,
 * merge authentication methods, and check which failures come out of KeptFailure with a reconnect.
 * The tests share only the rpc helper and the Want record, so they can run in any order.
 */
#include "providers/acp/errors.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/jsonrpc/rpc_error.h"
#include "providers/acp/client.h"

namespace velmora::acp {
namespace {

// The data is raw JSON text, as an agent would send it, so a JSON string needs its own quotes
// inside the C++ literal. Empty means no data.
base::Error rpc(int64_t code, std::string message, std::string data = "") {
  return AgentRPCError({code, std::move(message), std::move(data)});
}

// The data comes last and has a default, so rows that expect none can leave it out. The stage is
// missing because the test compares it with the one it passed in.
struct Want {
  std::string name;
  int64_t code;
  std::string message;
  std::string recovery;
  bool actionable;
  std::string issue;
  std::string summary;
  std::string data = "";
};

// No authentication methods and no user message are given, so each result comes from the error and
// the stage alone.
TEST(ClassifyErrorTest, CodeTableDataAndTextHeuristics) {
  struct Case {
    const char* what;
    base::Error err;
    std::string stage;
    Want want;
  };
  // Several rows hold two signals at once to fix which one wins. In "data message with rate limit"
  // the code sets name and recovery while the data's message sets what is displayed. In
  // "unsupported model on -32000" the code's authenticate recovery keeps select_model out. A
  // reordered check in ClassifyError shows up in rows like these.
  const Case cases[] = {
      {"blank plain error",
       base::Error::New("   "),
       "initialize",
       {"other", 0, "ACP error", "none", false, "generic", "ACP issue"}},
      {"blank at process_io",
       base::Error::New(""),
       "process_io",
       {"other", 0, "ACP error", "none", false, "process_disconnected", "ACP disconnected"}},
      {"sign in, any case",
       base::Error::New("Please SIGN IN first"),
       "session_new",
       {"authentication_required", -32000, "Please SIGN IN first", "authenticate", true,
        "authentication_required", "Authentication required"}},
      {"process inside a word",
       base::Error::New("subprocessing failed"),
       "session_prompt",
       {"other", 0, "subprocessing failed", "none", false, "process_disconnected",
        "ACP disconnected"}},
      {"session limit beats the code",
       rpc(-32603, "Session LIMIT reached"),
       "session_prompt",
       {"internal_error", -32603, "Session LIMIT reached", "none", false, "session_limit",
        "Session limit"}},
      {"data message with rate limit",
       rpc(-32000, "denied", R"({"message":" rate limit hit "})"),
       "session_prompt",
       {"authentication_required", -32000, "rate limit hit", "authenticate", true, "rate_limit",
        "Rate limit", R"({"message":" rate limit hit "})"}},
      {"errorKind decides",
       rpc(-32603, "boom", R"({"errorKind":"  Rate_Limit "})"),
       "session_prompt",
       {"internal_error", -32603, "boom", "none", false, "rate_limit", "Rate limit",
        R"({"errorKind":"  Rate_Limit "})"}},
      {"unsupported model on -32602",
       rpc(-32602, "unsupported model: x"),
       "session_prompt",
       {"invalid_params", -32602, "unsupported model: x", "select_model", true,
        "unsupported_configuration", "Unsupported ACP mode"}},
      {"unsupported model on -32000",
       rpc(-32000, "unsupported model: x"),
       "session_prompt",
       {"authentication_required", -32000, "unsupported model: x", "authenticate", true,
        "authentication_required", "Authentication required"}},
      {"resource not found",
       rpc(-32002, "no such session"),
       "session_new",
       {"resource_not_found", -32002, "no such session", "none", false, "generic", "ACP issue"}},
      {"other code",
       rpc(7, "odd"),
       "session_new",
       {"other", 7, "odd", "none", false, "generic", "ACP issue"}},
      {"parse error",
       rpc(-32700, "bad json"),
       "session_new",
       {"parse_error", -32700, "bad json", "none", false, "generic", "ACP issue"}},
      {"string data trimmed",
       rpc(-32603, "x", R"("  some text  ")"),
       "session_new",
       {"internal_error", -32603, "x", "none", false, "generic", "ACP issue", "some text"}},
      {"blank rpc message keeps the text",
       rpc(-32603, "  "),
       "session_new",
       {"internal_error", -32603, "RPC error -32603:", "none", false, "generic", "ACP issue"}},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, since all rows share the same expectations.
    SCOPED_TRACE(c.what);
    ClassifiedError ce = ClassifyError(c.err, c.stage, {}, "");
    EXPECT_EQ(ce.normalized.name, c.want.name);
    EXPECT_EQ(ce.normalized.code, c.want.code);
    EXPECT_EQ(ce.normalized.message, c.want.message);
    EXPECT_EQ(ce.normalized.stage, c.stage);
    EXPECT_EQ(ce.recovery.kind, c.want.recovery);
    EXPECT_EQ(ce.recovery.user_actionable, c.want.actionable);
    EXPECT_EQ(ce.normalized.issue_kind, c.want.issue);
    EXPECT_EQ(ce.normalized.display_summary, c.want.summary);
    EXPECT_EQ(ce.normalized.data, c.want.data);
  }
}

// The spaces inside the object go because the data is parsed and written again, not because the
// text is edited.
TEST(ClassifyErrorTest, DataIsCompactedAndNonJSONKeptAsText) {
  EXPECT_EQ(
      ClassifyError(rpc(-32603, "x", R"({ "a" : [1, 2] })"), "initialize", {}, "").normalized.data,
      R"({"a":[1,2]})");
  // This text does not parse, so it is only trimmed and its inner space stays.
  jsonrpc::ErrorObject raw{-32603, "x", "  not json  "};
  EXPECT_EQ(ClassifyError(jsonrpc::RPCError(raw), "initialize", {}, "").normalized.data,
            "not json");
}

TEST(ClassifyErrorTest, AuthMethodsMergeWithoutDuplicates) {
  // Equals the first method in the data once that one's blank type has become "agent", so three
  // entries go in and two come out.
  std::vector<AuthMethod> given{{.type = "agent", .name = "Login"}};
  auto ce = ClassifyError(
      rpc(-32000, "auth", R"({"authMethods":[{"type":"  ","name":"Login"},{"type":"env_var"}]})"),
      "session_new", given, "");
  // An assertion, because the lines below index into the list. The given method comes first and
  // the data's new one after it.
  ASSERT_EQ(ce.auth_methods.size(), 2u);
  EXPECT_EQ(ce.auth_methods[0].type, "agent");
  EXPECT_EQ(ce.auth_methods[0].name, "Login");
  EXPECT_EQ(ce.auth_methods[1].type, "env_var");
  EXPECT_EQ(ce.normalized.name, "authentication_required");
  EXPECT_EQ(ce.normalized.issue_kind, "authentication_required");
}

// Three wraps put the carrier well below the top, so the lookup has to recurse through them.
TEST(ClassifyErrorTest, FoundAgainUnderAnyNumberOfWraps) {
  ClassifiedError first =
      ClassifyError(rpc(-32603, "agent broke", R"({"k":1})"), "initialize", {}, "first message");
  base::Error carried = base::Wrap(
      base::Wrap(base::Wrap(ClassifiedErrorToError(first), "initialize call"), "ensure ready"),
      "start");
  // The carrier's JSON does not show in the text: only the wraps and the cause's own message do.
  EXPECT_EQ(carried.message(),
            "start: ensure ready: initialize call: RPC error -32603: agent "
            "broke (data: {\"k\":1})");
  auto found = AsClassifiedError(carried);
  ASSERT_TRUE(found.has_value());
  // The whole normalized record must survive being written as JSON and read back, the negative
  // code included.
  EXPECT_EQ(found->normalized, first.normalized);
  EXPECT_EQ(found->user_message, "first message");
  // The agent's error object still rides below, code, message and data.
  auto obj = jsonrpc::AsRPCError(carried);
  // Found through the cause, the second part of the join; the carrier holds only a copy of the
  // code and texts.
  ASSERT_TRUE(obj.has_value());
  EXPECT_EQ(obj->code, -32603);
  EXPECT_EQ(obj->message, "agent broke");
  EXPECT_EQ(obj->data, R"({"k":1})");

  // Classifying again keeps the first stage; a blank message keeps the
  // user message, a new one replaces it.
  auto again = ClassifyError(carried, "session_prompt", {{.type = "x"}}, "  ");
  EXPECT_EQ(again.normalized.stage, "initialize");
  EXPECT_EQ(again.user_message, "first message");
  // The first classification had no methods, so the one passed in is the only entry. It shows that
  // a repeated call still adds methods while the stage stays put.
  ASSERT_EQ(again.auth_methods.size(), 1u);
  EXPECT_EQ(ClassifyError(carried, "session_prompt", {}, "new").user_message, "new");

  // The cause is in the chain for Is().
  auto deadline =
      ClassifyError(base::Wrap(base::ErrDeadlineExceeded, "prompt"), "session_prompt", {}, "");
  // The deadline lies under a wrap, the join and another wrap, so Is() has to search the join's
  // parts too.
  EXPECT_TRUE(
      base::Is(base::Wrap(ClassifiedErrorToError(deadline), "x"), base::ErrDeadlineExceeded));
  // An error without a carrier gives nothing; AsClassifiedError only finds a classification and
  // does not make one.
  EXPECT_FALSE(AsClassifiedError(base::Error::New("plain")).has_value());
}

TEST(ClassifyErrorTest, TextsForUsers) {
  EXPECT_EQ(MessageForUser(nullptr), "");
  EXPECT_EQ(ClassifiedErrorText(nullptr), "");
  // The spelled-out optional type selects the nullable form of ClassifyError.
  EXPECT_FALSE(ClassifyError(std::optional<base::Error>(), "initialize", {}, "").has_value());
  // The user message is a single space, which counts as absent, so the error's own text is shown.
  ClassifiedError ce = ClassifyError(base::Error::New("boom"), "initialize", {}, " ");
  EXPECT_EQ(MessageForUser(&ce), "boom");
  EXPECT_EQ(ClassifiedErrorText(&ce), "boom");
  // Set by hand, because a fresh classification has at least "ACP error" here and would not reach
  // the fallback to the cause.
  ce.normalized.message = " ";
  EXPECT_EQ(MessageForUser(&ce), "boom");  // the cause's text
  ce.user_message = "Try again";
  EXPECT_EQ(MessageForUser(&ce), "Try again");
}

// An agent's error reply with only JSON-RPC's generic text tells the user
// what its data says; its normalized description stays as the agent sent it.
TEST(ClassifyErrorTest, AGenericReplyShowsTheDetailsOfItsData) {
  // The rows cover the forms data can take: string, object with and without details, text that is
  // no JSON, and none. "Disk full" has data too, but its message is not a generic one, so nothing
  // is appended.
  struct Case {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"a data string",
       rpc(-32603, "Internal error",
           R"(" --dangerously-skip-permissions cannot be used with root/sudo privileges ")"),
       "Internal error: --dangerously-skip-permissions cannot be used with root/sudo privileges"},
      {"a data object's details",
       rpc(-32603, "Internal error", R"({"details":"API Error: 400 model not found"})"),
       "Internal error: API Error: 400 model not found"},
      {"a data object's message wins over the generic text",
       rpc(-32603, "Internal error", R"({"message":"quota spent","details":"429"})"),
       "quota spent"},
      {"data that is no JSON", rpc(-32602, "Invalid params", "  cwd missing "),
       "Invalid params: cwd missing"},
      {"a data object without details", rpc(-32603, "Internal error", R"({"code":7})"),
       "Internal error"},
      {"a message of its own keeps to it", rpc(-32603, "Disk full", R"("on /tmp")"), "Disk full"},
      {"no data", rpc(-32603, "Internal error"), "Internal error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClassifiedError ce = ClassifyError(c.err, kStageSessionNew, {}, "");
    EXPECT_EQ(MessageForUser(&ce), c.want);
    // The normalized message is the reply's (or its data's "message").
    EXPECT_TRUE(c.want.starts_with(ce.normalized.message)) << ce.normalized.message;
    // The details are joined on with ": " only when the text is asked for. As no message in the
    // table has a colon of its own, finding one would mean they had leaked into the record.
    EXPECT_EQ(ce.normalized.message.find(':'), std::string::npos) << ce.normalized.message;
  }
  // The details are told as the agent's data, never over a caller's own words.
  ClassifiedError said =
      ClassifyError(rpc(-32603, "Internal error", R"("x")"), kStageSessionNew, {}, "Try again");
  // The generic message and its data are both present, yet the user message is returned before
  // either is looked at.
  EXPECT_EQ(MessageForUser(&said), "Try again");
  EXPECT_EQ(said.normalized.message, "Internal error");
  // The JSON string loses its quotes when it is turned into text.
  EXPECT_EQ(said.normalized.data, "x");
}

// A failure the chat keeps after its agent went away says a reconnect
// clears it; any other keeps the recovery its classification gave, which
// its error event showed too.
TEST(ClassifyErrorTest, AKeptFailureNamesTheReconnectOnlyForAnAgentThatWentAway) {
  // The action flag defaults to true, so only the rows that expect "none" spell out false.
  struct Case {
    const char* name;
    base::Error err;
    std::string_view stage;
    std::string want_kind;
    bool want_actionable = true;
  } cases[] = {
      {"disconnected agent", base::Error::New("ACP process disconnected"), kStageProcessIO,
       "reconnect"},
      {"exited agent", base::Error::New("exit status 3"), kStageProcessIO, "reconnect"},
      {"failed handshake", base::Error::New("bad handshake"), kStageInitialize, "none", false},
      {"start the agent refused",
       rpc(-32603, "Internal error", R"("cannot be used with root/sudo privileges")"),
       kStageSessionNew, "none", false},
      {"authentication", base::Error::New("Authentication required"), kStageSessionNew,
       "authenticate"},
      {"unsupported model", base::Error::New("unsupported model x"), kStageSessionNew,
       "select_model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClassifiedError ce = ClassifyError(c.err, c.stage, {}, "");
    // Works on a copy, which leaves the original for the comparisons below.
    ClassifiedError kept = KeptFailure(ce);
    EXPECT_EQ(kept.recovery.kind, c.want_kind);
    EXPECT_EQ(kept.recovery.user_actionable, c.want_actionable);
    // Only the recovery may differ: the description and the text shown to the user have to stay as
    // they were.
    EXPECT_EQ(kept.normalized, ce.normalized);
    EXPECT_EQ(MessageForUser(&kept), MessageForUser(&ce));
  }
}

}  // namespace
}  // namespace velmora::acp
