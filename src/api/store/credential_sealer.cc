/*
 * Obtains the installation's AES key, then turns credentials into marked text and back.
 * ForDatabase picks either a random in-memory key or a key file path for FromKeyFile, which
 * creates the file if needed and loads it through readKeyFile. Seal writes the v2 form, while Open
 * chooses its treatment from the prefix: unmarked, v1, v2 or refused.
 */
#include "api/store/credential_sealer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "base/ids.h"

namespace velmora::api {
namespace {

constexpr size_t kKeySize = base::kAES256KeySize;

base::Result<base::AES256Key> readKeyFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Fail(base::Errorf("read credential key {}: cannot open", path));
  std::ostringstream buf;
  buf << in.rdbuf();
  std::string bytes = buf.str();
  // The length must match exactly: a 32-byte key saved with a trailing newline is 33 bytes and is
  // refused. The copy below depends on this check, since the destination array has a fixed size.
  const bool fits = bytes.size() == kKeySize;
  base::AES256Key key{};
  if (fits) std::copy(bytes.begin(), bytes.end(), key.begin());
  base::Wipe(bytes);
  if (!fits) {
    return base::Fail(base::Errorf("read credential key {}: not a {}-byte key", path, kKeySize));
  }
  return key;
}

}  // namespace

CredentialSealer::~CredentialSealer() { base::Wipe(key_); }

base::Result<std::unique_ptr<CredentialSealer>> CredentialSealer::ForDatabase(
    const std::string& db_path) {
  if (db_path == ":memory:") {
    base::AES256Key key;
    base::RandomBytes(key);
    return std::unique_ptr<CredentialSealer>(new CredentialSealer(key));
  }
  std::filesystem::path dir = std::filesystem::path(db_path).parent_path();
  // A bare name such as "app.db" has no parent path, so its key file becomes "./credentials.key".
  if (dir.empty()) dir = ".";
  return FromKeyFile((dir / kCredentialKeyFileName).string());
}

base::Result<std::unique_ptr<CredentialSealer>> CredentialSealer::FromKeyFile(
    const std::string& key_path) {
  std::error_code ec;
  if (!std::filesystem::exists(key_path, ec)) {
    std::filesystem::path dir = std::filesystem::path(key_path).parent_path();
    if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
      std::filesystem::create_directories(dir, ec);
      if (ec) return base::Fail(base::Errorf("create {}: {}", dir.string(), ec.message()));
      ::chmod(dir.c_str(), 0700);
    }
    // Written whole under a temporary name, then linked into place: link()
    // refuses an existing target, so when two processes start together one
    // key wins and both read that one back.
    std::string tmp = key_path + ".new-" + base::RandomHex(8);
    std::string fresh(kKeySize, '\0');
    base::RandomBytes(std::span(reinterpret_cast<unsigned char*>(fresh.data()), fresh.size()));
    base::Status w = base::WriteFileAtomic(tmp, fresh, 0600);
    base::Wipe(fresh);
    if (!w) return base::Fail(base::Wrap(w.error(), "create credential key"));
    int rc = ::link(tmp.c_str(), key_path.c_str());
    // Saved at once because unlink() may overwrite errno, and the test below must see why link()
    // failed.
    int link_errno = errno;
    ::unlink(tmp.c_str());
    // EEXIST means another process has already put its key in place, so this is no failure and the
    // read below picks that key up.
    if (rc != 0 && link_errno != EEXIST) {
      return base::Fail(
          base::Errorf("create credential key {}: {}", key_path, std::strerror(link_errno)));
    }
  }
  // Read from disk even after creating the file, because the key generated here may have lost the
  // race; using it directly would seal values no other process could open.
  auto key = readKeyFile(key_path);
  if (!key) return base::Fail(key.error());
  auto sealer = std::unique_ptr<CredentialSealer>(new CredentialSealer(*key));
  // The sealer holds its own copy by now, so this one can be cleared.
  base::Wipe(*key);
  return sealer;
}

bool CredentialSealer::IsSealed(std::string_view stored) {
  return stored.starts_with(kSealedPrefix);
}

base::Result<std::string> CredentialSealer::Seal(std::string_view plain,
                                                 std::string_view additional) const {
  auto sealed = base::SealAES256GCM(key_, plain, additional);
  if (!sealed) return base::Fail(base::Errorf("seal credential: encryption failed"));
  // A 20-byte credential becomes 12 + 20 + 16 = 48 bytes, so 64 base64 characters, or 74 with the
  // prefix.
  return std::string(kSealedV2Prefix) + base::Base64Encode(*sealed);
}

base::Result<std::string> CredentialSealer::Open(std::string_view stored,
                                                 std::string_view additional) const {
  if (!IsSealed(stored)) return std::string(stored);
  // v1 values were sealed with no additional data.
  std::string_view body;
  if (stored.starts_with(kSealedV2Prefix)) {
    body = stored.substr(kSealedV2Prefix.size());
  } else if (stored.starts_with(kSealedV1Prefix)) {
    body = stored.substr(kSealedV1Prefix.size());
    // Drops what the caller passed: GCM authentication would fail if a v1 value were opened with
    // data it was not sealed with.
    additional = {};
  } else {
    // Text such as "sealed:v3:..." ends here; returning it as a plain value would hand sealed text
    // to a caller expecting a key.
    return base::Fail(ErrSealedValueUnreadable);
  }
  auto raw = base::Base64Decode(body);
  if (!raw) return base::Fail(ErrSealedValueUnreadable);
  auto plain = base::OpenAES256GCM(key_, *raw, additional);
  if (!plain) return base::Fail(ErrSealedValueUnreadable);
  return plain;
}

}  // namespace velmora::api
