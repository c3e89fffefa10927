#include "observability/usage_accumulator.h"

#include "observability/model_pricing.h"

namespace velmora::observability {

void UsageAccumulator::AddCompletion(const CompletionUsage& c) {
  input_ += c.input;
  output_ += c.output;
  cache_read_ += c.cache_read;
  cache_write_ += c.cache_write;
  reasoning_ += c.reasoning;
  last_input_ = c.input;
  last_output_ = c.output;
}

FinalUsage UsageAccumulator::Finalize(std::string_view model) const {
  FinalUsage u;
  u.input = input_;
  u.output = output_;
  u.cache_read = cache_read_;
  u.cache_write = cache_write_;
  u.reasoning = reasoning_;
  u.cost = CalculateDetailedCost(model, input_, output_, cache_read_, cache_write_, reasoning_);
  u.context_size = GetPricing(model).context_window;
  u.context_used = last_input_ + last_output_;
  u.detailed = DetailedUsage{input_, output_, cache_read_, cache_write_, reasoning_, u.cost};
  return u;
}

AcpUsageAccumulator::AcpUsageAccumulator(size_t max_chats)
    : max_chats_(max_chats == 0 ? 1 : max_chats) {}

AcpUsageResult AcpUsageAccumulator::UpdateUsage(std::string_view chat_id,
                                                const StreamUsageUpdate& update) {
  std::lock_guard lock(mu_);
  std::string key(chat_id);
  auto it = states_.find(key);
  if (it == states_.end()) {
    if (states_.size() >= max_chats_) {
      states_.erase(lru_.back());
      lru_.pop_back();
    }
    lru_.push_front(key);
    it = states_.emplace(key, ProcessState{}).first;
    it->second.lru = lru_.begin();
  } else {
    lru_.splice(lru_.begin(), lru_, it->second.lru);
  }
  ProcessState& st = it->second;
  AcpUsageResult r;
  r.previous_context_used = st.latest_context_used;
  st.latest_context_used = update.context_used;
  st.latest_context_size = update.context_size;
  st.has_context = update.context_size > 0;
  if (update.has_total_cost) {
    st.latest_cumulative_cost = update.total_cost;
    st.has_cumulative_cost = true;
  }
  r.context_used = update.context_used;
  r.context_size = update.context_size;
  r.has_context = st.has_context;
  r.cumulative_cost = st.latest_cumulative_cost;
  r.has_cumulative_cost = st.has_cumulative_cost;
  return r;
}

size_t AcpUsageAccumulator::Size() const {
  std::lock_guard lock(mu_);
  return states_.size();
}

}  // namespace velmora::observability
