// Finding, reading and checking the system configuration file.
//
// A ConfigLoader holds an ordered list of candidate paths. Load() reads the
// first of them that can be read, merges it with the defaults and validates
// it; with no readable file it gives the defaults. A bad file is an error and
// hides every later candidate: callers log it and run on Defaults().
//
//   config::ConfigLoader loader = config::NewSystemConfigLoader();
//   config::SystemConfig cfg = loader.Defaults();
//   if (auto loaded = loader.Load()) cfg = *loaded;
//   else logger.Warn("failed to load system config, using defaults", "error", loaded.error());
//
// Thread-safety: immutable after construction; Load() and Defaults() may be
// called from any thread and each builds a new record.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "config/system_config.h"

namespace velmora::config {

// The configuration file's name in every search location.
inline constexpr char kSystemConfigFileName[] = "velmora-server.yaml";

class ConfigLoader {
 public:
  // A loader that searches exactly `search_paths`, in order.
  explicit ConfigLoader(std::vector<std::string> search_paths);

  // Reads the candidates anew (no cache). The first readable file decides:
  // a parse, type or validation error fails with "invalid config at <path>:
  // <cause>". No readable file gives Defaults().
  base::Result<SystemConfig> Load() const;

  // A fresh record with the built-in defaults.
  SystemConfig Defaults() const;

  const std::vector<std::string>& search_paths() const { return search_paths_; }

 private:
  std::vector<std::string> search_paths_;
};

// The loader with the standard search list: ./velmora-server.yaml; the
// environment's data directory (the production one when the environment
// cannot be resolved; left out without a home directory); the directory of
// the running executable; /etc/velmora/velmora-server.yaml.
ConfigLoader NewSystemConfigLoader();

}  // namespace velmora::config
