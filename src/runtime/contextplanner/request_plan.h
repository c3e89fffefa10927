// The ordered messages of a direct-model request: the chat's history joined to
// the current request without sending the request twice.
//
//   BuildInput<Attachment> in{.history = h, .current_request = {"user", prompt, files},
//                             .current_request_match_content = stored.content};
//   Plan<Attachment> plan = BuildWithCurrentRequest(in);
//
// Thread-safety: pure function over the caller's values.
#pragma once

#include <string>
#include <vector>

namespace velmora::contextplanner {

template <typename A>
struct Message {
  std::string role;
  std::string content;
  std::vector<A> attachments;

  bool operator==(const Message&) const = default;
};

template <typename A>
struct BuildInput {
  std::vector<Message<A>> history;
  Message<A> current_request;
  std::string current_request_match_content;  // empty: the request's content
};

template <typename A>
struct Plan {
  std::vector<Message<A>> messages;
};

// The history without "info" messages, then the current request unless the
// last kept message already carries it (the request's role and content
// equal to the match key).
template <typename A>
Plan<A> BuildWithCurrentRequest(const BuildInput<A>& in) {
  Plan<A> plan;
  for (const auto& m : in.history) {
    if (m.role == "info") continue;
    plan.messages.push_back(m);
  }
  const std::string& key = in.current_request_match_content.empty()
                               ? in.current_request.content
                               : in.current_request_match_content;
  if (!plan.messages.empty() && plan.messages.back().role == in.current_request.role &&
      plan.messages.back().content == key) {
    return plan;
  }
  plan.messages.push_back(in.current_request);
  return plan;
}

}  // namespace velmora::contextplanner
