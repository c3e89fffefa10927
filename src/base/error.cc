/*
 * Builds immutable nodes of a cause graph and searches them by pointer identity. Each new node is
 * filled while still mutable, then handed to the private constructor, which holds it as const;
 * Causes wraps the stored nodes again so that Is can walk them.
 */
#include "base/error.h"

#include <fmt/format.h>

#include <cassert>

namespace velmora::base {

Error Error::New(std::string message) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  return Error(std::move(impl));
}

Error Error::WithCause(std::string message, const Error& cause) {
  auto impl = std::make_shared<Impl>();
  impl->message = std::move(message);
  impl->causes.push_back(cause.impl_);
  return Error(std::move(impl));
}

Error Error::Join(const std::vector<Error>& errors) {
  assert(!errors.empty());
  // A single error comes back as itself, without a new node around it, so SameAs with the original
  // still holds.
  if (errors.size() == 1) return errors.front();
  auto impl = std::make_shared<Impl>();
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) impl->message += '\n';
    impl->message += errors[i].message();
    impl->causes.push_back(errors[i].impl_);
  }
  return Error(std::move(impl));
}

const std::string& Error::message() const {
  static const std::string kEmpty;
  // A moved-from Error has a null impl_; the static string gives the returned reference something
  // that outlives the call.
  return impl_ ? impl_->message : kEmpty;
}

std::vector<Error> Error::Causes() const {
  std::vector<Error> out;
  if (!impl_) return out;
  for (const auto& c : impl_->causes) out.push_back(Error(c));
  return out;
}

bool Is(const Error& err, const Error& target) {
  // Depth first, in order: for Join({a, b}) the joined node is compared, then a and its causes,
  // then b.
  if (err.SameAs(target)) return true;
  for (const Error& cause : err.Causes()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

}  // namespace velmora::base

fmt::format_context::iterator fmt::formatter<velmora::base::Error>::format(
    const velmora::base::Error& e, fmt::format_context& ctx) const {
  return fmt::formatter<std::string_view>::format(e.message(), ctx);
}
