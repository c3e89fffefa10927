/*
 * Turns the raw JSON arguments of a question call into a checked and normalised
 * AskUserQuestionInput, or returns the first error met. decodeObject yields the top-level object
 * and text reads its string members; the parser then walks the questions, and the options within
 * each, in input order. No partial result is returned: one bad option fails the whole input.
 */
#include "velmoratools/inputs.h"

#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/unicode.h"

namespace velmora::velmoratools {

namespace {

using J = nlohmann::json;

base::Result<J> decodeObject(std::string_view raw) {
  auto parsed = base::ParseJSON(raw);
  if (!parsed) return base::Fail(base::Wrap(base::Error::New("malformed JSON"), "invalid input"));
  J& v = *parsed;
  if (!v.is_object()) {
    return base::Fail(base::Wrap(base::Error::New("input must be a JSON object"), "invalid input"));
  }
  // v is a reference into parsed, so the move is needed to avoid copying the whole tree.
  return std::move(v);
}

// A member that must be a string when present.
base::Result<std::string> text(const J& obj, const char* name) {
  auto it = obj.find(name);
  // An absent member and a null one both read as an empty string; the caller decides whether empty
  // is an error.
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::Fail(base::Wrap(base::Errorf("{} must be a string", name), "invalid input"));
  }
  return it->get<std::string>();
}

}  // namespace

base::Result<AskUserQuestionInput> ParseAskUserQuestionInput(std::string_view raw) {
  auto obj = decodeObject(raw);
  if (!obj) return base::Fail(obj.error());
  AskUserQuestionInput in;
  // Points into obj, which must stay alive and unchanged until the loops are done.
  const J* questions = nullptr;
  if (auto it = obj->find("questions"); it != obj->end() && !it->is_null()) {
    if (!it->is_array()) {
      return base::Fail(
          base::Wrap(base::Error::New("questions must be an array"), "invalid input"));
    }
    questions = &*it;
  }
  if (auto it = obj->find("timeout_seconds"); it != obj->end() && !it->is_null()) {
    // A number with a fraction, such as 12.5, is refused rather than rounded.
    if (!it->is_number_integer()) {
      return base::Fail(
          base::Wrap(base::Error::New("timeout_seconds must be an integer"), "invalid input"));
    }
    in.timeout_seconds = it->get<int64_t>();
  }
  // Comes after the timeout's type check, so input with a bad timeout and no questions reports the
  // timeout.
  if (questions == nullptr || questions->empty()) {
    return base::Fail(base::Error::New("questions are required"));
  }
  if (questions->size() > kMaxAskUserQuestions) {
    return base::Fail(base::Errorf("at most {} questions are allowed", kMaxAskUserQuestions));
  }
  // Out-of-range values are adjusted, not refused: -5 becomes 0, 4 becomes 10, and 0 and 10 stay
  // as they are.
  if (in.timeout_seconds < 0) in.timeout_seconds = 0;
  if (in.timeout_seconds > 0 && in.timeout_seconds < 10) in.timeout_seconds = 10;

  std::set<std::string> question_ids;
  for (size_t i = 0; i < questions->size(); ++i) {
    const J& q = (*questions)[i];
    if (!q.is_object()) {
      return base::Fail(
          base::Wrap(base::Errorf("questions[{}] must be an object", i), "invalid input"));
    }
    AskUserQuestion out;
    auto id = text(q, "id");
    auto header = text(q, "header");
    auto question = text(q, "question");
    if (!id) return base::Fail(id.error());
    if (!header) return base::Fail(header.error());
    if (!question) return base::Fail(question.error());
    // Trimmed before the duplicate check, so "a" and " a " count as the same id.
    out.id = base::Trimmed(*id);
    out.header = CollapseWhiteSpace(*header);
    out.question = CollapseWhiteSpace(*question);
    if (out.id.empty()) return base::Fail(base::Errorf("questions[{}].id is required", i));
    if (!question_ids.insert(out.id).second) {
      return base::Fail(base::Errorf("duplicate question id {}", base::Quote(out.id)));
    }
    if (out.question.empty()) {
      return base::Fail(base::Errorf("questions[{}].question is required", i));
    }
    // Absent, null, non-array and empty options all give this one error.
    auto options = q.find("options");
    if (options == q.end() || !options->is_array() || options->empty()) {
      return base::Fail(base::Errorf("questions[{}].options are required", i));
    }
    // Fresh for each question, so two questions may use the same option ids.
    std::set<std::string> option_ids;
    for (size_t j = 0; j < options->size(); ++j) {
      const J& o = (*options)[j];
      if (!o.is_object()) {
        return base::Fail(base::Wrap(
            base::Errorf("questions[{}].options[{}] must be an object", i, j), "invalid input"));
      }
      auto oid = text(o, "id");
      auto label = text(o, "label");
      auto description = text(o, "description");
      if (!oid) return base::Fail(oid.error());
      if (!label) return base::Fail(label.error());
      if (!description) return base::Fail(description.error());
      AskUserQuestionOption opt{.id = base::Trimmed(*oid),
                                .label = CollapseWhiteSpace(*label),
                                .description = CollapseWhiteSpace(*description)};
      // Numbered by position from 1, not by how many ids are missing. The result still faces the
      // duplicate check: if the first option is named "option_2" and the second has no id, the two
      // clash and the input fails.
      if (opt.id.empty()) opt.id = "option_" + std::to_string(j + 1);
      if (opt.label.empty()) {
        return base::Fail(base::Errorf("questions[{}].options[{}].label is required", i, j));
      }
      if (!option_ids.insert(opt.id).second) {
        return base::Fail(base::Errorf("duplicate option id {} in question {}", base::Quote(opt.id),
                                       base::Quote(out.id)));
      }
      out.options.push_back(std::move(opt));
    }
    in.questions.push_back(std::move(out));
  }
  return in;
}

}  // namespace velmora::velmoratools
