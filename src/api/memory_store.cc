/*
 * Defines Close, which frees nothing and reports success however often it is called.
 */
#include "api/memory_store.h"

namespace velmora::api {

base::Status MemoryStore::Close() { return base::Ok(); }

}  // namespace velmora::api
