// Tickets of the terminal socket: issued over an identified request, used
// once by the socket's handshake, bound to their scope and to 30 seconds.
#include "api/terminal/terminal_tickets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "api/serving/request_identity.h"
#include "api/terminal/terminal_handler.h"
#include "base/http/testing.h"
#include "base/json.h"

namespace velmora::api {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::system_clock;

struct ManualClock {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1000);
  TerminalTicketStore::Clock fn() {
    return [this] { return now; };
  }
};

const RequestIdentity kAlice{.account_id = "acct_1",
                             .user_id = "user_1",
                             .auth_mode = "server_session",
                             .server_installation_id = "inst"};
const TerminalAuthScope kScope{"ws_1", "sess_1", "chat_A"};

TEST(TerminalTickets, StoreGivesEachTicketOnceWithinItsScopeAndLifetime) {
  ManualClock clock;
  TerminalTicketStore store(clock.fn());

  const std::string t = *store.Issue(kAlice, TerminalAuthScope{" ws_1 ", "sess_1\n", "chat_A"});
  EXPECT_EQ(t.size(), 43u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_NE(*store.Issue(kAlice, kScope), t);

  auto who = store.Consume("  " + t + " ", kScope);  // ids and value compared trimmed
  ASSERT_TRUE(who) << who.error().message();
  EXPECT_EQ((*who)->account_id, "acct_1");
  auto again = store.Consume(t, kScope);
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), ErrTerminalTicketInvalid));

  // Another chat: refused, and the ticket is gone for the right chat too.
  const std::string other = *store.Issue(kAlice, kScope);
  auto wrong = store.Consume(other, TerminalAuthScope{"ws_1", "sess_1", "chat_B"});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(base::Is(wrong.error(), ErrTerminalTicketScopeMismatch));
  EXPECT_FALSE(store.Consume(other, kScope));
  // Ids are compared byte for byte: case matters.
  const std::string upper = *store.Issue(kAlice, kScope);
  EXPECT_FALSE(store.Consume(upper, TerminalAuthScope{"WS_1", "sess_1", "chat_A"}));

  // Within 30 seconds: accepted; after: refused.
  const std::string fresh = *store.Issue(kAlice, kScope);
  clock.now += std::chrono::seconds(30);
  EXPECT_TRUE(store.Consume(fresh, kScope));
  const std::string stale = *store.Issue(kAlice, kScope);
  clock.now += std::chrono::seconds(31);
  EXPECT_FALSE(store.Consume(stale, kScope));

  EXPECT_TRUE(base::Is(store.Consume("  ", kScope).error(), ErrTerminalTicketRequired));
  // Expired tickets are swept on every issue and consume.
  for (int i = 0; i < 5; ++i) (void)store.Issue(kAlice, kScope);
  clock.now += std::chrono::minutes(1);
  (void)store.Consume("nothing", kScope);
  EXPECT_EQ(store.Size(), 0u);
}

// Each identity holds a bounded number of live tickets; a used or expired
// one frees its place, and expiry goes oldest first.
TEST(TerminalTickets, EachIdentityHoldsABoundedNumberOfLiveTickets) {
  ManualClock clock;
  TerminalTicketStore store(clock.fn());
  const RequestIdentity bob{.account_id = "acct_1", .user_id = "user_2"};
  std::vector<std::string> held;
  for (size_t i = 0; i < TerminalTicketStore::kMaxLivePerIdentity; ++i) {
    auto t = store.Issue(kAlice, kScope);
    ASSERT_TRUE(t) << i;
    held.push_back(*t);
    if (i == 0) clock.now += std::chrono::seconds(10);  // the first is the oldest
  }
  auto refused = store.Issue(kAlice, kScope);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrTerminalTicketLimit));
  EXPECT_TRUE(store.Issue(bob, kScope)) << "another user has a bound of their own";
  // A used ticket frees its place.
  ASSERT_TRUE(store.Consume(held.back(), kScope));
  EXPECT_TRUE(store.Issue(kAlice, kScope));
  EXPECT_FALSE(store.Issue(kAlice, kScope));
  // Only the oldest has expired: one place again, and it is gone.
  clock.now += std::chrono::seconds(21);
  EXPECT_TRUE(store.Issue(kAlice, kScope));
  EXPECT_FALSE(store.Issue(kAlice, kScope));
  EXPECT_FALSE(store.Consume(held.front(), kScope));
  // All expire together after their lifetime; the store is empty again.
  clock.now += std::chrono::seconds(31);
  (void)store.Consume("nothing", kScope);
  EXPECT_EQ(store.Size(), 0u);
}

http::Request Post(std::string body, bool identified) {
  http::Request r;
  r.method = "POST";
  r.target = "/api/terminal/ws-ticket";
  r.host = "127.0.0.1:7000";
  r.body = std::move(body);
  r.context = base::Context::Background();
  if (identified)
    r.context = WithRequestIdentity(r.context, std::make_shared<RequestIdentity>(kAlice));
  return r;
}

http::Request Socket(const std::string& query) {
  http::Request r;
  r.method = "GET";
  r.target = "/api/terminal/ws?" + query;
  r.path = "/api/terminal/ws";
  r.raw_query = query;
  r.host = "127.0.0.1:7000";
  r.context = base::Context::Background();
  return r;
}

TEST(TerminalTickets, TicketRouteAnswersAndTheSocketRefusesBeforeTheHandshake) {
  ManualClock clock;
  auto h = NewTerminalHandler({.require_ticket = true, .clock = clock.fn()});
  struct Row {
    std::string name;
    std::string body;
    bool identified;
    int status;
    std::string error;
  };
  for (const Row& row : std::vector<Row>{
           {"no identity", R"({"workspace_id":"w","session_id":"s","chat_id":"c"})", false, 401,
            "authentication required"},
           {"empty body", "", true, 400, "terminal auth ticket scope is invalid"},
           {"not an object", "[1]", true, 400, "terminal auth ticket scope is invalid"},
           {"id not text", R"({"workspace_id":7,"session_id":"s","chat_id":"c"})", true, 400,
            "terminal auth ticket scope is invalid"},
           {"deep nesting", std::string(5000, '[') + std::string(5000, ']'), true, 400,
            "terminal auth ticket scope is invalid"},
           {"no session", R"({"workspace_id":"w","chat_id":"c"})", true, 400,
            "session_id is required"},
           {"blank workspace first", R"({"workspace_id":"  ","chat_id":""})", true, 400,
            "workspace_id is required"},
           {"no chat", R"({"workspace_id":"w","session_id":"s","chat_id":" "})", true, 400,
            "chat_id is required"},
           {"id too long",
            R"({"workspace_id":"w","session_id":"s","chat_id":")" + std::string(513, 'c') + R"("})",
            true, 400, "terminal auth ticket scope id is too long"},
       }) {
    http::RecordingResponseWriter w;
    http::Request r = Post(row.body, row.identified);
    h->HandleCreateTerminalTicket(w, r);
    EXPECT_EQ(w.status(), row.status) << row.name;
    EXPECT_THAT(w.body(), HasSubstr(row.error)) << row.name;
  }

  auto issue = [&] {
    http::RecordingResponseWriter w;
    http::Request r =
        Post(R"({"workspace_id":"ws_1","session_id":"sess_1","chat_id":"chat_A","x":1})", true);
    h->HandleCreateTerminalTicket(w, r);
    EXPECT_EQ(w.status(), 200) << w.body();
    return base::ParseJSON(w.body()).value().value("ticket", "");
  };
  // The socket's answer: 401 for any ticket failure, 400 naming a blank id,
  // and past the ticket the handshake's own refusal (this is no upgrade).
  auto open = [&](const std::string& query) {
    http::RecordingHijackableResponseWriter w;
    http::Request r = Socket(query);
    h->HandleTerminalWS(w, r);
    return std::pair{w.status(), w.body()};
  };
  const std::string ids = "workspace_id=ws_1&session_id=sess_1&chat_id=chat_A";
  EXPECT_EQ(open(ids).first, 401);
  EXPECT_EQ(open(ids + "&ticket=").first, 401);
  EXPECT_EQ(open(ids + "&ticket=made-up").first, 401);

  std::string t = issue();
  auto [status, body] = open("workspace_id=ws_1&chat_id=chat_A&ticket=" + t);
  EXPECT_EQ(status, 400);
  EXPECT_THAT(body, HasSubstr("session_id is required"));
  // A refusal for a blank id comes before the ticket is looked at.
  EXPECT_NE(open(ids + "&ticket=" + t).first, 401);
  EXPECT_EQ(open(ids + "&ticket=" + t).first, 401) << "a ticket worked twice";

  t = issue();
  EXPECT_EQ(open("workspace_id=ws_1&session_id=sess_1&chat_id=chat_B&ticket=" + t).first, 401);
  EXPECT_EQ(open(ids + "&ticket=" + t).first, 401) << "a ticket survived a scope mismatch";

  t = issue();
  clock.now += std::chrono::seconds(31);
  EXPECT_EQ(open(ids + "&ticket=" + t).first, 401) << "an expired ticket worked";
}

TEST(TerminalTickets, WithoutTicketsOrAnAuthorizerNoSocketIsOpened) {
  auto h = NewTerminalHandler({.require_ticket = false});
  http::RecordingHijackableResponseWriter w;
  http::Request r = Socket("workspace_id=ws_1&session_id=sess_1&chat_id=chat_A");
  h->HandleTerminalWS(w, r);
  EXPECT_EQ(w.status(), 401);
  EXPECT_FALSE(w.hijacked());
}

}  // namespace
}  // namespace velmora::api
