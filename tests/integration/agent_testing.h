// Test support shared by the agent integration tests: JSON-lines files the
// scripted agent and the server write, a chat's stored answers, and what
// the server's SQLite file holds.
//
//   for (const nlohmann::json& m : testing::JSONLines(methods_log)) ...
//   auto answers = testing::FinalAnswers(server, chat_id, 1);
//   std::string status = testing::StoredText(server, "SELECT status FROM t WHERE id = ?", id);
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing.h"
#include "tests/integration/api_server_testing.h"

namespace velmora::testing {

// The JSON lines of a file; a line its writer is halfway through is skipped.
inline std::vector<nlohmann::json> JSONLines(const std::filesystem::path& path) {
  std::vector<nlohmann::json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (auto j = base::ParseJSON(line)) out.push_back(std::move(*j));
  }
  return out;
}

// The chat's stored assistant messages once `count` of them are final (not
// interrupted); fewer (with a failure) when they do not come within 30 s.
inline std::vector<nlohmann::json> FinalAnswers(const ApiServer& server, const std::string& chat_id,
                                                size_t count) {
  std::vector<nlohmann::json> out;
  EXPECT_TRUE(base::testing::Eventually(
      [&] {
        out.clear();
        auto chat = server.Call("GET", "/api/chats/" + chat_id);
        if (chat.status != 200 || !chat.body.contains("messages")) return false;
        for (const nlohmann::json& m : chat.body["messages"]) {
          if (m.value("role", "") == "assistant" && !m.value("interrupted", false)) {
            out.push_back(m);
          }
        }
        return out.size() >= count;
      },
      std::chrono::seconds(30)));
  return out;
}

// The first column of the first row `sql` selects from the SQLite file of
// the server working in `home` (read-only), `param` bound to its one
// parameter; "" when none (or NULL).
inline std::string StoredText(const std::filesystem::path& home, const std::string& sql,
                              const std::string& param) {
  const std::string uri =
      "file:" + (home / ".velmora-dev" / "velmora.dev.db").string() + "?mode=ro";
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) ==
      SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, param.c_str(), -1, SQLITE_TRANSIENT);
      if (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* text = sqlite3_column_text(st, 0);
        out = text ? reinterpret_cast<const char*>(text) : "";
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}
inline std::string StoredText(const ApiServer& server, const std::string& sql,
                              const std::string& param) {
  return StoredText(server.home(), sql, param);
}

// The agent session the chat's resume checkpoint holds (the one the chat's
// next agent process loads), "" when none.
inline std::string CheckpointedSession(const ApiServer& server, const std::string& chat_id) {
  return StoredText(server, "SELECT last_completed_acp_session_id FROM chats WHERE id = ?",
                    chat_id);
}

// The idle stop after `seconds` without a turn (0: never).
inline void SetAgentIdleTimeout(const ApiServer& server, int seconds) {
  auto set = server.Call("PUT", "/api/config",
                         nlohmann::json{{"acp_idle_timeout_seconds", seconds}}.dump());
  ASSERT_EQ(set.status, 200) << set.raw;
}

// The user's two ends of a chat's agent: the chat's delete and acp/stop.
inline void DeleteChat(const ApiServer& server, const std::string& chat_id) {
  auto del = server.Call("DELETE", "/api/chats/" + chat_id);
  ASSERT_LT(del.status, 300) << del.raw;
}
inline void StopChatAgent(const ApiServer& server, const std::string& chat_id) {
  auto stopped = server.Call("POST", "/api/chats/" + chat_id + "/acp/stop");
  ASSERT_LT(stopped.status, 300) << stopped.raw;
}
// Those two as rows of a table of ends, for whatever chat `chat` holds then.
struct ChatEnd {
  const char* name;
  std::function<void()> end;
};
inline std::vector<ChatEnd> UserChatEnds(const ApiServer& server, const ChatIDs& chat) {
  return {{"chat deleted", [&] { DeleteChat(server, chat.chat_id); }},
          {"acp/stop", [&] { StopChatAgent(server, chat.chat_id); }}};
}

}  // namespace velmora::testing
