/*
 * Turns raw token counts into chat texts: a fullness warning picked by ratio, and a compaction
 * notice picked by how far the count fell. Both write their figures through FormatTokenCount.
 */
#include "observability/context_metrics.h"

#include <fmt/format.h>

namespace velmora::observability {

std::optional<ContextWarning> WarningForUsage(int64_t used, int64_t size) {
  // Also keeps the division below from ever seeing a zero size.
  if (size <= 0) return std::nullopt;
  const double ratio = static_cast<double>(used) / static_cast<double>(size);
  const std::string u = FormatTokenCount(used);
  const std::string s = FormatTokenCount(size);
  const std::string left = FormatTokenCount(size - used);
  // Highest threshold first, since a ratio of 0.95 would pass all three. Overfull contexts land
  // here too, with a negative remainder.
  if (ratio >= 0.9) {
    return ContextWarning{90, fmt::format("Context 90% full \u2014 {} of {} tokens used. ~{} "
                                          "remaining. Consider starting a new chat.",
                                          u, s, left)};
  }
  if (ratio >= 0.8) {
    return ContextWarning{
        80,
        fmt::format("Context 80% full \u2014 {} of {} tokens used. ~{} remaining.", u, s, left)};
  }
  if (ratio >= 0.75) {
    return ContextWarning{
        75,
        fmt::format("Context 75% full \u2014 {} of {} tokens used. ~{} remaining.", u, s, left)};
  }
  return std::nullopt;
}

std::optional<CompactionNotice> CompactionNoticeForDrop(int64_t previous, int64_t current) {
  if (previous <= 0) return std::nullopt;
  // The half is an integer division: for 3 it is 1, so a drop to 1 gives no notice. Zero is exempt
  // because half of 1 is 0.
  if (current != 0 && current >= previous / 2) return std::nullopt;
  // The cast truncates: 100000 to 49999 frees 50.001 percent, shown as 50.
  const int freed = static_cast<int>(static_cast<double>(previous - current) /
                                     static_cast<double>(previous) * 100);
  return CompactionNotice{
      previous, current, freed,
      fmt::format("Context compacted \u2014 reduced from {} to {} tokens ({}% freed)",
                  FormatTokenCount(previous), FormatTokenCount(current), freed)};
}

std::string FormatTokenCount(int64_t n) {
  if (n > 999999) return fmt::format("{:.1f}M", static_cast<double>(n) / 1000000);
  // Negative counts also end here and are printed in full.
  if (n < 1000) return fmt::format("{}", n);
  return fmt::format("{}k", n / 1000);
}

}  // namespace velmora::observability
