/*
 * Runs the store against temporary SQLite databases and checks both what its calls return and
 * which rows they leave behind. SetRow and QueryText reach the settings table directly, so a test
 * can plant text the store would not write itself, or see the stored form of a value. The
 * configuration record is read only when a store is constructed, so planted configuration rows
 * must be in place before Open, and tests of persistence open a second store over the same path.
 * Credentials are read from their rows at call time, so those rows can be changed under an open
 * store. One test uses the credential sealer alone, with no database.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>

#include "api/store/credential_sealer.h"
#include "api/store/errors.h"
#include "api/store/ids.h"
#include "api/store/sqlite/sqlite_store.h"
#include "base/base64.h"
#include "base/crypto.h"
#include "storage/errors.h"
#include "storage/runtime_scope_testing.h"
#include "storage/testing.h"

namespace velmora::api {
namespace {

using api::LocalLLMProvider;
using api::UpdateAppConfigRequest;
using storage::testing::MustExec;

// The context is static, so the returned reference stays valid for every call in the run.
const base::Context& bg() {
  static base::Context c = base::Context::Background();
  return c;
}

// Gives the first column of the first row. Failures come back as marker texts instead of stopping
// the test, so a broken query shows up as a readable mismatch in the caller's expectation.
std::string QueryText(storage::ConnectionPool& db, const std::string& sql) {
  auto st = db.Query(bg(), sql);
  if (!st) return "<error>";
  auto row = st->Step();
  if (!row || !*row) return "<no row>";
  return st->Text(0);
}

std::unique_ptr<SQLiteStore> Open(const std::string& path, SQLiteStoreOptions options = {}) {
  auto s = NewSQLiteStore(path, std::move(options));
  // EXPECT is used because the fatal ASSERT macros return void and cannot stand in a function with
  // a result. A failed open is recorded here and yields nullptr, which the caller must not
  // dereference.
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Goes around the store's own checks. The upsert lets a test overwrite a row the store has already
// written, and in that case updated_at keeps its old value.
void SetRow(storage::ConnectionPool& db, const std::string& key, const std::string& value) {
  MustExec(db,
           "INSERT INTO settings (key, value, updated_at) VALUES (?, ?, '2025-01-01T00:00:00Z') "
           "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
           {key, value});
}

TEST(SQLiteStoreConfigTest, StoredRowsReadBackByTheirRules) {
  storage::testing::TempDatabase tdb;
  auto& db = *tdb.db();
  // Each planted row tests one loading rule: blanks around a value, a boolean in another case, an
  // unknown word, a number at its limit, a refused state. The rows go in before Open because later
  // changes would not reach the record.
  SetRow(db, "app_config:default_provider", "  openai ");
  SetRow(db, "app_config:enable_acp_debug", " Yes ");
  SetRow(db, "app_config:enable_llm_debug", "maybe");
  // The same text "0" is planted for two numbers with different minimums. The timeout accepts it,
  // while the chat limit needs at least 1 and so stays at 5.
  SetRow(db, "app_config:acp_idle_timeout_seconds", "0");
  SetRow(db, "app_config:sidebar_active_chats_limit", "0");
  SetRow(db, "app_config:render_style", "document");
  SetRow(db, "app_config:llm_provider_states", R"({"openai":"paused"})");
  SetRow(db, "app_config:enabled_acp_providers", "[]");
  SetRow(db, "app_config:new_chat_default_mode", " worktree ");
  // The stored 0 is the user's own: the server's default does not replace it.
  auto store = Open(tdb.path(), {.acp_idle_timeout_default = 600});
  ASSERT_TRUE(store);
  AppConfigResponse c = store->GetAppConfig(bg());
  EXPECT_EQ(c.default_provider, "openai");
  EXPECT_TRUE(c.enable_acp_debug);
  EXPECT_FALSE(c.enable_llm_debug);
  EXPECT_EQ(c.acp_idle_timeout_seconds, 0);
  EXPECT_EQ(c.sidebar_active_chats_limit, 5);
  EXPECT_EQ(c.render_style, "terminal_output");
  // "paused" is not a known state, so the loader gives up the whole map and leaves an empty one,
  // not an unset one.
  EXPECT_EQ(c.llm_provider_states, api::TextMap{});
  EXPECT_EQ(c.new_chat_default_mode, "worktree");
  // An explicitly empty list keeps meaning "no ACP provider enabled".
  ASSERT_TRUE(c.enabled_acp_providers.has_value());
  EXPECT_TRUE(c.enabled_acp_providers->empty());
}

TEST(SQLiteStoreConfigTest, UpdatePersistsAndSurvivesRestart) {
  storage::testing::TempDatabase tdb;
  {
    // The inner scope destroys the first store, so the values checked after it can only come from
    // the rows.
    auto store = Open(tdb.path());
    UpdateAppConfigRequest req;
    req.default_provider = "openai";
    req.default_model = "gpt-x";
    req.new_chat_default_mode = " worktree ";
    req.enabled_acp_providers = std::vector<std::string>{};
    req.acp_runtime_preferences = api::TextMap{{"claude-acp", "npx"}};
    auto r = store->UpdateAppConfig(bg(), req);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->default_model, "gpt-x");
    EXPECT_FALSE(r->enabled_acp_providers.has_value());
  }
  // The request's empty list was turned into unset, and the row shows it: "null", not "[]". A "[]"
  // here would be read back as "none enabled".
  EXPECT_EQ(QueryText(*tdb.rdb(),
                      "SELECT value FROM settings WHERE key = 'app_config:enabled_acp_providers'"),
            "null");
  auto store = Open(tdb.path());
  AppConfigResponse c = store->GetAppConfig(bg());
  EXPECT_EQ(c.default_provider, "openai");
  EXPECT_EQ(c.default_model, "gpt-x");
  EXPECT_EQ(c.new_chat_default_mode, "worktree");
  ASSERT_TRUE(c.acp_runtime_preferences.has_value());
  EXPECT_EQ(c.acp_runtime_preferences->at("claude-acp"), "npx");

  // An ACP agent as default clears the model.
  UpdateAppConfigRequest acp;
  acp.default_provider = "my-agent";
  // The request leaves default_model empty, so nothing puts a model back after the provider step
  // has cleared it.
  ASSERT_TRUE(store->UpdateAppConfig(bg(), acp).has_value());
  EXPECT_EQ(store->GetAppConfig(bg()).default_model, "");
}

TEST(SQLiteStoreConfigTest, RefusedUpdateSavesAndAppliesNothing) {
  struct Case {
    const char* name;
    UpdateAppConfigRequest req;
    const char* message;
  };
  // Both changes are valid and differ from the starting values, false for the debug flag and true
  // for worktrees. If a refused request were applied in part, one of them would show it. In the
  // idle case the debug change has already been made on the copy, and its row queued, when the
  // check fails.
  auto base = [] {
    UpdateAppConfigRequest r;
    r.enable_acp_debug = true;
    r.worktrees_enabled_default = false;
    return r;
  };
  std::vector<Case> cases;
  {
    auto r = base();
    r.acp_idle_timeout_seconds = -1;
    cases.push_back({"idle", r, "acp_idle_timeout_seconds must be >= 0"});
  }
  {
    auto r = base();
    // The capital letter is the point: blanks are trimmed, but case is not folded, so this is
    // refused.
    r.new_chat_default_mode = "Worktree";
    cases.push_back({"mode", r, "new_chat_default_mode must be one of [main, worktree]"});
  }
  {
    auto r = base();
    // The largest value that is refused, since 1 is the smallest limit allowed.
    r.sidebar_active_chats_limit = 0;
    cases.push_back({"limit", r, "sidebar_active_chats_limit must be at least 1"});
  }
  {
    auto r = base();
    r.acp_runtime_preferences = api::TextMap{{"codex", "docker"}};
    cases.push_back({"channel", r,
                     "invalid runtime channel \"docker\" for provider \"codex\": must be one of "
                     "[auto npx uvx binary]"});
  }
  {
    auto r = base();
    r.llm_provider_states = api::TextMap{{"openai", "paused"}};
    cases.push_back({"state", r,
                     "invalid LLM provider state \"paused\" for provider \"openai\": must be one "
                     "of [enabled, disabled]"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own database, so a row leaked by one refusal cannot be counted against the
    // next.
    storage::testing::TempDatabase tdb;
    auto store = Open(tdb.path());
    auto r = store->UpdateAppConfig(bg(), c.req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    AppConfigResponse now = store->GetAppConfig(bg());
    EXPECT_FALSE(now.enable_acp_debug);
    EXPECT_TRUE(now.worktrees_enabled_default);
    // Looks at the table itself, since the record alone could be right while rows had been
    // written. The zero also shows that opening a new store writes no configuration rows.
    EXPECT_EQ(QueryText(*tdb.rdb(), "SELECT COUNT(*) FROM settings WHERE key LIKE 'app_config:%'"),
              "0");
  }
}

TEST(SQLiteStoreConfigTest, DisablingTheDefaultLLMProviderClearsTheDefault) {
  storage::testing::TempDatabase tdb;
  auto store = Open(tdb.path());
  UpdateAppConfigRequest setup;
  setup.default_provider = "openai";
  setup.default_model = "gpt-x";
  // Listing the provider matters: pruning leaves a default alone when it appears in neither the
  // old nor the new lists.
  setup.enabled_llm_models = api::ModelLists{{"openai", {"gpt-x"}}};
  ASSERT_TRUE(store->UpdateAppConfig(bg(), setup).has_value());
  UpdateAppConfigRequest disable;
  // The second request sends only a state. The model lists carry over from the record, so "openai"
  // is still listed and the disabled state alone decides the outcome. Upper case shows that the
  // state is normalised before pruning compares it with "disabled".
  disable.llm_provider_states = api::TextMap{{"openai", "DISABLED"}};
  auto r = store->UpdateAppConfig(bg(), disable);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->default_provider, "");
  EXPECT_EQ(r->default_model, "");
}

TEST(SQLiteStoreCredentialsTest, SealedAtRestPlainFallbackAndTamperDetection) {
  storage::testing::TempDatabase tdb;
  auto store = Open(tdb.path());
  ASSERT_TRUE(store->SetCredential(bg(), "openai", "sk-openai").has_value());
  ASSERT_TRUE(store->SetCredential(bg(), "anthropic", "sk-ant").has_value());
  std::string stored =
      QueryText(*tdb.rdb(), "SELECT value FROM settings WHERE key = 'credential:openai'");
  // The stored text is checked in two ways: it has the marker of the sealed form, and the plain
  // credential does not occur in it.
  EXPECT_TRUE(stored.starts_with("sealed:v2:"));
  EXPECT_EQ(stored.find("sk-openai"), std::string::npos);
  EXPECT_EQ(*store->GetCredential(bg(), "openai"), "sk-openai");
  // The names come back in alphabetical order, although "openai" was stored first.
  EXPECT_EQ(*store->ListCredentialProviders(bg()),
            (std::vector<std::string>{"anthropic", "openai"}));

  // The key file sits in the data directory, owner-only.
  auto key_path = std::filesystem::path(tdb.path()).parent_path() / kCredentialKeyFileName;
  struct stat st {};
  ASSERT_EQ(::stat(key_path.c_str(), &st), 0);
  // The mask keeps only the permission bits, as st_mode also holds the file type. 0600 means read
  // and write for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::filesystem::file_size(key_path), 32u);

  // A plain row from before sealing reads as it is, and is sealed when next written.
  SetRow(*tdb.db(), "credential:groq", "gsk-plain");
  EXPECT_EQ(*store->GetCredential(bg(), "groq"), "gsk-plain");
  ASSERT_TRUE(store->SetCredential(bg(), "groq", "gsk-plain").has_value());
  EXPECT_TRUE(QueryText(*tdb.rdb(), "SELECT value FROM settings WHERE key = 'credential:groq'")
                  .starts_with("sealed:v2:"));

  // A flipped byte never opens as garbage.
  std::string tampered = stored;
  // The prefix is 10 characters long, so this picks index 30 of the stored text.
  char& c = tampered[std::string("sealed:v2:").size() + 20];  // inside the ciphertext
  // Ensures that the text really changes whatever letter was there: 'A' becomes 'B', and any other
  // letter becomes 'A'.
  c = c == 'A' ? 'B' : 'A';
  SetRow(*tdb.db(), "credential:openai", tampered);
  auto bad = store->GetCredential(bg(), "openai");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(base::Is(bad.error(), ErrSealedValueUnreadable));

  auto missing = store->DeleteCredential(bg(), "zai");
  ASSERT_FALSE(missing.has_value());
  // A missing credential is reported as the storage layer's ErrNotFound, while local providers and
  // custom agents in the tests below report api::ErrNotFound. Code that handles these errors has
  // to test for the right one.
  EXPECT_TRUE(base::Is(missing.error(), storage::ErrNotFound));

  // A store reopened over the same directory reads the same key back.
  store.reset();
  auto again = Open(tdb.path());
  EXPECT_EQ(*again->GetCredential(bg(), "anthropic"), "sk-ant");
}

TEST(SQLiteStoreCredentialsTest, BoundToItsNameAndOlderFormReadAndResealed) {
  storage::testing::TempDatabase tdb;
  auto store = Open(tdb.path());
  ASSERT_TRUE(store->SetCredential(bg(), "openai", "sk-openai").has_value());
  std::string stored =
      QueryText(*tdb.rdb(), "SELECT value FROM settings WHERE key = 'credential:openai'");
  // The same sealed text under another provider's name does not open.
  SetRow(*tdb.db(), "credential:groq", stored);
  auto moved = store->GetCredential(bg(), "groq");
  // Text that opened under "openai" fails under "groq" although the key is the same, so a sealed
  // row cannot simply be copied or renamed to another provider.
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(base::Is(moved.error(), ErrSealedValueUnreadable));

  // A value of the older form (no additional data) opens, and its next write
  // is in the bound form.
  auto key_path = std::filesystem::path(tdb.path()).parent_path() / kCredentialKeyFileName;
  std::ifstream in(key_path, std::ios::binary);
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Has to stop the test on a mismatch, because the copy below writes into an array of fixed size
  // and a longer file would run past its end.
  ASSERT_EQ(bytes.size(), base::kAES256KeySize);
  base::AES256Key key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  // Sealed directly with the store's own key and without a provider name, which yields the older
  // form that the store no longer writes but still has to read.
  auto old = base::SealAES256GCM(key, "sk-old");
  ASSERT_TRUE(old.has_value());
  SetRow(*tdb.db(), "credential:zai", "sealed:v1:" + base::Base64Encode(*old));
  EXPECT_EQ(*store->GetCredential(bg(), "zai"), "sk-old");
  ASSERT_TRUE(store->SetCredential(bg(), "zai", "sk-old").has_value());
  EXPECT_TRUE(QueryText(*tdb.rdb(), "SELECT value FROM settings WHERE key = 'credential:zai'")
                  .starts_with("sealed:v2:"));
  EXPECT_EQ(*store->GetCredential(bg(), "zai"), "sk-old");
}

TEST(SQLiteStoreCredentialsTest, AnotherKeyCannotOpen) {
  auto dir =
      std::filesystem::temp_directory_path() / ("velmora-seal-" + std::to_string(::getpid()));
  // The process id keeps parallel runs apart, and removing the directory first clears what an
  // earlier process with the same id may have left. Both sealers therefore start without a key
  // file and get keys of their own.
  std::filesystem::remove_all(dir);
  auto a = CredentialSealer::FromKeyFile((dir / "a.key").string());
  auto b = CredentialSealer::FromKeyFile((dir / "b.key").string());
  // Stops here on failure because both results are dereferenced below.
  ASSERT_TRUE(a && b);
  auto sealed = (*a)->Seal("secret");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_NE(*(*a)->Seal("secret"), *sealed);  // a fresh nonce each time
  EXPECT_EQ(*(*a)->Open(*sealed), "secret");
  EXPECT_FALSE((*b)->Open(*sealed).has_value());
  // An unknown version marker is refused even by the sealer that holds the right key.
  EXPECT_FALSE((*a)->Open("sealed:v9:abc").has_value());
  std::filesystem::remove_all(dir);
}

TEST(SQLiteStoreLocalProvidersTest, UpsertActivatesDeletePrunesRestartReconciles) {
  storage::testing::TempDatabase tdb;
  {
    auto store = Open(tdb.path());
    EXPECT_EQ(store->UpsertLocalLLMProvider(bg(), nullptr).error().message(),
              "provider is required");
    UpdateAppConfigRequest disable;
    // Disabled before the provider exists, so that the check further down can show that saving a
    // provider removes this state again.
    disable.llm_provider_states = api::TextMap{{"ollama", "disabled"}};
    ASSERT_TRUE(store->UpdateAppConfig(bg(), disable).has_value());

    LocalLLMProvider p;
    p.id = "ollama";
    p.display_name = "Ollama";
    p.base_url = "http://127.0.0.1:1";
    p.api_key = "local-key";
    // One model id has blanks around it and the other is nothing but blanks. Saving trims the
    // first and drops the second, so the activated list is just "llama".
    p.models = {{" llama ", "Llama", 0, 0}, {"  ", "blank", 0, 0}};
    auto saved = store->UpsertLocalLLMProvider(bg(), &p);
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    EXPECT_FALSE(saved->created_at.empty());
    EXPECT_EQ(saved->created_at, saved->updated_at);
    AppConfigResponse c = store->GetAppConfig(bg());
    EXPECT_TRUE(c.api_configured.at("ollama"));
    EXPECT_EQ(c.enabled_llm_models->at("ollama"), std::vector<std::string>{"llama"});
    EXPECT_FALSE(c.llm_provider_states->contains("ollama"));  // re-enabled
    // SQLite's instr gives 0 when the text does not occur, so the provider's key is not in the
    // plain JSON row. ListLocalLLMProviders still returns it, as the end of the test shows.
    EXPECT_EQ(QueryText(*tdb.rdb(),
                        "SELECT instr(value, 'local-key') FROM settings "
                        "WHERE key = 'llm:local_providers'"),
              "0");

    LocalLLMProvider q;
    q.id = "lmstudio";
    q.display_name = "LM";
    q.base_url = "http://127.0.0.1:2";
    q.models = {{"qwen", "Qwen", 0, 0}};
    ASSERT_TRUE(store->UpsertLocalLLMProvider(bg(), &q).has_value());
    UpdateAppConfigRequest def;
    def.default_provider = "lmstudio";
    def.default_model = "qwen";
    // "lmstudio" is not built in, so the model is kept only because localLLMProviderExists finds
    // the id in the stored provider row. With an unknown id the same request would first clear the
    // model and then set it again.
    ASSERT_TRUE(store->UpdateAppConfig(bg(), def).has_value());
    EXPECT_EQ(store->GetAppConfig(bg()).default_model, "qwen");  // a local id keeps its model
    // Deleting has to remove each trace of the provider from the record: the default, the
    // configured flag and the model list are checked in turn.
    ASSERT_TRUE(store->DeleteLocalLLMProvider(bg(), "lmstudio").has_value());
    c = store->GetAppConfig(bg());
    EXPECT_EQ(c.default_provider, "");
    EXPECT_FALSE(c.api_configured.contains("lmstudio"));
    EXPECT_FALSE(c.enabled_llm_models->contains("lmstudio"));
    EXPECT_TRUE(base::Is(store->DeleteLocalLLMProvider(bg(), "nope").error(), api::ErrNotFound));
  }
  // Lose the activation: the next start enables the models again.
  SetRow(*tdb.db(), "app_config:enabled_llm_models", R"({"ollama":null})");
  auto store = Open(tdb.path());
  AppConfigResponse c = store->GetAppConfig(bg());
  EXPECT_TRUE(c.api_configured.at("ollama"));
  EXPECT_EQ(c.enabled_llm_models->at("ollama"), std::vector<std::string>{"llama"});
  auto list = store->ListLocalLLMProviders(bg());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].api_key, "local-key");

  SetRow(*tdb.db(), "llm:local_providers", "{not json");
  // Calls NewSQLiteStore directly, since Open would record the expected failure as a test failure.
  // Broken text in this row stops construction, whereas the configuration rows fall back to a
  // default.
  auto broken = NewSQLiteStore(tdb.path());
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().message().starts_with(
      "failed to load local LLM providers: decode llm:local_providers: "))
      << broken.error().message();
}

TEST(SQLiteStoreCustomAgentsTest, CrudAndPruning) {
  storage::testing::TempDatabase tdb;
  auto store = Open(tdb.path());
  api::CustomACPAgent a;
  a.name = "mine";
  a.display_name = "Mine";
  a.description = "desc";
  a.runtime_channel = "npx";
  a.command = "mine-agent";
  a.created_at = api::NowUTC();
  a.updated_at = a.created_at;
  auto created = store->CreateCustomACPAgent(bg(), a);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  // The name identifies an agent, so creating the same one again is a constraint violation and not
  // an overwrite.
  EXPECT_TRUE(base::Is(store->CreateCustomACPAgent(bg(), a).error(), api::ErrConstraintViolation));

  api::UpdateCustomACPAgentRequest up;
  up.display_name = " Mine 2 ";
  up.runtime_channel = "npx";
  up.command = "mine-agent";
  up.args = {" --x ", " "};
  up.env_vars = {{" K ", "v"}, {" ", "dropped"}};
  auto updated = store->UpdateCustomACPAgent(bg(), "mine", up);
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  EXPECT_EQ(updated->display_name, "Mine 2");
  // The request did not set a description and the old "desc" is gone, so an update replaces the
  // editable members instead of merging them.
  EXPECT_EQ(updated->description, "");
  // Arguments and variable names are trimmed, and those left blank are dropped: " --x " becomes
  // "--x", and the entry named " " disappears with its value.
  EXPECT_EQ(updated->args, std::vector<std::string>{"--x"});
  EXPECT_EQ(updated->env_vars, (std::map<std::string, std::string>{{"K", "v"}}));
  EXPECT_EQ(updated->created_at, created->created_at);
  EXPECT_TRUE(base::Is(store->UpdateCustomACPAgent(bg(), "nope", up).error(), api::ErrNotFound));

  // Makes the agent the default, the only enabled provider and the owner of an override, so that
  // pruning has a reference of each kind to remove.
  UpdateAppConfigRequest req;
  req.default_provider = "mine";
  req.enabled_acp_providers = std::vector<std::string>{"mine"};
  req.acp_env_overrides = api::EnvOverrides{{"mine", {{"A", "1"}}}};
  ASSERT_TRUE(store->UpdateAppConfig(bg(), req).has_value());
  ASSERT_TRUE(store->PruneACPProviderReferences(bg(), "mine").has_value());
  ASSERT_TRUE(store->DeleteCustomACPAgent(bg(), "mine").has_value());
  AppConfigResponse c = store->GetAppConfig(bg());
  EXPECT_EQ(c.default_provider, "");
  ASSERT_TRUE(c.enabled_acp_providers.has_value());
  // Pruning the last provider leaves a present but empty list, which means "none enabled". Sending
  // an empty list through UpdateAppConfig would have made it unset instead.
  EXPECT_TRUE(c.enabled_acp_providers->empty());
  // Accepts either an unset map or an empty one; what matters is that no override remains.
  EXPECT_FALSE(c.acp_env_overrides.has_value() && !c.acp_env_overrides->empty());
  EXPECT_TRUE(base::Is(store->GetCustomACPAgent(bg(), "mine").error(), api::ErrNotFound));

  // The emptied list still means "none enabled" after a restart.
  store.reset();
  auto again = Open(tdb.path());
  auto after = again->GetAppConfig(bg()).enabled_acp_providers;
  ASSERT_TRUE(after.has_value());
  EXPECT_TRUE(after->empty());
}

TEST(SQLiteStoreActivityTest, WindowsAndAuthorisation) {
  storage::testing::TempDatabase tdb;
  auto& db = *tdb.db();
  auto s = storage::testing::SeedRuntimeScope(db, "a");
  auto other = storage::testing::SeedRuntimeScope(db, "b");  // not a member of this one
  // A fixed time is passed in, so the edges of the windows can be tested to the second without
  // depending on the clock.
  auto now = *base::ParseTimeText("2025-03-10T12:00:00Z");
  const char* msg =
      "INSERT INTO messages (id, chat_id, role, content, timestamp) VALUES (?, ?, ?, '', ?)";
  MustExec(db, msg, {"m1", s.chat_id, "user", "2025-03-09T12:00:00Z"});  // exactly 24h old
  MustExec(db, msg, {"m2", s.chat_id, "user", "2025-03-09T11:59:59Z"});  // 7d and 30d only
  MustExec(db, msg, {"m3", s.chat_id, "user", "2025-03-11T00:00:00Z"});  // future: nowhere
  MustExec(db, msg, {"m4", s.chat_id, "user", "garbage"});               // skipped
  MustExec(db, msg, {"m5", s.chat_id, "assistant", "2025-03-10T11:00:00Z"});
  MustExec(db, msg, {"m6", other.chat_id, "user", "2025-03-10T11:00:00Z"});
  auto store = Open(tdb.path());
  EXPECT_TRUE(base::Is(store->GetAuthorizedLegacyActivity(bg(), "", s.user_id, now).error(),
                       api::ErrMissingRequestIdentity));
  auto snap = store->GetAuthorizedLegacyActivity(bg(), s.account_id, s.user_id, now);
  ASSERT_TRUE(snap.has_value()) << snap.error().message();
  EXPECT_EQ(snap->total_workspace_count, 1);
  EXPECT_EQ(snap->total_project_count, 1);
  EXPECT_EQ(snap->total_chat_count, 1);
  // Only m1 counts, which shows that the 24-hour edge is inclusive. m2 is one second too old, m3
  // lies in the future, m4 has no readable time, m5 is not from a user and m6 belongs to the other
  // scope. The 7-day count adds m2 and so gives 2.
  EXPECT_EQ(snap->user_message_count_24h, 1);
  EXPECT_EQ(snap->user_message_count_7d, 2);
  EXPECT_EQ(snap->active_project_count_30d, 1);
  EXPECT_TRUE(snap->is_active_24h);
  nlohmann::ordered_json j = *snap;
  // The latest activity is m1, at the edge of the window. The future message m3 and the
  // assistant's later m5 do not count towards it.
  EXPECT_EQ(j["last_user_activity_at"], "2025-03-09T12:00:00Z");
  EXPECT_EQ(j["snapshot_at"], "2025-03-10T12:00:00Z");

  // Pairs the first account with a user of the other scope. The call succeeds with zero counts and
  // no last activity, so a caller cannot rely on an error to notice missing membership.
  auto stranger = store->GetAuthorizedLegacyActivity(bg(), s.account_id, other.user_id, now);
  ASSERT_TRUE(stranger.has_value());
  EXPECT_EQ(stranger->total_workspace_count, 0);
  EXPECT_FALSE(stranger->last_user_activity_at.has_value());
  EXPECT_FALSE(stranger->is_active_30d);
}

}  // namespace
}  // namespace velmora::api
