#include "observability/operational_secrets.h"

#include <re2/re2.h>

#include "base/secret_names.h"

namespace velmora::observability {

namespace {

// RE2 is linear in the input, which matters here: the texts are the
// runner's and the sandbox service's, not ours.
struct Patterns {
  RE2 assignment{
      R"((?i)(VELMORA_RUNNER_TOKEN|VELMORA_E2B_API_KEY|E2B_API_KEY|RUNNER_TOKEN|ADMISSION_TOKEN)=[^\s,;]+)"};
  RE2 url_userinfo{R"((?i)(https?://)[^/\s@]+@)"};
  // GitHub: fine-grained personal tokens and the classic personal, OAuth,
  // user-to-server, server-to-server and refresh forms. Slack: bot, app,
  // user, refresh and legacy forms.
  RE2 hosting_token{
      R"((?i)\b(?:github_pat_[a-z0-9_]+|gh[pousr]_[a-z0-9_]+|xox[abeprs]-[a-z0-9-]+|xapp-[a-z0-9-]+|x-access-token)\b)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

}  // namespace

std::string RedactOperationalSecrets(std::string_view text) {
  const Patterns& p = patterns();
  std::string out(text);
  const std::string marker(base::kRedacted);
  RE2::GlobalReplace(&out, p.assignment, "\\1=" + marker);
  RE2::GlobalReplace(&out, p.url_userinfo, "\\1" + marker + "@");
  RE2::GlobalReplace(&out, p.hosting_token, marker);
  return out;
}

}  // namespace velmora::observability
