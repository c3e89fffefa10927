// The chat-facing texts for context figures: the context warnings at 75, 80
// and 90 percent, the notice shown when an agent compacted its context, and
// the compact token-count format they use ("999", "1k", "1.5M").
//
//   if (auto w = WarningForUsage(used, size)) SendWarning(w->percent, w->message);
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::observability {

struct ContextWarning {
  int percent = 0;
  std::string message;
};

struct CompactionNotice {
  int64_t tokens_before = 0;
  int64_t tokens_after = 0;
  int freed_percent = 0;
  std::string message;
};

// Nothing when the size is 0 or less, or below three quarters full.
std::optional<ContextWarning> WarningForUsage(int64_t used, int64_t size);

// A notice when the context fell to below half of a positive previous figure
// (a current figure of 0 always counts); nothing otherwise.
std::optional<CompactionNotice> CompactionNoticeForDrop(int64_t previous, int64_t current);

// "1.5M" above 999999, "999" below 1000, else whole thousands ("1k").
std::string FormatTokenCount(int64_t n);

}  // namespace velmora::observability
