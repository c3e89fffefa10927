/*
 * Drives the tag routes in process, over a SQLite store and a real event hub, and checks status
 * codes, JSON bodies and published events. TagHarness seeds two workspaces; Call builds a request
 * and runs one route, Add wraps the common case, and Drain empties the event subscription. Setup
 * done through the routes publishes events too, so a test drains once before it asserts that
 * refusals announce nothing. Refusals sit in tables whose rows run in order against one shared
 * harness, so a refused row must leave the data as it was.
 */
#include "api/chats/chat_tag_handler.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "api/serving/request_identity.h"
#include "api/serving/request_identity_testing.h"
#include "api/store/sqlite/workspace_store_testing.h"
#include "base/base64.h"
#include "base/http/testing.h"

namespace velmora::api {
namespace {

using Json = nlohmann::json;

using testing::As;

// A SQLite store with workspace ws_1 (user a is a member, user b is not) and
// ws_2 (b's), a session in each, the tag routes over it and a subscription
// to ws_1's events.
struct TagHarness {
  // Declared first and therefore destroyed last: the members below refer to the store that this
  // fixture owns.
  testing::StoreFixture f;
  // The deleter does nothing because the fixture keeps ownership; a normal deleter would free the
  // store twice.
  std::shared_ptr<api::Store> store{f.store.get(), [](auto*) {}};
  std::shared_ptr<WorkspaceEventHub> hub = NewWorkspaceEventHub({});
  // The handler pointer returned here is a temporary, so the entries in the map have to keep the
  // handler alive. The store and the hub must be declared above this line, since the initialiser
  // uses both.
  std::map<std::string, http::Handler> routes = NewChatTagHandler(store, hub)->Handlers();
  std::shared_ptr<WorkspaceEventSubscription> events;

  TagHarness() {
    f.AddAccount("a");
    f.AddAccount("b");
    f.AddWorkspace("ws_1", "W", "2025-03-01T09:00:00Z", "acct_a");
    f.AddMember("ws_1", "acct_a", "user_a");
    f.AddProject("wsp_1", "ws_1", f.MakeDir("repo"));
    f.AddSession("sess_1", "ws_1", "wsp_1", "default", "2025-03-01T09:00:00Z");
    f.AddWorkspace("ws_2", "Other", "2025-03-01T09:00:00Z", "acct_b");
    f.AddMember("ws_2", "acct_b", "user_b");
    f.AddProject("wsp_2", "ws_2", f.MakeDir("other"));
    f.AddSession("sess_2", "ws_2", "wsp_2", "default", "2025-03-01T09:00:00Z");
    // Attached to ws_1 alone, so Drain does not report on ws_2.
    events = *hub->AttachLatest("ws_1");
  }
  // The destructor body runs before any member is destroyed, so the subscription is detached while
  // the hub still exists.
  ~TagHarness() { events->Detach(); }

  // Creates the chat through the store instead of a route, so it also works for sess_2, whose
  // workspace user a may not enter. The check is an EXPECT because a gtest ASSERT cannot be used
  // in a function that returns a value.
  std::string NewChat(const std::string& session = "sess_1") {
    auto chat = store->CreateChat(f.ctx, {.session_id = session, .title = "T"});
    EXPECT_TRUE(chat) << chat.error().message();
    return chat->id;
  }

  // Runs one route as user `who`; nullopt means a request without an identity. `query` is passed
  // on raw, so the caller must percent-escape it.
  http::RecordingResponseWriter Call(const std::string& op, std::map<std::string, std::string> path,
                                     const std::string& body = "", const std::string& query = "",
                                     std::optional<std::string> who = "a") {
    http::Request r;
    r.body = body;
    r.raw_query = query;
    r.context = who ? As(*who) : base::Context::Background();
    // No router runs here, so path values are set by hand. That lets a table row send an id such
    // as "" or " ".
    for (auto& [k, v] : path) r.SetPathValue(k, v);
    http::RecordingResponseWriter w;
    // at() throws on a misspelled operation name, where operator[] would insert an empty handler.
    routes.at(op)(w, r);
    return w;
  }
  http::RecordingResponseWriter Add(const std::string& chat, const std::string& label) {
    return Call("AddChatTag", {{"id", chat}}, Json{{"label", label}}.dump());
  }
  // The chat_tags_updated payloads published since the last call.
  std::vector<Json> Drain() {
    std::vector<Json> out;
    // Takes what is queued and stops at the first empty receive, so it relies on a route having
    // published before it returned.
    while (auto ev = events->events->TryReceive()) {
      EXPECT_EQ((*ev)->type, "chat_tags_updated");
      out.push_back(Json::parse((*ev)->data));
    }
    return out;
  }
};

// Parses without exceptions. A body that is not JSON, or that has no "error" member, comes back
// whole, so a failed comparison shows what was really answered.
std::string tagErrorOf(const http::RecordingResponseWriter& w) {
  auto j = Json::parse(w.body(), nullptr, false);
  return j.is_object() && j.contains("error") ? j["error"].get<std::string>() : w.body();
}

TEST(ChatTagHandlerTest, AddNormalisesOnceAndAnnouncesOnlyRealChanges) {
  TagHarness h;
  std::string chat = h.NewChat();

  // The outer blanks and the hash go and the double space shrinks to one, giving the label "Needs
  // Review"; the normalised form is lower case as well.
  auto first = h.Add(chat, "  #Needs  Review ");
  ASSERT_EQ(first.status(), 200) << first.body();
  Json added = Json::parse(first.body());
  EXPECT_EQ(added["chat_id"], chat);
  EXPECT_EQ(added["tag"]["label"], "Needs Review");
  EXPECT_EQ(added["tag"]["normalized_label"], "needs review");
  EXPECT_EQ(added["tag"]["source"], "user");
  // The flags are left out of the answer when they do not apply, not sent as false.
  EXPECT_FALSE(added.contains("already_present"));
  EXPECT_FALSE(added.contains("removed"));
  ASSERT_EQ(added["tags"].size(), 1u);
  auto published = h.Drain();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["chat_id"], chat);
  // The event carries the chat's full tag list, equal to the one in the answer, so a listener can
  // replace its copy.
  EXPECT_EQ(published[0]["tags"], added["tags"]);

  // The plain spelling names the same tag: already there, nothing announced.
  auto again = h.Add(chat, "needs review");
  ASSERT_EQ(again.status(), 200) << again.body();
  Json same = Json::parse(again.body());
  EXPECT_EQ(same["already_present"], true);
  // Matching goes by the normalised label, so the existing tag is returned and its first spelling
  // "Needs Review" stays.
  EXPECT_EQ(same["tag"]["id"], added["tag"]["id"]);
  EXPECT_EQ(same["tag"]["label"], "Needs Review");
  EXPECT_EQ(same["tags"].size(), 1u);
  EXPECT_TRUE(h.Drain().empty());

  // A chat without tags lists them as an empty array.
  std::string bare = h.NewChat();
  auto listed = h.store->ListChats(h.f.ctx, "sess_1");
  ASSERT_TRUE(listed);
  for (const auto& s : *listed) {
    // An empty list and a missing one differ: the optional must be set for each listed chat, with
    // or without tags.
    ASSERT_TRUE(s.tags.has_value()) << s.id;
    if (s.id == bare) {
      // Dumped and parsed again because the chat serialises to ordered_json, while the expected
      // value is a plain Json.
      EXPECT_EQ(Json::parse(nlohmann::ordered_json(s).dump())["tags"], Json::array());
    }
  }
}

TEST(ChatTagHandlerTest, AddRefusalTable) {
  TagHarness h;
  std::string chat = h.NewChat();
  std::string full = h.NewChat();
  // Labels t1 to t12 fill this chat up to the limit, so the row adding t13 is refused for the
  // count alone.
  for (int i = 1; i <= 12; ++i) ASSERT_EQ(h.Add(full, "t" + std::to_string(i)).status(), 200);
  std::string archived = h.NewChat();
  // Deleting through the store is what makes the "archived" chat of the table; tagging it must
  // then answer 404.
  ASSERT_TRUE(h.store->DeleteChat(h.f.ctx, archived));
  std::string foreign = h.NewChat("sess_2");
  // Filling the chat published twelve events; left in the queue, they would fail the check after
  // the table.
  h.Drain();

  // Body rows separate two failures: text that does not decode to an object with a string label is
  // an "invalid request body", while a decodable body with an unacceptable label is a "constraint
  // violation". The body null belongs to the second kind, the empty body to the first. A chat of
  // another workspace gets the same 404 as an unknown one, so the caller cannot tell that it
  // exists.
  struct Case {
    std::string name, chat, body;
    std::optional<std::string> who;
    int status;
    std::string error;
  } cases[] = {
      {"thirteenth tag", full, R"({"label":"t13"})", "a", 400, "constraint violation"},
      {"49 characters", chat, Json{{"label", std::string(49, 'x')}}.dump(), "a", 400,
       "constraint violation"},
      {"empty label", chat, R"({"label":""})", "a", 400, "constraint violation"},
      {"only a hash", chat, R"({"label":" # "})", "a", 400, "constraint violation"},
      {"control character", chat, R"({"label":"a\u0007b"})", "a", 400, "constraint violation"},
      {"line break", chat, R"({"label":"a\nb"})", "a", 400, "constraint violation"},
      {"null body", chat, "null", "a", 400, "constraint violation"},
      {"empty body", chat, "", "a", 400, "invalid request body"},
      {"not json", chat, "{", "a", 400, "invalid request body"},
      {"label not a string", chat, R"({"label":7})", "a", 400, "invalid request body"},
      {"array body", chat, R"(["x"])", "a", 400, "invalid request body"},
      {"archived chat", archived, R"({"label":"x"})", "a", 404, "chat not found"},
      {"unknown chat", "chat_nope", R"({"label":"x"})", "a", 404, "chat not found"},
      {"chat of another workspace", foreign, R"({"label":"x"})", "a", 404, "chat not found"},
      {"blank id", " ", R"({"label":"x"})", "a", 400, "chat id is required"},
      {"no identity", chat, R"({"label":"x"})", std::nullopt, 403, "workspace access denied"},
  };
  // EXPECT with the row's name lets the remaining rows run after a mismatch.
  for (const auto& c : cases) {
    auto w = h.Call("AddChatTag", {{"id", c.chat}}, c.body, "", c.who);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    EXPECT_EQ(tagErrorOf(w), c.error) << c.name;
  }
  EXPECT_TRUE(h.Drain().empty()) << "a refused change announces nothing";
  // The refusals changed nothing: the full chat still has its twelve.
  auto tags = h.store->ListTagsForChats(h.f.ctx, {full, chat});
  ASSERT_TRUE(tags);
  EXPECT_EQ(tags->at(full).size(), 12u);
  // at() also demands that a chat without tags has an entry in the result, with an empty list.
  EXPECT_TRUE(tags->at(chat).empty());
  // A differently cased key is still the label, and unknown members are ignored.
  auto folded = h.Call("AddChatTag", {{"id", chat}}, R"({"Label":"ok","extra":1})");
  EXPECT_EQ(folded.status(), 200) << folded.body();
}

TEST(ChatTagHandlerTest, DeleteTable) {
  TagHarness h;
  std::string chat = h.NewChat();
  std::string other = h.NewChat();
  std::string tag_id = Json::parse(h.Add(chat, "bug").body())["tag"]["id"];
  // Puts "idle" into the vocabulary of ws_1 while `chat` itself never carries it, for the
  // no-removal case below.
  std::string unused_id = Json::parse(h.Add(other, "idle").body())["tag"]["id"];
  std::string foreign_chat = h.NewChat("sess_2");
  // Added through the store because user a has no access to ws_2. The label is "bug" in both
  // workspaces, so only the id tells the two tags apart.
  auto foreign = h.store->AddChatTag(h.f.ctx, "ws_2", foreign_chat, "bug", "user");
  ASSERT_TRUE(foreign);
  h.Drain();

  // A tag that is unknown or belongs to another workspace also answers "chat not found", the same
  // text as for a missing chat. User b is a real account without membership in ws_1 and gets 404;
  // only a missing identity gets 403.
  struct Case {
    std::string name, chat, tag;
    std::optional<std::string> who;
    int status;
    std::string error;
  } cases[] = {
      {"tag of another workspace", chat, foreign->tag->id, "a", 404, "chat not found"},
      {"unknown tag", chat, "tag_nope", "a", 404, "chat not found"},
      {"blank tag id", chat, "  ", "a", 400, "tag id is required"},
      {"blank chat id", "", tag_id, "a", 400, "chat id is required"},
      {"outsider", chat, tag_id, "b", 404, "chat not found"},
      {"no identity", chat, tag_id, std::nullopt, 403, "workspace access denied"},
  };
  for (const auto& c : cases) {
    auto w = h.Call("DeleteChatTag", {{"id", c.chat}, {"tagId", c.tag}}, "", "", c.who);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    EXPECT_EQ(tagErrorOf(w), c.error) << c.name;
  }
  EXPECT_TRUE(h.Drain().empty());

  // A workspace tag the chat does not carry: the tag, no removal, no event.
  auto absent = h.Call("DeleteChatTag", {{"id", chat}, {"tagId", unused_id}});
  ASSERT_EQ(absent.status(), 200) << absent.body();
  Json a = Json::parse(absent.body());
  EXPECT_EQ(a["tag"]["id"], unused_id);
  // The tag was never applied to this chat, so its assignment fields hold their zero values: the
  // zero time and an empty source.
  EXPECT_EQ(a["tag"]["applied_at"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(a["tag"]["source"], "");
  EXPECT_FALSE(a.contains("removed"));
  // The remaining tag is "bug", which the refused rows above must not have removed.
  EXPECT_EQ(a["tags"].size(), 1u);
  EXPECT_TRUE(h.Drain().empty());

  auto removed = h.Call("DeleteChatTag", {{"id", chat}, {"tagId", tag_id}});
  ASSERT_EQ(removed.status(), 200) << removed.body();
  Json r = Json::parse(removed.body());
  EXPECT_EQ(r["removed"], true);
  EXPECT_EQ(r["tags"], Json::array());
  auto published = h.Drain();
  ASSERT_EQ(published.size(), 1u);
  // Compares the whole payload, so an extra member in the event would fail too, and the empty list
  // must be [] and not null.
  EXPECT_EQ(published[0], (Json{{"chat_id", chat}, {"tags", Json::array()}}));

  // The tag outlives its last assignment, unused.
  auto vocabulary = h.Call("ListWorkspaceTags", {{"id", "ws_1"}}, "", "query=bug");
  Json page = Json::parse(vocabulary.body());
  // One hit, although ws_2 holds a "bug" as well: the vocabulary is limited to the workspace in
  // the path.
  ASSERT_EQ(page["tags"].size(), 1u);
  EXPECT_EQ(page["tags"][0]["usage_count"], 0);
  EXPECT_FALSE(page["tags"][0].contains("last_applied_at"));
}

TEST(ChatTagHandlerTest, VocabularyPagesAndRefusals) {
  TagHarness h;
  std::string chat = h.NewChat();
  // Not added in sorted order, so the paging check proves the sorting. "50% done" and "500 errors"
  // share a prefix to expose a "%" that is treated as a wildcard.
  for (const char* label : {"alpha", "beta", "gamma", "50% done", "500 errors"}) {
    ASSERT_EQ(h.Add(chat, label).status(), 200) << label;
  }

  // Limits such as "5x" catch a parser that stops at the first non-digit, and the long one does
  // not fit in 64 bits. Unescaped, the cursors read "!!", "YWI=" and "a+b/": characters outside
  // the alphabet, padding, and the standard alphabet instead of the URL-safe one.
  struct Case {
    std::string name, workspace, query;
    std::optional<std::string> who;
    int status;
    std::string error;
  } cases[] = {
      {"limit 0", "ws_1", "limit=0", "a", 400, "limit must be between 1 and 100"},
      {"limit 101", "ws_1", "limit=101", "a", 400, "limit must be between 1 and 100"},
      {"limit x", "ws_1", "limit=x", "a", 400, "limit must be between 1 and 100"},
      {"limit 5x", "ws_1", "limit=5x", "a", 400, "limit must be between 1 and 100"},
      {"limit negative", "ws_1", "limit=-3", "a", 400, "limit must be between 1 and 100"},
      {"limit huge", "ws_1", "limit=99999999999999999999", "a", 400,
       "limit must be between 1 and 100"},
      {"cursor not base64", "ws_1", "cursor=%21%21", "a", 400, "invalid cursor"},
      {"cursor with padding", "ws_1", "cursor=YWI%3D", "a", 400, "invalid cursor"},
      {"cursor standard alphabet", "ws_1", "cursor=a%2Bb%2F", "a", 400, "invalid cursor"},
      {"unknown workspace", "ws_nope", "", "a", 404, "workspace not found"},
      {"outsider", "ws_1", "", "b", 404, "workspace not found"},
      {"no identity", "ws_1", "", std::nullopt, 403, "workspace access denied"},
      {"blank workspace", "", "", "a", 400, "workspace id is required"},
  };
  for (const auto& c : cases) {
    auto w = h.Call("ListWorkspaceTags", {{"id", c.workspace}}, "", c.query, c.who);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    EXPECT_EQ(tagErrorOf(w), c.error) << c.name;
  }

  // Pages of two follow the cursor to the end; the cursor is URL-safe and
  // unpadded, and appears only while there is more.
  std::vector<std::string> seen;
  std::string cursor;
  // Five tags at two a page take three rounds (2, 2, 1). The bound of five ends the loop even if
  // the cursor never runs out, and the comparison of `seen` then fails.
  for (int i = 0; i < 5; ++i) {
    auto w = h.Call("ListWorkspaceTags", {{"id", "ws_1"}}, "",
                    "limit=2" + (cursor.empty() ? "" : "&cursor=" + cursor));
    ASSERT_EQ(w.status(), 200) << w.body();
    Json page = Json::parse(w.body());
    // The total counts the whole vocabulary, not the page, so it stays 5 in each round.
    EXPECT_EQ(page["totalTags"], 5);
    for (const auto& t : page["tags"]) seen.push_back(t["normalized_label"]);
    if (!page["page"]["hasMore"].get<bool>()) {
      EXPECT_FALSE(page["page"].contains("nextCursor"));
      break;
    }
    cursor = page["page"]["nextCursor"];
    // Without these characters the cursor can go into the next query unescaped, as the loop does.
    EXPECT_EQ(cursor.find_first_of("=+/"), std::string::npos) << cursor;
    // A cursor is the encoded id of the last tag on its page; the next page starts after that tag.
    EXPECT_EQ(*base::Base64URLDecode(cursor), page["tags"].back()["id"]);
  }
  // Sorted by normalised label: "%" comes before "0" in ASCII, and digits come before letters.
  EXPECT_EQ(seen, (std::vector<std::string>{"50% done", "500 errors", "alpha", "beta", "gamma"}));

  // A cursor naming a tag that no longer matches restarts at the first tag.
  auto w = h.Call("ListWorkspaceTags", {{"id", "ws_1"}}, "",
                  "query=a&cursor=" + base::Base64URLEncode("tag_gone"));
  Json restarted = Json::parse(w.body());
  ASSERT_FALSE(restarted["tags"].empty());
  // The query "a" matches alpha, beta and gamma, so alpha shows that the list began again from the
  // start.
  EXPECT_EQ(restarted["tags"][0]["normalized_label"], "alpha");

  // The search matches "%" as itself.
  Json percent =
      Json::parse(h.Call("ListWorkspaceTags", {{"id", "ws_1"}}, "", "query=50%25").body());
  // The query unescapes to "50%". As a LIKE wildcard it would match "500 errors" too and give 2.
  EXPECT_EQ(percent["totalTags"], 1);
  EXPECT_EQ(percent["tags"][0]["label"], "50% done");
  Json underscore =
      Json::parse(h.Call("ListWorkspaceTags", {{"id", "ws_1"}}, "", "query=_").body());
  // "_" stands for any single character in LIKE and would match all five labels; taken literally
  // it matches none.
  EXPECT_EQ(underscore["totalTags"], 0);
  EXPECT_EQ(underscore["tags"], Json::array());
}

}  // namespace
}  // namespace velmora::api
