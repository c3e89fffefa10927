/*
 * Checks how a chat message's attachments turn into prompt footers, inline images for the model,
 * files for the runner and metadata. Most tests store bytes through the real artifact handler,
 * reduce the result to an id as a client would send it, and pass that to Prepare, which has to
 * resolve it within the same chat. Failures are compared by exact message as well as by error
 * class. The last test replays saved metadata, where attachments that can't be loaded are skipped
 * instead of failing the call.
 */
#include "api/turns/events/attachment_processor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "api/chats/attachment_artifact_handler.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/base64.h"

namespace velmora::api {
namespace {

using namespace std::string_literals;
namespace fs = std::filesystem;

// The s suffix keeps the embedded zero bytes. Built from a plain literal, the string would end at
// the first zero and hold 8 bytes instead of 16.
const std::string kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s;

// A chat in a SQLite store and the real artifact handler as the resolver.
struct Fixture {
  // Declared first because the members below are initialised from it, and so it is destroyed after
  // them.
  testing::StoreFixture f;
  // The empty deleter leaves ownership with f. This pointer only lends the store to the handler,
  // so no copy of it may outlive the fixture.
  std::shared_ptr<api::Store> store{f.store.get(), [](auto*) {}};
  std::shared_ptr<AttachmentArtifactHandler> handler =
      NewAttachmentArtifactHandler(store, (f.dir / "attachments").string());
  std::string chat;

  // The rows go in from parent to child, as each names an id added before it, and the chat comes
  // last because it needs sess_1.
  Fixture() {
    f.AddAccount("a");
    f.AddWorkspace("ws_1", "W", "2025-03-01T09:00:00Z", "acct_a");
    f.AddProject("wsp_1", "ws_1", f.MakeDir("repo"));
    f.AddSession("sess_1", "ws_1", "wsp_1", "default", "2025-03-01T09:00:00Z");
    chat = store->CreateChat(f.ctx, CreateChatRequest{.session_id = "sess_1"})->id;
  }
  // With no type given, the handler settles the MIME type itself: the tests below expect image/png
  // for x.png and text/markdown for notes.md.
  AttachmentInput Stored(std::string_view name, std::string_view data, std::string_view type = "") {
    auto in = handler->createManagedArtifact(f.ctx, chat, name, type, data);
    EXPECT_TRUE(in) << in.error().message();
    return *in;
  }
  // Carries the id alone, so name, type and size must come from the store. The added spaces make
  // each use also check that the id is trimmed.
  AttachmentInput Ref(const AttachmentInput& stored) {
    return AttachmentInput{.artifact_id = " " + *stored.artifact_id + " "};
  }
};

TEST(AttachmentProcessorTest, FootersTable) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<AttachmentMetadata> metadata;
    std::string out;
  };
  const AttachmentMetadata managed{
      .artifact_id = "att_1", .name = "x.png", .mime_type = "image/png"};
  // A blank name or type counts as missing, so this footer falls back to "attachment" and
  // "application/octet-stream".
  const AttachmentMetadata second{.artifact_id = "att_2", .name = " ", .mime_type = " "};
  // The text is trimmed only when a footer is written: "  look  " becomes "look", while "  a "
  // with an attachment that has neither id nor path stays as it is. Blank text gives the footer
  // without a leading blank line.
  const Case cases[] = {
      {"no attachments keeps the text untrimmed", "  hi  ", {}, "  hi  "},
      {"white space only", " \n ", {managed}, "[attached file: att_1 (x.png, image/png)]"},
      {"trimmed text, blank line, footer",
       "  look  ",
       {managed},
       "look\n\n[attached file: att_1 (x.png, image/png)]"},
      {"two in order with defaults",
       "a",
       {managed, second},
       "a\n\n[attached file: att_1 (x.png, image/png)]\n"
       "[attached file: att_2 (attachment, application/octet-stream)]"},
      {"path identity",
       "a",
       {AttachmentMetadata{.name = "n", .mime_type = "t", .path = "/p/n"}},
       "a\n\n[attached file: /p/n (n, t)]"},
      {"no identity at all", "  a ", {AttachmentMetadata{.name = " "}}, "  a "},
  };
  for (const Case& c : cases)
    EXPECT_EQ(appendAttachmentFooters(c.text, c.metadata), c.out) << c.name;
  // Blank entries are skipped and the winner is returned trimmed, so " b " gives "b".
  EXPECT_EQ(firstNonEmpty({" ", "\t", " b ", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({" "}), "");
}

TEST(AttachmentProcessorTest, PreparesManagedArtifacts) {
  Fixture x;
  AttachmentInput png = x.Stored("x.png", kPNG);
  AttachmentInput text = x.Stored("notes.md", "# notes");
  AttachmentProcessor processor(x.handler.get());
  // The client's claims contradict the stored record. The metadata must still report the 16 bytes
  // of kPNG, not 1, and the hash computed at upload.
  AttachmentInput lying = x.Ref(png);
  lying.size_bytes = 1;
  lying.sha256 = "bogus";
  lying.name = "client.png";
  auto prepared = processor.Prepare(x.f.ctx, x.chat, " look ", {lying, x.Ref(text)});
  ASSERT_TRUE(prepared) << prepared.error().message();
  ASSERT_EQ(prepared->Metadata.size(), 2u);
  const AttachmentMetadata& m = prepared->Metadata[0];
  EXPECT_EQ(m.artifact_id, png.artifact_id);
  EXPECT_EQ(m.name, "x.png");  // the stored name wins over the client's
  EXPECT_EQ(m.mime_type, "image/png");
  EXPECT_EQ(m.storage_kind, "managed_file");
  EXPECT_EQ(m.size_bytes, static_cast<int64_t>(kPNG.size()));
  EXPECT_EQ(m.sha256, png.sha256);
  // A managed artifact is identified by its id alone; its location on disk stays out of the
  // metadata.
  EXPECT_FALSE(m.path);
  EXPECT_EQ(prepared->PromptForLLM, "look\n\n[attached file: " + *png.artifact_id +
                                        " (x.png, image/png)]\n[attached file: " +
                                        *text.artifact_id + " (notes.md, text/markdown)]");
  // The image goes inline; the text file only to the runner.
  ASSERT_EQ(prepared->LLMAttachments.size(), 1u);
  EXPECT_EQ(prepared->LLMAttachments[0].data, kPNG);
  ASSERT_EQ(prepared->RunnerAttachments.size(), 2u);
  // Runner attachments keep the order of the input, so the text file is at index 1.
  EXPECT_EQ(prepared->RunnerAttachments[1].data, "# notes");
  EXPECT_EQ(prepared->RunnerAttachments[1].artifact_id, *text.artifact_id);

  // Without attachments the prompt is passed on untrimmed, unlike " look " above.
  auto none = processor.Prepare(x.f.ctx, x.chat, "  as is ", {});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->PromptForLLM, "  as is ");
  EXPECT_TRUE(none->Metadata.empty());
}

TEST(AttachmentProcessorTest, SizeLimitsAndRefusals) {
  Fixture x;
  // The filler is the limit less the header's 16 bytes, so the file is exactly at the limit, which
  // is still accepted.
  AttachmentInput exact =
      x.Stored("a.png", kPNG + std::string(kMaxLLMImageAttachmentBytes - kPNG.size(), 'x'));
  // The upload refuses a larger image; one grown on disk since is refused
  // when a message names it.
  AttachmentInput over =
      x.Stored("b.png", kPNG + std::string(kMaxLLMImageAttachmentBytes - kPNG.size(), 'x'));
  {
    auto found = x.handler->ResolveChatAttachmentArtifact(x.f.ctx, x.chat, *over.artifact_id);
    ASSERT_TRUE(found) << found.error().message();
    // Append mode keeps the existing bytes, making the file one byte too large. The temporary
    // stream closes at the end of the statement, so the byte is on disk before Prepare reads the
    // file.
    std::ofstream(found->path, std::ios::app) << 'x';
  }
  AttachmentProcessor processor(x.handler.get());
  AttachmentProcessor no_resolver(nullptr);
  // The second argument allows attachments that name a path on the host.
  AttachmentProcessor host_paths(x.handler.get(), true);
  EXPECT_TRUE(processor.Prepare(x.f.ctx, x.chat, "", {x.Ref(exact)}));

  const fs::path host = x.f.dir / "host.txt";
  std::ofstream(host) << "host bytes";
  const fs::path dir = x.f.dir / "adir";
  fs::create_directories(dir);
  const fs::path fifo = x.f.dir / "fifo";
  // Nothing ever writes to this pipe, so a plain blocking open for reading would hang the test.
  // The file type has to be checked before that.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string name;
    const AttachmentProcessor* processor;
    std::string chat;
    AttachmentInput in;
    std::string error;
  };
  // A blank chat id counts as missing and is reported before att_9 is looked up. Where the input
  // has no name, the message takes it from the stored record (b.png) or from the last part of the
  // path (host.txt).
  const Case cases[] = {
      {"image over 5 MiB", &processor, x.chat, x.Ref(over),
       "image attachment \"b.png\" exceeds 5 MB limit"},
      {"no resolver", &no_resolver, x.chat, AttachmentInput{.artifact_id = "att_9"},
       "attachment artifact \"att_9\" could not be resolved"},
      {"no chat id", &processor, " ", AttachmentInput{.artifact_id = "att_9"},
       "chat id is required to resolve attachment artifact \"att_9\""},
      {"unknown artifact", &processor, x.chat, AttachmentInput{.artifact_id = "att_9"},
       "attachment artifact \"att_9\" not found"},
      {"inline data without path", &processor, x.chat,
       AttachmentInput{.name = "i.png", .mime_type = "image/png", .data = base::Base64Encode(kPNG)},
       "attachment \"i.png\" contains inline data; upload the attachment first and send "
       "artifactId instead"},
      {"host path refused", &processor, x.chat,
       AttachmentInput{.name = "", .mime_type = "text/plain", .path = host.string()},
       "attachment \"host.txt\" names a host path; upload the attachment first and send "
       "artifactId instead"},
      {"allowed host path: directory", &host_paths, x.chat,
       AttachmentInput{.mime_type = "text/plain", .path = dir.string()},
       "attachment path must be a regular file"},
      {"allowed host path: pipe", &host_paths, x.chat,
       AttachmentInput{.mime_type = "text/plain", .path = fifo.string()},
       "attachment path must be a regular file"},
      {"allowed host path: missing", &host_paths, x.chat,
       AttachmentInput{.mime_type = "text/plain", .path = (x.f.dir / "nope.txt").string()},
       "attachment \"nope.txt\" not found"},
      {"neither path nor data", &processor, x.chat, AttachmentInput{.name = "n"},
       "image attachment \"n\" requires path or data"},
  };
  for (const Case& c : cases) {
    auto p = c.processor->Prepare(x.f.ctx, c.chat, "p", {c.in});
    // Stops the test on an unexpected success, since the lines below read the error.
    ASSERT_FALSE(p) << c.name;
    EXPECT_TRUE(base::Is(p.error(), ErrAttachmentClient)) << c.name;
    EXPECT_EQ(p.error().message(), c.error) << c.name;
  }
  // An allowed host path is read, with its cleaned path in the metadata.
  auto read = host_paths.Prepare(
      x.f.ctx, x.chat, "p",
      {AttachmentInput{.mime_type = "text/plain", .path = " " + host.string() + " "}});
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->RunnerAttachments[0].data, "host bytes");
  EXPECT_EQ(read->Metadata[0].path, host.string());
  EXPECT_FALSE(read->Metadata[0].artifact_id);
}

// Of the five history entries only k.png comes back, and the call as a whole still succeeds,
// whereas Prepare refuses a message that names an unknown artifact.
TEST(AttachmentProcessorTest, HistoryRebuildSkipsOnlyWhatIsGone) {
  Fixture x;
  AttachmentInput kept = x.Stored("k.png", kPNG);
  AttachmentInput removed = x.Stored("r.png", kPNG);
  AttachmentProcessor processor(x.handler.get());
  auto meta = [](const AttachmentInput& in) { return metadataFromAttachmentInput(in); };
  auto resolved = x.handler->ResolveChatAttachmentArtifact(x.f.ctx, x.chat, *removed.artifact_id);
  ASSERT_TRUE(resolved);
  // Deletes only the file and leaves its record, unlike att_gone below, which has no record at
  // all.
  fs::remove(resolved->path);
  // The last two entries name a host path, which this processor was not set up to allow; doc.txt
  // is not an image either.
  std::vector<AttachmentMetadata> history = {
      meta(kept), meta(removed),
      AttachmentMetadata{.artifact_id = "att_gone", .name = "g.png", .mime_type = "image/png"},
      AttachmentMetadata{.name = "doc.txt", .mime_type = "text/plain", .path = "/etc/hostname"},
      AttachmentMetadata{.name = "h.png", .mime_type = "image/png", .path = "/etc/hostname"}};
  auto images = processor.ProcessMetadataForLLM(x.f.ctx, x.chat, history);
  ASSERT_TRUE(images) << images.error().message();
  ASSERT_EQ(images->size(), 1u);
  EXPECT_EQ((*images)[0].name, "k.png");
  EXPECT_EQ((*images)[0].data, kPNG);
}

}  // namespace
}  // namespace velmora::api
