// Test support for rival answers to one permission request of the real
// server: every answer is sent at the same moment, and exactly one may win.
//
//   auto answers = testing::AnswerAtOnce({"o1", "r1", "o1"}, [&](const std::string& body) {
//     return server.Call("POST", "/api/permissions/" + id + "/respond", body);
//   });
//   std::optional<size_t> winner = testing::OnlyWinner(answers);  // the rest got 409
//   ASSERT_TRUE(winner.has_value());
//
// Thread-safety: `call` runs on one thread per answer at once.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

namespace velmora::testing {

// Sends {"selected_option_id": option} for each of `options` through
// `call(body)`, all released together; the replies in the order of `options`.
template <typename Call>
auto AnswerAtOnce(const std::vector<std::string>& options, Call call)
    -> std::vector<std::invoke_result_t<Call&, const std::string&>> {
  std::vector<std::invoke_result_t<Call&, const std::string&>> answers(options.size());
  std::atomic<bool> go{false};
  std::vector<std::thread> rivals;
  for (size_t i = 0; i < options.size(); ++i) {
    rivals.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      answers[i] = call(nlohmann::json{{"selected_option_id", options[i]}}.dump());
    });
  }
  go.store(true);
  for (auto& t : rivals) t.join();
  return answers;
}

// The index of the one accepted (200) answer, if any; every other answer
// must have been refused with 409.
template <typename Answer>
std::optional<size_t> OnlyWinner(const std::vector<Answer>& answers) {
  std::optional<size_t> winner;
  for (size_t i = 0; i < answers.size(); ++i) {
    if (answers[i].status == 200) {
      EXPECT_FALSE(winner.has_value()) << "a second answer won: " << answers[i].raw;
      winner = i;
    } else {
      EXPECT_EQ(answers[i].status, 409) << answers[i].raw;
    }
  }
  return winner;
}

}  // namespace velmora::testing
