/*
 * Pins the exact text of the debug record by comparing dumped JSON, so key order, nulls and
 * left-out members are all part of what is checked. It also runs the snapshot functions on blank,
 * repeated and malformed values. The tests share no state and can run in any order.
 */
#include "runtime/llmrunner/debug_request.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace velmora::llmrunner {
namespace {

TEST(DebugRequest, EmptyListsAreNullAndOptionalMembersLeftOut) {
  // Fields not set here show their defaults in the expected text, such as round 1 and provider
  // type "llm".
  DebugRequest r{.type = "direct_llm_request", .timestamp = "t", .chat_id = "c"};
  EXPECT_EQ(base::DumpJSONNoHTMLEscape(ToJSON(r)),
            R"({"type":"direct_llm_request","timestamp":"t","round":1,"chat_id":"c",)"
            R"("session_id":"","turn_id":"","provider_type":"llm","provider_name":"",)"
            R"("model":"","workspace_path":"","system_prompt":"","tools":null,"messages":null})");
}

TEST(DebugRequest, SnapshotsOfMessages) {
  std::vector<runnerproto::LLMMessage> in = {
      {.role = "system", .content = "<b>&"},
      {.role = "user",
       .content = "look",
       .attachments = {{.name = "a.png", .mime_type = "image/png", .data = std::string(7, 'x')}}},
      {.role = "assistant",
       .tool_calls = {{.id = "t1", .name = "read_file", .arguments = {R"({"path":"a"})"}},
                      {.id = "t2", .name = "broken", .arguments = {"{not json"}}}},
      {.role = "tool",
       .tool_call_id = "t1",
       .tool_result = runnerproto::LLMToolResultData{.tool_call_id = "t1", .result = "ok"}},
  };
  // The skill has no path, so the expected text holds its name alone.
  DebugRequest r{.skill = DebugSkill{.name = "pdf"}, .messages = DebugMessages(in)};
  // Five names shrink to two: the blank ones go, the two spellings of read_file merge, and sorting
  // puts it before write_file.
  r.tools = DebugToolNames({" write_file", "read_file", "", "read_file ", "  "});
  std::string line = base::DumpJSONNoHTMLEscape(ToJSON(r));
  // The search starts at "skill", so the fields written before it do not affect this test.
  EXPECT_NE(line.find(R"("skill":{"name":"pdf"},"tools":["read_file","write_file"],"messages":[)"
                      R"({"role":"system","content":"<b>&"},)"
                      R"({"role":"user","content":"look","attachments":[)"
                      R"({"name":"a.png","mime_type":"image/png","bytes":7}]},)"
                      R"({"role":"assistant","content":"","tool_calls":[)"
                      R"({"ID":"t1","Name":"read_file","Input":{"path":"a"}},)"
                      R"({"ID":"t2","Name":"broken","Input":null}]},)"
                      R"({"role":"tool","content":"","tool_call_id":"t1",)"
                      R"("tool_result":{"tool_call_id":"t1","result":"ok"}}]})"),
            std::string::npos)
      << line;
  EXPECT_EQ(line.find("xxxxxxx"), std::string::npos);  // attachment data never logged
  EXPECT_TRUE(DebugMessages({}).empty());
  EXPECT_TRUE(DebugToolNames({}).empty());
}

TEST(DebugRequest, SkillFromValues) {
  // A tab counts as blank just as a space does.
  EXPECT_EQ(DebugSkillFromValues(" ", "\t"), std::nullopt);
  EXPECT_EQ(DebugSkillFromValues(" pdf ", ""), (DebugSkill{"pdf", ""}));
  EXPECT_EQ(DebugSkillFromValues("", " /p "), (DebugSkill{"", "/p"}));
}

}  // namespace
}  // namespace velmora::llmrunner
