// Reading the process environment: raw values, trimmed text, flags and
// durations, each read the same way wherever a setting comes from.
//
//   std::optional<std::string> raw = LookupEnv("VELMORA_ENV");  // nullopt: unset
//   std::string key = EnvTrimmed("WORKOS_API_KEY");              // "" when unset or blank
//   std::string email = EnvOr("VELMORA_LOCAL_AUTH_EMAIL", "dev@localhost");
//   bool on = EnvFlag("VELMORA_LOCAL_AUTH_ENABLED");             // "1", "on", "yes", "true"
//   auto idle = EnvSeconds("VELMORA_AUTH_SESSION_IDLE_LIFETIME_SECONDS", 24h);
//
// Trimming drops the white space that TrimSpace drops, so a value pasted with
// a trailing newline reads as meant.
//
// Thread-safety: reads only; callable from any thread as long as nothing
// changes the environment at the same time (setenv is not thread-safe).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::base {

// The value of `name` as set, or nullopt when it is not set at all.
std::optional<std::string> LookupEnv(std::string_view name);

// The value of `name` as set; "" when unset.
std::string Getenv(std::string_view name);

// The value of `name` without leading and trailing white space; "" when unset.
std::string EnvTrimmed(std::string_view name);

// EnvTrimmed(name), or `fallback` when that is empty.
std::string EnvOr(std::string_view name, std::string_view fallback);

// True when the trimmed value is "1", "on", "yes" or "true" in any ASCII
// case; false otherwise (unset, blank, "0", "off", anything else).
bool EnvFlag(std::string_view name);

// The trimmed value as a whole positive number; nothing when unset, not a
// number, zero or negative.
std::optional<long long> EnvPositive(std::string_view name);

// EnvPositive as a number of seconds; `fallback` where it gives nothing.
std::chrono::seconds EnvSeconds(std::string_view name, std::chrono::seconds fallback);

}  // namespace velmora::base
