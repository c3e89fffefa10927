/*
 * Drives the attachment handler through its route map against a SQLite store and a directory tree
 * on disk, and compares answers, stored rows and files. Each test that needs a store builds its
 * own harness, so chats, uploads and the clock start fresh. A request is put together by hand from
 * a body, path values and an identity; the handler is looked up by operation name and a recording
 * writer keeps the answer. Handler time moves only when a test advances the harness clock, which
 * makes expiry exact to the second. Lineage cases call the handler's C++ methods directly, which
 * lets them check error kinds as well as messages.
 */
#include "api/chats/attachment_artifact_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "api/serving/request_identity.h"
#include "api/serving/request_identity_testing.h"
#include "api/store/errors.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/http/testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;
using namespace std::string_literals;
namespace fs = std::filesystem;

using testing::As;

// Builds a body with one part, whose boundary BOUND must also be named in the request's
// Content-Type. An empty type leaves the part's header out, so the handler sees no declared type.
// The filename goes in unescaped, so it must not hold a double quote.
std::string multipart(std::string_view filename, std::string_view type, std::string_view data) {
  std::string b = "--BOUND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                  std::string(filename) + "\"\r\n";
  if (!type.empty()) b += "Content-Type: " + std::string(type) + "\r\n";
  // The line break before the closing boundary belongs to the delimiter, not to the data, so the
  // stored size equals data.size().
  b += "\r\n" + std::string(data) + "\r\n--BOUND--\r\n";
  return b;
}

// The s suffix builds the string with its full length; from a plain literal it would end before
// the first NUL byte.
const std::string kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01"s;

// A SQLite store with ws_1 (user a a member, user b not), its session and a
// chat; the handler over an attachments root in the fixture's directory,
// with a clock the test moves.
struct Harness {
  // Members are initialised from top to bottom: the store pointer and root read the fixture, the
  // handler reads both, and the routes come from the handler. Moving a field above one it depends
  // on would read an object that does not exist yet.
  testing::StoreFixture f;
  // The deleter does nothing because the fixture owns the store. The fixture is declared first and
  // so destroyed last, which keeps this pointer valid for the handler's whole life.
  std::shared_ptr<api::Store> store{f.store.get(), [](auto*) {}};
  std::string root = (f.dir / "attachments").string();
  base::TimePoint clock_now = base::ParseTimeText("2026-01-10T10:00:00Z").value();
  // The clock callback reads clock_now at the time of each call, so assigning the field moves the
  // handler's time. It captures this, so a harness must stay where it was built.
  std::shared_ptr<AttachmentArtifactHandler> handler =
      NewAttachmentArtifactHandler(store, root, [this] { return clock_now; });
  // These entries belong to the handler they were made from; a test that replaces the handler must
  // fetch them again.
  std::map<std::string, http::Handler> routes = handler->Handlers();
  std::string chat;

  // Rows are added before the rows that name them: accounts, workspace, membership, project,
  // session, then the chat. Account b never becomes a member of ws_1, which is what the access
  // refusals rely on.
  Harness() {
    f.AddAccount("a");
    f.AddAccount("b");
    f.AddWorkspace("ws_1", "W", "2025-03-01T09:00:00Z", "acct_a");
    f.AddMember("ws_1", "acct_a", "user_a");
    f.AddProject("wsp_1", "ws_1", f.MakeDir("repo"));
    f.AddSession("sess_1", "ws_1", "wsp_1", "default", "2025-03-01T09:00:00Z");
    chat = NewChat();
  }
  // Further chats share the session sess_1 and start without a parent; SetParent links them
  // afterwards.
  std::string NewChat() {
    auto c = store->CreateChat(f.ctx, CreateChatRequest{.session_id = "sess_1"});
    EXPECT_TRUE(c) << c.error().message();
    return c->id;
  }
  // Calls the operation in-process with no router in between, so a refusal seen here, the one for
  // an oversized body included, comes from the handler itself.
  http::RecordingResponseWriter Call(const std::string& op, const std::string& chat_id,
                                     std::string body, std::string content_type = "",
                                     const std::string& artifact = "",
                                     const std::string& who = "a") {
    http::Request r;
    r.method = op == "ServeImagePreview" ? "GET" : "POST";
    r.body = std::move(body);
    if (!content_type.empty()) r.headers.Set("Content-Type", content_type);
    r.context = As(who);
    r.SetPathValue("id", chat_id);
    // An empty artifact leaves the path value unset, while a single space is passed on; that is
    // how the blank id case is reached.
    if (!artifact.empty()) r.SetPathValue("artifactId", artifact);
    http::RecordingResponseWriter w;
    // at() throws for an unknown operation name, where operator[] would quietly insert an empty
    // handler.
    routes.at(op)(w, r);
    return w;
  }
  http::RecordingResponseWriter Upload(std::string_view name, std::string_view type,
                                       std::string_view data, const std::string& chat_id = "") {
    // An empty chat_id stands for the harness's own chat, since a default argument cannot refer to
    // a member.
    return Call("Upload", chat_id.empty() ? chat : chat_id, multipart(name, type, data),
                "multipart/form-data; boundary=BOUND");
  }
  // Uploads and gives the artifact id.
  std::string Uploaded(std::string_view name, std::string_view data,
                       const std::string& chat_id = "") {
    // No type is declared, so the stored type comes from the name's extension or from the content.
    auto w = Upload(name, "", data, chat_id);
    // EXPECT is used because the ASSERT macros return without a value and do not compile in a
    // function that returns a string.
    EXPECT_EQ(w.status(), 200) << w.body();
    return Json::parse(w.body())["attachment"]["artifactId"];
  }
  // An empty parent makes the chat a root.
  void SetParent(const std::string& child, const std::string& parent) {
    // Writes the column by SQL, so a test can link chats into any shape, a cycle included. The
    // root case binds SQL NULL rather than empty text.
    f.Exec("UPDATE chats SET forked_from_id = ? WHERE id = ?",
           {parent.empty() ? storage::Param(nullptr) : storage::Param(parent), child});
  }
};

// Parsing with exceptions off yields a discarded value for bad input, which is no object; the raw
// body is then returned and shows up in the failed comparison.
std::string errorOf(const http::RecordingResponseWriter& w) {
  auto j = Json::parse(w.body(), nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : w.body();
}

// Counts regular files at any depth and ignores directories. The existence check comes first
// because the iterator throws for a missing directory.
size_t filesUnder(const fs::path& dir) {
  if (!fs::exists(dir)) return 0;
  size_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) n += e.is_regular_file() ? 1 : 0;
  return n;
}

// Follows one upload into the three places it must agree: the JSON answer, the file on disk and
// the store's record.
TEST(AttachmentArtifactHandlerTest, UploadStoresAPrivateManagedFile) {
  Harness h;
  auto w = h.Upload("shots/x.png", "", kPNG);
  ASSERT_EQ(w.status(), 200) << w.body();
  Json a = Json::parse(w.body())["attachment"];
  const std::string id = a["artifactId"];
  EXPECT_TRUE(id.starts_with("att_")) << id;
  EXPECT_EQ(id.size(), 4u + 26u);
  EXPECT_EQ(a["name"], "x.png");
  // Nothing was declared, so this type was derived from the .png extension.
  EXPECT_EQ(a["mimeType"], "image/png");
  EXPECT_EQ(a["storageKind"], "managed_file");
  EXPECT_EQ(a["sizeBytes"], kPNG.size());
  // SHA-256 gives 32 bytes, which are 64 hexadecimal digits.
  EXPECT_EQ(a["sha256"].get<std::string>().size(), 64u);
  EXPECT_EQ(a["createdAt"], "2026-01-10T10:00:00Z");
  // The answer must neither reveal where the file lies on the server nor echo its bytes.
  EXPECT_FALSE(a.contains("path"));
  EXPECT_FALSE(a.contains("data"));

  // Each artifact has a directory of its own, so uploads with the same name in one chat do not
  // collide; the expiry test stores thirty files called m.txt that way.
  const fs::path file = fs::path(h.root) / "ws_1" / h.chat / id / "x.png";
  ASSERT_TRUE(fs::is_regular_file(file));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits. The file is readable and writable by its owner alone; the
  // directory also needs the execute bit, without which its owner could not enter it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto record = h.store->GetChatAttachmentArtifact(h.f.ctx, h.chat, id);
  ASSERT_TRUE(record);
  // The record leaves out the root, which has to be joined on again whenever the file is opened.
  EXPECT_EQ(record->relative_path, "ws_1/" + h.chat + "/" + id + "/x.png");
  ASSERT_TRUE(record->expires_at);
  // A fresh upload expires 24 hours after the harness clock: 10:00 on the 10th becomes 10:00 on
  // the 11th.
  EXPECT_EQ(FormatTimeSeconds(*record->expires_at), "2026-01-11T10:00:00Z");
}

TEST(AttachmentArtifactHandlerTest, UploadRefusals) {
  Harness h;
  // After the two data bytes come 13 characters: a line break, the nine of the closing boundary
  // and another line break. The unterminated case cuts 12 of them, leaving "hi" and a lone
  // carriage return with no closing boundary.
  const std::string ok_body = multipart("a.txt", "", "hi");
  struct Case {
    std::string name;
    std::string chat;
    std::string body;
    std::string content_type;
    std::string who;
    int status;
    std::string error;
  };
  const std::string mp = "multipart/form-data; boundary=BOUND";
  // Size cases sit one byte over their limit. The 21 MiB body is not valid multipart, yet it gets
  // the size message, so size must be checked before parsing. The missing chat id is a single
  // space, which the handler has to treat as blank.
  const Case cases[] = {
      {"empty file", h.chat, multipart("a.txt", "", ""), mp, "a", 400, "attachment is empty"},
      {"file over 20 MiB", h.chat,
       multipart("a.bin", "", std::string(kMaxAttachmentBytes + 1, 'x')), mp, "a", 400,
       "attachment exceeds 20 MB limit"},
      {"body over 21 MiB", h.chat, std::string(kMaxAttachmentUploadBodyBytes + 1, 'x'), mp, "a",
       400, "attachment exceeds 20 MB limit"},
      // Images go to a model whole: one it would refuse is refused here.
      {"image over 5 MiB by its name", h.chat,
       multipart("big.png", "", std::string(kMaxLLMImageAttachmentBytes + 1, 'x')), mp, "a", 400,
       "image attachment \"big.png\" exceeds 5 MB limit"},
      {"image over 5 MiB by its declared type", h.chat,
       multipart("shot", "image/jpeg", std::string(kMaxLLMImageAttachmentBytes + 1, 'x')), mp, "a",
       400, "image attachment \"shot\" exceeds 5 MB limit"},
      {"not multipart", h.chat, "{}", "application/json", "a", 400, "file is required"},
      {"other field", h.chat,
       "--BOUND\r\nContent-Disposition: form-data; name=\"doc\"; "
       "filename=\"a\"\r\n\r\nx\r\n--BOUND--",
       mp, "a", 400, "file is required"},
      {"unterminated", h.chat, ok_body.substr(0, ok_body.size() - 12), mp, "a", 400,
       "file is required"},
      {"no chat id", " ", ok_body, mp, "a", 400, "chat id is required"},
      {"unknown chat", "chat_missing", ok_body, mp, "a", 404, "chat not found"},
      {"not a member", h.chat, ok_body, mp, "b", 403, "workspace access denied"},
  };
  for (const Case& c : cases) {
    auto w = h.Call("Upload", c.chat, c.body, c.content_type, "", c.who);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(errorOf(w), c.error) << c.name;
  }
  // A refused upload must leave no file behind, not even a partial one.
  EXPECT_EQ(filesUnder(h.root), 0u);
  // Exactly 20 MiB is stored.
  auto w = h.Upload("big.bin", "application/octet-stream", std::string(kMaxAttachmentBytes, 'x'));
  // The body is cut so that a failure prints a short message.
  EXPECT_EQ(w.status(), 200) << w.body().substr(0, 200);
  EXPECT_EQ(filesUnder(h.root), 1u);
}

// The artifacts carry no declared type, so their extensions decide. The JSON file is shown as
// text, while the SVG is refused although its type starts with image/.
TEST(AttachmentArtifactHandlerTest, PreviewServesImagesAndTextOnly) {
  Harness h;
  const std::string png = h.Uploaded("x.png", kPNG);
  const std::string json = h.Uploaded("data.json", "{\"a\":1}");
  const std::string pdf = h.Uploaded("doc.pdf", "%PDF-1.4 x");
  const std::string svg = h.Uploaded("pic.svg", "<svg/>");
  // The accented letters and the space do not fit a plain header token, so this name forces the
  // extended filename form.
  const std::string named = h.Uploaded("r\xC3\xA9sum\xC3\xA9 1.txt", "hello");

  auto w = h.Call("ServeImagePreview", h.chat, "", "", png);
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(w.body(), kPNG);
  EXPECT_EQ(w.headers().Get("Content-Type"), "image/png");
  // nosniff keeps a browser from guessing another type for content that a user supplied.
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
  // no-store keeps the bytes of a private attachment out of caches.
  EXPECT_EQ(w.headers().Get("Cache-Control"), "private, no-store");
  EXPECT_EQ(w.headers().Get("Content-Disposition"), "inline; filename=x.png");
  EXPECT_FALSE(w.headers().Get("Last-Modified").empty());

  auto j = h.Call("ServeImagePreview", h.chat, "", "", json);
  EXPECT_EQ(j.status(), 200);
  EXPECT_EQ(j.headers().Get("Content-Type"), "text/plain; charset=utf-8");
  auto n = h.Call("ServeImagePreview", h.chat, "", "", named);
  // Each é is the two bytes C3 A9 and becomes %C3%A9; the space becomes %20.
  EXPECT_EQ(n.headers().Get("Content-Disposition"),
            "inline; filename*=utf-8''r%C3%A9sum%C3%A9%201.txt");
  for (const std::string& id : {pdf, svg}) {
    auto r = h.Call("ServeImagePreview", h.chat, "", "", id);
    EXPECT_EQ(r.status(), 415);
    EXPECT_EQ(errorOf(r), "attachment is not previewable");
  }
  auto none = h.Call("ServeImagePreview", h.chat, "", "", " ");
  EXPECT_EQ(none.status(), 400);
  EXPECT_EQ(errorOf(none), "attachment artifact id is required");
  // An unknown artifact answers 400, not 404; only the message names the cause.
  auto missing = h.Call("ServeImagePreview", h.chat, "", "", "att_nope");
  EXPECT_EQ(missing.status(), 400);
  EXPECT_EQ(errorOf(missing), "attachment artifact \"att_nope\" not found");
  // The file vanished under its record.
  fs::remove(fs::path(h.root) / "ws_1" / h.chat / png / "x.png");
  // The record still resolves, so this message says "file not found" and stays distinct from the
  // one for an unknown id.
  auto gone = h.Call("ServeImagePreview", h.chat, "", "", png);
  EXPECT_EQ(gone.status(), 400);
  EXPECT_EQ(errorOf(gone), "attachment artifact \"" + png + "\" file not found");
}

// A fork may use a parent's artifact only when a message in the fork names it. Both files belong
// to the parent, so the message added below is the only difference between them.
TEST(AttachmentArtifactHandlerTest, ResolvesThroughForkAncestorsTheHistoryNames) {
  Harness h;
  const std::string parent = h.chat;
  const std::string named = h.Uploaded("a.txt", "named");
  const std::string unnamed = h.Uploaded("b.txt", "unnamed");
  const std::string fork = h.NewChat();
  h.SetParent(fork, parent);
  ASSERT_TRUE(h.store->AddMessage(
      h.f.ctx, fork,
      Message{.role = "user",
              .content = "see file",
              .attachments = {AttachmentMetadata{.artifact_id = named, .name = "a.txt"}}}));
  auto found = h.handler->ResolveChatAttachmentArtifact(h.f.ctx, fork, named);
  ASSERT_TRUE(found) << found.error().message();
  // The result names the owning chat, not the asking one; the file stays in the parent's directory
  // and is not copied.
  EXPECT_EQ(found->artifact.chat_id, parent);
  EXPECT_TRUE(found->path.ends_with("/" + named + "/a.txt"));
  // The touch is recorded on the artifact's own chat and clears its expiry.
  auto touched = h.store->GetChatAttachmentArtifact(h.f.ctx, parent, named);
  ASSERT_TRUE(touched);
  // Without an expiry the artifact is no longer picked up by the cleanup.
  EXPECT_FALSE(touched->expires_at);
  EXPECT_TRUE(touched->last_used_at);

  auto refused = h.handler->ResolveChatAttachmentArtifact(h.f.ctx, fork, unnamed);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrAttachmentUnavailable));
  // This is the same text as for an id that does not exist, so the asker does not learn that the
  // parent holds such a file.
  EXPECT_EQ(refused.error().message(), "attachment artifact \"" + unnamed + "\" not found");
  auto w = h.Call("ServeImagePreview", fork, "", "", unnamed);
  EXPECT_EQ(w.status(), 400);
}

// The id att_x belongs to no chat, so the walk cannot end early with a hit and has to reach the
// root, the bound or a cycle.
TEST(AttachmentArtifactHandlerTest, LineageIsBoundedAndCycleFree) {
  Harness h;
  // A chain of 65 chats: chats[0] is asked, each forked from the next.
  std::vector<std::string> chats{h.chat};
  for (int i = 1; i < 65; ++i) chats.push_back(h.NewChat());
  // Makes 64 links, chats[0] to chats[1] and so on up to chats[64], which is left as the root.
  for (size_t i = 0; i + 1 < chats.size(); ++i) h.SetParent(chats[i], chats[i + 1]);
  auto deep = h.handler->ResolveChatAttachmentArtifact(h.f.ctx, chats[0], "att_x");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(),
            "attachment artifact lineage for chat \"" + chats[0] + "\" exceeded 64 ancestors");
  EXPECT_TRUE(base::Is(deep.error(), ErrAttachmentClient));
  // With 64 chats in all the walk ends at the root: plain not found.
  h.SetParent(chats[63], "");
  auto shallow = h.handler->ResolveChatAttachmentArtifact(h.f.ctx, chats[0], "att_x");
  ASSERT_FALSE(shallow);
  EXPECT_EQ(shallow.error().message(), "attachment artifact \"att_x\" not found");
  // A cycle of three.
  h.SetParent(chats[2], chats[0]);
  // The walk goes 0, 1, 2 and back to 0, and must report the cycle rather than run on to the bound
  // of 64.
  auto cycle = h.handler->ResolveChatAttachmentArtifact(h.f.ctx, chats[0], "att_x");
  ASSERT_FALSE(cycle);
  EXPECT_EQ(cycle.error().message(),
            "attachment artifact lineage for chat \"" + chats[0] + "\" contains a cycle");
}

// Uploads run the cleanup themselves, so the first half advances the clock and uploads again to
// trigger it.
TEST(AttachmentArtifactHandlerTest, ExpiryRemovesOnlyUnusedArtifacts) {
  Harness h;
  const std::string used = h.Uploaded("used.txt", "u");
  const std::string unused = h.Uploaded("unused.txt", "n");
  // Resolving counts as use and clears the expiry, which is the one difference between the two
  // artifacts.
  ASSERT_TRUE(h.handler->ResolveChatAttachmentArtifact(h.f.ctx, h.chat, used));
  const fs::path unused_dir = fs::path(h.root) / "ws_1" / h.chat / unused;

  // Just before a day has passed, nothing goes.
  h.clock_now += std::chrono::hours(24) - std::chrono::seconds(1);
  (void)h.Uploaded("later.txt", "l");
  EXPECT_TRUE(fs::exists(unused_dir / "unused.txt"));
  // A day after the upload the next upload removes it; its directory stays.
  h.clock_now += std::chrono::seconds(1);
  (void)h.Uploaded("trigger.txt", "t");
  // The clock now stands exactly at the expiry time, so the comparison includes equality.
  EXPECT_FALSE(fs::exists(unused_dir / "unused.txt"));
  EXPECT_TRUE(fs::is_directory(unused_dir));
  EXPECT_TRUE(
      base::Is(h.store->GetChatAttachmentArtifact(h.f.ctx, h.chat, unused).error(), ErrNotFound));
  EXPECT_TRUE(h.store->GetChatAttachmentArtifact(h.f.ctx, h.chat, used));
  // At most 25 per request, earliest expiry first: "later" and "trigger"
  // go first, then the first 23 of these.
  std::vector<std::string> many;
  // One second between uploads gives each artifact its own expiry, which makes the order of
  // removal certain.
  for (int i = 0; i < 30; ++i) {
    h.clock_now += std::chrono::seconds(1);
    many.push_back(h.Uploaded("m.txt", "m"));
  }
  h.clock_now += std::chrono::hours(48);
  // Called directly because another upload would add an artifact of its own. All 32 with an expiry
  // are due by now, more than one pass may take.
  h.handler->cleanupExpiredArtifacts(h.f.ctx, h.clock_now, kAttachmentCleanupLimit);
  for (size_t i = 0; i < many.size(); ++i) {
    bool left = h.store->GetChatAttachmentArtifact(h.f.ctx, h.chat, many[i]).has_value();
    // Of the 25 removals two go to the older files, so many[0] to many[22] disappear and the last
    // seven stay.
    EXPECT_EQ(left, i >= 23) << i;
  }
}

TEST(AttachmentArtifactHandlerTest, LocalPathCopy) {
  Harness h;
  const fs::path dir = h.f.dir / "host";
  fs::create_directories(dir);
  { std::ofstream(dir / "notes.md") << "# notes"; }
  // The link points at a file that would be accepted, so its refusal shows that the link itself is
  // examined, not its target.
  fs::create_symlink(dir / "notes.md", dir / "link.md");
  // A plain blocking open of a pipe without a writer would hang, so the refusal has to come
  // without one.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  { std::ofstream(dir / "empty.txt"); }
  { std::ofstream(dir / "big.png") << std::string(kMaxLLMImageAttachmentBytes + 1, 'x'); }
  // Json quotes and escapes the path. The extra text is pasted in before the closing brace, so it
  // must start with a comma.
  auto body = [](const fs::path& p, std::string extra = "") {
    return "{\"path\":" + Json(p.string()).dump() + extra + "}";
  };

  // Switched off: 403 after authorisation.
  auto off = h.Call("CopyFromLocalPath", h.chat, body(dir / "notes.md"));
  EXPECT_EQ(off.status(), 403);
  EXPECT_EQ(errorOf(off), "local attachment path copy is not enabled");
  auto stranger = h.Call("CopyFromLocalPath", h.chat, body(dir / "notes.md"), "", "", "b");
  EXPECT_EQ(stranger.status(), 403);
  // The outsider gets the access message and not the one about the switch, so authorisation runs
  // first.
  EXPECT_EQ(errorOf(stranger), "workspace access denied");

  h.handler = NewAttachmentArtifactHandler(
      h.store, h.root, [&h] { return h.clock_now; }, log::Default(), true);
  // The old entries would still lead to the handler with copying switched off.
  h.routes = h.handler->Handlers();
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string error;
  };
  // The oversized body has 65536 letters plus 11 characters of JSON around them, 65547 bytes in
  // all.
  const Case cases[] = {
      {"symbolic link", body(dir / "link.md"), 400, "attachment path must be a regular file"},
      {"directory", body(dir), 400, "attachment path must be a regular file"},
      {"named pipe", body(dir / "pipe"), 400, "attachment path must be a regular file"},
      {"missing", body(dir / "nope"), 400, "attachment path could not be read"},
      {"empty file", body(dir / "empty.txt"), 400, "attachment is empty"},
      {"image over 5 MiB", body(dir / "big.png"), 400,
       "image attachment \"big.png\" exceeds 5 MB limit"},
      {"no path", "{\"path\":\"  \"}", 400, "path is required"},
      {"not json", "{", 400, "invalid request body"},
      {"path not a string", "{\"path\":1}", 400, "invalid request body"},
      {"over 64 KiB", "{\"path\":\"" + std::string(65536, 'a') + "\"}", 400,
       "local attachment copy request exceeds 64 KB limit"},
  };
  for (const Case& c : cases) {
    auto w = h.Call("CopyFromLocalPath", h.chat, c.body);
    EXPECT_EQ(w.status(), c.status) << c.name;
    EXPECT_EQ(errorOf(w), c.error) << c.name;
  }
  // An unknown member is ignored rather than refused.
  auto ok = h.Call("CopyFromLocalPath", h.chat, body(dir / "notes.md", ",\"unknown\":true"));
  ASSERT_EQ(ok.status(), 200) << ok.body();
  Json a = Json::parse(ok.body())["attachment"];
  EXPECT_EQ(a["name"], "notes.md");
  EXPECT_EQ(a["mimeType"], "text/markdown");
  auto renamed = h.Call("CopyFromLocalPath", h.chat,
                        body(dir / "notes.md", ",\"name\":\" N.txt \",\"mimeType\":\"text/x-a\""));
  ASSERT_EQ(renamed.status(), 200);
  // A given name is trimmed and replaces the file's own, and a specific declared type wins over
  // the extension.
  EXPECT_EQ(Json::parse(renamed.body())["attachment"]["name"], "N.txt");
  EXPECT_EQ(Json::parse(renamed.body())["attachment"]["mimeType"], "text/x-a");
}

// The function looks at method and path alone. The chat id must be exactly one non-empty segment
// and nothing may follow "attachments".
TEST(AttachmentArtifactHandlerTest, UploadBodyLimitMatchesOnlyTheUploadRoute) {
  EXPECT_TRUE(AttachmentUploadBodyLimit("POST", "/api/chats/chat_1/attachments"));
  auto limit = AttachmentUploadBodyLimit("POST", "/api/chats/chat_1/attachments");
  EXPECT_EQ(limit->max_bytes, kMaxAttachmentUploadBodyBytes);
  EXPECT_EQ(limit->status, 400);
  // The status and text equal the handler's own refusal, so a client sees one answer wherever the
  // body is stopped.
  EXPECT_EQ(Json::parse(limit->body)["error"], "attachment exceeds 20 MB limit");
  EXPECT_FALSE(AttachmentUploadBodyLimit("GET", "/api/chats/chat_1/attachments"));
  EXPECT_FALSE(AttachmentUploadBodyLimit("POST", "/api/chats/chat_1/attachments/from-local-path"));
  EXPECT_FALSE(AttachmentUploadBodyLimit("POST", "/api/chats/a/b/attachments"));
  EXPECT_FALSE(AttachmentUploadBodyLimit("POST", "/api/chats//attachments"));
}

}  // namespace
}  // namespace velmora::api
