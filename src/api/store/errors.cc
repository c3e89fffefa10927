#include "api/store/errors.h"

namespace velmora::store_interface {

base::Error NotImplemented(std::string_view operation) {
  return base::Wrap(ErrNotImplemented, "{}", operation);
}

}  // namespace velmora::store_interface
