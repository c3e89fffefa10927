// The thread tree of the in-memory store: not built yet; every operation
// answers ErrNotImplemented.
#include "api/memory_store.h"
#include "api/store_interface/errors.h"

namespace velmora::api {

using store_interface::NotImplemented;

// Fails the three thread queries with errors that name the method, without looking at the ID. No
// tree is walked and no thread is loaded, so the cost and the answer are the same for any input.
base::Result<store_interface::SubthreadsResponse> MemoryStore::ListSubthreads(const base::Context&,
                                                                              const std::string&) {
  return base::Fail(NotImplemented("ListSubthreads"));
}
base::Result<store_interface::ThreadTreeResponse> MemoryStore::GetThreadTree(const base::Context&,
                                                                             const std::string&) {
  return base::Fail(NotImplemented("GetThreadTree"));
}
// Returns an error rather than a response without threads, so a caller should not show it as an
// empty tree.
base::Result<store_interface::RootThreadsResponse> MemoryStore::ListRootThreads(
    const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("ListRootThreads"));
}

}  // namespace velmora::api
