/*
 * Downloads a provider's executable for the running platform, puts it in a directory of its own
 * and records what was installed. Install checks the name, version, URL and executable path before
 * it touches the disk, streams the artifact into a temporary file under a size cap, then either
 * renames that file into place or unpacks it. The result is verified before the record is written,
 * so a failed install leaves the earlier record as it was. CheckForUpdate reads that record back,
 * and Update installs only when the check finds a different version.
 */
#include "providers/acp/catalog/binary_installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/atomic_file.h"
#include "base/hash.h"
#include "base/http/url.h"
#include "base/json.h"
#include "base/lexical_path.h"
#include "base/quote.h"
#include "base/scope_exit.h"
#include "base/time_text.h"

namespace velmora::acp {
namespace {

namespace fs = std::filesystem;

// Serves both as libarchive's read block and as the size of the unpacking buffer.
constexpr size_t kCopyChunk = 64 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  // The detour through unsigned char is needed: tolower is undefined for negative values, which a
  // plain char above 127 may be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Takes the value as an argument, so callers must read errno right after the failed call.
base::Error errnoError(int err) { return base::Error::New(std::strerror(err)); }

// One path segment that cannot climb or name a directory of its own.
bool plainSegment(std::string_view s) {
  // Both slash kinds are refused, and NUL too, since the C path calls would cut the name short
  // there. "1.2.0" and "a..b" pass; "..", "a/b" and the empty string do not.
  return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\") == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

// A relative path that, cleaned, stays strictly below its base.
bool staysBelow(std::string_view cleaned) {
  // Needs a cleaned path: a raw "a/../../b" climbs without starting with "..". The prefix test
  // also turns away a name such as "..data", which does not climb.
  return cleaned != "." && !cleaned.starts_with('/') && !cleaned.starts_with("..");
}

// Compares text only, so both paths must be cleaned. The added slash keeps /x/bin-old from
// counting as inside /x/bin.
bool within(const std::string& target, const std::string& dir) {
  return target == dir || target.starts_with(dir + "/");
}

// https anywhere; plain http only to this machine, which is how tests serve
// artifacts.
bool allowedArtifactURL(std::string_view url) {
  const std::string l = lower(url);
  if (l.starts_with("https://")) return true;
  return l.starts_with("http://") && http::IsLoopbackURL(url);
}

base::Status mkdirAll(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return base::Fail(base::Error::New(ec.message()));
  // stat follows links, so a link to a directory is accepted; any other file under that name is an
  // error.
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(errnoError(errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(base::Error::New("not a directory"));
  return base::Ok();
}

base::Status writeAll(int fd, std::string_view data) {
  // write may take only part of the data. If 4096 of 65536 bytes go out, the loop carries on with
  // the remaining 61440; an interrupted call is simply repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(errnoError(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return base::Ok();
}

enum class Format { kSingle, kTarGzip, kTarBzip2, kZip };

// Judges by the end of the whole URL. Anything unknown counts as a bare executable, including an
// archive name followed by a query such as "tool.zip?x=1".
Format formatOf(std::string_view url) {
  const std::string l = lower(url);
  if (l.ends_with(".tar.gz") || l.ends_with(".tgz")) return Format::kTarGzip;
  if (l.ends_with(".tar.bz2")) return Format::kTarBzip2;
  if (l.ends_with(".zip")) return Format::kZip;
  return Format::kSingle;
}

std::string archiveText(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

// Unpacks entries in archive order. An error stops at the current entry, and files already renamed
// into place stay there. dest has to be a cleaned path without a trailing slash, because entry
// paths are compared with it as text.
base::Status extractArchive(const std::string& file, const std::string& dest, Format format,
                            int64_t max_unpacked, int64_t max_entries) {
  const bool zip = format == Format::kZip;
  const std::string_view kind = zip ? "zip" : "tar";
  archive* a = archive_read_new();
  if (a == nullptr) return base::Fail(base::Error::New("archive reader: out of memory"));
  base::ScopeExit closer([a] { archive_read_free(a); });
  if (zip) {
    // The central directory, as zip readers list entries.
    archive_read_support_format_zip_seekable(a);
  } else {
    // Only the format and filter that the URL's ending names are switched on, so no other archive
    // format known to libarchive is tried on the content.
    archive_read_support_format_tar(a);
    if (format == Format::kTarGzip) {
      archive_read_support_filter_gzip(a);
    } else {
      archive_read_support_filter_bzip2(a);
    }
  }
  if (archive_read_open_filename(a, file.c_str(), kCopyChunk) != ARCHIVE_OK) {
    const std::string_view what = zip                          ? "open zip"
                                  : format == Format::kTarGzip ? "gzip reader"
                                                               : "bzip2 reader";
    return base::Fail(base::Errorf("{}: {}", what, archiveText(a)));
  }
  int64_t unpacked = 0;
  int64_t entries = 0;
  std::string buf(kCopyChunk, '\0');
  while (true) {
    archive_entry* entry = nullptr;
    int r = archive_read_next_header(a, &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes fall with severity. A warning still leaves a usable entry and passes;
    // anything below it ends the unpacking.
    if (r < ARCHIVE_WARN) return base::Fail(base::Errorf("{} next: {}", kind, archiveText(a)));
    // Counted before any entry is skipped, so links and directories use up the limit too. With a
    // limit of 3, the fourth header fails.
    if (++entries > max_entries) {
      return base::Fail(base::Errorf("archive holds more than {} entries", max_entries));
    }
    const char* raw_c = archive_entry_pathname(entry);
    // A missing path becomes an empty string, which the check below refuses.
    const std::string raw = raw_c ? raw_c : "";
    const std::string cleaned = base::CleanPath(raw);
    // Unlike staysBelow, this lets "." through: tar files often open with an entry "./", which is
    // the destination itself.
    if (raw.empty() || cleaned.starts_with('/') || cleaned.starts_with("..")) {
      return base::Fail(base::Errorf("unsafe {} entry path: {}", kind, raw));
    }
    const std::string target = cleaned == "." ? dest : dest + "/" + cleaned;
    if (!within(target, dest)) {
      return base::Fail(base::Errorf("{} entry escapes destination: {}", kind, raw));
    }
    const mode_t type = archive_entry_filetype(entry);
    // Hard links would share an inode with a file we did not make; symbolic
    // links would let a later entry write outside; devices have no business
    // here. Only files and directories are ever created.
    if (archive_entry_hardlink(entry) != nullptr) continue;
    // A zip entry may carry no file type; then a trailing slash marks a directory. It has to be
    // looked up in raw, not in the cleaned path.
    const bool is_dir = type == AE_IFDIR || (zip && type == 0 && raw.ends_with('/'));
    const bool is_file = type == AE_IFREG || (zip && type == 0 && !is_dir);
    if (is_dir) {
      // The entry's own mode is not applied to directories; they are created with the process
      // defaults.
      if (auto st = mkdirAll(target); !st) {
        return base::Fail(base::Wrap(st.error(), "mkdir {}", target));
      }
      continue;
    }
    // Links and devices are passed over without an error, so an archive holding them still
    // installs its files.
    if (!is_file) continue;
    // An archive need not list a directory ahead of the files in it.
    if (auto st = mkdirAll(fs::path(target).parent_path().string()); !st) {
      return base::Fail(base::Wrap(st.error(), "mkdir parent {}", target));
    }
    // No setuid, setgid or sticky bit, and nothing another user could
    // rewrite: the server runs what lands here. (The zip reader reports a
    // modeless entry as 0664, which this also brings to 0644.)
    mode_t mode = static_cast<mode_t>(archive_entry_perm(entry)) & 0755;
    if (mode == 0) mode = 0644;
    // Written beside the target and renamed over it: a rename replaces the
    // name whatever is there (a FIFO, a link, a running executable, which
    // cannot be opened for writing), and a failed entry leaves no partial
    // file behind.
    std::string tmp = fs::path(target).parent_path().string() + "/.entry-XXXXXX";
    // mkostemp writes the chosen name into tmp, which is why the string must be modifiable. Being
    // in the target's directory keeps the later rename on one filesystem.
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
    if (fd < 0) return base::Fail(base::Wrap(errnoError(errno), "create {}", target));
    // Set up only now, since the copy it holds needs the final name. Guards run in reverse order,
    // so on an error the file is closed first and then removed.
    base::ScopeExit remove_tmp([tmp] { ::unlink(tmp.c_str()); });
    base::ScopeExit out([fd] { ::close(fd); });
    // mkostemp creates the file for its owner alone, and fchmod is not narrowed by the umask. Done
    // before the rename, it means the target never appears with the wrong mode.
    if (::fchmod(fd, mode) != 0) {
      return base::Fail(base::Wrap(errnoError(errno), "create {}", target));
    }
    while (true) {
      la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
      if (n == 0) break;
      if (n < 0) {
        const base::Error cause = base::Error::New(archiveText(a));
        return base::Fail(zip ? base::Wrap(cause, "open zip entry {}", raw)
                              : base::Wrap(cause, "write {}", target));
      }
      unpacked += n;
      // The sum runs over the whole archive and counts bytes really unpacked, not sizes claimed in
      // headers. Testing before the write keeps the disk below the cap.
      if (unpacked > max_unpacked) {
        return base::Fail(base::Errorf("archive unpacks to more than {} bytes", max_unpacked));
      }
      if (auto st = writeAll(fd, std::string_view(buf.data(), static_cast<size_t>(n))); !st) {
        return base::Fail(base::Wrap(st.error(), "write {}", target));
      }
    }
    // Released first so that the descriptor is closed exactly once. The result of close matters
    // because a delayed write error may only surface there.
    out.Release();
    if (::close(fd) != 0) return base::Fail(base::Wrap(errnoError(errno), "write {}", target));
    struct stat existing {};
    // lstat looks at the name itself: a link to a directory is replaced by the rename, and only a
    // real directory stops the entry.
    if (::lstat(target.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode)) {
      return base::Fail(base::Errorf("create {}: is a directory", target));
    }
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
      return base::Fail(base::Wrap(errnoError(errno), "create {}", target));
    }
    // The temporary name no longer exists after the rename, so there is nothing left to remove.
    remove_tmp.Release();
  }
  return base::Ok();
}

// The download is the executable: it is moved into place rather than copied,
// which halves the disk traffic and, since a rename replaces the name, also
// works while the previous build of the same version is running (writing
// over a running executable fails with "text file busy").
base::Status placeSingle(const std::string& file, const std::string& target) {
  // The executable may lie deeper than the install directory, as in "bin/agent".
  if (auto st = mkdirAll(fs::path(target).parent_path().string()); !st) {
    return base::Fail(base::Wrap(st.error(), "mkdir parent {}", target));
  }
  struct stat st {};
  if (::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::Fail(base::Errorf("open {}: is a directory", target));
  }
  // The temporary file was created without execute permission. Setting the mode before the rename
  // means the final name never points to a file that cannot be run.
  if (::chmod(file.c_str(), 0755) != 0) {
    return base::Fail(base::Errorf("chmod {}: {}", file, std::strerror(errno)));
  }
  if (::rename(file.c_str(), target.c_str()) != 0) {
    return base::Fail(base::Errorf("open {}: {}", target, std::strerror(errno)));
  }
  return base::Ok();
}

// Null when there is no build for the running platform. The pointer leads into p.distribution, so
// it is good only while p lives unchanged.
const RegistryArtifact* artifactOf(const Provider& p) {
  auto it = p.distribution.find(std::string(RunningPlatformKey()));
  return it == p.distribution.end() ? nullptr : &it->second;
}

}  // namespace

// ordered_json keeps the order of insertion, so these assignments also fix the order of the keys
// in the output; the same goes for the overload below.
nlohmann::ordered_json ToJSON(const InstallResult& r) {
  nlohmann::ordered_json j;
  j["provider"] = r.provider;
  j["version"] = r.version;
  j["platform"] = r.platform;
  j["executable_path"] = r.executable_path;
  return j;
}

nlohmann::ordered_json ToJSON(const UpdateCheck& c) {
  nlohmann::ordered_json j;
  j["provider"] = c.provider;
  j["installed_version"] = c.installed_version;
  j["latest_version"] = c.latest_version;
  j["update_available"] = c.update_available;
  j["platform"] = c.platform;
  return j;
}

BinaryInstaller::BinaryInstaller(BinaryInstallerOptions options) : options_(std::move(options)) {
  // The artifact check looks only at the first URL, so redirects are left to the client: this
  // default one limits them to https. A client passed in by the caller brings its own redirect
  // rules and timeout.
  if (!options_.client) {
    options_.client =
        std::make_shared<http::Client>(http::ClientOptions{.timeout = std::chrono::seconds(300),
                                                           .follow_redirects = true,
                                                           .https_redirects_only = true});
  }
  // Derived from the download cap: 100 MiB allowed for the download means 400 MiB unpacked. Zero
  // or a negative value asks for the default, here and for the entry count.
  if (options_.max_unpacked_bytes <= 0)
    options_.max_unpacked_bytes = 4 * options_.max_download_bytes;
  if (options_.max_unpacked_entries <= 0) options_.max_unpacked_entries = kMaxArchiveEntries;
  if (!options_.logger) options_.logger = log::Default();
}

// Writes to fd while hashing, so the digest can be compared only after everything is on disk.
// Until this returns Ok the content is unchecked, and on failure the caller must discard it. An
// empty expected skips the digest; fd stays open in either case.
base::Status BinaryInstaller::download(const base::Context& ctx, const std::string& url,
                                       const std::string& expected, int fd) const {
  if (auto st = http::CheckRequestURL(url); !st) {
    return base::Fail(base::Wrap(st.error(), "create request"));
  }
  auto resp = options_.client->Do(ctx, {.method = "GET", .url = url});
  if (!resp) return base::Fail(base::Wrap(resp.error(), "http get"));
  std::unique_ptr<http::Response> body = std::move(*resp);
  if (body->status() != 200) {
    body->Close();
    return base::Fail(base::Errorf("unexpected status {} from {}", body->status(), url));
  }
  base::Sha256Stream hash;
  int64_t total = 0;
  while (true) {
    auto chunk = body->Read();
    if (!chunk) return base::Fail(base::Wrap(chunk.error(), "copy download"));
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    // Added up before the write: with a cap of 100, chunks of 60 and 60 stop with 60 bytes on
    // disk.
    total += static_cast<int64_t>(chunk->size());
    // Nothing past the cap is written or read further.
    if (total > options_.max_download_bytes) {
      body->Close();
      return base::Fail(
          base::Errorf("download exceeds {} byte limit", options_.max_download_bytes));
    }
    if (!expected.empty()) hash.Update(*chunk);
    if (auto st = writeAll(fd, *chunk); !st) {
      return base::Fail(base::Wrap(st.error(), "copy download"));
    }
  }
  if (!expected.empty()) {
    const std::string got = hash.HexDigest();
    // HexDigest is compared with a lower-cased copy, so a registry digest in capitals matches too.
    if (got != lower(expected)) {
      return base::Fail(base::Errorf("sha256 mismatch: expected {}, got {}", expected, got));
    }
  }
  return base::Ok();
}

base::Result<InstallResult> BinaryInstaller::Install(const base::Context& ctx,
                                                     const Provider& provider) const {
  const std::string platform(RunningPlatformKey());
  // Name and version each become one directory in the install path, so neither may contain a
  // separator or climb.
  if (!plainSegment(provider.name)) {
    return base::Fail(base::Errorf("invalid provider name {}", base::Quote(provider.name)));
  }
  // plainSegment would refuse an empty version as well; the separate test gives a message that
  // points at the registry.
  if (provider.version.empty()) {
    return base::Fail(base::Errorf("provider {} has no version in registry", provider.name));
  }
  if (!plainSegment(provider.version)) {
    return base::Fail(base::Errorf("invalid version {} for provider {}",
                                   base::Quote(provider.version), provider.name));
  }
  const RegistryArtifact* artifact = artifactOf(provider);
  if (artifact == nullptr) {
    return base::Fail(base::Errorf("no binary distribution for provider {} on platform {}",
                                   provider.name, platform));
  }
  if (artifact->url.empty()) {
    return base::Fail(
        base::Errorf("empty artifact URL for provider {} on platform {}", provider.name, platform));
  }
  if (!allowedArtifactURL(artifact->url)) {
    return base::Fail(base::Errorf("artifact URL for provider {} must use https: {}", provider.name,
                                   base::Quote(artifact->url)));
  }
  // A registry entry that names no executable means the file is called like the provider.
  const std::string exe_name = artifact->executable.empty() ? provider.name : artifact->executable;
  const std::string exe_clean = base::CleanPath(exe_name);
  // The NUL test looks at the raw name, because path calls would stop there. Subdirectories are
  // fine, but the path must name something below the install directory.
  if (exe_name.find('\0') != std::string::npos || !staysBelow(exe_clean)) {
    return base::Fail(base::Errorf("unsafe executable path {} for provider {}",
                                   base::Quote(exe_name), provider.name));
  }

  // A version has its own directory, so a new one lands beside the old: agent 1.2.0 goes to
  // binaries/agent/1.2.0 and, below that, the platform key.
  const std::string install_dir = base::CleanPath(
      (fs::path(options_.layout.root) / "binaries" / provider.name / provider.version / platform)
          .string());
  if (auto st = mkdirAll(install_dir); !st) {
    return base::Fail(base::Wrap(st.error(), "create install dir"));
  }

  // Placed inside install_dir because placeSingle renames this very file, and a rename cannot
  // cross filesystems.
  std::string tmpl = install_dir + "/.download-XXXXXX";
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(base::Wrap(errnoError(errno), "create temp download file"));
  }
  // Removes a downloaded archive on every way out. After placeSingle has moved the file, the name
  // is gone and the unlink does nothing.
  base::ScopeExit remove_tmp([tmpl] { ::unlink(tmpl.c_str()); });
  {
    base::ScopeExit closer([fd] { ::close(fd); });
    // A missing digest is logged but does not stop the install; the download then runs without a
    // content check.
    if (artifact->sha256.empty()) {
      options_.logger->Warn(
          "installing agent binary without a registry digest",
          {log::String("provider", provider.name), log::String("url", artifact->url)});
    }
    if (auto st = download(ctx, artifact->url, artifact->sha256, fd); !st) {
      return base::Fail(base::Wrap(st.error(), "download artifact"));
    }
    // The file must be closed without error before it is unpacked or run: a late write error would
    // leave it incomplete, and Linux refuses to execute a file still open for writing.
    closer.Release();
    if (::close(fd) != 0) {
      return base::Fail(base::Wrap(errnoError(errno), "download artifact"));
    }
  }

  // Taken from the registry's URL, not from wherever a redirect may have led.
  const Format format = formatOf(artifact->url);
  base::Status unpacked =
      format == Format::kSingle
          ? placeSingle(tmpl, install_dir + "/" + exe_clean)
          : extractArchive(tmpl, install_dir, format, options_.max_unpacked_bytes,
                           options_.max_unpacked_entries);
  if (!unpacked) return base::Fail(base::Wrap(unpacked.error(), "extract archive"));

  const std::string exe_path = install_dir + "/" + exe_clean;
  // An archive can unpack cleanly and still lack the named executable, so the path is checked
  // before anything is recorded.
  if (auto st = verifyExecutable(options_.layout, exe_path); !st) {
    return base::Fail(base::Wrap(st.error(), "verify executable"));
  }
  InstalledMetadata record{.provider = provider.name,
                           .version = provider.version,
                           .channel = std::string(kChannelBinary),
                           .platform = platform,
                           .executable_path = exe_path,
                           .archive_url = artifact->url,
                           .installed_at = std::chrono::system_clock::now()};
  // Comes last: the record must only ever name an executable that passed the check above.
  if (auto st = WriteInstalledMetadata(options_.layout, record); !st) {
    return base::Fail(base::Wrap(st.error(), "write metadata"));
  }
  return InstallResult{.provider = provider.name,
                       .version = provider.version,
                       .platform = platform,
                       .executable_path = exe_path};
}

UpdateCheck BinaryInstaller::CheckForUpdate(const Provider& provider) const {
  UpdateCheck check{.provider = provider.name,
                    .latest_version = provider.version,
                    .platform = std::string(RunningPlatformKey())};
  // The early returns leave update_available unset. Here installed_version stays empty too, since
  // the record has not been read yet.
  if (provider.version.empty() || artifactOf(provider) == nullptr) return check;
  check.installed_version = ReadInstalledMetadata(options_.layout, provider.name).version;
  if (check.installed_version.empty() || check.installed_version == "unknown") return check;
  // Any difference counts, not just a higher number: 1.2.0 installed and 1.1.0 in the registry is
  // reported as an update.
  check.update_available = check.installed_version != check.latest_version;
  return check;
}

base::Result<InstallResult> BinaryInstaller::Update(const base::Context& ctx,
                                                    const Provider& provider) const {
  const UpdateCheck check = CheckForUpdate(provider);
  // Also refuses when nothing is installed, as CheckForUpdate then reports no update; a first
  // install has to go through Install.
  if (!check.update_available) {
    return base::Fail(base::Errorf("no update available for {} (installed: {}, latest: {})",
                                   provider.name, check.installed_version, check.latest_version));
  }
  return Install(ctx, provider);
}

base::Status WriteInstalledMetadata(const BinaryInstallLayout& layout, const InstalledMetadata& m) {
  // The provider becomes the file name of the record. It is checked here as well because this
  // function takes records from any caller, not just from Install.
  if (!plainSegment(m.provider)) {
    return base::Fail(base::Errorf("invalid provider name {}", base::Quote(m.provider)));
  }
  const std::string dir = (fs::path(layout.root) / "installs").string();
  if (auto st = mkdirAll(dir); !st) {
    return base::Fail(base::Wrap(st.error(), "create metadata dir"));
  }
  nlohmann::ordered_json j;
  j["provider"] = m.provider;
  j["version"] = m.version;
  j["channel"] = m.channel;
  j["platform"] = m.platform;
  j["executable_path"] = m.executable_path;
  // Left out when empty, so readers must expect the key to be missing. An unset installed_at, by
  // contrast, is written as the clock's epoch.
  if (!m.archive_url.empty()) j["archive_url"] = m.archive_url;
  j["installed_at"] =
      base::FormatTimeTextNano(m.installed_at.value_or(std::chrono::system_clock::time_point{}));
  // There is one record per provider, so a new version replaces the old record. The atomic write
  // keeps a reader from seeing half of it.
  return base::WriteFileAtomic(dir + "/" + m.provider + ".json", base::DumpJSONIndent(j, 2), 0644);
}

}  // namespace velmora::acp
