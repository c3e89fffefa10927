// The scheme and host of an absolute URL, read the way the catalog and the
// local-provider checks need them ("scheme://[userinfo@]host[:port][/...]").
//
//   auto parts = llm::SplitURL("http://127.0.0.1:11434/v1");
//   parts->scheme == "http"; parts->host == "127.0.0.1:11434";
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::llm {

struct URLParts {
  std::string scheme;  // as written
  std::string host;    // host with port, without user info; empty when none
};

// Nullopt when `url` is not a well-formed absolute URL with an authority
// ("scheme://..."): a bad scheme, characters no URL may carry (controls,
// spaces), a malformed host or port. A missing host gives an empty `host`.
std::optional<URLParts> SplitURL(std::string_view url);

// Whether the host of `url` is a loopback address, by http::IsLoopbackHost.
bool IsLoopbackURL(std::string_view url);

}  // namespace velmora::llm
