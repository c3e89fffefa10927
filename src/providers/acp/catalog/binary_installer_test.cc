// The installer against a real loopback file host (tests/fakes/static_files.py)
// with archives made here by tar, bzip2, zip and Python's zipfile.
#include "providers/acp/catalog/binary_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/hash.h"
#include "base/json.h"
#include "base/log/testing.h"
#include "base/subprocess.h"
#include "base/testing.h"

namespace velmora::acp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The agent's whole content wherever a test needs a known file. The same bytes are compared after
// installing and hashed for the digest cases, so both checks follow if the text changes.
constexpr std::string_view kScript = "#!/bin/sh\necho agent\n";

// Reads in binary mode, so bytes and a missing final newline come through unchanged. A file that
// cannot be opened gives an empty string, which then fails the comparison with the expected text.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Uses lstat, so a symlink reports its own mode and not its target's. The mask 07777 keeps the
// set-uid, set-gid and sticky bits, so a file left at 06755 does not compare equal to 0755. A
// failed lstat gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Unlike std::filesystem::exists, this does not follow links: a dangling symlink counts as
// present, so a link created by mistake is noticed even when its target is missing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs a shell line in `dir`; the archive tools are real programs.
void sh(const std::string& dir, const std::string& line) {
  // The directory stands in single quotes, so a path that itself holds a single quote would break
  // the command. With && the line does not run when cd fails.
  const std::string cmd = "cd '" + dir + "' && " + line + " >/dev/null 2>&1";
  // A failed ASSERT returns from this helper but not from the calling test, which carries on. The
  // printed line shows which tool call went wrong when the later checks fail too.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << line;
}

// Owns the file server process for the life of a test. The child reports the port it listens on
// through its stdout, and the base address is built from that, so no fixed port is needed.
class FileHost {
 public:
  // Reports no error itself: on each early return base_ stays empty, and ok() turns that into a
  // failure the fixture can assert on.
  explicit FileHost(const std::string& root) {
    auto proc = base::Subprocess::Start(
        {.argv = {"python3", std::string(VELMORA_FAKES_DIR) + "/static_files.py", root},
         .pipe_stdin = true,
         .pipe_stdout = true});
    if (!proc) return;
    proc_ = std::move(*proc);
    std::string line;
    // A pipe read may return only part of the line, so pieces are gathered until the newline
    // arrives. The limit of 10 seconds applies to each wait, not to the loop as a whole. A
    // time-out, an error or end of file gives up.
    while (line.find('\n') == std::string::npos) {
      pollfd p{.fd = proc_->stdout_fd(), .events = POLLIN, .revents = 0};
      if (::poll(&p, 1, 10000) <= 0) return;
      char buf[128];
      ssize_t n = ::read(proc_->stdout_fd(), buf, sizeof buf);
      if (n <= 0) return;
      line.append(buf, static_cast<size_t>(n));
    }
    // For "PORT 8080\n" the newline is at index 9, so substr(5, 4) yields "8080". Text without the
    // prefix leaves base_ empty.
    if (line.starts_with("PORT "))
      base_ = "http://127.0.0.1:" + line.substr(5, line.find('\n') - 5);
  }
  ~FileHost() {
    // proc_ is null when the start failed. Otherwise the group is killed before the wait, since
    // waiting first would block on a server that is still running.
    if (!proc_) return;
    (void)proc_->KillGroup();
    (void)proc_->Wait(base::Context::Background());
  }
  // True once the port line was read and understood, which also means that URL() has a usable
  // base.
  bool ok() const { return !base_.empty(); }
  // Does not look at the disk: a name with no file behind it still gives a well-formed address,
  // which the 404 and failed update cases use.
  std::string URL(const std::string& name) const { return base_ + "/" + name; }

 private:
  std::unique_ptr<base::Subprocess> proc_;
  std::string base_;
};

// Keeps three directories apart: root_ is the install root, serve_ is what the host publishes, and
// work_ holds the sources of the archives. An install can therefore be judged by looking at root_
// alone, and an escape by looking at work_.
class BinaryInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against an empty
    // base address.
    ASSERT_TRUE(host_.ok()) << "file host did not start";
    // Made up front because tests change into this directory to run archive tools, some of them
    // before writing anything there.
    fs::create_directories(payload());
  }

  std::string served() const { return serve_.path(); }
  std::string payload() const { return work_.File("payload"); }
  // Where the hostile archives try to write. It is not created here, so a file found under it
  // shows an escape; the link test creates it itself because its symlink needs a real target.
  std::string outside() const { return work_.File("outside"); }
  // The payload every good archive carries: bin/agent (0755) and README.
  void writePayload() {
    // The mode is set explicitly after the write, so the archived entry does not depend on the
    // umask of the test run.
    work_.Write("payload/bin/agent", kScript);
    ::chmod((payload() + "/bin/agent").c_str(), 0755);
    work_.Write("payload/README", "read me\n");
  }

  // Sets only the download cap. The unpacked cap stays at 0 and so becomes four times this value,
  // which the archive bomb test relies on.
  BinaryInstaller installer(int64_t cap = kMaxArtifactBytes) const {
    return BinaryInstaller({.layout = {.root = root_.path()}, .max_download_bytes = cap});
  }

  // Builds a catalog record with a single artifact, filed under the running platform's key so that
  // the installer finds it. The digest is empty by default, so most installs here go unchecked and
  // log a warning.
  Provider provider(const std::string& file, const std::string& executable = "bin/agent",
                    const std::string& version = "1.0.0", const std::string& sha = "") const {
    Provider p{.name = "demo-agent", .command = "demo-agent", .version = version};
    p.distribution[std::string(RunningPlatformKey())] =
        RegistryArtifact{.url = host_.URL(file), .sha256 = sha, .executable = executable};
    return p;
  }

  // Spells out the layout by hand instead of asking the code under test, so a change in the
  // directory scheme makes the tests fail.
  std::string installDir(const std::string& version = "1.0.0") const {
    return root_.path() + "/binaries/demo-agent/" + version + "/" +
           std::string(RunningPlatformKey());
  }
  std::string recordPath() const { return root_.path() + "/installs/demo-agent.json"; }

  // No temporary download anywhere under the install root.
  void expectNoTemporaryFiles() const {
    // The iterator below throws when its start directory does not exist, so a missing root is
    // treated as having nothing left over.
    if (!fs::exists(root_.path())) return;
    // Covers three name patterns: the download, files ending in ".tmp", and archive entries in
    // progress. It walks root_ only, so tests that install into another directory must check that
    // one themselves.
    for (const auto& e : fs::recursive_directory_iterator(root_.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".download-")) << e.path();
      EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
      EXPECT_FALSE(e.path().filename().string().starts_with(".entry-")) << e.path();
    }
  }

  // Declared before host_ on purpose: members are built in order and destroyed in reverse, so
  // serve_ exists when the server starts and is still there when the server is stopped.
  base::testing::TempDir root_, serve_, work_;
  FileHost host_{serve_.path()};
};

TEST_F(BinaryInstallerTest, InstallsEachArchiveKindAndWritesTheRecord) {
  writePayload();
  const std::string p = payload();
  struct Case {
    std::string file, make, executable;
  };
  // Archiving "." gives names such as "./bin/agent", while naming bin and README gives plain ones;
  // both must land in the same place. "b.TGZ" has its suffix in capitals. "agent-linux" has no
  // archive suffix, so the download itself becomes the executable.
  const std::vector<Case> cases = {
      {"a.tar.gz", "tar czf '" + served() + "/a.tar.gz' -C '" + p + "' .", "bin/agent"},
      {"b.TGZ", "tar czf '" + served() + "/b.TGZ' -C '" + p + "' bin README", "bin/agent"},
      {"c.tar.bz2", "tar cjf '" + served() + "/c.tar.bz2' -C '" + p + "' .", "bin/agent"},
      {"d.zip", "zip -qr '" + served() + "/d.zip' bin README", "bin/agent"},
      {"agent-linux", "cp bin/agent '" + served() + "/agent-linux'", "agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    sh(p, c.make);
    // A new root for each case, so files left by an earlier archive kind cannot satisfy the checks
    // of a later one.
    base::testing::TempDir fresh;
    BinaryInstaller inst({.layout = {.root = fresh.path()}});
    auto got = inst.Install(base::Context::Background(), provider(c.file, c.executable));
    ASSERT_TRUE(got) << got.error().message();
    const std::string dir =
        fresh.path() + "/binaries/demo-agent/1.0.0/" + std::string(RunningPlatformKey());
    EXPECT_EQ(got->executable_path, dir + "/" + c.executable);
    EXPECT_EQ(got->platform, RunningPlatformKey());
    EXPECT_EQ(readFile(got->executable_path), kScript);
    EXPECT_EQ(modeOf(got->executable_path), 0755u);
    // The single binary case brings no README, so only the archives are checked for it.
    if (c.executable != "agent") {
      EXPECT_EQ(readFile(dir + "/README"), "read me\n");
    }

    const std::string text = readFile(fresh.path() + "/installs/demo-agent.json");
    EXPECT_FALSE(text.ends_with('\n'));
    EXPECT_THAT(text, StartsWith("{\n  \"provider\": \"demo-agent\",\n  \"version\""));
    auto j = base::ParseOrderedJSON(text);
    ASSERT_TRUE(j);
    // The ordered parser keeps keys as written, so this pins their order in the record as well as
    // their names.
    std::vector<std::string> keys;
    for (const auto& [k, v] : j->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"provider", "version", "channel", "platform",
                                              "executable_path", "archive_url", "installed_at"}));
    EXPECT_EQ((*j)["channel"], "binary");
    EXPECT_EQ((*j)["platform"], RunningPlatformKey());
    EXPECT_EQ((*j)["archive_url"], host_.URL(c.file));
    EXPECT_THAT((*j)["installed_at"].get<std::string>(), ::testing::EndsWith("Z"));
    // The launcher's reader accepts what the installer wrote.
    InstalledMetadata m = ReadInstalledMetadata({.root = fresh.path()}, "demo-agent");
    EXPECT_EQ(m.version, "1.0.0");
    EXPECT_EQ(m.executable_path, got->executable_path);
    EXPECT_TRUE(verifyExecutable({.root = fresh.path()}, m.executable_path));
    for (const auto& e : fs::recursive_directory_iterator(fresh.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".download-")) << e.path();
    }
  }
}

TEST_F(BinaryInstallerTest, RefusesEntriesThatClimbOrAreAbsolute) {
  work_.Write("payload/f", "evil\n");
  const std::string p = payload();
  struct Case {
    std::string file, make, want;
  };
  // -P stops tar from stripping a leading "/" or "../", and --transform renames the harmless file
  // "f" as it is stored. "sub/../../f" starts out innocently and climbs only once cleaned:
  // "sub/.." cancels out and "../f" remains.
  const std::vector<Case> cases = {
      {"up.tgz", "tar czf '" + served() + "/up.tgz' -P --transform 's,^,../,' f",
       "extract archive: unsafe tar entry path: ../f"},
      {"abs.tgz", "tar czf '" + served() + "/abs.tgz' -P --transform 's,^," + outside() + "/,' f",
       "extract archive: unsafe tar entry path: " + outside() + "/f"},
      {"climb.tar.bz2",
       "tar cjf '" + served() + "/climb.tar.bz2' -P --transform 's,^,sub/../../,' f",
       "extract archive: unsafe tar entry path: sub/../../f"},
      {"up.zip",
       "python3 -c \"import zipfile; z=zipfile.ZipFile('" + served() +
           "/up.zip','w'); z.writestr('../f','evil')\"",
       "extract archive: unsafe zip entry path: ../f"},
      {"abs.zip",
       "python3 -c \"import zipfile; z=zipfile.ZipFile('" + served() +
           "/abs.zip','w'); z.writestr(zipfile.ZipInfo('" + outside() + "/f'),'evil')\"",
       "extract archive: unsafe zip entry path: " + outside() + "/f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    sh(p, c.make);
    auto got = installer().Install(base::Context::Background(), provider(c.file));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
    // Looks where the entries would have landed. From the platform directory both "../f" and
    // "sub/../../f" resolve to the version directory above it, and the absolute names resolve to
    // the outside directory.
    EXPECT_FALSE(exists(outside() + "/f"));
    EXPECT_FALSE(exists(root_.path() + "/binaries/demo-agent/1.0.0/f"));
    EXPECT_FALSE(exists(recordPath()));
    expectNoTemporaryFiles();
  }
}

TEST_F(BinaryInstallerTest, SkipsLinksAndDevicesSoNothingIsWrittenThroughThem) {
  writePayload();
  // The symlink needs an existing target, or a write through it would fail by itself and prove
  // nothing. is_empty below would also throw on a missing directory.
  fs::create_directories(outside());
  const std::string p = payload();
  // "escape" points outside; a later entry "escape/x" must land inside.
  sh(p, "ln -s '" + outside() +
            "' escape && ln -s /etc/passwd passwd && mkdir -p real && "
            "echo x > real/x && ln bin/agent hard && tar czf '" +
            served() +
            "/links.tgz' -P --transform 's,^real,escape,;s,^/dev/null,devnull,' escape passwd "
            "bin README real/x hard /dev/null");
  // The install as a whole succeeds: links and devices are dropped without an error. The archive
  // lists the link "escape" before the renamed file "escape/x", the order in which creating the
  // link would have sent the file outside.
  auto got = installer().Install(base::Context::Background(), provider("links.tgz"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_FALSE(exists(installDir() + "/passwd"));
  EXPECT_FALSE(exists(installDir() + "/hard"));
  EXPECT_FALSE(exists(installDir() + "/devnull"));
  EXPECT_TRUE(fs::is_empty(outside()));
  // symlink_status does not follow links, so this holds only when "escape" is a real directory,
  // made for the file beneath it.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(installDir() + "/escape")));
  EXPECT_EQ(readFile(installDir() + "/escape/x"), "x\n");

  // A link as the executable is skipped too, so there is nothing to run.
  sh(p, "ln -s /bin/sh shlink && tar czf '" + served() + "/exelink.tgz' shlink README");
  base::testing::TempDir fresh;
  BinaryInstaller inst({.layout = {.root = fresh.path()}});
  auto bad = inst.Install(base::Context::Background(), provider("exelink.tgz", "shlink"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("verify executable: stat " + fresh.path()));
  // The archive unpacks without error and the failure comes at the verify step, so this shows that
  // the record is written after that step and not before.
  EXPECT_FALSE(exists(fresh.path() + "/installs/demo-agent.json"));
}

TEST_F(BinaryInstallerTest, MasksSpecialBitsAndDefaultsMissingModes) {
  writePayload();
  const std::string p = payload();
  ::chmod((p + "/bin/agent").c_str(), 06755);
  ::chmod((p + "/README").c_str(), 01666);
  sh(p, "tar czf '" + served() + "/suid.tgz' bin README");
  auto got = installer().Install(base::Context::Background(), provider("suid.tgz"));
  ASSERT_TRUE(got) << got.error().message();
  // The archive carries 06755, and 06755 & 0755 = 0755, which drops set-uid and set-gid.
  EXPECT_EQ(modeOf(installDir() + "/bin/agent"), 0755u);
  // The archive carries 01666, and 01666 & 0755 = 0644: the sticky bit goes, and so does write
  // access for group and others.
  EXPECT_EQ(modeOf(installDir() + "/README"), 0644u);

  // Entries without any permission bits: files get 0644; the executable then
  // gets 0755 added when it is verified.
  sh(p, "python3 -c \"import zipfile\nz=zipfile.ZipFile('" + served() +
            "/nomode.zip','w')\nfor n in ('tool','notes'):\n  i=zipfile.ZipInfo(n); "
            "i.create_system=3; i.external_attr=0x20; z.writestr(i,'#!/bin/sh\\n')\"");
  base::testing::TempDir fresh;
  BinaryInstaller inst({.layout = {.root = fresh.path()}});
  // Zip keeps the Unix mode in the upper 16 bits of external_attr, which are zero here. The
  // attribute as a whole is not zero, because zipfile would otherwise fill in a default mode and
  // the case would be lost.
  auto zipped = inst.Install(base::Context::Background(), provider("nomode.zip", "tool"));
  ASSERT_TRUE(zipped) << zipped.error().message();
  const std::string dir =
      fresh.path() + "/binaries/demo-agent/1.0.0/" + std::string(RunningPlatformKey());
  EXPECT_EQ(modeOf(dir + "/notes"), 0644u);
  EXPECT_EQ(modeOf(dir + "/tool"), 0755u);
}

TEST_F(BinaryInstallerTest, StopsAnArchiveBombAtTheUnpackedCap) {
  const std::string p = payload();
  sh(p, "head -c 10485760 /dev/zero > big && tar czf '" + served() + "/bomb.tgz' big");
  // The compressed file must fit the 1 MiB download cap, or the install would stop at the download
  // and never reach the unpacked cap. 10 MiB of zeros shrinks far below that.
  ASSERT_LT(fs::file_size(served() + "/bomb.tgz"), 1u << 20);
  // A download cap of 1048576 gives an unpacked cap of 4 * 1048576 = 4194304, the number in the
  // expected message.
  auto got = installer(1 << 20).Install(base::Context::Background(), provider("bomb.tgz", "big"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "extract archive: archive unpacks to more than 4194304 bytes");
  // The cap is hit partway through this one entry, so its partial content must not remain under
  // the final name.
  EXPECT_FALSE(exists(installDir() + "/big"));
  EXPECT_FALSE(exists(recordPath()));
  expectNoTemporaryFiles();
}

// Empty files cost no bytes: the number of entries is bounded too, for both
// archive kinds, and an archive at the cap still installs.
TEST_F(BinaryInstallerTest, StopsAnArchiveOfManyEmptyEntriesAtTheEntryCap) {
  const std::string p = payload();
  // The agent counts as an entry too: 99 empty files make exactly 100 and pass, while 100 files
  // make 101 and fail.
  struct Case {
    std::string name;
    int files;  // empty files beside the agent
    bool ok;
  } cases[] = {
      {"at.zip", 99, true},
      {"over.zip", 100, false},
      {"over.tgz", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = served() + "/" + c.name;
    if (c.name.ends_with(".zip")) {
      sh(p, "python3 -c \"import zipfile\nz=zipfile.ZipFile('" + out +
                "','w')\nz.writestr('agent','#!/bin/sh\\n')\nfor i in range(" +
                std::to_string(c.files) + "): z.writestr('e/%d' % i, '')\"");
    } else {
      sh(p, "mkdir -p many && for i in $(seq 1 " + std::to_string(c.files) +
                "); do : > many/$i; done && printf '#!/bin/sh\\n' > agent && tar czf '" + out +
                "' agent many/*");
    }
    base::testing::TempDir fresh;
    BinaryInstaller inst({.layout = {.root = fresh.path()}, .max_unpacked_entries = 100});
    auto got = inst.Install(base::Context::Background(), provider(c.name, "agent"));
    if (c.ok) {
      EXPECT_TRUE(got) << got.error().message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "extract archive: archive holds more than 100 entries");
  }
}

TEST_F(BinaryInstallerTest, ChecksTheDigestIgnoringCase) {
  serve_.Write("agent", kScript);
  const std::string digest = base::Sha256Hex(kScript);
  std::string upper = digest;
  // Goes through unsigned char because toupper is undefined for negative values, which a plain
  // char may hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string wrong = base::Sha256Hex("other");
  struct Case {
    std::string sha, want;  // want empty: installs
  };
  // The first three cases install: the digest as computed, the same in capitals, and none at all.
  // The last is a well-formed digest of other bytes, so it fails on comparison and not on format.
  // The message names the expected digest first.
  const std::vector<Case> cases = {
      {digest, ""},
      {upper, ""},
      {"", ""},
      {wrong, "download artifact: sha256 mismatch: expected " + wrong + ", got " + digest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sha);
    // Created anew for each case, so warnings from an earlier install are not counted. The
    // installer gets no logger of its own and therefore writes to the default one.
    log::testing::ScopedCapture capture;
    auto got = installer().Install(base::Context::Background(),
                                   provider("agent", "agent", "1.0.0", c.sha));
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
    }
    // Only an install without a registry digest is called out, by name.
    std::vector<std::string> warned;
    for (const log::Record& r : capture.handler->Records()) {
      if (r.level != log::Level::kWarn) continue;
      const log::Value* v = log::testing::Attr(r, "provider");
      // A warning without the attribute is recorded as an empty name, so it shows up as a mismatch
      // in the comparison below and is not overlooked.
      warned.push_back(v ? v->string() : "");
    }
    EXPECT_EQ(warned,
              c.sha.empty() ? std::vector<std::string>{"demo-agent"} : std::vector<std::string>{});
    expectNoTemporaryFiles();
  }
}

TEST_F(BinaryInstallerTest, CapsTheDownloadAndRefusesErrorStatuses) {
  constexpr int64_t kCap = 300000;
  // Two files on either side of the limit: 300000 bytes must pass and 300001 must fail. The
  // content is not runnable, which does not matter because installing does not execute it.
  serve_.Write("exact", std::string(kCap, 'a'));
  serve_.Write("over", std::string(kCap + 1, 'a'));
  auto exact = installer(kCap).Install(base::Context::Background(), provider("exact", "agent"));
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(fs::file_size(exact->executable_path), static_cast<uintmax_t>(kCap));

  base::testing::TempDir fresh;
  // A separate root, because the install above already left a record in root_ and the check for a
  // missing record would fail there.
  BinaryInstaller capped({.layout = {.root = fresh.path()}, .max_download_bytes = kCap});
  auto over = capped.Install(base::Context::Background(), provider("over", "agent"));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "download artifact: download exceeds 300000 byte limit");
  EXPECT_FALSE(exists(fresh.path() + "/installs/demo-agent.json"));

  auto missing = installer().Install(base::Context::Background(), provider("missing.tgz"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "download artifact: unexpected status 404 from " + host_.URL("missing.tgz"));
  expectNoTemporaryFiles();
  // expectNoTemporaryFiles looks at root_ only, so the root of the capped install is walked here.
  for (const auto& e : fs::recursive_directory_iterator(fresh.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".download-")) << e.path();
  }
}

TEST_F(BinaryInstallerTest, RefusesUnsafeOrIncompleteCatalogRecords) {
  // The file really is on the host, so a refusal below comes from the catalog record and not from
  // a failed download.
  serve_.Write("agent", kScript);
  Provider no_version = provider("agent", "agent", "");
  Provider other_platform = provider("agent");
  // The braces copy the artifact before the assignment replaces the map, so reading from the map
  // being overwritten works. The artifact is unchanged; only its platform key no longer matches.
  other_platform.distribution = {{"plan9-mips", other_platform.distribution.begin()->second}};
  Provider empty_url = provider("agent");
  empty_url.distribution.begin()->second.url = "";
  Provider bad_name = provider("agent", "agent");
  bad_name.name = "../demo";
  Provider plain_http = provider("agent", "agent");
  plain_http.distribution.begin()->second.url = "http://example.com/agent";
  // Builds a record that is valid except for its address, so the address rule alone decides the
  // outcome.
  auto served_from = [&](const std::string& url) {
    Provider p = provider("agent", "agent");
    p.distribution.begin()->second.url = url;
    return p;
  };
  const std::string key(RunningPlatformKey());
  struct Case {
    std::string label;
    Provider p;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no version", no_version, "provider demo-agent has no version in registry"},
      {"version climbs", provider("agent", "agent", "../x"),
       "invalid version \"../x\" for provider demo-agent"},
      {"version with a slash", provider("agent", "agent", "1/2"),
       "invalid version \"1/2\" for provider demo-agent"},
      {"name climbs", bad_name, "invalid provider name \"../demo\""},
      {"no artifact", other_platform,
       "no binary distribution for provider demo-agent on platform " + key},
      {"empty url", empty_url, "empty artifact URL for provider demo-agent on platform " + key},
      {"plain http elsewhere", plain_http,
       "artifact URL for provider demo-agent must use https: \"http://example.com/agent\""},
      {"plain http, dotted-quad prefix of a name",
       served_from("http://127.0.0.1.evil.example/agent"),
       "artifact URL for provider demo-agent must use https: "
       "\"http://127.0.0.1.evil.example/agent\""},
      {"plain http, loopback as userinfo", served_from("http://127.0.0.1@evil.example/agent"),
       "artifact URL for provider demo-agent must use https: "
       "\"http://127.0.0.1@evil.example/agent\""},
      {"plain http, loopback-looking name", served_from("http://localhost.evil.example/agent"),
       "artifact URL for provider demo-agent must use https: "
       "\"http://localhost.evil.example/agent\""},
      {"plain http, percent-encoded loopback name", served_from("http://%6cocalhost/agent"),
       "artifact URL for provider demo-agent must use https: \"http://%6cocalhost/agent\""},
      {"plain http, blank after the host", served_from("http://127.0.0.1 /agent"),
       "artifact URL for provider demo-agent must use https: \"http://127.0.0.1 /agent\""},
      {"executable climbs", provider("agent", "../../../escape"),
       "unsafe executable path \"../../../escape\" for provider demo-agent"},
      {"absolute executable", provider("agent", "/tmp/escape"),
       "unsafe executable path \"/tmp/escape\" for provider demo-agent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto got = installer().Install(base::Context::Background(), c.p);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
  EXPECT_FALSE(exists(root_.path() + "/x"));
  // Not even the directory for records may exist, so each of these records was refused before
  // anything was written there.
  EXPECT_FALSE(exists(root_.path() + "/installs"));
}

TEST_F(BinaryInstallerTest, AFifoWhereAFileGoesIsReplacedWithoutBlocking) {
  writePayload();
  sh(payload(),
     "tar czf '" + served() + "/a.tgz' bin README && cp bin/agent '" + served() + "/agent'");
  // Recreates the path the archive will unpack to, so that the FIFO already occupies the
  // executable's final name.
  fs::create_directories(installDir() + "/bin");
  ASSERT_TRUE(base::testing::MakeFifo(installDir() + "/bin/agent"));
  // Neither an archive entry...
  auto got = installer().Install(base::Context::Background(), provider("a.tgz"));
  ASSERT_TRUE(got) << got.error().message();
  // Checked without following links. Opening a FIFO for writing normally blocks until a reader
  // appears, so code that opened the existing name would hang the test instead of failing here.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(got->executable_path)));
  EXPECT_EQ(readFile(got->executable_path), kScript);
  expectNoTemporaryFiles();
  // The first install turned the name into a regular file, so it is removed and a new FIFO put in
  // place for the second route.
  ASSERT_TRUE(fs::remove(got->executable_path));
  ASSERT_TRUE(base::testing::MakeFifo(installDir() + "/bin/agent"));
  // ...nor a single-binary download opens it: each replaces the name.
  auto single = installer().Install(base::Context::Background(), provider("agent", "bin/agent"));
  ASSERT_TRUE(single) << single.error().message();
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(single->executable_path)));
  EXPECT_EQ(readFile(single->executable_path), kScript);
  expectNoTemporaryFiles();
}

TEST_F(BinaryInstallerTest, ReinstallsWhileTheInstalledBuildRuns) {
  // A real program is needed: for a shell script the running image is the interpreter, so the
  // script file itself would not be busy. It is published both bare and in an archive because the
  // two take different routes to disk.
  fs::copy_file("/bin/sleep", served() + "/agent");
  fs::copy_file("/bin/sleep", payload() + "/agent");
  sh(payload(), "tar czf '" + served() + "/agent.tgz' agent");
  for (const std::string file : {"agent", "agent.tgz"}) {
    SCOPED_TRACE(file);
    base::testing::TempDir fresh;
    BinaryInstaller inst({.layout = {.root = fresh.path()}});
    auto first = inst.Install(base::Context::Background(), provider(file, "agent"));
    ASSERT_TRUE(first) << first.error().message();
    // The 30 seconds only need to outlast the second install; the process is killed straight after
    // it.
    auto running = base::Subprocess::Start({.argv = {first->executable_path, "30"}});
    ASSERT_TRUE(running) << running.error().message();
    // Writing over a running executable fails ("text file busy"); the
    // install must not depend on that.
    auto again = inst.Install(base::Context::Background(), provider(file, "agent"));
    (void)(*running)->KillGroup();
    (void)(*running)->Wait(base::Context::Background());
    // Asserted after the child is killed and reaped, because a failed ASSERT leaves the test at
    // once and would skip that cleanup.
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(modeOf(again->executable_path), 0755u);
  }
}

TEST_F(BinaryInstallerTest, UpdatesOnlyWhenTheCatalogVersionDiffers) {
  serve_.Write("agent", kScript);
  // One installer serves all the steps, which build on each other: nothing installed, then 1.0.0,
  // then a failed move to 2.0.0, then a successful one. Their order matters.
  const BinaryInstaller inst = installer();
  // Never installed: nothing to update.
  UpdateCheck none = inst.CheckForUpdate(provider("agent", "agent"));
  // With no record the versions "unknown" and "1.0.0" differ, yet no update is offered. An update
  // therefore needs an earlier install as well as a different version.
  EXPECT_EQ(none.installed_version, "unknown");
  EXPECT_FALSE(none.update_available);
  auto never = inst.Update(base::Context::Background(), provider("agent", "agent"));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message(),
            "no update available for demo-agent (installed: unknown, latest: 1.0.0)");

  ASSERT_TRUE(inst.Install(base::Context::Background(), provider("agent", "agent")));
  auto same = inst.Update(base::Context::Background(), provider("agent", "agent"));
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().message(),
            "no update available for demo-agent (installed: 1.0.0, latest: 1.0.0)");

  // A failed update leaves the previous record in place.
  auto broken = inst.Update(base::Context::Background(), provider("gone", "agent", "2.0.0"));
  ASSERT_FALSE(broken);
  // Version 2.0.0 does count as an update, but its file is not on the host, so the download fails
  // before the record is replaced.
  EXPECT_EQ(ReadInstalledMetadata(inst.layout(), "demo-agent").version, "1.0.0");

  UpdateCheck newer = inst.CheckForUpdate(provider("agent", "agent", "2.0.0"));
  EXPECT_EQ(newer.installed_version, "1.0.0");
  EXPECT_EQ(newer.latest_version, "2.0.0");
  EXPECT_TRUE(newer.update_available);
  // Compares the dumped text, so the order of the keys is fixed along with their values.
  EXPECT_EQ(base::DumpJSON(ToJSON(newer)),
            R"({"provider":"demo-agent","installed_version":"1.0.0","latest_version":"2.0.0",)"
            R"("update_available":true,"platform":")" +
                std::string(RunningPlatformKey()) + "\"}");
  auto updated = inst.Update(base::Context::Background(), provider("agent", "agent", "2.0.0"));
  ASSERT_TRUE(updated) << updated.error().message();
  // The new version goes into a directory of its own, and the record read next then names 2.0.0.
  EXPECT_EQ(updated->executable_path, installDir("2.0.0") + "/agent");
  EXPECT_EQ(ReadInstalledMetadata(inst.layout(), "demo-agent").version, "2.0.0");
}

}  // namespace
}  // namespace velmora::acp
