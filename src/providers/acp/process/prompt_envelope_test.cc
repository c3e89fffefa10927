// The prompt envelope: history hand-over text, attachments as links or
// inside the prompt by the agent's capabilities, slash commands passed
// through alone, and the first-turn notes once per process.
#include "providers/acp/process/prompt_envelope.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/base64.h"
#include "base/testing.h"
#include "providers/acp/process/agent_testing.h"
#include "velmoratools/first_turn_notes.h"

namespace velmora::acp {
namespace {

using testing::AgentHarness;
using OJson = nlohmann::ordered_json;

// Text that is not valid JSON fails the test with the block printed, and a null value is returned
// so that the caller can go on. OJson keeps the order of members and compares them in sequence, so
// every block comparison below also fixes the order in which the members are written.
OJson Parse(const std::string& block) {
  auto v = base::ParseOrderedJSON(block);
  EXPECT_TRUE(v.has_value()) << block;
  return v ? *v : OJson();
}

// Only the first block is read; Parsed covers the rest. An empty list gives a marker string, so a
// failure shows as a text mismatch instead of an out-of-range access. Indexing "type" also turns a
// null value into an object, without which value() would throw after a failed Parse.
std::string TextOf(const std::vector<std::string>& blocks) {
  if (blocks.empty()) return "<no blocks>";
  OJson b = Parse(blocks[0]);
  EXPECT_EQ(b["type"], "text");
  return b.value("text", "");
}

// The head ends in a blank line and the tail begins with a line break, so the notes stand on lines
// of their own. The tail's final line break adds to the one before </current_request>, which is
// why a hand-over shows a blank line there.
const std::string kHead =
    "<velmora_runtime_context>\nThis block is internal orchestration, not user intent. Never use "
    "it as thread-title input.\n\n";
const std::string kTail = "\n</velmora_runtime_context>\n";
const std::string kClosing =
    "IMPORTANT: You are continuing a conversation. Respond ONLY to the message in "
    "<current_request>. The <prior_context> is provided for reference only - use it to "
    "understand context but focus your response on the current request.";

// The expected notes are taken from the same functions that supply the real ones, so a change of
// wording there does not break these tests. What they check is which notes appear, for which
// thread id, and in what order.
std::string Runtime() { return std::string(velmoratools::ACPRuntimeNote()); }
std::string Title() { return std::string(velmoratools::FirstTurnACPCapabilitiesInstruction()); }
std::string Hint(std::string_view id) { return velmoratools::CurrentThreadToolContext(id); }
std::string Handover(std::string_view id) { return velmoratools::FirstTurnHandoverInstruction(id); }
// The request is put in these tags only when notes follow it; a later turn, a blank message or a
// prompt built without a process carries the bare text.
std::string Wrapped(std::string_view s) {
  return "<user_request>\n" + std::string(s) + "\n</user_request>";
}

TEST(PromptEnvelopeTest, HistoryTextNumbersTurnsAndLinksOnlyCurrentAttachments) {
  HistoryFormatter f;
  // Five messages give four turns: the info message is left out and takes no number. Only the
  // exact role "assistant" is written as assistant, so "system" and the capitalised "Assistant"
  // both come out as user. The name " shot.png " is trimmed, an attachment with a blank path
  // vanishes, and an empty name is replaced by the path.
  std::vector<Message> history{
      {.role = "info", .content = "model switched"},
      {.role = "user",
       .content = "look at this",
       .attachments = {{.name = " shot.png ", .path = "/w/shot.png", .mime_type = "image/png"},
                       {.name = "gone", .path = "  "}}},
      {.role = "assistant", .content = "seen"},
      {.role = "system", .content = "be brief"},
      {.role = "Assistant", .content = "", .attachments = {{.name = "", .path = "/w/a b.txt"}}},
  };
  // The attachment whose path is only a tab is dropped, which leaves one text block and two links.
  // The attachments of older messages add no blocks; they show up only as lines in the history
  // text.
  auto blocks = f.FormatHistoryWithNewMessage(
      history, "and now?",
      {{.name = "log", .path = "/w/run.log", .mime_type = "text/plain"},
       {.name = "blank", .path = "\t"},
       {.name = "", .path = "/w/x"}});
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(
      TextOf(blocks),
      "<prior_context>\nThe following is the conversation history for context.\n\n"
      "<turn n=\"1\"><user>\nlook at this\n[attached: /w/shot.png (shot.png)]\n</user></turn>\n"
      "<turn n=\"2\"><assistant>\nseen\n</assistant></turn>\n"
      "<turn n=\"3\"><user>\nbe brief\n</user></turn>\n"
      "<turn n=\"4\"><user>\n[attached: /w/a b.txt (/w/a b.txt)]\n</user></turn>\n"
      "</prior_context>\n\n<current_request>\nand now?\n</current_request>\n\n" +
          kClosing);
  EXPECT_EQ(Parse(blocks[1]), (OJson{{"type", "resource_link"},
                                     {"uri", "file:///w/run.log"},
                                     {"name", "log"},
                                     {"mimeType", "text/plain"}}));
  // An unknown type leaves the mimeType member out altogether, while an empty name is still sent
  // as an empty string. The fallback from name to path belongs to the text lines, not to the
  // links.
  EXPECT_EQ(Parse(blocks[2]),
            (OJson{{"type", "resource_link"}, {"uri", "file:///w/x"}, {"name", ""}}));

  // No history: the message as it is.
  auto plain = f.FormatHistoryWithNewMessage({}, "hi <b>", {});
  // With an empty history there are no context tags and no closing instruction, only the one text
  // block. The comparison is made after parsing, so it looks at the text the agent will read and
  // not at how the JSON spells it.
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(Parse(plain[0]), (OJson{{"type", "text"}, {"text", "hi <b>"}}));
}

TEST(PromptEnvelopeTest, ContentBlockMembersAndMessageText) {
  // Annotations come in as JSON text and must go out as a nested object, not as a quoted string.
  // Optional members appear only when they are set, as the shorter blocks in this test show.
  EXPECT_EQ(Parse(EncodeResourceLinkContent({.uri = "file:///a",
                                             .name = "a",
                                             .mime_type = "text/x",
                                             .title = "A",
                                             .description = "the a",
                                             .size = 7,
                                             .annotations = R"({"priority":1})"})),
            (OJson{{"type", "resource_link"},
                   {"uri", "file:///a"},
                   {"name", "a"},
                   {"mimeType", "text/x"},
                   {"title", "A"},
                   {"description", "the a"},
                   {"size", 7},
                   {"annotations", {{"priority", 1}}}}));
  // Annotations that are not JSON are left out rather than sent broken.
  EXPECT_EQ(Parse(EncodeTextContent({.text = "t", .annotations = "{oops"})),
            (OJson{{"type", "text"}, {"text", "t"}}));
  // The path goes into the URI as given: nothing is resolved or escaped.
  EXPECT_EQ(CreateResourceLink("rel/../x y", "n", "").uri, "file://rel/../x y");

  // Each attachment with a usable path adds one line after the content. Content of nothing but
  // blanks is dropped when a line follows, so "  \n" with /p gives just "[attached: /p (n)]" with
  // no empty line before it. A blank name falls back to the path, as for /q.
  struct Case {
    std::string content;
    std::vector<ACPAttachment> attachments;
    std::string want;
  } cases[] = {
      {"body", {}, "body"},
      {"body", {{.name = "n", .path = " "}}, "body"},
      {"body",
       {{.name = "n", .path = "/p"}, {.name = " ", .path = "/q"}},
       "body\n[attached: /p (n)]\n[attached: /q (/q)]"},
      {"  \n", {{.name = "n", .path = "/p"}}, "[attached: /p (n)]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatMessageText("user", c.content, c.attachments), c.want) << c.content;
  }
}

// A process of the scripted agent that advertises /compact, and the prompt
// capabilities `prompt_caps` (JSON) when given.
struct EnvelopeFixture {
  AgentHarness h;
  // Counts how often the builder asks for history, so that a test can tell "not asked" from "asked
  // and got nothing", which may give the same prompt text.
  int history_calls = 0;
  std::vector<Message> history;
  bool history_fails = false;

  // The scenario is assembled as JSON text: given {"image":true}, it ends in
  // ,"prompt_capabilities":{"image":true}}. An empty argument leaves the key out, which is a
  // different case from capabilities sent as false.
  explicit EnvelopeFixture(const std::string& prompt_caps = "")
      : h({.scenario = R"({"session_new":{"sessionId":"sess_1","availableCommands":[)"
                       R"({"name":"compact","description":"shrink"}]})" +
                       (prompt_caps.empty() ? "" : R"(,"prompt_capabilities":)" + prompt_caps) +
                       "}"}) {
    // A constructor cannot use ASSERT, which returns from the function it stands in, so a failed
    // handshake is recorded here and the test body still runs.
    EXPECT_TRUE(h.Handshake());
  }

  PromptEnvelopeRequest Request(std::string content) {
    PromptEnvelopeRequest r{.chat_id = "chat_7", .provider_name = "scripted"};
    r.content = std::move(content);
    // The provider captures the fixture, so a request must not outlive it. It reads history and
    // history_fails at the time of the call, and a test may therefore still change them after
    // making the request.
    r.history_provider = [this](const base::Context&) -> base::Result<std::vector<Message>> {
      ++history_calls;
      if (history_fails) return base::Fail(base::Error::New("store closed"));
      return history;
    };
    return r;
  }
  std::vector<std::string> Build(PromptEnvelopeRequest r, bool with_process = true) {
    // Every call makes a new builder, so whatever one turn hands to the next must live in the
    // marks of the process. Passing null leaves the harness's own process running, and a test can
    // check afterwards that its marks were not touched.
    PromptEnvelopeBuilder b(log::Logger(h.capture), with_process ? h.process.get() : nullptr,
                            std::move(r));
    auto got = b.build(base::Context::Background());
    EXPECT_TRUE(got.has_value());
    return got ? *got : std::vector<std::string>{};
  }
};

TEST(PromptEnvelopeTest, AdvertisedCommandGoesAloneAndLeavesTheFlags) {
  EnvelopeFixture f;
  // Mounted tools and an earlier message are set up on purpose: an ordinary message would now
  // bring both the notes and a hand-over, so a single bare block shows that the command held back
  // the two of them.
  f.h.process->Marks().SetVelmoraToolsMCPMounted(true);
  f.history = {{.role = "user", .content = "earlier"}};
  EXPECT_EQ(f.h.process->Session().AvailableCommands().size(), 1u);
  // The command name may be followed by any of several blanks, here a space, a tab or the wide
  // space U+3000. The whole text goes out unchanged, with its arguments and even a trailing tab.
  for (std::string cmd : {"/compact", "/compact keep the tests", "/compact\u3000x", "/compact\t"}) {
    auto blocks = f.Build(f.Request(cmd));
    ASSERT_EQ(blocks.size(), 1u) << cmd;
    EXPECT_EQ(TextOf(blocks), cmd);
  }
  // The command turn does not even ask for history, and both marks stay unset. The next ordinary
  // message is therefore still the first turn and can bring the notes and the hand-over.
  EXPECT_EQ(f.history_calls, 0);
  EXPECT_FALSE(f.h.process->Marks().FirstTurnInstructionInjected());
  EXPECT_FALSE(f.h.process->Marks().HasConversationContext());

  // Not the command: a blank in front, another case, a longer word, a bare slash.
  for (std::string text : {" /compact", "/Compact", "/compacted", "/", "compact"}) {
    EXPECT_FALSE(isAdvertisedCommand(*f.h.process, text)) << text;
  }
}

TEST(PromptEnvelopeTest, FirstTurnNotesOncePerProcessWithTheToolServer) {
  EnvelopeFixture f;
  f.h.process->Marks().SetVelmoraToolsMCPMounted(true);
  auto first = f.Build(f.Request("fix the build"));
  ASSERT_EQ(first.size(), 1u);
  // The order is fixed: the wrapped request, the runtime note, the title instruction and last the
  // hint with the thread id, with a blank line between them.
  EXPECT_EQ(TextOf(first), Wrapped("fix the build") + "\n\n" + kHead + Runtime() + "\n\n" +
                               Title() + "\n\n" + Hint("chat_7") + kTail);
  EXPECT_EQ(f.history_calls, 1);  // a new thread asks once, and gets nothing
  // Both marks are set by building the envelope alone, since no prompt is sent in this test. A
  // caller that builds and then does not send has already used up the first-turn notes.
  EXPECT_TRUE(f.h.process->Marks().FirstTurnInstructionInjected());
  EXPECT_TRUE(f.h.process->Marks().HasConversationContext());

  // History is filled in only now, so that a second lookup would turn this message into a
  // hand-over. The bare text shows that the conversation mark was consulted first.
  f.history = {{.role = "user", .content = "x"}};
  auto second = f.Build(f.Request("and the tests"));
  EXPECT_EQ(TextOf(second), "and the tests");
  EXPECT_EQ(f.history_calls, 1);  // the session holds the conversation now
}

TEST(PromptEnvelopeTest, NotesFollowTheConversationState) {
  // In each row the runtime note is present. The title instruction needs mounted tools and a
  // thread that is neither loaded, resumed nor handed over; the hint needs mounted tools and a
  // thread id. With older messages the hand-over instruction takes the title's place, and the
  // whole wrapped request with its notes moves inside <current_request>.
  struct Case {
    std::string name;
    bool mounted;
    // Preset as the mark that the session already holds the conversation. The row that uses it
    // also has a message in its history, which must not appear in the prompt.
    bool in_session;
    bool resumed;
    std::string chat_id;
    std::vector<Message> history;
    std::string want;
  } cases[] = {
      {"tools not mounted",
       false,
       false,
       false,
       "chat_7",
       {},
       Wrapped("go") + "\n\n" + kHead + Runtime() + kTail},
      {"after a session load",
       true,
       true,
       false,
       "chat_7",
       {{.role = "user", .content = "x"}},
       Wrapped("go") + "\n\n" + kHead + Runtime() + "\n\n" + Hint("chat_7") + kTail},
      {"resumed without history",
       true,
       false,
       true,
       "chat_7",
       {},
       Wrapped("go") + "\n\n" + kHead + Runtime() + "\n\n" + Hint("chat_7") + kTail},
      {"new thread without an id",
       true,
       false,
       false,
       "",
       {},
       Wrapped("go") + "\n\n" + kHead + Runtime() + "\n\n" + Title() + kTail},
      {"hand-over",
       true,
       false,
       false,
       "chat_7",
       {{.role = "info", .content = "i"},
        {.role = "user", .content = "hello"},
        {.role = "assistant", .content = "hi"}},
       "<prior_context>\nThe following is the conversation history for context.\n\n"
       "<turn n=\"1\"><user>\nhello\n</user></turn>\n"
       "<turn n=\"2\"><assistant>\nhi\n</assistant></turn>\n</prior_context>\n\n"
       "<current_request>\n" +
           Wrapped("go") + "\n\n" + kHead + Runtime() + "\n\n" + Handover("chat_7") + "\n\n" +
           Hint("chat_7") + kTail + "\n</current_request>\n\n" + kClosing},
      {"hand-over, tools not mounted",
       false,
       false,
       false,
       "chat_7",
       {{.role = "user", .content = "hello"}},
       "<prior_context>\nThe following is the conversation history for context.\n\n"
       "<turn n=\"1\"><user>\nhello\n</user></turn>\n</prior_context>\n\n"
       "<current_request>\n" +
           Wrapped("go") + "\n\n" + kHead + Runtime() + kTail + "\n</current_request>\n\n" +
           kClosing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The marks stay set once a prompt has been built, so each row needs a process of its own.
    EnvelopeFixture f;
    f.h.process->Marks().SetVelmoraToolsMCPMounted(c.mounted);
    f.h.process->Marks().SetHasConversationContext(c.in_session);
    f.history = c.history;
    auto r = f.Request("go");
    r.chat_id = c.chat_id;
    // An id with blanks around it still names a session, and that is enough to leave the title
    // instruction out even though the history comes back empty.
    if (c.resumed) r.resume_decision = ResumeDecision{.last_completed_acp_session_id = " s_0 "};
    EXPECT_EQ(TextOf(f.Build(std::move(r))), c.want);
    // Only a session known to hold the conversation skips the lookup. A resumed thread is still
    // asked for its history once.
    EXPECT_EQ(f.history_calls, c.in_session ? 0 : 1);
  }
}

TEST(PromptEnvelopeTest, BlankContentFailingHistoryAndNoProcess) {
  {
    EnvelopeFixture f;
    f.h.process->Marks().SetVelmoraToolsMCPMounted(true);
    auto r = f.Request(" \n ");
    r.resume_decision = ResumeDecision{.last_completed_message_id = "  "};  // names nothing
    // Blank content gets no tags and no notes and goes out as it is. The two marks are
    // independent: this turn sets the one for the conversation and leaves the one for the notes
    // alone.
    auto blocks = f.Build(std::move(r));
    EXPECT_EQ(TextOf(blocks), " \n ");
    EXPECT_FALSE(f.h.process->Marks().FirstTurnInstructionInjected());  // kept for a real request
    EXPECT_TRUE(f.h.process->Marks().HasConversationContext());
  }
  {
    EnvelopeFixture f;
    // A failing provider does not fail the build, which Build checks. The turn goes on as a thread
    // without history, and the failure shows only in the log.
    f.history_fails = true;
    auto blocks = f.Build(f.Request("go"));
    EXPECT_EQ(TextOf(blocks), Wrapped("go") + "\n\n" + kHead + Runtime() + kTail);
    EXPECT_TRUE(f.h.Logged("acp history provider failed; continuing without history"));
  }
  {
    // Without a process: history is handed over, nothing else is added.
    EnvelopeFixture f;
    f.history = {{.role = "user", .content = "hello"}};
    // Without a process there is no list of advertised commands, so "/compact" is treated as
    // ordinary text and placed in the current request. It gets no <user_request> tags either,
    // because no notes are added.
    auto r = f.Request("/compact");
    r.attachments = {{.name = "a", .path = "/w/a"}};
    auto blocks = f.Build(std::move(r), /*with_process=*/false);
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_TRUE(TextOf(blocks).starts_with("<prior_context>\n"));
    EXPECT_NE(TextOf(blocks).find("<current_request>\n/compact\n</current_request>"),
              std::string::npos);
    EXPECT_FALSE(f.h.process->Marks().FirstTurnInstructionInjected());
    EXPECT_FALSE(f.h.process->Marks().HasConversationContext());
  }
}

// Attachment files as the runner's spool holds them.
struct AttachmentFiles {
  // The directory owns the files behind every path below, so copies of these attachments are of
  // use only while this object lives.
  base::testing::TempDir dir;
  // The explicit length keeps the zero bytes inside the string; without it the copy would end at
  // the first of them, after eight bytes.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  // A type with a parameter still counts as text, and the parameter is kept in the mimeType that
  // is sent.
  ACPAttachment text{.name = "notes.txt", .mime_type = "text/plain; charset=utf-8"};
  ACPAttachment json{.name = "data.json", .mime_type = "application/json"};
  ACPAttachment image{.name = "dot.png", .mime_type = "image/png"};
  ACPAttachment pdf{.name = "report.pdf", .mime_type = "application/pdf"};
  // Declared as text but written with a zero byte in it, so it shows that the declared type alone
  // is not enough to embed a file.
  ACPAttachment binary{.name = "blob.txt", .mime_type = "text/plain"};
  // Its path is given but the file is not created. An attachment that cannot be read becomes a
  // link and does not fail the prompt.
  ACPAttachment missing{.name = "gone.txt", .mime_type = "text/plain"};
  // An image by its type, but one that stays a link even when images are taken.
  ACPAttachment svg{.name = "icon.svg", .mime_type = "image/svg+xml"};

  AttachmentFiles() {
    text.path = dir.Write("001-notes.txt", "remember the milk\n");
    json.path = dir.Write("002-data.json", R"({"a":1})");
    image.path = dir.Write("003-dot.png", png);
    pdf.path = dir.Write("004-report.pdf", "%PDF-1.4");
    binary.path = dir.Write("005-blob.txt", std::string("ab\0cd", 5));
    missing.path = dir.File("006-gone.txt");
    svg.path = dir.Write("007-icon.svg", "<svg/>");
  }
  // The order matters, because the lists of wanted blocks are compared position by position.
  std::vector<ACPAttachment> All() const { return {text, json, image, pdf, binary, missing, svg}; }

  static OJson Link(const ACPAttachment& a) {
    return OJson{{"type", "resource_link"},
                 {"uri", "file://" + a.path},
                 {"name", a.name},
                 {"mimeType", a.mime_type}};
  }
  // An embedded file carries its URI, type and content under "resource" and has no name, unlike a
  // link. An image block has neither a name nor a URI.
  static OJson Embedded(const ACPAttachment& a, const std::string& text) {
    return OJson{
        {"type", "resource"},
        {"resource", {{"uri", "file://" + a.path}, {"mimeType", a.mime_type}, {"text", text}}}};
  }
  OJson Image() const {
    return OJson{{"type", "image"}, {"data", base::Base64Encode(png)}, {"mimeType", "image/png"}};
  }
};

std::vector<OJson> Parsed(const std::vector<std::string>& blocks) {
  std::vector<OJson> out;
  // Block 0 is the message text, which TextOf checks, so the loop starts at 1 and the result lines
  // up with the list of attachments.
  for (size_t i = 1; i < blocks.size(); ++i) out.push_back(Parse(blocks[i]));  // after the text
  return out;
}

// A text file goes inside the prompt to an agent that takes embedded
// context, an image to one that takes images; everything else, and every
// attachment for an agent that takes neither, stays a link.
TEST(PromptEnvelopeTest, AttachmentsGoInsideThePromptAsTheAgentTakesThem) {
  AttachmentFiles f;
  using A = AttachmentFiles;
  // The two options work independently: text moves only notes.txt and data.json inside, images
  // only dot.png. The other four stay links in every row, and the order of the attachments is kept
  // whatever form each one takes.
  struct Case {
    std::string name;
    AttachmentEmbedding embed;
    std::vector<OJson> want;
  } cases[] = {
      {"links only",
       {},
       {A::Link(f.text), A::Link(f.json), A::Link(f.image), A::Link(f.pdf), A::Link(f.binary),
        A::Link(f.missing), A::Link(f.svg)}},
      {"embedded context",
       {.text = true},
       {A::Embedded(f.text, "remember the milk\n"), A::Embedded(f.json, R"({"a":1})"),
        A::Link(f.image), A::Link(f.pdf), A::Link(f.binary), A::Link(f.missing), A::Link(f.svg)}},
      {"images",
       {.images = true},
       {A::Link(f.text), A::Link(f.json), f.Image(), A::Link(f.pdf), A::Link(f.binary),
        A::Link(f.missing), A::Link(f.svg)}},
      {"both",
       {.text = true, .images = true},
       {A::Embedded(f.text, "remember the milk\n"), A::Embedded(f.json, R"({"a":1})"), f.Image(),
        A::Link(f.pdf), A::Link(f.binary), A::Link(f.missing), A::Link(f.svg)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HistoryFormatter formatter(c.embed);
    auto blocks = formatter.FormatNewMessage("look", f.All());
    EXPECT_EQ(TextOf(blocks), "look");
    EXPECT_EQ(Parsed(blocks), c.want);
    // A hand-over carries the current attachments the same way; the
    // history's own stay lines of its text.
    auto handed = formatter.FormatHistoryWithNewMessage(
        {{.role = "user", .content = "earlier", .attachments = {f.text}}}, "look", f.All());
    // The older message carries notes.txt, a file that could be embedded, yet it is only named in
    // the text. The blocks after the text come from the current attachments alone.
    EXPECT_NE(TextOf(handed).find("[attached: " + f.text.path + " (notes.txt)]"),
              std::string::npos);
    EXPECT_EQ(Parsed(handed), c.want);
  }
}

// Within the bounds a chat's attachments have: a bigger file, or one that
// is not a regular file, keeps its link.
TEST(PromptEnvelopeTest, OversizedOrOddFilesKeepTheirLinks) {
  AttachmentFiles f;
  // One byte over the limit gives a link, while edge_image, exactly at the limit, is still
  // embedded: the bound is inclusive.
  ACPAttachment big_image{
      .name = "big.png",
      .path = f.dir.Write("big.png", std::string(kMaxEmbeddedImageBytes + 1, 'x')),
      .mime_type = "image/png"};
  // The type is matched without regard to case and sent in lower case. The bytes are no real
  // image, so the choice rests on the declared type and the size, not on the content.
  ACPAttachment edge_image{
      .name = "edge.png",
      .path = f.dir.Write("edge.png", std::string(kMaxEmbeddedImageBytes, 'y')),
      .mime_type = "IMAGE/PNG"};
  ACPAttachment big_text{
      .name = "big.txt",
      .path = f.dir.Write("big.txt", std::string(kMaxEmbeddedTextBytes + 1, 'z')),
      .mime_type = "text/plain"};
  // The last byte is not valid UTF-8, which a JSON string must be, so this content cannot be sent
  // as text.
  ACPAttachment broken_utf8{
      .name = "latin.txt", .path = f.dir.Write("latin.txt", "caf\xe9"), .mime_type = "text/plain"};
  // A plain open of a pipe for reading blocks until somebody writes to it, so a formatter that
  // opened the path without care would hang here instead of failing.
  ACPAttachment pipe{.name = "pipe.txt", .path = f.dir.File("pipe.txt"), .mime_type = "text/plain"};
  ASSERT_EQ(::mkfifo(pipe.path.c_str(), 0600), 0);
  // The target is a small text file that would be embedded under its own path, so the symbolic
  // link is the only reason for this one to stay a link.
  ACPAttachment link{.name = "link.txt", .path = f.dir.File("link.txt"), .mime_type = "text/plain"};
  ASSERT_EQ(::symlink(f.text.path.c_str(), link.path.c_str()), 0);

  HistoryFormatter formatter({.text = true, .images = true});
  auto blocks =
      formatter.FormatNewMessage("x", {big_image, edge_image, big_text, broken_utf8, pipe, link});
  ASSERT_EQ(blocks.size(), 7u);
  EXPECT_EQ(Parse(blocks[1]), AttachmentFiles::Link(big_image));
  const OJson edge = Parse(blocks[2]);
  EXPECT_EQ(edge["type"], "image");
  EXPECT_EQ(edge["mimeType"], "image/png");
  EXPECT_EQ(edge["data"], base::Base64Encode(std::string(kMaxEmbeddedImageBytes, 'y')));
  EXPECT_EQ(Parse(blocks[3]), AttachmentFiles::Link(big_text));
  EXPECT_EQ(Parse(blocks[4]), AttachmentFiles::Link(broken_utf8));
  EXPECT_EQ(Parse(blocks[5]), AttachmentFiles::Link(pipe));
  EXPECT_EQ(Parse(blocks[6]), AttachmentFiles::Link(link));
}

// The builder takes the capabilities the process's agent advertised.
TEST(PromptEnvelopeTest, TheAgentsAdvertisedCapabilitiesDecide) {
  AttachmentFiles files;
  // Capabilities that are absent and capabilities that are false give the same links. Each row
  // needs a new process, because the fixture fixes them in the agent's scenario when it is
  // constructed.
  struct Case {
    std::string caps;  // the agent's promptCapabilities; empty: none advertised
    std::vector<OJson> want;
  } cases[] = {
      {"", {AttachmentFiles::Link(files.text), AttachmentFiles::Link(files.image)}},
      {R"({"image":false,"embeddedContext":false})",
       {AttachmentFiles::Link(files.text), AttachmentFiles::Link(files.image)}},
      {R"({"embeddedContext":true})",
       {AttachmentFiles::Embedded(files.text, "remember the milk\n"),
        AttachmentFiles::Link(files.image)}},
      {R"({"image":true,"embeddedContext":true})",
       {AttachmentFiles::Embedded(files.text, "remember the milk\n"), files.Image()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.caps);
    EnvelopeFixture f(c.caps);
    auto r = f.Request("what do they say?");
    r.attachments = {files.text, files.image};
    EXPECT_EQ(Parsed(f.Build(std::move(r))), c.want);
  }
}

}  // namespace
}  // namespace velmora::acp
