// Redaction of operational credentials in texts that come from outside
// (runner audit details, remote environment failures, listing errors)
// before they are stored or shown.
//
//   std::string shown = observability::RedactOperationalSecrets(
//       "clone https://user:pw@github.com/o/r failed; RUNNER_TOKEN=abc");
//   // "clone https://[REDACTED]@github.com/o/r failed; RUNNER_TOKEN=[REDACTED]"
//
// Three passes, in order, all case-insensitive:
//   1. the value of an assignment to a runner or sandbox credential name
//      (VELMORA_RUNNER_TOKEN, VELMORA_E2B_API_KEY, E2B_API_KEY, RUNNER_TOKEN,
//      ADMISSION_TOKEN; also inside longer names), up to white space, a comma
//      or a semicolon; the name and "=" stay as written;
//   2. the user information of an http or https URL, between "//" and "@";
//   3. GitHub and Slack tokens and the git user "x-access-token", as whole
//      words.
// Each redacted part becomes "[REDACTED]".
//
// Thread-safety: a pure function over patterns compiled once; any thread.
#pragma once

#include <string>
#include <string_view>

namespace velmora::observability {

// `text` with every operational credential replaced by "[REDACTED]".
std::string RedactOperationalSecrets(std::string_view text);

}  // namespace velmora::observability
