// Test support: capturing log records.
//
//   log::testing::ScopedCapture capture;        // becomes the process default
//   component.DoSomethingSlow();
//   auto recs = capture.handler->Records();
//   const log::Value* v = log::testing::Attr(recs[0], "duration_ms");
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/log/log.h"

namespace velmora::log::testing {

// A handler that keeps every record it is given. Thread-safe.
class CaptureHandler : public Handler {
 public:
  bool Enabled(Level) const override { return true; }
  base::Status Handle(const Record& r) override {
    std::lock_guard<std::mutex> lock(mu_);
    records_.push_back(r);
    return base::Ok();
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr>) const override { return nullptr; }

  std::vector<Record> Records() const {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Record> records_;
};

// As CaptureHandler, and the loggers derived from it with With() record
// into the same list, their attributes first. Thread-safe.
class SharedCaptureHandler : public Handler {
 public:
  SharedCaptureHandler() : shared_(std::make_shared<Shared>()) {}
  bool Enabled(Level) const override { return true; }
  base::Status Handle(const Record& r) override {
    Record copy = r;
    copy.attrs.insert(copy.attrs.begin(), base_.begin(), base_.end());
    std::lock_guard<std::mutex> lock(shared_->mu);
    shared_->records.push_back(std::move(copy));
    return base::Ok();
  }
  std::shared_ptr<Handler> WithAttrs(std::vector<Attr> attrs) const override {
    auto h = std::make_shared<SharedCaptureHandler>(*this);
    h->base_.insert(h->base_.end(), attrs.begin(), attrs.end());
    return h;
  }
  std::vector<Record> Records() const {
    std::lock_guard<std::mutex> lock(shared_->mu);
    return shared_->records;
  }

 private:
  struct Shared {
    std::mutex mu;
    std::vector<Record> records;
  };
  std::shared_ptr<Shared> shared_;
  std::vector<Attr> base_;
};

// Makes a CaptureHandler the process default logger for one scope.
struct ScopedCapture {
  ScopedCapture() : saved(Default()), handler(std::make_shared<CaptureHandler>()) {
    SetDefault(Logger(handler));
  }
  ~ScopedCapture() { SetDefault(saved); }
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  Logger saved;
  std::shared_ptr<CaptureHandler> handler;
};

// The value of the record's first attribute named `key`, or nullptr.
inline const Value* Attr(const Record& r, const std::string& key) {
  for (const auto& a : r.attrs) {
    if (a.key == key) return &a.value;
  }
  return nullptr;
}

// The record's attribute keys joined with commas, in order.
inline std::string Keys(const Record& r) {
  std::string out;
  for (const auto& a : r.attrs) out += (out.empty() ? "" : ",") + a.key;
  return out;
}

}  // namespace velmora::log::testing
