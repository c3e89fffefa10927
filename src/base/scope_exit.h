// ScopeExit: runs a function when the scope it is declared in ends, by any
// way out (return, exception, break), for cleanup that has no owner type of
// its own.
//
//   auto [run_ctx, cancel] = base::Context::WithTimeout(ctx, limit);
//   base::ScopeExit cancel_at_end(cancel);
//   ...
//   base::ScopeExit remove_file([&] { ::unlink(path.c_str()); });
//   ...
//   remove_file.Release();  // kept: the file is the result
//
// Guards run in reverse order of declaration, like any local. The function
// runs in a destructor, so it must not throw.
//
// Thread-safety: none; a guard belongs to the scope that declares it.
#pragma once

#include <utility>

namespace velmora::base {

template <typename F>
class [[nodiscard]] ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;
  ~ScopeExit() {
    if (armed_) fn_();
  }

  // The function will not run.
  void Release() { armed_ = false; }

 private:
  F fn_;
  bool armed_ = true;
};

}  // namespace velmora::base
