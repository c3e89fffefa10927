// The input parsers of the product tools: the ask-user-question input with
// its limits here, the set-thread-title input in set_chat_title_input.h.
//
//   VM_ASSIGN_OR_RETURN(AskUserQuestionInput in, ParseAskUserQuestionInput(args));
//   VM_ASSIGN_OR_RETURN(SetChatTitleInput t, ParseSetChatTitleInputFull(args));
//
// Texts shown to people are rewritten with every run of white space turned
// into one blank and none at either end, before any length rule is applied.
//
// Thread-safety: pure functions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "velmoratools/set_chat_title_input.h"  // IWYU pragma: export

namespace velmora::velmoratools {

inline constexpr size_t kMaxAskUserQuestions = 3;

struct AskUserQuestionOption {
  std::string id;
  std::string label;
  std::string description;
};

struct AskUserQuestion {
  std::string id;
  std::string header;
  std::string question;
  std::vector<AskUserQuestionOption> options;
};

struct AskUserQuestionInput {
  std::vector<AskUserQuestion> questions;
  // 0: no time-out; otherwise at least 10.
  int64_t timeout_seconds = 0;
};

// Errors: "invalid input: %w", "questions are required", "at most %d
// questions are allowed", "questions[%d].id is required", "duplicate
// question id %q", "questions[%d].question is required",
// "questions[%d].options are required", "questions[%d].options[%d].label is
// required", "duplicate option id %q in question %q". Options without an id
// get "option_<n>" (n counted from 1). Time-out: negative is 0, 1 to 9 is 10.
base::Result<AskUserQuestionInput> ParseAskUserQuestionInput(std::string_view raw);

}  // namespace velmora::velmoratools
