/*
 * Runs every request decoder over tables of bodies and compares the outcome. Records that can be
 * turned back into JSON are re-encoded and compared as text, so one string covers the whole
 * record; the others are checked member by member in a callback. Failures produced by the decoder
 * are matched word for word, while malformed JSON is only required to fail. Together the tables
 * pin the rules on nulls, absent keys, letter case, unknown keys and number ranges.
 */
#include "api/store/request_decoding.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace velmora::api {
namespace {

using ojson = nlohmann::ordered_json;

// A row for a record with a JSON form: `want` is the decoded record encoded
// again, "error: <text>" for an exact failure, or "error" for any failure.
struct DumpCase {
  std::string body;
  // The bare word `error` is for malformed JSON, where the exact wording of the parser is not
  // pinned.
  std::string want;
};

// The decoder is a template argument, so each instance is tied to one function and needs no
// function object.
template <auto Decode>
std::string decodedOrError(std::string_view body) {
  auto r = Decode(body);
  if (!r) return "error: " + r.error().message();
  // Encoding the record again shows only what its JSON form prints. A member that is omitted when
  // empty therefore looks the same as one that was never given.
  return base::DumpJSON(ojson(*r));
}

template <auto Decode>
void RunDumpCases(const std::vector<DumpCase>& cases) {
  for (const DumpCase& c : cases) {
    std::string got = decodedOrError<Decode>(c.body);
    // Compares with the whole word. An expected text such as `error: json: ...` is longer, so it
    // goes to the exact comparison below.
    if (c.want == "error") {
      // The prefix is added only when decoding fails, and a re-encoded record starts with a brace,
      // so the prefix is enough to tell the two apart.
      EXPECT_TRUE(got.starts_with("error: ")) << c.body << " gave " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.body;
    }
  }
}

// A row for a record without a JSON form: an exact error, or checks on the
// decoded record.
template <typename R>
struct CheckCase {
  std::string body;
  std::string error;  // empty: the decode must succeed
  // May be left null, in which case the row only requires that the body decodes.
  std::function<void(const R&)> check;
};

// `R` has to be named at the call, because it cannot be deduced from a braced list of rows; `D` is
// deduced from the decoder.
template <typename R, typename D>
void RunCheckCases(D decode, const std::vector<CheckCase<R>>& cases) {
  for (const CheckCase<R>& c : cases) {
    // Adds the body to any failure below, including those raised inside the callback, which has no
    // access to it.
    SCOPED_TRACE(c.body);
    base::Result<R> r = decode(c.body);
    if (!c.error.empty()) {
      // A fatal check returns from this function only. The remaining rows are then skipped, but
      // the calling test goes on with its own last check.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
      continue;
    }
    // Has to be fatal, since the callback dereferences the result.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    if (c.check) c.check(*r);
  }
}

TEST(RequestDecodingTest, CreateChatRequest) {
  // An empty object, a `null` body and explicit nulls all end in the same record, in which only
  // `session_id` is printed. In the row with `TITLE` and `title` the parser sees two different
  // keys; both resolve to the same field, and the later one wins. The bare `error` rows are a
  // truncated object, an empty body, trailing data and single quotes.
  RunDumpCases<DecodeCreateChatRequest>({
      {R"({"session_id":"s1","title":"Plan","provider_type":"acp","provider_name":"codex",)"
       R"("model":"m1","workflow_instance_id":"w1","agent_name":"a1"})",
       R"({"session_id":"s1","title":"Plan","provider_type":"acp","provider_name":"codex",)"
       R"("model":"m1","workflow_instance_id":"w1","agent_name":"a1"})"},
      {"{}", R"({"session_id":""})"},
      {"null", R"({"session_id":""})"},
      {R"({"session_id":null,"title":null})", R"({"session_id":""})"},
      // Unknown keys are skipped whatever they hold; keys match ignoring case.
      {R"({"Session_ID":"s1","extra":{"x":[1,{}]},"title":"T"})",
       R"({"session_id":"s1","title":"T"})"},
      {R"({"TITLE":"first","title":"last"})", R"({"session_id":"","title":"last"})"},
      {R"({"title":5})", "error: json: cannot unmarshal number into field title of type string"},
      {R"({"session_id":{}})",
       "error: json: cannot unmarshal object into field session_id of type string"},
      {"[]", "error: json: cannot unmarshal array into value of type CreateChatRequest"},
      {R"("text")", "error: json: cannot unmarshal string into value of type CreateChatRequest"},
      {R"({"title":)", "error"},
      {"", "error"},
      {R"({"title":"a"} {})", "error"},
      {R"({'title':'a'})", "error"},
  });
}

TEST(RequestDecodingTest, ForkChatRequest) {
  // The first row carries a `chat_id` that this request does not have, and it vanishes from the
  // result. The last row shows that a trailing comma is not tolerated.
  RunDumpCases<DecodeForkChatRequest>({
      {R"({"message_id":"m1","title":"Fork","chat_id":"c"})",
       R"({"message_id":"m1","title":"Fork"})"},
      {R"({"title":null})", R"({"message_id":""})"},
      {R"({"message_id":true})",
       "error: json: cannot unmarshal bool into field message_id of type string"},
      {R"({"message_id":"m1",})", "error"},
  });
}

TEST(RequestDecodingTest, CreatePresetRequest) {
  // In the second row `emoji` and `provider` are printed although they were not given, while
  // `icon_name` is missing: the plain members always show and the optional ones only when present.
  // `model` appears because the body gave it, even though it is empty.
  RunDumpCases<DecodeCreatePresetRequest>({
      {R"({"name":"Review","emoji":"x","icon_name":"brain","provider":"codex-acp",)"
       R"("model":"m","acp_mode":"plan","acp_model":"o"})",
       R"({"name":"Review","emoji":"x","icon_name":"brain","provider":"codex-acp",)"
       R"("model":"m","acp_mode":"plan","acp_model":"o"})"},
      // A given empty optional is present; null leaves it absent.
      {R"({"name":"R","model":"","acp_mode":null})",
       R"({"name":"R","emoji":"","provider":"","model":""})"},
      {R"({"acp_model":["x"]})",
       "error: json: cannot unmarshal array into field acp_model of type string"},
      {"{", "error"},
  });
}

TEST(RequestDecodingTest, UpdatePresetRequest) {
  // An empty body object gives an empty object back, since a member of this record is printed only
  // when it was given. That lets an empty name or a sort order of 0 count as a real change. The
  // range rows sit on both sides of the int64 limit: 9223372036854775807 is accepted, and one more
  // is refused with the number quoted.
  RunDumpCases<DecodeUpdatePresetRequest>({
      {"{}", "{}"},
      {R"({"name":null,"sort_order":null,"model":"m"})", R"({"model":"m"})"},
      {R"({"name":"","sort_order":0})", R"({"name":"","sort_order":0})"},
      {R"({"sort_order":-3})", R"({"sort_order":-3})"},
      {R"({"sort_order":9223372036854775807})", R"({"sort_order":9223372036854775807})"},
      {R"({"sort_order":9223372036854775808})",
       "error: json: cannot unmarshal number 9223372036854775808 into field sort_order of type "
       "int64"},
      {R"({"sort_order":1.5})",
       "error: json: cannot unmarshal number 1.5 into field sort_order of type int64"},
      {R"({"sort_order":"3"})",
       "error: json: cannot unmarshal string into field sort_order of type int64"},
      {R"({"emoji":false})", "error: json: cannot unmarshal bool into field emoji of type string"},
      {"[", "error"},
  });
}

TEST(RequestDecodingTest, UpdateCustomACPAgentRequest) {
  using R = UpdateCustomACPAgentRequest;
  // The rows use callbacks because this record has no JSON form to compare with. The error rows
  // show how types are named: a string given for the whole list is reported against `[]string`,
  // but a number inside the list against `string`, the type of the element.
  RunCheckCases<R>(
      DecodeUpdateCustomACPAgentRequest,
      {
          {R"({"display_name":"Agent","description":"d","runtime_channel":"npx",)"
           R"("command":"pkg","args":["-y",null,"x"],"env_vars":{"A":"1","B":null},)"
           R"("icon_url":"i","doc_url":"u","name":"ignored"})",
           "",
           [](const R& r) {
             EXPECT_EQ(r.display_name, "Agent");
             EXPECT_EQ(r.description, "d");
             EXPECT_EQ(r.runtime_channel, "npx");
             EXPECT_EQ(r.command, "pkg");
             // The null in the middle keeps its place as an empty string, so the positions of the
             // other arguments do not shift.
             EXPECT_EQ(r.args, (std::vector<std::string>{"-y", "", "x"}));
             // A null value does not remove its key: `B` stays in the map with empty text.
             EXPECT_EQ(r.env_vars, (std::map<std::string, std::string>{{"A", "1"}, {"B", ""}}));
             EXPECT_EQ(r.icon_url, "i");
             EXPECT_EQ(r.doc_url, "u");
           }},
          {R"({"args":null,"env_vars":null})", "",
           [](const R& r) {
             // For a plain list or map, null and an absent key come to the same thing, an empty
             // container.
             EXPECT_TRUE(r.args.empty());
             EXPECT_TRUE(r.env_vars.empty());
           }},
          {R"({"args":"-y"})", "json: cannot unmarshal string into field args of type []string"},
          {R"({"args":["a",2]})", "json: cannot unmarshal number into field args of type string"},
          {R"({"env_vars":["A"]})",
           "json: cannot unmarshal array into field env_vars of type "
           "map[string]string"},
          {R"({"env_vars":{"A":1}})",
           "json: cannot unmarshal number into field env_vars of type string"},
      });
  // Kept out of the table because a row can demand an exact message or success, but not a failure
  // with any wording. The other tests of this kind end in the same way.
  EXPECT_FALSE(DecodeUpdateCustomACPAgentRequest(R"({"args":[)").has_value());
}

TEST(RequestDecodingTest, CreateReviewCommentRequest) {
  using R = CreateReviewCommentRequest;
  // The last row gives `user_id` a number and still decodes. The key is unknown to the decoder, so
  // its value is never looked at, not even for its type.
  RunCheckCases<R>(
      DecodeCreateReviewCommentRequest,
      {
          {R"({"project_id":"p","user_id":"someone-else","scope_kind":"chat","chat_id":"c",)"
           R"("source_kind":"code_line","path":"a.cc","side":"new","start_line":3,"end_line":4,)"
           R"("quote_turn_id":"t","quote_part_index":0,"body":"rename","author_type":"agent",)"
           R"("agent_annotation_id":"an"})",
           "",
           [](const R& r) {
             EXPECT_EQ(r.project_id, "p");
             EXPECT_FALSE(r.user_id.has_value());  // never taken from the body
             EXPECT_EQ(r.scope_kind, "chat");
             EXPECT_EQ(r.chat_id, "c");
             EXPECT_FALSE(r.artifact_id.has_value());
             EXPECT_EQ(r.source_kind, "code_line");
             EXPECT_EQ(r.path, "a.cc");
             EXPECT_EQ(r.side, "new");
             // Comparing an optional with a plain value is true only when the optional is engaged,
             // so these checks prove presence as well as the value.
             EXPECT_EQ(r.start_line, 3);
             EXPECT_EQ(r.end_line, 4);
             EXPECT_EQ(r.quote_turn_id, "t");
             EXPECT_EQ(r.quote_part_index, 0);  // present zero, not absent
             EXPECT_EQ(r.body, "rename");
             EXPECT_EQ(r.author_type, "agent");
             EXPECT_EQ(r.agent_annotation_id, "an");
           }},
          {R"({"chat_id":null,"start_line":null,"body":null,"excerpt":""})", "",
           [](const R& r) {
             // `chat_id` and `start_line` were given as null, whereas `author_type` was not in the
             // body at all; both ways have to leave the optional absent.
             EXPECT_FALSE(r.chat_id.has_value());
             EXPECT_FALSE(r.start_line.has_value());
             EXPECT_FALSE(r.author_type.has_value());
             // This member is a plain string, so null leaves it empty; there is no absent state to
             // tell apart.
             EXPECT_EQ(r.body, "");
             EXPECT_EQ(r.excerpt, "");  // given empty: present
           }},
          {R"({"start_line":"3"})",
           "json: cannot unmarshal string into field start_line of type int64"},
          {R"({"quote_part_index":2.5})",
           "json: cannot unmarshal number 2.5 into field quote_part_index of type int64"},
          {R"({"author_type":1})",
           "json: cannot unmarshal number into field author_type of type string"},
          {R"({"user_id":7})", "", nullptr},
      });
  EXPECT_FALSE(DecodeCreateReviewCommentRequest("{]").has_value());
}

TEST(RequestDecodingTest, UpdateReviewCommentRequest) {
  using R = UpdateReviewCommentRequest;
  // Here `body` is optional, unlike in the create request, so an empty text and a null are
  // different outcomes: the first is present and the second absent. The row with the body `1`
  // covers a top-level value that is not an object, where the message names the record and not a
  // field.
  RunCheckCases<R>(
      DecodeUpdateReviewCommentRequest,
      {
          {R"({"body":"new text"})", "", [](const R& r) { EXPECT_EQ(r.body, "new text"); }},
          {R"({"body":""})", "", [](const R& r) { EXPECT_EQ(r.body, ""); }},
          {R"({"body":null,"status":"sent"})", "",
           [](const R& r) { EXPECT_FALSE(r.body.has_value()); }},
          {R"({"body":["x"]})", "json: cannot unmarshal array into field body of type string"},
          {"1",
           "json: cannot unmarshal number into value of type "
           "UpdateReviewCommentRequest"},
      });
  // The string is never closed, so parsing fails before any field is read.
  EXPECT_FALSE(DecodeUpdateReviewCommentRequest(R"({"body":"x)").has_value());
}

TEST(RequestDecodingTest, BootstrapWorkspaceRequest) {
  // A null for the whole list leaves it out of the output, while a null inside the list becomes an
  // empty path and keeps its position. `path` is printed even when it was not given.
  RunDumpCases<DecodeBootstrapWorkspaceRequest>({
      {R"({"path":"/r","origin_path":"/o","name":"W","selected_paths":["/r/a","/r/b"]})",
       R"({"path":"/r","origin_path":"/o","name":"W","selected_paths":["/r/a","/r/b"]})"},
      {R"({"selected_paths":null,"name":null})", R"({"path":""})"},
      {R"({"selected_paths":["/a",null]})", R"({"path":"","selected_paths":["/a",""]})"},
      {R"({"selected_paths":"/a"})",
       "error: json: cannot unmarshal string into field selected_paths of type []string"},
      {R"({"selected_paths":[1]})",
       "error: json: cannot unmarshal number into field selected_paths of type string"},
      {R"({"path":"/r")", "error"},
  });
}

TEST(RequestDecodingTest, AttachWorkspaceProjectsRequest) {
  // The same shape as the bootstrap request but without a name: the one in the first row is
  // skipped, not refused.
  RunDumpCases<DecodeAttachWorkspaceProjectsRequest>({
      {R"({"path":"/r","origin_path":"/o","selected_paths":["/r/a"],"name":"skipped"})",
       R"({"path":"/r","origin_path":"/o","selected_paths":["/r/a"]})"},
      {"{}", R"({"path":""})"},
      {R"({"origin_path":3})",
       "error: json: cannot unmarshal number into field origin_path of type string"},
      {"{,}", "error"},
  });
}

TEST(RequestDecodingTest, UpdateWorkspaceEnvironmentSettingsRequest) {
  // The only field is a plain string, so null gives an empty preference that is still printed. The
  // last body is a cut-off `null`, which must fail and not pass for the null that yields a zero
  // record.
  RunDumpCases<DecodeUpdateWorkspaceEnvironmentSettingsRequest>({
      {R"({"default_preference":"cloud","workspace_id":"w"})", R"({"default_preference":"cloud"})"},
      {R"({"default_preference":null})", R"({"default_preference":""})"},
      {R"({"default_preference":true})",
       "error: json: cannot unmarshal bool into field default_preference of type string"},
      {"nul", "error"},
  });
}

TEST(RequestDecodingTest, UpdateAppConfigRequest) {
  using R = UpdateAppConfigRequest;
  // The first row sets every field that the decoder knows and adds `specs_enabled`, which it does
  // not, to show that the extra key does no harm. The error rows reach into nested containers: a
  // string in place of a model list is reported as `[]string`, and a bool inside the overrides as
  // `string`, each time under the name of the outermost field.
  RunCheckCases<R>(
      DecodeUpdateAppConfigRequest,
      {
          {R"({"default_provider":"anthropic","default_model":"m","enabled_llm_models":)"
           R"({"openai":["a","b"],"groq":null},"llm_provider_states":{"zai":"disabled"},)"
           R"("enable_acp_debug":true,"enable_llm_debug":false,"acp_idle_timeout_seconds":60,)"
           R"("enabled_acp_providers":["claude-acp"],"worktrees_enabled_default":false,)"
           R"("new_chat_default_mode":"worktree","worktree_completion_default_action":)"
           R"("create_pr","render_style":"document","terminal_group_tools":false,)"
           R"("sidebar_active_chats_limit":7,"queue_consumption_mode":"one_at_a_time",)"
           R"("acp_runtime_preferences":{"codex-acp":"npx"},)"
           R"("acp_env_overrides":{"codex-acp":{"K":"V"}},"specs_enabled":true})",
           "",
           [](const R& r) {
             EXPECT_EQ(r.default_provider, "anthropic");
             EXPECT_EQ(r.default_model, "m");
             // `groq` was given as null and stays in the map with an empty list, because the map
             // reader stores an entry for every key it meets.
             EXPECT_EQ(r.enabled_llm_models, (ModelLists{{"openai", {"a", "b"}}, {"groq", {}}}));
             EXPECT_EQ(r.llm_provider_states, (TextMap{{"zai", "disabled"}}));
             EXPECT_EQ(r.enable_acp_debug, true);
             EXPECT_EQ(r.enable_llm_debug, false);  // present false, not absent
             EXPECT_EQ(r.acp_idle_timeout_seconds, 60);
             EXPECT_EQ(r.enabled_acp_providers, (std::vector<std::string>{"claude-acp"}));
             EXPECT_EQ(r.worktrees_enabled_default, false);
             EXPECT_EQ(r.new_chat_default_mode, "worktree");
             EXPECT_EQ(r.worktree_completion_default_action, "create_pr");
             EXPECT_EQ(r.render_style, "document");
             EXPECT_EQ(r.terminal_group_tools, false);
             EXPECT_EQ(r.sidebar_active_chats_limit, 7);
             EXPECT_EQ(r.queue_consumption_mode, "one_at_a_time");
             EXPECT_EQ(r.acp_runtime_preferences, (TextMap{{"codex-acp", "npx"}}));
             // Two levels of map: the outer key is the provider, and the inner map holds its
             // variables.
             EXPECT_EQ(r.acp_env_overrides, (EnvOverrides{{"codex-acp", {{"K", "V"}}}}));
           }},
          // Null is absent; an empty map or list is a present change.
          {R"({"enabled_llm_models":null,"enabled_acp_providers":[],"acp_env_overrides":{},)"
           R"("enable_acp_debug":null,"default_provider":null})",
           "",
           [](const R& r) {
             EXPECT_FALSE(r.enabled_llm_models.has_value());
             // Equality with an empty list holds only if the optional is engaged, so this tells an
             // emptied list from one that was not mentioned. The line after it does the same for
             // the map.
             EXPECT_EQ(r.enabled_acp_providers, std::vector<std::string>{});
             EXPECT_EQ(r.acp_env_overrides, EnvOverrides{});
             EXPECT_FALSE(r.enable_acp_debug.has_value());
             // This key is not in the body at all, next to the fields above that were given as
             // null.
             EXPECT_FALSE(r.llm_provider_states.has_value());
             // Unlike its neighbours this is a plain string, so the null leaves it empty and not
             // absent.
             EXPECT_EQ(r.default_provider, "");
           }},
          {R"({"enable_acp_debug":1})",
           "json: cannot unmarshal number into field enable_acp_debug of type bool"},
          {R"({"enabled_llm_models":{"openai":"a"}})",
           "json: cannot unmarshal string into field enabled_llm_models of type []string"},
          {R"({"enabled_llm_models":["a"]})",
           "json: cannot unmarshal array into field enabled_llm_models of type "
           "map[string][]string"},
          {R"({"acp_env_overrides":{"codex-acp":{"K":false}}})",
           "json: cannot unmarshal bool into field acp_env_overrides of type string"},
          {R"({"sidebar_active_chats_limit":"5"})",
           "json: cannot unmarshal string into field sidebar_active_chats_limit of type int64"},
      });
  // The literal is cut short, which makes the whole body malformed, so it fails in the parser and
  // not with a type error for the field.
  EXPECT_FALSE(DecodeUpdateAppConfigRequest(R"({"enable_acp_debug":tru})").has_value());
}

}  // namespace
}  // namespace velmora::api
