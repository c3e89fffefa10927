#include "observability/operational_secrets.h"

#include <gtest/gtest.h>

#include <string>

namespace velmora::observability {
namespace {

TEST(RedactOperationalSecretsTest, Table) {
  struct Case {
    std::string name, in, want;
  } cases[] = {
      {"assignment keeps the name and the comma", "RUNNER_TOKEN=abc123, next",
       "RUNNER_TOKEN=[REDACTED], next"},
      {"lower-case name matched and kept", "runner_token=abc;x", "runner_token=[REDACTED];x"},
      {"value ends at white space", "E2B_API_KEY=e2b_1234 rest", "E2B_API_KEY=[REDACTED] rest"},
      {"longer name holding a known one", "MY_VELMORA_RUNNER_TOKEN=zz",
       "MY_VELMORA_RUNNER_TOKEN=[REDACTED]"},
      {"every name", "VELMORA_E2B_API_KEY=a ADMISSION_TOKEN=b VELMORA_RUNNER_TOKEN=c",
       "VELMORA_E2B_API_KEY=[REDACTED] ADMISSION_TOKEN=[REDACTED] VELMORA_RUNNER_TOKEN=[REDACTED]"},
      {"name without a value stays", "RUNNER_TOKEN= x", "RUNNER_TOKEN= x"},
      {"other names stay", "PATH=/usr/bin TOKEN=abc", "PATH=/usr/bin TOKEN=abc"},
      {"url user and password", "git clone https://alice:s3cret@github.com/o/r.git failed",
       "git clone https://[REDACTED]@github.com/o/r.git failed"},
      {"upper-case scheme", "HTTP://bob@example.com/x", "HTTP://[REDACTED]@example.com/x"},
      {"at sign after the path is not user information", "https://example.com/a@b",
       "https://example.com/a@b"},
      {"other schemes stay", "ssh://git@github.com/o/r", "ssh://git@github.com/o/r"},
      {"classic GitHub tokens", "ghp_AbC123 gho_x ghu_y ghs_z ghr_w",
       "[REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
      {"fine-grained GitHub token", "token github_pat_11ABC_def used", "token [REDACTED] used"},
      {"Slack tokens", "xoxb-1-2-abc xoxa-9 xoxp-1 xoxr-2 xoxs-3",
       "[REDACTED] [REDACTED] [REDACTED] [REDACTED] [REDACTED]"},
      {"token must be a whole word", "myghp_abc notxoxb-1", "myghp_abc notxoxb-1"},
      {"x-access-token user", "user x-access-token denied", "user [REDACTED] denied"},
      {"all three passes", "RUNNER_TOKEN=t https://x-access-token:ghs_abc@github.com ghp_q",
       "RUNNER_TOKEN=[REDACTED] https://[REDACTED]@github.com [REDACTED]"},
      {"nothing to hide", "plain text", "plain text"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RedactOperationalSecrets(c.in), c.want) << c.name;
  }
}

TEST(RedactOperationalSecretsTest, ManyNearMatchesInALongText) {
  // Many almost-matches: a backtracking engine would crawl; the result must
  // still be exact.
  std::string in;
  for (int i = 0; i < 20000; ++i) in += "https://a";
  in += "@h RUNNER_TOKEN=v";
  std::string out = RedactOperationalSecrets(in);
  EXPECT_TRUE(out.ends_with("https://[REDACTED]@h RUNNER_TOKEN=[REDACTED]"))
      << out.substr(out.size() - 60);
}

}  // namespace
}  // namespace velmora::observability
