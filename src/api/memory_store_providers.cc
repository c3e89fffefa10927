// Configuration updates, local LLM providers and custom ACP agents of the
// in-memory store: not built yet, each answers ErrNotImplemented.
#include "api/memory_store.h"
#include "api/store_interface/errors.h"

namespace velmora::api {

using store_interface::CustomACPAgent;
using store_interface::LocalLLMProvider;
using store_interface::NotImplemented;

// Refuses configuration updates along with the provider and agent calls, returning an error that
// names the method. Requests are not read, so an invalid one is not told apart from a valid one,
// and nothing is partly applied before the failure.
base::Result<AppConfigResponse> MemoryStore::UpdateAppConfig(
    const base::Context&, const store_interface::UpdateAppConfigRequest&) {
  return base::Fail(NotImplemented("UpdateAppConfig"));
}
// The provider comes in by pointer, unlike the references elsewhere in this file. It is never
// dereferenced here, so nullptr gives the same failure as a real object; a body that reads it has
// to deal with null first.
base::Result<LocalLLMProvider> MemoryStore::UpsertLocalLLMProvider(const base::Context&,
                                                                   const LocalLLMProvider*) {
  return base::Fail(NotImplemented("UpsertLocalLLMProvider"));
}
base::Result<std::vector<LocalLLMProvider>> MemoryStore::ListLocalLLMProviders(
    const base::Context&) {
  return base::Fail(NotImplemented("ListLocalLLMProviders"));
}
base::Status MemoryStore::DeleteLocalLLMProvider(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("DeleteLocalLLMProvider"));
}
// The agent passed in is neither copied nor changed, and the caller gets no stored version back,
// only the error.
base::Result<CustomACPAgent> MemoryStore::CreateCustomACPAgent(const base::Context&,
                                                               const CustomACPAgent&) {
  return base::Fail(NotImplemented("CreateCustomACPAgent"));
}
base::Result<CustomACPAgent> MemoryStore::GetCustomACPAgent(const base::Context&,
                                                            const std::string&) {
  return base::Fail(NotImplemented("GetCustomACPAgent"));
}
base::Result<std::vector<CustomACPAgent>> MemoryStore::ListCustomACPAgents(const base::Context&) {
  return base::Fail(NotImplemented("ListCustomACPAgents"));
}
base::Result<CustomACPAgent> MemoryStore::UpdateCustomACPAgent(
    const base::Context&, const std::string&, const store_interface::UpdateCustomACPAgentRequest&) {
  return base::Fail(NotImplemented("UpdateCustomACPAgent"));
}
base::Status MemoryStore::DeleteCustomACPAgent(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("DeleteCustomACPAgent"));
}
// Reports failure without touching any reference, and DeleteCustomACPAgent does not call it, so
// the two remain separate steps for the caller.
base::Status MemoryStore::PruneACPProviderReferences(const base::Context&, const std::string&) {
  return base::Fail(NotImplemented("PruneACPProviderReferences"));
}

}  // namespace velmora::api
