/*
 * Wraps the shared not-implemented value with the operation's name, keeping it matchable.
 */
#include "api/store/errors.h"

namespace velmora::api {

base::Error NotImplemented(std::string_view operation) {
  return base::Wrap(ErrNotImplemented, "{}", operation);
}

}  // namespace velmora::api
