// LateBound: a slot for a collaborator that exists only after the object
// that needs it, for the few true construction cycles of a composition (two
// services that each call the other). The slot is made first and handed to
// the earlier service at construction; composition fills it exactly once,
// and checks that every slot was filled before serving starts.
//
//   auto observer = std::make_shared<base::LateBound<Observer>>("surface observer");
//   auto hub = NewHub({.observer = observer});            // holds the slot
//   auto watch = NewWatch({.publisher = hub});
//   VM_RETURN_IF_ERROR(observer->Fill(watch_observer));   // once
//   VM_RETURN_IF_ERROR(observer->RequireFilled());        // at start
//   if (auto o = observer->Get()) o->Notify(...);         // empty before Fill
//
// Thread-safety: thread-safe; Get may run on any thread while Fill runs.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/error.h"

namespace velmora::base {

template <typename T>
class LateBound {
 public:
  // `name` says in errors which slot it is.
  explicit LateBound(std::string name) : name_(std::move(name)) {}
  LateBound(const LateBound&) = delete;
  LateBound& operator=(const LateBound&) = delete;

  // Fills the slot. Fails, leaving it as it was, with `late-bound "<name>"
  // filled twice` or `late-bound "<name>" filled with nothing`.
  Status Fill(std::shared_ptr<T> value) {
    if (!value) return Fail(Errorf("late-bound \"{}\" filled with nothing", name_));
    std::lock_guard l(mu_);
    if (value_) return Fail(Errorf("late-bound \"{}\" filled twice", name_));
    value_ = std::move(value);
    return Ok();
  }

  // The value, or null before Fill.
  std::shared_ptr<T> Get() const {
    std::lock_guard l(mu_);
    return value_;
  }

  bool Filled() const { return Get() != nullptr; }

  // Ok once filled; else `late-bound "<name>" was never filled`.
  Status RequireFilled() const {
    if (Filled()) return Ok();
    return Fail(Errorf("late-bound \"{}\" was never filled", name_));
  }

  const std::string& name() const { return name_; }

 private:
  const std::string name_;
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace velmora::base
