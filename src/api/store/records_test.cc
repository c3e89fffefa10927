/*
 * Pins the JSON text that store records turn into, together with the time, id and chat conversion
 * helpers around them. The record tests mostly fill a record field by field, convert it to ordered
 * JSON and compare the dumped text or single members, so member order, escaping and the omission
 * of empty members are all part of the contract. Several fields are set on purpose and then
 * expected to be missing from the output. The chat writer that appends text directly is held to
 * the same bytes as the dump of the value tree. The last tests cover the conversions between a
 * chat and its metadata, which treat the kind differently in each direction.
 */
#include "api/store/records.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <vector>

#include "api/store/chat_json.h"
#include "api/store/ids.h"
#include "api/store/time.h"
#include "base/json.h"

namespace velmora::api {
namespace {

using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Unreadable text parses to the zero time without an error, so a typo in a fixture would pass
// unnoticed; the check here reports it with the offending text. It is a non-fatal check, so the
// zero time is still returned.
Time At(const char* text) {
  Time t = ParseStoredTime(text);
  EXPECT_FALSE(t.IsZero()) << text;
  return t;
}

// The parameter type makes a record argument convert to ordered JSON at the call. That type keeps
// insertion order, which is why the expected strings can fix the order of members.
std::string Dump(const ojson& j) { return base::DumpJSON(j); }

// Each row gives the stored text, its JSON form and its form in whole seconds. JSON drops trailing
// zeros of the fraction, so `.120` becomes `.12`, while the seconds form drops the fraction
// entirely; both keep the offset that was stored.
TEST(StoreTimeTest, FormatsAndParsesWithTheirZone) {
  struct Case {
    const char* stored;
    const char* json;
    const char* seconds;
  } cases[] = {
      {"2025-03-01T12:30:45Z", "2025-03-01T12:30:45Z", "2025-03-01T12:30:45Z"},
      {"2025-03-01T12:30:45.120Z", "2025-03-01T12:30:45.12Z", "2025-03-01T12:30:45Z"},
      {"2025-03-01T12:30:45+02:00", "2025-03-01T12:30:45+02:00", "2025-03-01T12:30:45+02:00"},
      {"2025-03-01T00:15:00.5-05:30", "2025-03-01T00:15:00.5-05:30", "2025-03-01T00:15:00-05:30"},
      // Unreadable stored text is the zero time, never an error.
      {"yesterday", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"", "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    Time t = ParseStoredTime(c.stored);
    EXPECT_EQ(FormatTimeJSON(t), c.json) << c.stored;
    EXPECT_EQ(FormatTimeSeconds(t), c.seconds) << c.stored;
  }
  // The same instant in two zones is one time.
  EXPECT_EQ(At("2025-03-01T12:00:00+02:00"), At("2025-03-01T10:00:00Z"));
  // A default-constructed time must stay distinct from a real instant, because it doubles as the
  // value for unreadable text.
  EXPECT_FALSE(Time() == At("2025-03-01T10:00:00Z"));
}

TEST(StoreIDsTest, NewIDAndClock) {
  std::string a = NewID();
  // The two ids are made back to back, so the strict order below must hold even when both calls
  // fall within one clock tick; it also proves the ids differ.
  std::string b = NewID();
  EXPECT_EQ(a.size(), 26u);
  EXPECT_LT(a, b);  // later ids sort after earlier ones
  // `regex_match` has to cover the whole string, so a fraction of a second or a numeric offset in
  // place of `Z` would fail.
  EXPECT_TRUE(std::regex_match(NowUTCString(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_FALSE(NowUTC().IsZero());
  EXPECT_EQ(NowUTC().utc_offset_seconds(), 0);
}

TEST(StoreRecordsJSONTest, WorkspaceAndProject) {
  Workspace ws;
  ws.id = "ws_1";
  ws.name = "Workspace";
  ws.worktree_policy_override = "inherit";
  // Set to a non-zero value so that its absence from the expected text shows it is kept out of the
  // JSON, not merely omitted for being empty.
  ws.last_worktree_sequence = 7;
  ws.created_at = At("2025-03-01T09:00:00Z");
  ws.last_accessed_at = At("2025-03-01T10:00:00Z");
  EXPECT_EQ(Dump(ws),
            R"({"id":"ws_1","name":"Workspace","worktree_policy_override":"inherit",)"
            R"("created_at":"2025-03-01T09:00:00Z","last_accessed_at":"2025-03-01T10:00:00Z"})");

  WorkspaceProject p;
  p.id = "wsp_1";
  p.workspace_id = "ws_1";
  p.name = "repo";
  p.path = "/src/repo";
  p.kind = "git_repo";
  p.source = "opened_path";
  p.repo_root_path = "/src/repo";
  p.can_git = true;
  p.created_at = p.updated_at = At("2025-03-01T09:00:00Z");
  ws.workspace_projects.push_back(p);
  // The JSON value is a snapshot of the record, so it is built after the project is added. The
  // earlier dump, taken with an empty list, has no `workspace_projects` member at all.
  ojson j = ws;
  ASSERT_TRUE(j.contains("workspace_projects"));
  // `path_exists`, `can_worktrees`, `can_terminal` and `can_files` were not set above, yet they
  // appear as false: these flags are written whatever their value.
  EXPECT_EQ(Dump(j["workspace_projects"][0]),
            R"({"id":"wsp_1","workspace_id":"ws_1","name":"repo","path":"/src/repo",)"
            R"("path_exists":false,"kind":"git_repo","source":"opened_path",)"
            R"("repo_root_path":"/src/repo","can_git":true,"can_worktrees":false,)"
            R"("can_terminal":false,"can_files":false,"created_at":"2025-03-01T09:00:00Z",)"
            R"("updated_at":"2025-03-01T09:00:00Z"})");
}

TEST(StoreRecordsJSONTest, SessionOmitsEmptyMembers) {
  Session s;
  s.id = "sess_1";
  s.workspace_id = "ws_1";
  // Another field with a value that must not reach the JSON; the expected text here and the
  // `contains` check at the end both depend on it being non-zero.
  s.worktree_sequence = 3;
  // Unset times are written out as the zero time instead of being left out, unlike the unset
  // optional members.
  EXPECT_EQ(Dump(s), R"({"id":"sess_1","workspace_id":"ws_1","worktree_path_exists":false,)"
                     R"("has_chats":false,"created_at":"0001-01-01T00:00:00Z",)"
                     R"("last_accessed_at":"0001-01-01T00:00:00Z"})");
  s.workspace_project_id = "";
  s.session_kind = "linked_worktree";
  s.name = "Linked Worktree";
  ojson j = s;
  EXPECT_EQ(j["workspace_project_id"], "");  // present though empty: only null is omitted
  EXPECT_EQ(j["session_kind"], "linked_worktree");
  EXPECT_FALSE(j.contains("worktree_sequence"));
}

TEST(StoreRecordsJSONTest, ChatKeepsResumeCheckpointAndTransportPrivate) {
  Chat c;
  c.id = "chat_1";
  c.session_id = "sess_1";
  c.title = "Chat 1";
  c.provider_type = "llm";
  c.provider_name = "anthropic";
  c.kind = "regular";
  // The transport and the two `last_completed_` values are filled in here and absent from the
  // expected text below, which is how the test shows they stay private. The empty message list, by
  // contrast, is still written as `[]`.
  c.workflow_transport = "mcp";
  c.last_completed_message_id = "msg_9";
  c.last_completed_provider_type = "llm";
  c.created_at = c.updated_at = At("2025-03-01T09:00:00Z");
  EXPECT_EQ(Dump(c),
            R"({"id":"chat_1","session_id":"sess_1","title":"Chat 1","provider_type":"llm",)"
            R"("provider_name":"anthropic","kind":"regular","created_at":"2025-03-01T09:00:00Z",)"
            R"("updated_at":"2025-03-01T09:00:00Z","messages":[]})");
  c.model = "m";
  c.forked_from_id = "chat_0";
  c.fork_depth = 2;
  c.archived_at = At("2025-03-02T00:00:00Z");
  // A page with an empty cursor: only `has_more` may appear in the nested object, as the dump
  // below checks.
  c.history = ChatHistory{true, ""};
  ojson j = c;
  EXPECT_EQ(j["model"], "m");
  EXPECT_EQ(j["fork_depth"], 2);
  EXPECT_EQ(j["archived_at"], "2025-03-02T00:00:00Z");
  EXPECT_EQ(Dump(j["history"]), R"({"has_more":true})");
}

TEST(StoreRecordsJSONTest, MessagePartsAreEmbeddedAsJSON) {
  Message m;
  m.id = "msg_1";
  m.role = "assistant";
  m.content = "<b>";
  m.provider_type = "llm";
  m.provider_name = "anthropic";
  m.created_at = At("2025-03-01T09:00:00+01:00");
  // `parts` holds JSON as text. It has to appear as a nested array in the output, not as a quoted
  // string.
  m.parts = R"([{"type":"text","text":"hi"}])";
  m.compaction_version = 1;
  m.original_tool_calls_bytes = 28;
  EXPECT_EQ(Dump(m),
            R"({"id":"msg_1","role":"assistant","content":"\u003cb\u003e","provider_type":"llm",)"
            R"("provider_name":"anthropic","created_at":"2025-03-01T09:00:00+01:00",)"
            R"("parts":[{"type":"text","text":"hi"}],"compaction_version":1,)"
            R"("original_tool_calls_bytes":28})");

  // Zero-length stored parts stay present and the answer stays valid JSON.
  m.parts = "";
  std::string text = Dump(m);
  // Pasting the empty text in as it stands would produce `"parts":,`, which does not parse.
  // Reading the dump back catches that, and the next check settles that the value is an empty
  // array.
  auto back = base::ParseJSON(text);
  ASSERT_TRUE(back.has_value()) << text;
  EXPECT_EQ((*back)["parts"], nlohmann::json::array());

  // Resetting the optional is a different state from the empty text above: now the member has to
  // disappear.
  m.parts.reset();
  m.turn_id = "turn_1";
  m.interrupted = true;
  m.turn_duration_ms = 1500;
  AttachmentMetadata a;
  a.artifact_id = "att_1";
  a.name = "a.png";
  a.mime_type = "image/png";
  a.size_bytes = 10;
  m.attachments.push_back(a);
  ojson j = m;
  EXPECT_FALSE(j.contains("parts"));
  EXPECT_EQ(j["turn_id"], "turn_1");
  EXPECT_EQ(j["interrupted"], true);
  EXPECT_EQ(j["turn_duration_ms"], 1500);
  // Attachments use camelCase keys, unlike the snake_case of the surrounding message, and the
  // unset storage kind, path and hash are left out.
  EXPECT_EQ(Dump(j["attachments"]),
            R"([{"artifactId":"att_1","name":"a.png","mimeType":"image/png","sizeBytes":10}])");
}

// The chat read's text, written straight from the record, is the text of
// its value tree byte for byte, for chats of every shape.
TEST(StoreRecordsJSONTest, ChatTextWrittenFromTheRecordIsTheTreesText) {
  // The title holds characters that need escaping, and the two times carry a fraction and an
  // offset, so even the case without messages exercises the text writer.
  auto base_chat = [] {
    Chat c;
    c.id = "chat_1";
    c.session_id = "sess_1";
    c.title = "a <title> & \"quotes\"";
    c.provider_type = "acp";
    c.provider_name = "agent";
    c.kind = "regular";
    c.created_at = At("2025-03-01T09:00:00.120Z");
    c.updated_at = At("2025-03-01T09:00:01+02:00");
    return c;
  };
  auto message = [](const char* id, const char* role, std::string content) {
    Message m;
    m.id = id;
    m.role = role;
    m.content = std::move(content);
    m.provider_type = "acp";
    m.provider_name = "agent";
    m.created_at = At("2025-03-01T09:00:02Z");
    return m;
  };
  struct Case {
    const char* name;
    Chat chat;
  };
  std::vector<Case> cases;
  cases.push_back({"no messages", base_chat()});
  {
    // Fills the optional chat members, including ones that the JSON leaves out, so a writer that
    // let a private field through would differ from the tree.
    Chat c = base_chat();
    c.model = "m";
    c.workflow_instance_id = "wf_1";
    c.agent_name = "builder";
    c.kind = "agent";
    c.acp_process_id = 42;
    c.acp_provider_name = "p";
    c.forked_from_id = "chat_0";
    c.forked_at_message_id = "msg_0";
    c.fork_depth = 3;
    c.archived_at = At("2025-03-02T00:00:00Z");
    c.workflow_transport = "mcp";
    c.last_completed_message_id = "msg_9";
    c.history = ChatHistory{true, "cursor_1"};
    c.messages.push_back(message("msg_1", "user", "hi"));
    cases.push_back({"every chat member, a history page", std::move(c)});
  }
  {
    Chat c = base_chat();
    c.history = ChatHistory{false, ""};
    // The content mixes U+2028, encoded in three bytes, with a lone `\xff`, which is not valid
    // UTF-8. Both ways of writing must treat such bytes alike.
    Message user = message("msg_1", "user", "see \xe2\x80\xa8 these \xff files");
    user.turn_id = "turn_1";
    AttachmentMetadata a;
    a.artifact_id = "att_1";
    a.name = "a.png";
    a.mime_type = "image/png";
    a.storage_kind = "artifact";
    a.path = "/tmp/a.png";
    a.size_bytes = 10;
    a.sha256 = "abc";
    // Leaves most members unset next to the filled attachment before it, so the list covers both
    // the full and the sparse form.
    AttachmentMetadata b;
    b.name = "b.txt";
    b.mime_type = "text/plain";
    user.attachments = {a, b};
    c.messages.push_back(std::move(user));
    Message tools = message("msg_2", "assistant", "done");
    tools.turn_id = "turn_1";
    tools.model = "model-x";
    tools.parts =
        R"( [ {"type":"text","text":"<running>"},)"
        R"( {"type":"tool_call","id":"t1","name":"edit","input":{"path":"a.txt","n":1.50,)"
        R"("big":12345678901234567890,"list":[true,false,null]},"status":"completed",)"
        R"("output":"ok \u0026 \ud83d\ude00","id":"t1-dup"} ] )";
    tools.interrupted = true;
    tools.turn_duration_ms = 1500;
    tools.compaction_version = 2;
    tools.original_tool_calls_bytes = 99;
    tools.compacted_at = At("2025-03-01T10:00:00Z");
    c.messages.push_back(std::move(tools));
    Message blank = message("msg_3", "assistant", "");
    blank.parts = "  ";
    c.messages.push_back(std::move(blank));
    // The parts stop in the middle of an object. This test does not fix what is written for them,
    // only that both ways of writing agree.
    Message broken = message("msg_4", "assistant", "x");
    broken.parts = "[{\"type\":";
    c.messages.push_back(std::move(broken));
    cases.push_back({"tool calls, parts, attachments", std::move(c)});
  }
  {
    Chat c = base_chat();
    std::string answer;
    // Stops on size, not on a line count: lines are added until the text reaches 3 MiB (3 << 20 =
    // 3145728 bytes). The counter only makes the lines differ.
    for (int i = 0; answer.size() < (3u << 20); ++i) {
      answer += fmt::format("line {} with <tags> & \"quotes\" \\ and \xc3\xa9\n", i);
    }
    Message big = message("msg_1", "assistant", answer);
    nlohmann::ordered_json parts = nlohmann::ordered_json::array();
    // Each inner pair starts with a string, so nlohmann builds an object from the list and not an
    // array of arrays. The answer is now held twice, as content and inside the parts.
    parts.push_back({{"type", "text"}, {"text", answer}});
    big.parts = parts.dump();
    c.messages.push_back(message("msg_0", "user", "write a lot"));
    c.messages.push_back(std::move(big));
    cases.push_back({"a large answer", std::move(c)});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The text already present must survive, which shows that the writer appends and does not
    // overwrite.
    std::string text = "before";
    AppendChatJSON(text, c.chat);
    EXPECT_EQ(text, "before" + Dump(c.chat));
    // From a record given up: the same text, its messages' bulk let go.
    Chat given = c.chat;
    std::string from_given;
    AppendChatJSON(from_given, std::move(given));
    EXPECT_EQ(from_given, Dump(c.chat));
  }
}

TEST(StoreRecordsJSONTest, ChatSummaryAlwaysCarriesTags) {
  ChatSummary s;
  s.id = "chat_1";
  s.kind = "agent";
  // A zero count is omitted, while the count of 3 set later has to appear.
  s.fork_count = 0;
  ojson j = s;
  // Absent (a sub-thread's child summary) is null, not an empty list.
  ASSERT_TRUE(j.contains("tags"));
  EXPECT_TRUE(j["tags"].is_null());
  EXPECT_FALSE(j.contains("fork_count"));
  EXPECT_FALSE(j.contains("execution_environment_mode"));
  // An engaged but empty list must give `[]`, the counterpart of the null above. The JSON is
  // rebuilt after each change to the record, since it does not follow it.
  s.tags.emplace();
  j = s;
  EXPECT_EQ(j["tags"], ojson::array());
  s.fork_count = 3;
  s.root_chat_id = "chat_0";
  s.tags->push_back({"tag_1", "Bug", "bug", "slate", At("2025-03-01T09:00:00Z"), "user"});
  j = s;
  EXPECT_EQ(j["fork_count"], 3);
  EXPECT_EQ(j["root_chat_id"], "chat_0");
  EXPECT_EQ(Dump(j["tags"][0]),
            R"({"id":"tag_1","label":"Bug","normalized_label":"bug","color_key":"slate",)"
            R"("applied_at":"2025-03-01T09:00:00Z","source":"user"})");
}

// An explicit kind counts as agent after trimming and ignoring case, so `"Agent "` qualifies and
// `"agents"` does not. Otherwise both an instance id and a non-blank agent name are needed:
// `wfi_1` with `reviewer` gives agent, but with two spaces as the name it gives regular.
TEST(ChatConvertersTest, MetaFromChatRecomputesKind) {
  struct Case {
    const char* kind;
    std::optional<std::string> instance;
    std::optional<std::string> agent;
    const char* want;
  } cases[] = {
      {"Agent ", std::nullopt, std::nullopt, "agent"},
      {"regular", "wfi_1", "reviewer", "agent"},
      {"regular", "wfi_1", "  ", "regular"},
      {"", std::nullopt, "reviewer", "regular"},
      {"agents", std::nullopt, std::nullopt, "regular"},
  };
  for (const auto& c : cases) {
    Chat chat;
    chat.id = "chat_1";
    chat.title = "t";
    chat.kind = c.kind;
    chat.workflow_instance_id = c.instance;
    chat.agent_name = c.agent;
    chat.last_completed_provider_name = "p";
    auto meta = chatMetaFromChat(&chat);
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->kind, c.want) << "kind=" << c.kind;
    EXPECT_EQ(meta->title, "t");
    EXPECT_EQ(meta->last_completed_provider_name, "p");
  }
  // The converter takes a pointer, and null gives an empty result.
  EXPECT_FALSE(chatMetaFromChat(nullptr).has_value());
}

// In this direction the kind is copied verbatim, so `"Agent "` keeps its capital and its space;
// normalizing happens only when metadata is made from a chat. The messages come from the second
// argument, and the history stays absent.
TEST(ChatConvertersTest, ChatFromMetaKeepsKind) {
  ChatMeta meta;
  meta.id = "chat_1";
  meta.kind = "Agent ";
  meta.fork_depth = 1;
  Message m;
  m.id = "msg_1";
  auto chat = chatFromMeta(&meta, {m});
  ASSERT_TRUE(chat.has_value());
  EXPECT_EQ(chat->kind, "Agent ");
  EXPECT_EQ(chat->fork_depth, 1);
  ASSERT_EQ(chat->messages.size(), 1u);
  EXPECT_FALSE(chat->history.has_value());
  EXPECT_FALSE(chatFromMeta(nullptr, {}).has_value());
}

}  // namespace
}  // namespace velmora::api
