// ThreadStore: the read side of the thread tree (sub-threads of a chat, the
// tree of a root chat, the root threads of a workspace).
//
//   VM_ASSIGN_OR_RETURN(SubthreadsResponse subs, store.ListSubthreads(ctx, chat_id));
//
// Thread-safety: implementations are safe for concurrent use.
#pragma once

#include <string>

#include "api/store/thread_records.h"
#include "base/context.h"
#include "base/error.h"

namespace velmora::api {

class ThreadStore {
 public:
  virtual ~ThreadStore() = default;

  // The live direct sub-threads of a live chat; a blank, missing or archived
  // chat is ErrNotFound.
  virtual base::Result<SubthreadsResponse> ListSubthreads(const base::Context& ctx,
                                                          const std::string& chat_id) = 0;
  // The whole tree of the root of any chat in it; ErrNotFound for a blank id
  // or when the chat or its root is missing or archived.
  virtual base::Result<ThreadTreeResponse> GetThreadTree(const base::Context& ctx,
                                                         const std::string& chat_id) = 0;
  // The live root threads of a workspace, most recently updated first.
  virtual base::Result<RootThreadsResponse> ListRootThreads(const base::Context& ctx,
                                                            const std::string& workspace_id) = 0;
};

}  // namespace velmora::api
