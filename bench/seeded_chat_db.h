// The store's database for the durable-write benchmarks: a fresh file with
// account acc1, workspace ws1, session s1 and chat c1, the rows every durable
// event they write hangs off.
//
//   auto svc = velmora::bench::OpenSeededChatDB(state, files.path);
//   if (!svc) return;  // the benchmark was skipped with the reason
#pragma once

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "base/context.h"
#include "storage/database_service.h"

namespace velmora::bench {

inline std::unique_ptr<storage::DatabaseService> OpenSeededChatDB(benchmark::State& state,
                                                                  const std::string& file) {
  constexpr const char* kT = "2025-01-31T12:00:00Z";
  auto svc = storage::NewDatabaseService(file);
  if (!svc) {
    state.SkipWithError(svc.error().message().c_str());
    return nullptr;
  }
  base::Context ctx;
  auto& db = (*svc)->db();
  for (const char* sql :
       {"INSERT INTO accounts (id, name, kind, created_at, updated_at) VALUES "
        "('acc1', 'one', 'personal', ?1, ?1)",
        "INSERT INTO workspaces (id, name, created_at, last_accessed_at, account_id) VALUES "
        "('ws1', 'one', ?1, ?1, 'acc1')",
        "INSERT INTO sessions (id, workspace_id, name, created_at, last_accessed_at) VALUES "
        "('s1', 'ws1', 's', ?1, ?1)",
        "INSERT INTO chats (id, session_id, name, created_at) VALUES ('c1', 's1', 'c', ?1)"}) {
    if (auto r = db->Exec(ctx, sql, {std::string(kT)}); !r) {
      state.SkipWithError(r.error().message().c_str());
      return nullptr;
    }
  }
  return std::move(*svc);
}

}  // namespace velmora::bench
