// Error values, wrapping and results.
//
// Failures travel as values, never as exceptions across component boundaries.
// An `Error` carries a message for people and a chain of causes for code:
// `Is(err, kSentinel)` walks the chain (wrapped causes and joined errors) and
// compares by identity, so a shared sentinel such as "not found" can be
// recognised however many layers have wrapped it.
//
//   inline const Error ErrNotFound = Error::New("not found");
//
//   Result<Workspace> GetByID(const std::string& id) {
//     if (!row) return std::unexpected(Wrap(ErrNotFound, "workspace.GetByID({})", id));
//   }
//   if (auto ws = GetByID(id); !ws && Is(ws.error(), ErrNotFound)) { ... }
//
// Thread-safety: an Error is immutable once made; copies share their state and
// may be passed between threads freely.
#pragma once

// Only the core API: fmt/format.h reaches nearly every unit through this
// header, and the formatter below is defined in error.cc.
#include <fmt/core.h>

#include <expected>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::base {

class Error {
 public:
  // A fresh error with its own identity, like a new sentinel.
  static Error New(std::string message);

  // An error whose text is `message` and whose chain continues with `cause`.
  // Use it where the cause sits inside the text ("%w: got %q"); for the common
  // "prefix: cause" form use Wrap.
  static Error WithCause(std::string message, const Error& cause);

  // One error whose text is the texts of `errors` one per line; Is() matches
  // any of them. Joining nothing is a programming error.
  static Error Join(const std::vector<Error>& errors);

  const std::string& message() const;

  // The direct causes: one for a wrapped error, several for a joined one.
  std::vector<Error> Causes() const;

  // True when `other` is this very error (same identity), not a look-alike.
  bool SameAs(const Error& other) const { return impl_ == other.impl_; }

 private:
  struct Impl {
    std::string message;
    std::vector<std::shared_ptr<const Impl>> causes;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// "<formatted prefix>: <cause message>", keeping `cause` in the chain.
template <typename... Args>
Error Wrap(const Error& cause, fmt::format_string<Args...> prefix, Args&&... args) {
  std::string text = fmt::format(prefix, std::forward<Args>(args)...);
  text += ": ";
  text += cause.message();
  return Error::WithCause(std::move(text), cause);
}

// A new error with a formatted message and no cause.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// True when `target` is `err` or anywhere in its chain of causes.
bool Is(const Error& err, const Error& target);

// A value or the error that stopped it. It is std::expected with one thing
// more: it cannot be dropped silently. A caller propagates it, logs it, or
// discards it with `(void)` and says why.
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline Status Ok() { return {}; }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected<Error>(std::move(err)); }

}  // namespace velmora::base

// Formatting an Error prints its message.
template <>
struct fmt::formatter<velmora::base::Error> : fmt::formatter<std::string_view> {
  fmt::format_context::iterator format(const velmora::base::Error& e,
                                       fmt::format_context& ctx) const;
};

// Return the error of a Status/Result expression from the enclosing function.
#define VM_RETURN_IF_ERROR(expr)                                   \
  do {                                                             \
    auto vm_status_ = (expr);                                      \
    if (!vm_status_) return ::std::unexpected(vm_status_.error()); \
  } while (0)

#define VM_CONCAT_INNER_(a, b) a##b
#define VM_CONCAT_(a, b) VM_CONCAT_INNER_(a, b)

// `VM_ASSIGN_OR_RETURN(auto ws, repo.Get(id));` declares `ws` from the value
// of a Result, or returns its error.
#define VM_ASSIGN_OR_RETURN(lhs, expr) \
  VM_ASSIGN_OR_RETURN_IMPL_(VM_CONCAT_(vm_result_, __LINE__), lhs, expr)
#define VM_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr)  \
  auto tmp = (expr);                               \
  if (!tmp) return ::std::unexpected(tmp.error()); \
  lhs = std::move(*tmp)
