/*
 * Pins the encoders' output by comparing whole strings, so member order, omitted members and
 * spacing are all checked at once. The success tests go through Encode, while the failure test
 * calls the encoders directly because it needs the error. Some tests encode one record several
 * times and change it in between, so a later expectation also depends on fields set further up.
 */
#include "api/turns/turn_event_payloads.h"

#include <gtest/gtest.h>

namespace velmora::api {
namespace {

// On failure it records the error and returns an empty string, so the test goes on and the
// caller's comparison fails too. The streamed message is evaluated only when the expectation
// fails, so error() is not touched on a successful result.
template <typename F, typename T>
std::string Encode(F f, const T& d) {
  auto out = f(d);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "";
}

TEST(ToolCallEventData, MemberOrderWithInputLast) {
  ToolCallEventData d;
  d.ParentToolCallID = "p1";
  d.ToolCallID = "tc1";
  d.Name = "Edit";
  d.Title = "Edit a.go";
  d.Kind = "edit";
  d.Status = "pending";
  // Root and Command stay empty, so the expected target has only three members.
  d.Target.emplace();
  d.Target->Kind = "file";
  d.Target->RawPath = "./a.go";
  d.Target->DisplayPath = "a.go";
  // The spaces and the line break must disappear while 1.50 keeps its trailing zero, which shows
  // that the number is not parsed and printed again. The input is also set before StartedAt, yet
  // has to come out last.
  d.Input = "{ \"path\" : \"a.go\",\n \"n\": 1.50 }";
  d.InputSet = true;
  d.StartedAt = 1700000000000;
  chatpayload::Block text;
  text.Type = "text";
  text.Content = "x";
  d.ToolContent = {text};
  // One location with a range and one without, so the second must come out as a bare "uri" and not
  // with a null range.
  d.ToolLocations = {{"a.go", RangeBlock{{1, 0}, {2, 5}}}, {"b.go", std::nullopt}};
  EXPECT_EQ(Encode(MarshalToolCallEventData, d),
            R"({"parent_tool_call_id":"p1","tool_call_id":"tc1","name":"Edit",)"
            R"("title":"Edit a.go","kind":"edit","status":"pending",)"
            R"("target":{"kind":"file","rawPath":"./a.go","displayPath":"a.go"},)"
            R"("started_at":1700000000000,"tool_content":[{"type":"text","content":"x"}],)"
            R"("tool_locations":[{"uri":"a.go","range":{"start":{"line":1,"character":0},)"
            R"("end":{"line":2,"character":5}}},{"uri":"b.go"}],)"
            R"("input":{"path":"a.go","n":1.50}})");
}

TEST(ToolCallEventData, InputFlag) {
  struct Case {
    const char* name;
    std::string input;
    bool set;
    std::string want;
  } cases[] = {
      {"set and empty is null", "", true, R"({"tool_call_id":"t","name":"n","input":null})"},
      {"unset and empty has no member", "", false, R"({"tool_call_id":"t","name":"n"})"},
      {"unset ignores a present input", R"({"a":1})", false, R"({"tool_call_id":"t","name":"n"})"},
      {"set raw kept and escaped like the encoder", R"(["<a>"])", true,
       R"({"tool_call_id":"t","name":"n","input":["\u003ca\u003e"]})"},
  };
  for (const auto& c : cases) {
    ToolCallEventData d;
    d.ToolCallID = "t";
    d.Name = "n";
    d.Input = c.input;
    d.InputSet = c.set;
    EXPECT_EQ(Encode(MarshalToolCallEventData, d), c.want) << c.name;
  }
}

TEST(ToolUpdateEventData, LocationsPresenceAndInput) {
  ToolUpdateEventData d;
  d.ToolCallID = "t";
  // An empty status must still be written, while the zero duration and the absent locations leave
  // no member.
  d.Status = "";
  EXPECT_EQ(Encode(MarshalToolUpdateEventData, d), R"({"tool_call_id":"t","status":""})");

  d.ParentToolCallID = "p";
  d.Title = "T";
  d.Status = "completed";
  d.DurationMs = 12;
  // The values follow the declaration order, so "ls" is Command, and the three empty strings
  // between must not be written.
  d.Target = ToolCallTarget{"command", "", "", "", "ls"};
  d.ToolLocations.emplace();  // present but empty: the locations are gone
  // A bare number is a complete JSON text, so the input need not be an object.
  d.Input = "7";
  d.InputSet = true;
  EXPECT_EQ(Encode(MarshalToolUpdateEventData, d),
            R"({"parent_tool_call_id":"p","tool_call_id":"t","title":"T","status":"completed",)"
            R"("duration_ms":12,"target":{"kind":"command","command":"ls"},"tool_locations":[],)"
            R"("input":7})");
}

TEST(PermissionRequestEventData, OptionsNullAndToolInputLast) {
  PermissionRequestEventData d;
  d.PermissionID = "perm1";
  d.SessionID = "s1";
  // ToolInput is empty and Options absent, so the first expectation has two nulls that arise
  // separately: one from the json value, one from the text appended at the end.
  d.ToolInputSet = true;
  EXPECT_EQ(Encode(MarshalPermissionRequestEventData, d),
            R"({"permission_id":"perm1","session_id":"s1","options":null,"tool_input":null})");

  d.ChatID = "c1";
  d.ToolCallID = "tc";
  d.ToolTitle = "Write";
  d.ToolKind = "edit";
  d.ToolInput = R"({"file_path":"a.txt"})";
  d.ToolLocations.emplace();
  // The second option has an empty kind, which must be dropped from its object alone.
  d.Options =
      std::vector<PermissionOptionData>{{"allow", "Allow", "allow_once"}, {"deny", "Deny", ""}};
  d.Diff =
      DiffContextData{.FilePath = "a.txt", .OldContent = "", .NewContent = "x", .IsNewFile = true};
  EXPECT_EQ(Encode(MarshalPermissionRequestEventData, d),
            R"({"permission_id":"perm1","chat_id":"c1","session_id":"s1","tool_call_id":"tc",)"
            R"("tool_title":"Write","tool_kind":"edit","tool_locations":[],)"
            R"("options":[{"id":"allow","label":"Allow","kind":"allow_once"},)"
            R"({"id":"deny","label":"Deny"}],)"
            R"("diff":{"filePath":"a.txt","oldContent":"","newContent":"x","isNewFile":true},)"
            R"("tool_input":{"file_path":"a.txt"}})");

  // Replaces the two options with a present, empty list, so the expectation changes to [] and not
  // to null.
  d.Options.emplace();
  // The input text from above is still in the record; clearing the flag alone must remove the
  // member.
  d.ToolInputSet = false;
  d.ToolLocations.reset();
  d.Diff.reset();
  EXPECT_EQ(Encode(MarshalPermissionRequestEventData, d),
            R"({"permission_id":"perm1","chat_id":"c1","session_id":"s1","tool_call_id":"tc",)"
            R"("tool_title":"Write","tool_kind":"edit","options":[]})");
}

TEST(TurnEventPayloads, InvalidRawInputIsAnEncodingError) {
  ToolCallEventData call;
  call.InputSet = true;
  // A truncated object, so the text ends before its value does.
  call.Input = "{\"a\":";
  auto c = MarshalToolCallEventData(call);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "marshal tool_call input: invalid JSON");

  ToolUpdateEventData update;
  update.InputSet = true;
  // Not empty as a string, so it misses the shortcut to null and has to be rejected by the
  // compacting step.
  update.Input = "   ";  // white space alone is no JSON text
  auto u = MarshalToolUpdateEventData(update);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "marshal tool_update input: invalid JSON");

  PermissionRequestEventData perm;
  perm.ToolInputSet = true;
  // Each number is valid alone, but the input must be exactly one JSON text.
  perm.ToolInput = "1 2";
  auto p = MarshalPermissionRequestEventData(perm);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "marshal permission_request tool_input: invalid JSON");

  // A content block with broken raw content fails the whole payload.
  ToolCallEventData with_block;
  chatpayload::Block b;
  b.Type = "tool_content";
  // InputSet stays false here, so the failure can only come from encoding the content block.
  b.RawContent = "nope";
  with_block.ToolContent = {b};
  auto wb = MarshalToolCallEventData(with_block);
  ASSERT_FALSE(wb);
  // Only the prefix added by SetContent is compared; the rest of the message is the block's own
  // error.
  EXPECT_TRUE(wb.error().message().starts_with("marshal tool_call tool_content: "))
      << wb.error().message();
}

}  // namespace
}  // namespace velmora::api
