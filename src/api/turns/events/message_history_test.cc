/*
 * Compares the text form of messages, chat titles, request histories and tool content blocks with
 * exact expected values. Several tests run a table through one function and stream the case name
 * into each check, because all cases fail on the same line. The serialization cases build their
 * messages from raw parts JSON with withParts, and validUTF8 watches over the byte cuts. The
 * history test passes lambdas as resolvers, so it needs no attachment store.
 */
#include "api/turns/events/message_history.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace velmora::api {
namespace {

// The default content appears in no parts of the tables, so an expected "plain content" proves
// that the parts printed nothing and the fallback was taken.
Message withParts(std::string parts, std::string content = "plain content") {
  Message m;
  m.role = "assistant";
  m.content = std::move(content);
  m.parts = std::move(parts);
  return m;
}

// Looks for the escape of the replacement character in the JSON form, so it rests on DumpJSON
// writing that escape for broken bytes. Texts under test must not contain U+FFFD themselves.
bool validUTF8(const std::string& s) {
  return base::DumpJSON(nlohmann::json(s)).find("\\ufffd") == std::string::npos;
}

TEST(SerializePartsForContext, Table) {
  // 100 bytes over the thinking limit, so 500 letters and the marker are expected.
  const std::string long_thinking(600, 't');
  // 499 ASCII bytes, then a three-byte character across the 500-byte cut.
  const std::string euro_thinking = std::string(499, 'a') + "\u20ac" + std::string(10, 'b');
  // The two-byte character takes bytes 299 and 300, counted from zero, so a cut at 300 would split
  // it. The expected result keeps 299 letters.
  const std::string long_result = std::string(299, 'r') + "\u00e9" + std::string(5, 's');
  // `want` is the whole output. In the first case the three line breaks before "answer" are two
  // that close the thinking block and one that the text part puts in front. In the location case
  // both the path "/p" and the empty first URI must lose to the second URI.
  struct Case {
    const char* name;
    Message msg;
    std::string want;
  } cases[] = {
      {"thinking then text",
       withParts(R"([{"type":"thinking","content":")" + long_thinking +
                 R"("},{"type":"text","content":"answer"}])"),
       "<thinking>\n" + std::string(500, 't') + "... [truncated]\n</thinking>\n\n\nanswer"},
      {"two text parts",
       withParts(R"([{"type":"text","content":"a"},{"type":"text","content":"b"}])"), "a\nb"},
      {"tool call, title equals name, location wins",
       withParts(R"([{"type":"tool_call","toolCall":{"id":"tc","name":"Read","title":"Read",)"
                 R"("kind":"read","status":"completed","content":[{"type":"text","path":"/p"}],)"
                 R"("locations":[{"uri":""},{"uri":"file:///a.go"}]}}])"),
       "Tool used: Read; target: file:///a.go; status: completed; content available if needed.\n"},
      {"tool call with title, no target",
       withParts(R"([{"type":"tool_call","toolCall":{"id":"tc","name":"bash","title":"ls -la",)"
                 R"("kind":"execute","status":""}}])"),
       "Tool used: bash (ls -la).\n"},
      {"bare tool result",
       withParts(
           R"([{"type":"tool_result","toolResult":{"toolCallId":"","content":"","isError":false}}])"),
       "Tool result: ok\n"},
      {"long error result",
       withParts(R"([{"type":"tool_result","toolResult":{"toolCallId":"tc","content":")" +
                 long_result + R"(","isError":true}}])"),
       "Tool result tc: error - " + std::string(299, 'r') + "... [truncated]\n"},
      {"thinking cut on a character boundary",
       withParts(R"([{"type":"thinking","content":")" + euro_thinking + R"("}])"),
       "<thinking>\n" + std::string(499, 'a') + "... [truncated]\n</thinking>\n\n"},
      {"only plans",
       withParts(R"([{"type":"plan","entries":[{"content":"x","priority":"","status":""}]}])"),
       "plain content"},
      {"undecodable parts", withParts("{not json"), "plain content"},
      {"empty array", withParts("[]"), "plain content"},
  };
  for (const auto& c : cases) {
    std::string got = serializePartsForContext(c.msg);
    EXPECT_EQ(got, c.want) << c.name;
    // Checked apart from equality, which would also hold if `want` itself had broken bytes.
    EXPECT_TRUE(validUTF8(got)) << c.name;
  }
}

// These messages have no parts, so the text comes from the content fallback, trimmed because lines
// follow it.
TEST(SerializePartsForContext, AttachmentFooters) {
  Message m;
  m.content = "  look at this \n";
  // The entries step through the fallbacks. "notes.txt" has neither id nor path, so its name
  // serves as identity too, and its blank type turns into application/octet-stream. "/tmp/x" has
  // no name and is called "attachment".
  m.attachments = {
      {.artifact_id = "art_1", .name = "a.png", .mime_type = "image/png"},
      {.name = "notes.txt", .mime_type = " "},
      {.name = "", .path = "/tmp/x"},
      {.artifact_id = " ", .name = " "},  // no identity: no line
  };
  EXPECT_EQ(serializePartsForContext(m),
            "look at this\n\n"
            "[attached file: art_1 (a.png, image/png)]\n"
            "[attached file: notes.txt (notes.txt, application/octet-stream)]\n"
            "[attached file: /tmp/x (attachment, application/octet-stream)]");
  // Without any text the line stands alone, with no blank line before it.
  Message empty;
  empty.attachments = {{.name = "n", .mime_type = "m"}};
  EXPECT_EQ(serializePartsForContext(empty), "[attached file: n (n, m)]");
  // A std::string picks this header's overload over attachment_processor.h's
  // string_view one when both are in view.
  EXPECT_EQ(appendAttachmentFooters(std::string("  kept  "), {}), "  kept  ");
}

TEST(GenerateChatTitle, Table) {
  // 10 + 1 + 50 = 61 bytes, one over the limit. The space at byte 10 is too early for a word cut,
  // so the title ends inside the second word.
  const std::string sixty_one = std::string(10, 'a') + " " + std::string(50, 'b');
  // Words so that the last space before byte 60 is at byte 41.
  const std::string words =
      std::string(20, 'x') + " " + std::string(20, 'y') + " " + std::string(30, 'z');
  // A two-byte character straddling byte 60, no usable space.
  const std::string accented = std::string(59, 'a') + "\u00e9\u00e9";
  // 3 + 56 = 59 bytes come before the four-byte emoji, so the cut at 60 falls inside it and moves
  // back to 59. The space at byte 2 is too early, and the one after the emoji lies beyond the cut.
  const std::string emoji = "hi " + std::string(56, 'a') + "\U0001F600 tail";
  // The case of exactly 60 bytes pins the limit as inclusive: no cut and no ellipsis.
  struct Case {
    const char* name;
    std::string prompt;
    std::string want;
  } cases[] = {
      {"blank", " \n\t ", "New Chat"},
      {"short, spaces collapsed", "  fix   the\tbug \n", "fix the bug"},
      {"exactly 60", std::string(60, 'q'), std::string(60, 'q')},
      {"only space early: cut at 60", sixty_one, sixty_one.substr(0, 60) + "\u2026"},
      {"cut at last space", words, std::string(20, 'x') + " " + std::string(20, 'y') + "\u2026"},
      {"multi-byte at the cut", accented, std::string(59, 'a') + "\u2026"},
      {"emoji at the cut", emoji, "hi " + std::string(56, 'a') + "\u2026"},
      {"no-break space separates words", "a\u00a0b", "a b"},
  };
  for (const auto& c : cases) {
    std::string got = generateChatTitle(c.prompt);
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(validUTF8(got)) << c.name;
  }
}

TEST(SerializePartsForContext, MultiByteAtEveryCut) {
  // For each cut, a character of each width placed across it: output stays valid.
  for (const char* ch : {"\u00e9", "\u20ac", "\U0001F600"}) {
    // 300 is the limit for tool results and 500 the one for thinking, so `cut` also decides which
    // kind of part is built below.
    for (size_t cut : {300u, 500u}) {
      // Shift 0 starts the character right at the cut, the others start it 1 to 3 bytes earlier.
      // For a three-byte character shifts 1 and 2 straddle the cut, and shift 3 ends exactly on
      // it.
      for (size_t shift = 0; shift < 4; ++shift) {
        // The 20 trailing letters keep the text over the limit at every shift, so the marker is
        // due each time. The shortest text is cut - 3 + 2 + 20 bytes, 19 more than the limit.
        std::string text = std::string(cut - shift, 'a') + ch + std::string(20, 'b');
        std::string parts =
            cut == 500 ? R"([{"type":"thinking","content":")" + text + R"("}])"
                       : R"([{"type":"tool_result","toolResult":{"toolCallId":"t","content":")" +
                             text + R"(","isError":false}}])";
        std::string got = serializePartsForContext(withParts(parts));
        EXPECT_TRUE(validUTF8(got)) << cut << " " << shift;
        EXPECT_NE(got.find("... [truncated]"), std::string::npos);
      }
    }
    // 58 letters and two characters make 62, 64 or 66 bytes, all over the limit. The two-byte
    // character ends exactly at byte 60 and stays; the wider ones straddle it and are dropped.
    std::string title = generateChatTitle(std::string(58, 'a') + ch + ch);
    EXPECT_TRUE(validUTF8(title));
    // Three bytes are for the ellipsis in UTF-8.
    EXPECT_LE(title.size(), 60u + 3u);
  }
}

TEST(BuildMessageHistory, Table) {
  auto msg = [](std::string role, std::string content) {
    Message m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
  };
  // This content differs from the "prompt for model" passed below, so the results show which of
  // the two was compared and which was sent.
  Message user = msg("user", "new question");
  runnerproto::LLMAttachment current{.name = "c.png", .mime_type = "image/png", .data = "C"};
  // Keeps only PNG attachments and checks that the chat id arrives unchanged. It is called for
  // every stored message that isn't "info", also for those without attachments.
  ResolveAttachmentsForLLM images = [](const std::string& chat,
                                       const std::vector<AttachmentMetadata>& a) {
    EXPECT_EQ(chat, "chat_1");
    std::vector<runnerproto::LLMAttachment> out;
    for (const auto& m : a) {
      if (m.mime_type == "image/png") out.push_back({.name = m.name, .mime_type = m.mime_type});
    }
    return base::Result<std::vector<runnerproto::LLMAttachment>>(out);
  };

  // The last message is from the user as well but has other content, so the new request must still
  // be appended.
  std::vector<Message> stored = {msg("user", "q1"), msg("assistant", "a1"), msg("info", "note"),
                                 msg("user", "q2")};
  stored[0].attachments = {{.artifact_id = "x", .name = "old.png", .mime_type = "image/png"},
                           {.artifact_id = "y", .name = "gone.txt", .mime_type = "text/plain"}};
  auto h = buildMessageHistory("chat_1", stored, "prompt for model", {current}, user, images);
  ASSERT_TRUE(h) << h.error().message();
  // Four stored messages less the "info" one, plus the current request.
  ASSERT_EQ(h->size(), 4u);
  EXPECT_EQ((*h)[1].role, "assistant");
  // Finding "q2" right after the assistant's answer shows that the note left no entry behind.
  EXPECT_EQ((*h)[2].content, "q2");
  ASSERT_EQ((*h)[0].attachments.size(), 1u);
  EXPECT_EQ((*h)[0].attachments[0].name, "old.png");
  EXPECT_EQ((*h)[3].role, "user");
  EXPECT_EQ((*h)[3].content, "prompt for model");
  EXPECT_EQ((*h)[3].attachments.size(), 1u);

  // The last stored message is this very request: not appended again.
  std::vector<Message> retried = {msg("user", "q1"), msg("assistant", "a1"),
                                  msg("user", "new question")};
  // The match is with the user message's content. A comparison with the prompt would find no match
  // and append a fourth entry.
  auto r = buildMessageHistory("chat_1", retried, "prompt for model", {current}, user, images);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(r->back().content, "new question");
  // The attachment in `current` is not moved over to the stored entry.
  EXPECT_TRUE(r->back().attachments.empty());

  // Only a stored request of the same role stands for this one: after the
  // assistant's "Yes" the user's "Yes" still goes out.
  Message yes = msg("user", "Yes");
  for (const char* role : {"assistant", "system", "tool"}) {
    auto y = buildMessageHistory("chat_1", {msg("user", "Shall I?"), msg(role, "Yes")}, "Yes",
                                 {current}, yes, images);
    ASSERT_TRUE(y);
    ASSERT_EQ(y->size(), 3u) << role;
    EXPECT_EQ(y->back().role, "user") << role;
    EXPECT_EQ(y->back().content, "Yes") << role;
    EXPECT_EQ(y->back().attachments.size(), 1u) << role;
  }

  ResolveAttachmentsForLLM failing = [](const std::string&, const std::vector<AttachmentMetadata>&)
      -> base::Result<std::vector<runnerproto::LLMAttachment>> {
    return base::Fail(base::Error::New("attachment store down"));
  };
  // The resolver fails on the first stored message, and the whole call fails with its error, not
  // with a partial history.
  auto bad = buildMessageHistory("chat_1", stored, "p", {}, user, failing);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "attachment store down");
}

TEST(ToolContentConversion, Table) {
  // raw_type and raw_content are empty except in the two cases that end as "tool_content". The
  // image case expects the inner type there, the unknown case the item's own type "resource". The
  // unknown item's JSON has no type, so it also comes back whole as content.
  struct Case {
    const char* name;
    ToolCallContent item;
    std::string type, content, raw_type, raw_content;
  } cases[] = {
      {"content of a JSON string",
       {.type = "content", .content = R"("hello")"},
       "text",
       "hello",
       "",
       ""},
      {"content of a text block",
       {.type = "content", .content = R"({"type":"text","text":"hi"})"},
       "text",
       "hi",
       "",
       ""},
      {"content of an image",
       {.type = "content", .content = R"({"type":"image","data":"x"})"},
       "tool_content",
       "",
       "image",
       R"({"type":"image","data":"x"})"},
      {"content of a diff alias",
       {.type = "content", .content = R"({"type":"diff","text":"d"})"},
       "file_diff",
       "d",
       "",
       ""},
      {"terminal",
       {.type = "terminal", .content = R"("out")", .terminal_id = "term1"},
       "terminal_output",
       "out",
       "",
       ""},
      {"diff",
       {.type = "diff", .path = "a.go", .old_text = "o", .new_text = "n"},
       "file_diff",
       "",
       "",
       ""},
      {"unknown",
       {.type = "resource", .content = R"({"uri":"x"})"},
       "tool_content",
       R"({"uri":"x"})",
       "resource",
       R"({"uri":"x"})"},
  };
  for (const auto& c : cases) {
    auto b = convertSingleContent(c.item);
    // Ends the test when there is no block, since the checks below dereference it.
    ASSERT_TRUE(b) << c.name;
    EXPECT_EQ(b->type, c.type) << c.name;
    EXPECT_EQ(b->content, c.content) << c.name;
    EXPECT_EQ(b->raw_type, c.raw_type) << c.name;
    EXPECT_EQ(b->raw_content, c.raw_content) << c.name;
  }
  // A "content" item without content is the one kind that gives no block.
  EXPECT_FALSE(convertSingleContent({.type = "content"}));
  EXPECT_FALSE(convertToolContent(std::nullopt));
  // An empty list must come back as present and empty, unlike the absent one above.
  auto empty = convertToolContent(std::vector<ToolCallContent>{});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The first item has no content and is skipped, so one block is left of two items.
  auto some = convertToolContent(
      std::vector<ToolCallContent>{{.type = "content"}, {.type = "content", .content = R"("x")"}});
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 1u);

  EXPECT_EQ(parseContentBlock("not json"),
            (std::pair<std::string, std::string>{"text", "not json"}));
  EXPECT_EQ(extractTextFromRaw(""), "");
  // Only the type "text" is unwrapped, so an image block is returned as its own JSON.
  EXPECT_EQ(extractTextFromRaw(R"({"type":"image"})"), R"({"type":"image"})");
  // Valid JSON that is neither a string nor an object also comes back as it was.
  EXPECT_EQ(extractTextFromRaw("[1,2]"), "[1,2]");
}

}  // namespace
}  // namespace velmora::api
