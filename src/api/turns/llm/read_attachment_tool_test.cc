/*
 * Runs the tool through the registry, over a real store, artifact handler and files, and compares
 * the text the model would receive. Tests upload files, attach them to messages where a path is
 * involved, register the tool and then call it. Success and error results are folded into one
 * string, so a table of cases can hold both. The cases cover window edges, refused content, lookup
 * by path and files that are not regular.
 */
#include "api/turns/llm/read_attachment_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "api/chats/attachment_artifact_handler.h"
#include "api/turns/turn_routes_testing.h"

namespace velmora::api {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

// read_attachment bound to the fixture's chat over the real store and the
// real artifact handler.
class ReadAttachmentTool : public ::testing::Test {
 protected:
  // The registry starts empty; each test registers the tool itself, because the host path switch
  // is fixed at that moment.
  void SetUp() override {
    artifacts = NewAttachmentArtifactHandler(f.store, f.dir.File("attachments"));
    registry = mcp::NewToolRegistry();
  }

  void Register(bool allow_host_paths = false) {
    ASSERT_TRUE(registerReadAttachmentTool(
        *registry, f.chat,
        {.resolver = artifacts, .messages = f.store.get(), .allow_host_paths = allow_host_paths}));
  }

  // Returns a value, so it must use EXPECT: a fatal ASSERT is allowed only in functions returning
  // void. A failed upload gives an empty id.
  std::string Upload(const std::string& name, const std::string& type, const std::string& data) {
    auto a = artifacts->createManagedArtifact(f.ctx, f.chat, name, type, data);
    EXPECT_TRUE(a) << a.error().message();
    return a ? a->artifact_id.value_or("") : "";
  }

  // A user message of the chat that attached `attachments`.
  void Attach(std::vector<AttachmentMetadata> attachments) {
    Message m;
    m.role = "user";
    m.content = "see attached";
    m.attachments = std::move(attachments);
    // A fatal failure leaves only this helper, so the tests wrap calls to it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_TRUE(f.store->AddMessage(f.ctx, f.chat, m));
  }

  // The tool's text, or "error: <text>" for an error result.
  std::string Call(const Json& args) {
    // "call failed: " marks a call the registry itself could not carry out, which keeps it
    // distinct from an error result of the tool.
    auto r = registry->Execute(f.ctx, "read_attachment", args.dump());
    if (!r) return "call failed: " + r.error().message();
    std::string text = r->content.empty() ? "" : r->content[0].text;
    return r->is_error ? "error: " + text : text;
  }

  // Declared first so that it is destroyed last: the registered handler holds a plain pointer to
  // this fixture's store.
  testing::TurnRoutesFixture f;
  std::shared_ptr<AttachmentArtifactHandler> artifacts;
  std::shared_ptr<mcp::ToolRegistry> registry;
};

TEST_F(ReadAttachmentTool, TheDefinitionIsAClosedReadTool) {
  Register();
  auto tool = registry->Get("read_attachment");
  ASSERT_TRUE(tool);
  EXPECT_EQ(tool->kind, "read");
  Json schema = Json::parse(tool->tool.input_schema.text);
  EXPECT_EQ(schema["additionalProperties"], false);
  // Either name may be used, so neither can be marked as required.
  EXPECT_FALSE(schema.contains("required"));
  EXPECT_EQ(schema["properties"]["maxBytes"]["maximum"], 65536);
  EXPECT_EQ(schema["properties"]["offset"]["minimum"], 0);
}

TEST_F(ReadAttachmentTool, WindowsOfAnUploadedTextFile) {
  Register();
  // 70000 bytes are one full window of 65536 and a rest of 4464.
  const std::string big(70000, 'x');
  const std::string id = Upload("big.txt", "text/plain", big);
  // Exactly one window long, to show that a file ending at the limit gets no truncation notice.
  const std::string exact = Upload("exact.md", "text/markdown", std::string(65536, 'y'));
  const std::string head = "attachment: " + id + " (big.txt, text/plain)\n\n";
  ASSERT_FALSE(id.empty());

  struct Case {
    std::string name;
    Json args;
    std::string want;  // the whole answer
  };
  const std::string first = head + std::string(65536, 'x') + "\n\n[truncated after 65536 bytes]";
  // Every answer is compared whole, header and notice included. An offset beyond the end is
  // expected to give the header alone, and limits of 0, -3 and 70000 the same answer as no limit.
  const std::vector<Case> cases = {
      {"from the start", {{"artifactId", id}}, first},
      {"the rest, no notice",
       {{"artifactId", id}, {"offset", 65536}},
       head + std::string(4464, 'x')},
      {"a window inside",
       {{"artifactId", id}, {"offset", 10}, {"maxBytes", 5}},
       head + "xxxxx\n\n[truncated after 5 bytes from offset 10]"},
      {"maxBytes 0 reads the default", {{"artifactId", id}, {"maxBytes", 0}}, first},
      {"negative maxBytes", {{"artifactId", id}, {"maxBytes", -3}}, first},
      {"maxBytes above the cap", {{"artifactId", id}, {"maxBytes", 70000}}, first},
      {"beyond the end", {{"artifactId", id}, {"offset", 900000}}, head},
      {"exactly the limit is whole",
       {{"artifactId", exact}},
       "attachment: " + exact + " (exact.md, text/markdown)\n\n" + std::string(65536, 'y')},
      {"the artifact id wins over a path", {{"artifactId", id}, {"path", "/etc/passwd"}}, first},
      {"artifact ids are trimmed",
       {{"artifactId", " " + id + " "}, {"maxBytes", 1}},
       head + "x\n\n[truncated after 1 bytes]"},
      {"negative offset",
       {{"artifactId", id}, {"offset", -1}},
       "error: offset must be non-negative"},
      {"nothing named", Json::object(), "error: artifactId or path is required"},
      {"blank names",
       {{"artifactId", "  "}, {"path", " "}},
       "error: artifactId or path is required"},
  };
  for (const Case& c : cases) {
    const std::string got = Call(c.args);
    // Only the ends are shown: the windows are 64 KiB.
    EXPECT_TRUE(got == c.want) << c.name << ": " << got.size() << " bytes, want " << c.want.size()
                               << "\n"
                               << got.substr(0, 120) << " ... "
                               << got.substr(got.size() > 80 ? got.size() - 80 : 0);
  }
  // Only the prefix is checked here, as the rest of the message comes from the artifact handler.
  EXPECT_THAT(Call({{"artifactId", "att_unknown"}}), ::testing::StartsWith("error: "));
  EXPECT_THAT(Call({{"artifactId", 7}}), ::testing::StartsWith("error: invalid input"));
  // The arguments must be an object; an array fails in decoding, like a wrongly typed id.
  EXPECT_THAT(Call(Json::array({1})), ::testing::StartsWith("error: invalid input"));
}

TEST_F(ReadAttachmentTool, BinaryAndBrokenTextIsRefused) {
  Register();
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // The length is passed explicitly, since a string built from the literal alone would stop at the
  // zero byte.
  const std::string zero = Upload("z.txt", "text/plain", std::string("a\0b", 3));
  const std::string text = Upload("e.txt", "text/plain", "ab" + euro + "cd");
  const std::string binary =
      "error: attachment appears to be binary and cannot be read as UTF-8 text";
  EXPECT_EQ(Call({{"artifactId", zero}}), binary);
  // A window that starts or ends inside the character is no text.
  EXPECT_EQ(Call({{"artifactId", text}, {"maxBytes", 3}}), binary);
  // The text is a, b, three bytes of the euro sign, c, d, so offset 3 starts at the sign's second
  // byte.
  EXPECT_EQ(Call({{"artifactId", text}, {"offset", 3}}), binary);
  // Five bytes end just after the sign and are accepted. Two bytes remain, so a truncation notice
  // follows and only a part of the answer is compared.
  EXPECT_THAT(Call({{"artifactId", text}, {"maxBytes", 5}}), HasSubstr("ab" + euro));
}

// Shows that the history, not the file system, decides which paths can be read. "docs/notes.txt"
// is never created on disk, so reading "managed notes" through it proves that the artifact was
// used.
TEST_F(ReadAttachmentTool, PathsAreLookedUpInTheChatsOwnHistory) {
  const std::string id = Upload("notes.txt", "text/plain", "managed notes");
  const std::string host = f.dir.File("host.txt");
  { std::ofstream(host) << "host notes"; }
  // The first attachment has an artifact and a path, the second only a host path, which needs the
  // switch to be read.
  ASSERT_NO_FATAL_FAILURE(
      Attach({{.artifact_id = id, .name = "notes.txt", .path = "docs/notes.txt"},
              {.name = "host.txt", .mime_type = "text/x-log", .path = host}}));
  // The same path attached again later: the earlier message wins.
  ASSERT_NO_FATAL_FAILURE(
      Attach({{.name = "again.txt", .mime_type = "text/csv", .path = "docs/notes.txt"}}));
  Register(/*allow_host_paths=*/true);

  struct Case {
    std::string name, path, want;
  };
  // The cleaned host path goes through a directory "x" that the test does not create: paths are
  // matched as text, without asking the file system.
  const std::vector<Case> cases = {
      // Resolved by the attachment's artifact, written loosely.
      {"through its artifact", "./docs//notes.txt",
       "attachment: " + id + " (notes.txt, text/plain)\n\nmanaged notes"},
      {"a host file", host, "attachment: " + host + " (host.txt, text/x-log)\n\nhost notes"},
      {"a host file, cleaned", f.dir.path() + "/./x/../host.txt",
       "attachment: " + host + " (host.txt, text/x-log)\n\nhost notes"},
      {"never attached", "/etc/passwd", "error: attachment path is not attached to this thread"},
      {"root of nothing", ".", "error: path is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(Call({{"path", c.path}}), c.want) << c.name;

  // Without the host path switch only managed files are read.
  registry = mcp::NewToolRegistry();
  // The same history with the switch off: the host file is refused by name, while the attachment
  // with an artifact still reads.
  Register(/*allow_host_paths=*/false);
  EXPECT_THAT(Call({{"path", host}}), HasSubstr("names a host path"));
  EXPECT_THAT(Call({{"path", "docs/notes.txt"}}), HasSubstr("managed notes"));
}

// A host path an earlier message attached may since have become something
// else: a named pipe must not hold the turn, a link must not be followed.
TEST_F(ReadAttachmentTool, OnlyARegularFileIsOpened) {
  const std::string fifo = f.dir.File("pipe");
  // Nobody writes to this pipe, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string secret = f.dir.File("secret.txt");
  { std::ofstream(secret) << "secret"; }
  const std::string link = f.dir.File("link.txt");
  // The target exists and is readable text, so a refusal can only be due to the link.
  std::filesystem::create_symlink(secret, link);
  const std::string dir = f.dir.File("folder");
  std::filesystem::create_directory(dir);
  // All four are attached and host paths allowed, so the lookup succeeds and the outcome depends
  // on opening the file.
  ASSERT_NO_FATAL_FAILURE(Attach({{.name = "p", .path = fifo},
                                  {.name = "l", .path = link},
                                  {.name = "d", .path = dir},
                                  {.name = "gone", .path = f.dir.File("gone.txt")}}));
  Register(/*allow_host_paths=*/true);
  const auto start = std::chrono::steady_clock::now();
  for (const std::string& p : {fifo, link, dir}) {
    EXPECT_EQ(Call({{"path", p}}), "error: attachment path is not a regular file") << p;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // A missing file is a read failure, not a wrong kind of file. The system's reason follows the
  // colon and is left unchecked, since its wording varies.
  EXPECT_THAT(Call({{"path", f.dir.File("gone.txt")}}),
              ::testing::StartsWith("error: attachment could not be read: "));
}

}  // namespace
}  // namespace velmora::api
