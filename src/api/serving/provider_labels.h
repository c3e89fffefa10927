// The display labels of the known providers, keyed by provider name; one
// table for every answer that names a provider to a person.
//
//   auto it = providerFriendlyLabels().find("codex-acp");  // "Codex CLI"
//
// Thread-safety: an immutable table built on first use.
#pragma once

#include <map>
#include <string>

namespace velmora::api {

const std::map<std::string, std::string>& providerFriendlyLabels();

}  // namespace velmora::api
