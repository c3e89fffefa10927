/*
 * Pins the exact text the three payload encoders produce, comparing whole strings so that member
 * order, omitted members and escaping are all checked at once. Most tests fill a record, encode it
 * through a shared helper and compare; some then change the same record and encode it again, so
 * values set earlier carry over into the later expectation. The last test calls the encoders
 * directly, because it needs the error and not the text.
 */
#include "api/turns/events/turn_event_payloads.h"

#include <gtest/gtest.h>

namespace velmora::api {
namespace {

// Accepts any of the encoders with its matching record. A failed encoding is reported with its
// message and yields "", so the caller's comparison fails too, without reading a value that is not
// there.
template <typename F, typename T>
std::string Encode(F f, const T& d) {
  auto out = f(d);
  EXPECT_TRUE(out) << out.error().message();
  return out ? *out : "";
}

TEST(ToolCallEventData, MemberOrderWithInputLast) {
  ToolCallEventData d;
  d.parent_tool_call_id = "p1";
  d.tool_call_id = "tc1";
  d.name = "Edit";
  d.title = "Edit a.go";
  d.kind = "edit";
  d.status = "pending";
  // The optional must be engaged before its members can be assigned through the arrow.
  d.target.emplace();
  d.target->kind = "file";
  d.target->raw_path = "./a.go";
  d.target->display_path = "a.go";
  // The spaces and the line break disappear in the output, while 1.50 keeps its trailing zero
  // because the number is copied as text.
  d.input = "{ \"path\" : \"a.go\",\n \"n\": 1.50 }";
  d.input_set = true;
  // Assigned after the input but written before it: the encoder sets the order, not the sequence
  // of assignments.
  d.started_at = 1700000000000;
  chatpayload::Block text;
  text.type = "text";
  text.content = "x";
  d.tool_content = {text};
  // The second location has no range, so its object holds the uri alone.
  d.tool_locations = {{"a.go", RangeBlock{{1, 0}, {2, 5}}}, {"b.go", std::nullopt}};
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
  // The rows vary the flag and the text separately, showing that the flag decides whether the
  // member exists and the text only what it holds.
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
    d.tool_call_id = "t";
    d.name = "n";
    d.input = c.input;
    d.input_set = c.set;
    EXPECT_EQ(Encode(MarshalToolCallEventData, d), c.want) << c.name;
  }
}

TEST(ToolUpdateEventData, LocationsPresenceAndInput) {
  ToolUpdateEventData d;
  d.tool_call_id = "t";
  // An empty status still appears in the output, whereas the empty title and the zero duration
  // leave nothing behind.
  d.status = "";
  EXPECT_EQ(Encode(MarshalToolUpdateEventData, d), R"({"tool_call_id":"t","status":""})");

  d.parent_tool_call_id = "p";
  d.title = "T";
  d.status = "completed";
  d.duration_ms = 12;
  // The values are positional: kind, raw path, display path, root, command. The three empty ones
  // are left out of the target object.
  d.target = ToolCallTarget{"command", "", "", "", "ls"};
  d.tool_locations.emplace();  // present but empty: the locations are gone
  // A bare number is a complete JSON text and is embedded without quotes.
  d.input = "7";
  d.input_set = true;
  EXPECT_EQ(Encode(MarshalToolUpdateEventData, d),
            R"({"parent_tool_call_id":"p","tool_call_id":"t","title":"T","status":"completed",)"
            R"("duration_ms":12,"target":{"kind":"command","command":"ls"},"tool_locations":[],)"
            R"("input":7})");
}

TEST(PermissionRequestEventData, OptionsNullAndToolInputLast) {
  PermissionRequestEventData d;
  d.permission_id = "perm1";
  d.session_id = "s1";
  // The flag is set while the text is still empty, which gives "tool_input":null.
  d.tool_input_set = true;
  EXPECT_EQ(Encode(MarshalPermissionRequestEventData, d),
            R"({"permission_id":"perm1","session_id":"s1","options":null,"tool_input":null})");

  d.chat_id = "c1";
  d.tool_call_id = "tc";
  d.tool_title = "Write";
  d.tool_kind = "edit";
  d.tool_input = R"({"file_path":"a.txt"})";
  d.tool_locations.emplace();
  // The second option has an empty kind, so its object ends after the label.
  d.options =
      std::vector<PermissionOptionData>{{"allow", "Allow", "allow_once"}, {"deny", "Deny", ""}};
  // The delete flag keeps its default of false and is therefore missing from the expected diff.
  d.diff = DiffContextData{
      .file_path = "a.txt", .old_content = "", .new_content = "x", .is_new_file = true};
  EXPECT_EQ(Encode(MarshalPermissionRequestEventData, d),
            R"({"permission_id":"perm1","chat_id":"c1","session_id":"s1","tool_call_id":"tc",)"
            R"("tool_title":"Write","tool_kind":"edit","tool_locations":[],)"
            R"("options":[{"id":"allow","label":"Allow","kind":"allow_once"},)"
            R"({"id":"deny","label":"Deny"}],)"
            R"("diff":{"filePath":"a.txt","oldContent":"","newContent":"x","isNewFile":true},)"
            R"("tool_input":{"file_path":"a.txt"}})");

  // Replaces the two options with an empty list, so the member turns into [] and not null. The
  // input text from above is still in the record, but with its flag cleared it is no longer
  // written.
  d.options.emplace();
  d.tool_input_set = false;
  d.tool_locations.reset();
  d.diff.reset();
  EXPECT_EQ(Encode(MarshalPermissionRequestEventData, d),
            R"({"permission_id":"perm1","chat_id":"c1","session_id":"s1","tool_call_id":"tc",)"
            R"("tool_title":"Write","tool_kind":"edit","options":[]})");
}

TEST(TurnEventPayloads, InvalidRawInputIsAnEncodingError) {
  ToolCallEventData call;
  call.input_set = true;
  // An object cut off after its first key, which the compaction step must reject.
  call.input = "{\"a\":";
  auto c = MarshalToolCallEventData(call);
  // Ends the test if encoding succeeded, since there would be no error to read on the next line.
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "marshal tool_call input: invalid JSON");

  ToolUpdateEventData update;
  update.input_set = true;
  update.input = "   ";  // white space alone is no JSON text
  auto u = MarshalToolUpdateEventData(update);
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message(), "marshal tool_update input: invalid JSON");

  PermissionRequestEventData perm;
  perm.tool_input_set = true;
  // Each number is valid alone, but two values in a row are not one JSON text.
  perm.tool_input = "1 2";
  auto p = MarshalPermissionRequestEventData(perm);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "marshal permission_request tool_input: invalid JSON");

  // A content block with broken raw content fails the whole payload.
  ToolCallEventData with_block;
  chatpayload::Block b;
  b.type = "tool_content";
  // The input flag stays unset on this record, so the failure can only come from the block.
  b.raw_content = "nope";
  with_block.tool_content = {b};
  auto wb = MarshalToolCallEventData(with_block);
  ASSERT_FALSE(wb);
  // Only the prefix is compared, because the rest of the message comes from the block encoder.
  EXPECT_TRUE(wb.error().message().starts_with("marshal tool_call tool_content: "))
      << wb.error().message();
}

}  // namespace
}  // namespace velmora::api
