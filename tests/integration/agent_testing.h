// Test support shared by the agent integration tests: JSON-lines files the
// scripted agent and the server write, and a chat's stored answers.
//
//   for (const nlohmann::json& m : testing::JSONLines(methods_log)) ...
//   auto answers = testing::FinalAnswers(server, chat_id, 1);
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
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

}  // namespace velmora::testing
