// Artifacts, display ids, events, claims, completion, relations, ready work,
// chat links, workflow agent runs and the change-event hook of the SQLite
// workflow store, over a real migrated database file.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/hash.h"
#include "base/log/testing.h"
#include "base/task.h"
#include "base/testing.h"
#include "base/time_text.h"
#include "storage/workflows/store_rows.h"
#include "workflows/lifecycle.h"
#include "workflows/store_testing.h"

namespace velmora::workflows {
namespace {

using testing::StoreFixture;
using testing::TestWorkflow;
using testing::TypeSpec;

// A registered test workflow with one active instance in workspace ws1.
struct InstanceSetup {
  // The step goes to the fixture, whose clock moves on by it between readings, so rows written one
  // after another get different times. A test about time order passes its own step.
  explicit InstanceSetup(std::chrono::nanoseconds step = std::chrono::milliseconds(1)) : f(step) {
    f.Register(TestWorkflow());
    ws = f.AddWorkspace("ws1");
    inst = f.Instance("wf-test", ws);
  }
  StoreFixture f;
  std::string ws;
  WorkflowInstance inst;
};

// Collects the events handed to the hook.
struct Recorder {
  // The hook runs on the store's worker thread while the test runs on its own, so both sides take
  // this lock around the events.
  std::mutex mu;
  std::vector<ArtifactChangeEvent> events;
  // The hook captures this, so the recorder has to outlive the deliveries. Take sees to that by
  // closing the store before it reads.
  EventHook Hook() {
    return [this](const base::Context&, const ArtifactChangeEvent& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
    };
  }
  // Call it after the test's last write: events arrive from the worker some time after the write
  // that raised them, and a read without the close could miss the latest ones.
  std::vector<ArtifactChangeEvent> Take(SQLiteArtifactStore& store) {
    store.Close();  // drains the worker
    std::lock_guard lock(mu);
    return events;
  }
};

// Joins without sorting, so a comparison with "completed_at,status" also pins the order of the
// fields. An empty list gives an empty string.
std::string Fields(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

TEST(ArtifactRecords, CreateChecksParentPhaseAndData) {
  InstanceSetup s;
  Artifact a = s.f.Create(s.inst.id, "a", "root");
  EXPECT_EQ(a.status, "draft");
  EXPECT_EQ(a.phase, "p1");
  EXPECT_EQ(a.id.rfind("art_", 0), 0u);
  // The type, a dash and six hex digits: eight characters for type "a".
  EXPECT_EQ(a.display_id.size(), std::string("a-").size() + 6);
  EXPECT_EQ(s.f.Count("SELECT COUNT(*) FROM artifact_events WHERE artifact_id = ? AND "
                      "event_type = 'created' AND actor = 'system'",
                      {a.id}),
            1);
  auto got = s.f.store->GetArtifact(s.f.ctx, a.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, a);

  WorkflowInstance other = s.f.Instance("wf-test", s.f.AddWorkspace("ws2"));
  Artifact foreign = s.f.Create(other.id, "a", "elsewhere");
  struct Case {
    const char* name;
    CreateArtifactParams p;
    // Empty where the exact text is not pinned; the loop then checks only that the error is
    // ErrArtifactValidation.
    std::string error;
  } cases[] = {
      {"no type", {"", {}, "t", "", 0, "", ""}, "create artifact: artifact type is required"},
      {"blank title", {"a", {}, "  ", "", 0, "", ""}, "create artifact: title is required"},
      {"unknown type",
       {"zz", {}, "t", "", 0, "", ""},
       "create artifact: unknown artifact type \"zz\""},
      {"missing parent",
       {"b", {}, "t", "", 0, "", ""},
       "create artifact: artifact type \"b\" requires a parent of type \"a\""},
      {"parent of a root",
       {"a", a.id, "t", "", 0, "", ""},
       "create artifact: artifact type \"a\" does not support a parent"},
      {"parent elsewhere",
       {"b", foreign.id, "t", "", 0, "", ""},
       "create artifact: parent artifact \"" + foreign.id +
           "\" belongs to a different workflow instance"},
      {"unknown phase",
       {"a", {}, "t", "", 0, "p9", R"({"target_workspace_project_ids":[]})"},
       "create artifact: unknown phase \"p9\""},
      {"data not an object", {"a", {}, "t", "", 0, "", "[1]"}, ""},
      {"undeclared member",
       {"a", {}, "t", "", 0, "", R"({"target_scope":"workspace","zz":1})"},
       ""},
  };
  for (const auto& c : cases) {
    auto r = s.f.store->CreateArtifact(s.f.ctx, s.inst.id, c.p);
    ASSERT_FALSE(r) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    } else {
      EXPECT_TRUE(base::Is(r.error(), ErrArtifactValidation))
          << c.name << ": " << r.error().message();
    }
  }
  // Just the two artifacts made up front, a and foreign: none of the refused creations left a row
  // behind.
  EXPECT_EQ(s.f.Count("SELECT COUNT(*) FROM artifacts"), 2);
  // The blanks around the parent id are trimmed before the lookup, and the data comes back with
  // its members in sorted order: target_scope goes in first here, but note is first in the stored
  // text.
  CreateArtifactParams child{
      "b", " " + a.id + " ", "child", "", 0, "", R"({"target_scope":"workspace","note":"n"})"};
  auto b = s.f.store->CreateArtifact(s.f.ctx, s.inst.id, child);
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->parent_id, a.id);
  EXPECT_EQ(b->data, R"({"note":"n","target_scope":"workspace"})");
  // Deactivated instances take no artifacts.
  ASSERT_TRUE(s.f.store->DeactivateInstance(s.f.ctx, other.id));
  auto gone = s.f.store->CreateArtifact(s.f.ctx, other.id, child);
  EXPECT_TRUE(base::Is(gone.error(), ErrNotFound));
}

TEST(ArtifactRecords, DisplayIDsGrowOnCollision) {
  // Turns a set of taken ids into the predicate generateDisplayID asks for each candidate, so
  // collisions can be staged without a database.
  auto generateDisplayIDWithExisting = [](const std::string& type, const std::string& digest,
                                          const std::set<std::string>& existing) {
    return generateDisplayID(type, digest,
                             [&](const std::string& c) { return existing.contains(c); });
  };
  std::set<std::string> none;
  std::string digest = base::Sha256Hex("x");
  EXPECT_EQ(generateDisplayIDWithExisting("story", digest, none), "story-" + digest.substr(0, 6));
  // With the six and seven digit forms taken, the id grows one digit at a time and stops at eight,
  // the first free length.
  std::set<std::string> taken{"story-" + digest.substr(0, 6), "story-" + digest.substr(0, 7)};
  EXPECT_EQ(generateDisplayIDWithExisting("story", digest, taken), "story-" + digest.substr(0, 8));
  // An empty type leaves out the dash as well as the prefix.
  EXPECT_EQ(generateDisplayIDWithExisting("", digest, none), digest.substr(0, 6));
  std::set<std::string> all;
  // Takes each length from 6 up to the digest's full 64 digits. With nothing longer to try, the
  // full digest comes back even though it is taken, so the search ends.
  for (size_t n = 6; n <= 64; ++n) all.insert("t-" + digest.substr(0, n));
  EXPECT_EQ(generateDisplayIDWithExisting("t", digest, all), "t-" + digest);

  // End to end: the next artifact's six-digit id is taken by another row.
  InstanceSetup s;
  Artifact first = s.f.Create(s.inst.id, "a", "first");
  // Peek reads the time without moving the clock on, so the next creation sees this same instant
  // and its digest can be worked out beforehand. A store call between here and that creation could
  // use up the reading and break the prediction.
  auto next_at = s.f.clock.Peek();
  // The display id hashes the creation's first clock reading.
  std::string next_digest =
      displayIDHash("a", "second", "", base::FormatTimeTextNano(next_at), s.ws);
  // Gives the first artifact the id the second one would get, so the second has to fall back to
  // seven digits.
  s.f.Exec("UPDATE artifacts SET display_id = ? WHERE id = ?",
           {"a-" + next_digest.substr(0, 6), first.id});
  Artifact second = s.f.Create(s.inst.id, "a", "second");
  EXPECT_EQ(second.display_id, "a-" + next_digest.substr(0, 7));
  // The same text at another instant gives another id.
  Artifact third = s.f.Create(s.inst.id, "a", "second");
  // Compares "a-" and six digits only. The second id has a seventh digit, so the whole strings
  // could differ by length alone and prove nothing about the hash.
  EXPECT_NE(third.display_id.substr(0, 8), second.display_id.substr(0, 8));
}

TEST(ArtifactRecords, UpdateEventsAndChangedFields) {
  InstanceSetup s;
  Recorder rec;
  s.f.store->SetEventHook(rec.Hook());
  Artifact a = s.f.Create(s.inst.id, "a", "title");
  // The cases run in order on one artifact and build on each other: priority goes 0 to 3 and later
  // 3 to 1, and the status has to be completed before it can go back to ready. Moving a case
  // changes the old values the later ones expect.
  struct Case {
    const char* name;
    // Members a case doesn't set stay as they are. That differs from setting a blank one: an
    // assignee of " " clears the column to NULL.
    UpdateArtifactParams p;
    std::string fields;  // the change event's fields; empty: no event
    std::string events;  // "type field old>new" of the new event rows, in order
  } cases[] = {
      {"title", {.title = "t2"}, "title", "field_updated title title>t2"},
      {"description", {.description = "d"}, "description", "field_updated description >d"},
      {"priority", {.priority = 3}, "priority", "field_updated priority 0>3"},
      {"phase", {.phase = "p2"}, "phase", "field_updated phase p1>p2"},
      {"assignee trimmed", {.assignee = " bob "}, "assignee", "field_updated assignee NULL>bob"},
      {"assignee cleared", {.assignee = " "}, "assignee", "field_updated assignee bob>NULL"},
      {"terminal status",
       {.status = "completed"},
       "completed_at,status",
       "status_changed status draft>completed"},
      {"back to open",
       {.status = "ready"},
       "completed_at,status",
       "status_changed status completed>ready"},
      {"data reordered is no change", {.data = R"({"target_workspace_project_ids":[]})"}, "", ""},
      {"data",
       {.data = R"({"note":"x","target_workspace_project_ids":[]})"},
       "data",
       R"(field_updated data {"target_workspace_project_ids":[]}>{"note":"x","target_workspace_project_ids":[]})"},
      {"nothing", {}, "", ""},
      {"all at once",
       {.title = "t3", .priority = 1, .phase = "p1"},
       "phase,priority,title",
       "field_updated title t2>t3|field_updated priority 3>1|field_updated phase p2>p1"},
  };
  // Counts the row the creation wrote, so the first case starts reading behind it. It can serve as
  // an offset into this artifact's events because no other artifact exists here.
  int64_t seen_events = s.f.Count("SELECT COUNT(*) FROM artifact_events");
  std::string last_updated = a.updated_at;
  for (const auto& c : cases) {
    auto r = s.f.store->UpdateArtifact(s.f.ctx, a.id, c.p);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    // The time moves on even for the cases that write no event row, such as the update with
    // nothing set.
    EXPECT_GT(r->updated_at, last_updated) << c.name;
    last_updated = r->updated_at;
    if (std::string(c.name) == "terminal status") {
      // Both come from one clock reading. Two readings would differ, as the fixture's clock moves
      // between them.
      EXPECT_EQ(r->completed_at, r->updated_at);
    }
    // Leaving a terminal status clears the completion time, which is why completed_at is among the
    // changed fields of this case too.
    if (std::string(c.name) == "back to open") {
      EXPECT_FALSE(r->completed_at);
    }
    // Reads just the rows the current case added. SQLite takes an OFFSET only together with a
    // LIMIT, and -1 means no limit; the id settles the order of rows that share a time.
    auto st = s.f.tdb.rdb()->Query(
        s.f.ctx,
        "SELECT event_type, field_name, COALESCE(old_value, 'NULL'), COALESCE(new_value, 'NULL') "
        "FROM artifact_events WHERE artifact_id = ? ORDER BY created_at, id LIMIT -1 OFFSET ?",
        {a.id, seen_events});
    std::string got;
    for (base::Status row : storage::Rows(*st)) {
      ASSERT_TRUE(row);
      got += (got.empty() ? "" : "|") + st->Text(0) + " " + st->Text(1) + " " + st->Text(2) + ">" +
             st->Text(3);
      // Moves the offset past this row, so the next case doesn't read it again.
      ++seen_events;
    }
    EXPECT_EQ(got, c.events) << c.name;
  }
  auto events = rec.Take(*s.f.store);
  std::vector<std::string> got_fields;
  for (const auto& e : events) {
    // The creation raised an event as well, with another type, so it is left out of the
    // comparison.
    if (e.type == kArtifactUpdated) got_fields.push_back(Fields(e.changed_fields));
  }
  std::vector<std::string> want;
  for (const auto& c : cases) {
    // Cases without fields expect no event at all, so the two lists match only if the no-change
    // updates stayed silent. The event lists its fields sorted ("phase,priority,title"), while the
    // event rows of the same update come in the order title, priority, phase.
    if (!c.fields.empty()) want.push_back(c.fields);
  }
  EXPECT_EQ(got_fields, want);
}

TEST(ArtifactRecords, UpdateRevalidatesStaleDataAndRefusesUnknowns) {
  InstanceSetup s;
  Artifact a = s.f.Create(s.inst.id, "a", "title");
  // Written past the store, which would refuse this data, to stand for a row that no longer fits
  // its type's schema.
  s.f.Exec("UPDATE artifacts SET data = '{\"note\":5}' WHERE id = ?", {a.id});
  // The update doesn't touch the data, yet the stored data is checked again and fails it. The
  // title read back below shows that nothing was written.
  auto r = s.f.store->UpdateArtifact(s.f.ctx, a.id, {.title = "only the title"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), ErrArtifactValidation)) << r.error().message();
  EXPECT_EQ(s.f.Text("SELECT title FROM artifacts WHERE id = ?", {a.id}), "title");
  EXPECT_EQ(s.f.store->UpdateArtifact(s.f.ctx, a.id, {.status = "shipped"}).error().message(),
            "update artifact \"" + a.id + "\": unknown status \"shipped\"");
  EXPECT_EQ(s.f.store->UpdateArtifact(s.f.ctx, a.id, {.phase = "p9"}).error().message(),
            "update artifact \"" + a.id + "\": unknown phase \"p9\"");
  // An update with nothing set still looks the artifact up, so an unknown id is an error and not a
  // silent success.
  EXPECT_TRUE(base::Is(s.f.store->UpdateArtifact(s.f.ctx, "art_missing", {}).error(), ErrNotFound));
}

TEST(ArtifactRecords, DeleteCascadesAndLeavesChildrenWithoutParent) {
  InstanceSetup s;
  Recorder rec;
  s.f.store->SetEventHook(rec.Hook());
  Artifact a = s.f.Create(s.inst.id, "a", "parent");
  Artifact b = s.f.Create(s.inst.id, "b", "child", a.id);
  Artifact other = s.f.Create(s.inst.id, "a", "other");
  // The relation starts at another artifact and points at the one deleted, so its removal shows
  // that incoming relations go too.
  ASSERT_TRUE(s.f.store->AddRelation(s.f.ctx, other.id, a.id, "depends_on"));
  ASSERT_TRUE(s.f.store->DeleteArtifact(s.f.ctx, a.id));
  EXPECT_TRUE(base::Is(s.f.store->DeleteArtifact(s.f.ctx, a.id).error(), ErrNotFound));
  auto child = s.f.store->GetArtifact(s.f.ctx, b.id);
  ASSERT_TRUE(child);
  // The child outlives its parent and only loses the link to it.
  EXPECT_FALSE(child->parent_id);
  // The history goes with the artifact, so the hook's event is what still tells of the deletion;
  // it carries the artifact itself, as the row can no longer be read.
  EXPECT_EQ(s.f.Count("SELECT COUNT(*) FROM artifact_events WHERE artifact_id = ?", {a.id}), 0);
  EXPECT_EQ(s.f.Count("SELECT COUNT(*) FROM artifact_relations"), 0);
  auto events = rec.Take(*s.f.store);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, kArtifactDeleted);
  EXPECT_EQ(events.back().artifact.id, a.id);
}

TEST(ArtifactRecords, QueryFilters) {
  InstanceSetup s;
  // The priorities are 2, 1 and 1, so neither creation order nor title order gives the expected
  // results by chance.
  Artifact a1 = s.f.Create(s.inst.id, "a", "a1", std::nullopt, 2);
  Artifact a2 = s.f.Create(s.inst.id, "a", "a2", std::nullopt, 1);
  Artifact b1 = s.f.Create(s.inst.id, "b", "b1", a1.id, 1);
  ASSERT_TRUE(s.f.store->UpdateArtifact(s.f.ctx, a2.id, {.assignee = "me"}));
  auto titles = [&](ArtifactQuery q) {
    // Set for each query, as the store refuses one without an instance; the last check of the test
    // relies on that.
    q.instance_id = s.inst.id;
    auto r = s.f.store->QueryArtifacts(s.f.ctx, q);
    EXPECT_TRUE(r) << r.error().message();
    std::string out;
    for (const auto& a : *r) out += a.title + " ";
    return out;
  };
  // Lowest priority number first, then the older row: a2 and b1 both have 1 and a2 was created
  // before b1, and a1 with 2 comes last.
  EXPECT_EQ(titles({}), "a2 b1 a1 ");
  EXPECT_EQ(titles({.artifact_type = "a"}), "a2 a1 ");
  // A blank parent asks for artifacts without one, which is not the same as leaving the filter
  // out: that would list b1 too.
  EXPECT_EQ(titles({.parent_id = " "}), "a2 a1 ");
  EXPECT_EQ(titles({.parent_id = " " + a1.id}), "b1 ");
  // Likewise a blank assignee selects the unassigned ones, here b1 and a1.
  EXPECT_EQ(titles({.assignee = ""}), "b1 a1 ");
  EXPECT_EQ(titles({.assignee = " me "}), "a2 ");
  // A blank status is no request for rows without a status and no missing filter either: it
  // matches nothing.
  EXPECT_EQ(titles({.status = " "}), "");
  EXPECT_EQ(titles({.phase = "p1"}), "a2 b1 a1 ");
  // The second of a2, b1, a1. The next check sets an offset without a limit and gets the rest from
  // there.
  EXPECT_EQ(titles({.limit = 1, .offset = 1}), "b1 ");
  EXPECT_EQ(titles({.offset = 2}), "a1 ");
  // A hostile filter is a bound value, never SQL.
  EXPECT_EQ(titles({.artifact_type = "a' OR '1'='1"}), "");
  EXPECT_EQ(s.f.store->QueryArtifacts(s.f.ctx, {}).error().message(),
            "query artifacts: instanceID is required");
}

TEST(WorkflowStoreTimeOrder, RowsOfOneSecondComeBackInWriteOrder) {
  // 300 ms steps from a whole second: the first row's time has no fraction
  // in the trimmed form and would sort after the others.
  InstanceSetup s(std::chrono::milliseconds(300));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(s.f.Create(s.inst.id, "a", "t" + std::to_string(i)).id);
  auto listed = s.f.store->QueryArtifacts(s.f.ctx, {.instance_id = s.inst.id});
  ASSERT_TRUE(listed);
  std::vector<std::string> got;
  for (const auto& a : *listed) got.push_back(a.id);
  // All three were created with the same priority, so the order rests on the creation time alone.
  EXPECT_EQ(got, ids);
  auto events = s.f.store->GetArtifactEvents(s.f.ctx, ids[0], 0);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  // The fraction keeps its nine digits even when it is zero, so comparing the texts compares the
  // times. Trimmed, "08:00:00Z" would sort after "08:00:00.3Z", because '.' comes before 'Z'.
  EXPECT_EQ((*events)[0].created_at.size(), std::string("2027-01-15T08:00:00.000000000Z").size());
  auto parsed = base::ParseTimeText((*events)[0].created_at);
  EXPECT_TRUE(parsed);
}

TEST(ArtifactClaims, RulesAndEvents) {
  InstanceSetup s;
  Artifact a = s.f.Create(s.inst.id, "a", "work");
  auto claimed = s.f.store->ClaimArtifact(s.f.ctx, a.id, "chat-1");
  ASSERT_TRUE(claimed) << claimed.error().message();
  EXPECT_EQ(claimed->status, "in_progress");
  EXPECT_EQ(claimed->assignee, "chat-1");
  int64_t events = s.f.Count("SELECT COUNT(*) FROM artifact_events");
  // A repeated claim by the holder succeeds and changes nothing: the same artifact comes back, its
  // times included, and no event row is added. A caller may therefore retry a claim.
  auto again = s.f.store->ClaimArtifact(s.f.ctx, a.id, "chat-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *claimed);
  EXPECT_EQ(s.f.Count("SELECT COUNT(*) FROM artifact_events"), events);
  EXPECT_TRUE(base::Is(s.f.store->ClaimArtifact(s.f.ctx, a.id, "chat-2").error(),
                       ErrArtifactAlreadyClaimed));
  // A claim is recorded under the name of the claimant, where creations and completions without
  // one are recorded under 'system'.
  EXPECT_EQ(s.f.Text("SELECT actor FROM artifact_events WHERE event_type = 'claimed'"), "chat-1");

  Artifact assigned = s.f.Create(s.inst.id, "a", "assigned");
  // An assignee set by an update blocks a claim as well, although the status is still draft.
  ASSERT_TRUE(s.f.store->UpdateArtifact(s.f.ctx, assigned.id, {.assignee = "someone"}));
  EXPECT_TRUE(base::Is(s.f.store->ClaimArtifact(s.f.ctx, assigned.id, "me").error(),
                       ErrArtifactAlreadyClaimed));
  Artifact done = s.f.Create(s.inst.id, "a", "done");
  ASSERT_TRUE(s.f.store->CompleteArtifact(s.f.ctx, done.id));
  EXPECT_EQ(s.f.store->ClaimArtifact(s.f.ctx, done.id, "me").error().message(),
            "claim artifact \"" + done.id + "\": artifact is already terminal");
  EXPECT_EQ(s.f.store->ClaimArtifact(s.f.ctx, a.id, " ").error().message(),
            "claim artifact: assignee is required");
  EXPECT_TRUE(base::Is(s.f.store->ClaimArtifact(s.f.ctx, "art_none", "me").error(), ErrNotFound));
}

// Of sixteen claims at once one wins and the others read its assignee:
// also on a store handed one pool of deferred transactions and several
// connections for both roles, where a claim whose lock came only at its
// write would fail busy instead.
TEST(WorkflowStoreConcurrency, SixteenClaimsOneWinner) {
  InstanceSetup s;
  // The read pool serves both roles here.
  SQLiteArtifactStore single_pool(s.f.tdb.rdb(), s.f.tdb.rdb());
  for (SQLiteArtifactStore* store : {s.f.store.get(), &single_pool}) {
    SCOPED_TRACE(store == &single_pool ? "one pool of deferred transactions" : "write pool");
    // A fresh artifact for each store, as the first round leaves its own one claimed.
    Artifact a = s.f.Create(s.inst.id, "a", "contended");
    std::atomic<int> won{0}, lost{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      // i is captured by value because the loop changes it while the threads run; the rest is
      // shared by reference and outlives them thanks to the join below.
      threads.emplace_back([&, i] {
        auto r =
            store->ClaimArtifact(base::Context::Background(), a.id, "chat-" + std::to_string(i));
        if (r) {
          ++won;
        } else if (base::Is(r.error(), ErrArtifactAlreadyClaimed)) {
          ++lost;
        } else {
          // Counts failures other than a lost claim, such as a busy database, and prints them, so
          // a wrong total can be explained.
          ++other;
          ADD_FAILURE() << r.error().message();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(lost.load(), 15);
    EXPECT_EQ(other.load(), 0);
    // The fifteen losers wrote no event; only the winner's row exists.
    EXPECT_EQ(s.f.Count("SELECT COUNT(*) FROM artifact_events WHERE event_type = 'claimed' "
                        "AND artifact_id = ?",
                        {a.id}),
              1);
  }
}

// A hook may drop the last reference to the store: the store closes on its
// own worker, which the worker's group cannot join, so the worker's thread
// is parked (never detached) and ends once the delivery returns.
TEST(ArtifactEvents, AHookThatDestroysTheStoreEndsItsWorker) {
  // Joins what earlier tests may have left parked, so the count at the end of this test covers its
  // own worker only.
  base::JoinLeftBehindTasks();
  InstanceSetup s;
  std::promise<void> go;
  std::shared_future<void> may_destroy = go.get_future().share();
  std::promise<void> destroyed;
  // The wait keeps the worker from destroying the store while Create is still using it on the
  // test's thread. Once the promise is set, the test no longer touches the store.
  s.f.store->SetEventHook([&, may_destroy](const base::Context&, const ArtifactChangeEvent&) {
    may_destroy.wait();
    if (!s.f.store) return;
    // The destructor runs here, inside a delivery on the store's own worker, which is the case
    // under test.
    s.f.store.reset();
    destroyed.set_value();
  });
  s.f.Create(s.inst.id, "a", "work");
  go.set_value();  // the store is no longer used here
  // The time limit turns a destructor that hangs into a failed test.
  ASSERT_EQ(destroyed.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // Waits for the parked thread to end, too: the hook refers to locals of this test, so the worker
  // must be finished before they go.
  EXPECT_EQ(base::JoinLeftBehindTasks(), 1u);
}

TEST(ArtifactCompletion, CompletesOnceAndWritesEvents) {
  InstanceSetup s;
  Recorder rec;
  s.f.store->SetEventHook(rec.Hook());
  Artifact a = s.f.Create(s.inst.id, "a", "work");
  auto done = s.f.store->CompleteArtifact(s.f.ctx, a.id);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->status, "completed");
  EXPECT_EQ(done->completed_at, done->updated_at);
  // Completing again succeeds but leaves the artifact as it was; with a second event row the count
  // below would be 2, and completed_at would have moved.
  auto again = s.f.store->CompleteArtifact(s.f.ctx, a.id);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *done);
  EXPECT_EQ(s.f.Count("SELECT COUNT(*) FROM artifact_events WHERE event_type = 'completed' AND "
                      "old_value = 'draft' AND new_value = 'completed' AND actor = 'system'"),
            1);
  auto events = rec.Take(*s.f.store);
  // One event for the creation and one for the first completion: the repeated call raises none.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(Fields(events[1].changed_fields), "completed_at,status");
}

TEST(ArtifactRelations, ChecksDirectionsAndEvents) {
  InstanceSetup s;
  Artifact a = s.f.Create(s.inst.id, "a", "a");
  Artifact b = s.f.Create(s.inst.id, "a", "b");
  WorkflowInstance other = s.f.Instance("wf-test", s.f.AddWorkspace("ws2"));
  Artifact far = s.f.Create(other.id, "a", "far");
  ASSERT_TRUE(s.f.store->AddRelation(s.f.ctx, a.id, b.id, "depends_on"));
  EXPECT_TRUE(base::Is(s.f.store->AddRelation(s.f.ctx, a.id, b.id, "depends_on").error(),
                       ErrConstraintViolation));
  // The reverse of an existing relation is accepted, so two artifacts may depend on each other. It
  // also gives a one outgoing and one incoming relation for the direction checks below.
  ASSERT_TRUE(s.f.store->AddRelation(s.f.ctx, b.id, a.id, "depends_on"));
  EXPECT_TRUE(base::Is(s.f.store->AddRelation(s.f.ctx, a.id, b.id, "implements").error(),
                       ErrInvalidRelationType));
  EXPECT_EQ(s.f.store->AddRelation(s.f.ctx, a.id, far.id, "related_to").error().message(),
            "add relation: artifacts must belong to the same workflow instance");
  EXPECT_EQ(s.f.store->AddRelation(s.f.ctx, a.id, a.id, "related_to").error().message(),
            "add relation: self-relations are not allowed");
  // The event stores type and target in one value, joined by a colon. The oldest row is the
  // relation from a to b.
  EXPECT_EQ(s.f.Text("SELECT new_value FROM artifact_events WHERE event_type = 'relation_added' "
                     "ORDER BY created_at LIMIT 1"),
            "depends_on:" + b.id);
  // Directions are trimmed and their case is ignored, and source and target are accepted as well.
  // The empty one returns a single relation, so it does not stand for both.
  struct Case {
    const char* direction;
    int count;
  } cases[] = {{"", 1},         {" OUTGOING ", 1}, {"source", 1},
               {"incoming", 1}, {"Target", 1},     {"both", 2}};
  for (const auto& c : cases) {
    auto r = s.f.store->GetRelations(s.f.ctx, a.id, c.direction);
    ASSERT_TRUE(r) << c.direction;
    EXPECT_EQ(static_cast<int>(r->size()), c.count) << c.direction;
  }
  EXPECT_TRUE(base::Is(s.f.store->GetRelations(s.f.ctx, a.id, "sideways").error(),
                       ErrInvalidRelationDirection));
}

TEST(ArtifactEvents, NewestFirstWithDefaultLimit) {
  InstanceSetup s;
  Artifact a = s.f.Create(s.inst.id, "a", "a");
  for (int i = 0; i < 60; ++i) {
    // Counts from 1 because a new artifact has priority 0: setting 0 first would be no change and
    // write no event.
    ASSERT_TRUE(s.f.store->UpdateArtifact(s.f.ctx, a.id, {.priority = i + 1}));
  }
  auto events = s.f.store->GetArtifactEvents(s.f.ctx, a.id, 0);
  ASSERT_TRUE(events);
  // The artifact has 61 events, the creation and 60 updates. A limit of 0 means the default of 50,
  // taken from the newest end, so the first row holds the last priority written.
  ASSERT_EQ(events->size(), 50u);
  EXPECT_EQ((*events)[0].new_value, "60");
  EXPECT_GT((*events)[0].created_at, (*events)[1].created_at);
  EXPECT_EQ(s.f.store->GetArtifactEvents(s.f.ctx, a.id, 3)->size(), 3u);
  // An unknown artifact has an empty history; it is not an error here.
  EXPECT_TRUE(s.f.store->GetArtifactEvents(s.f.ctx, "nobody", 0)->empty());
}

// Puts a blank after each title, so the order of the list shows in one string. A failed call is
// reported and then read as an empty list, as dereferencing the result would not be valid.
std::string ReadyTitles(StoreFixture& f, const std::string& inst, ReadyWorkOpts opts = {}) {
  auto r = f.store->ReadyArtifacts(f.ctx, inst, opts);
  EXPECT_TRUE(r) << r.error().message();
  std::string out;
  for (const auto& a : r.value_or(std::vector<Artifact>{})) out += a.title + " ";
  return out;
}

TEST(ReadyWork, BlockingAndInformationalRelations) {
  InstanceSetup s;
  // The blocker gets the highest number, so it sorts last and a blocked artifact that slipped
  // through would show up in front.
  Artifact dep = s.f.Create(s.inst.id, "a", "dep", std::nullopt, 5);
  Artifact blocked = s.f.Create(s.inst.id, "a", "blocked", std::nullopt, 1);
  Artifact informed = s.f.Create(s.inst.id, "a", "informed", std::nullopt, 2);
  ASSERT_TRUE(s.f.store->AddRelation(s.f.ctx, blocked.id, dep.id, "depends_on"));
  ASSERT_TRUE(s.f.store->AddRelation(s.f.ctx, informed.id, dep.id, "related_to"));
  // depends_on keeps blocked off the list while dep is open; related_to holds nothing back, so
  // informed is listed before dep by priority 2 against 5.
  EXPECT_EQ(ReadyTitles(s.f, s.inst.id), "informed dep ");
  ASSERT_TRUE(s.f.store->CompleteArtifact(s.f.ctx, dep.id));
  // Completing dep does two things: dep leaves the list as finished, and blocked comes onto it.
  EXPECT_EQ(ReadyTitles(s.f, s.inst.id), "blocked informed ");
  EXPECT_EQ(ReadyTitles(s.f, s.inst.id, {.limit = 1}), "blocked ");
  // A blank phase matches nothing, just as a blank status does in QueryArtifacts.
  EXPECT_EQ(ReadyTitles(s.f, s.inst.id, {.phase = " "}), "");
  ASSERT_TRUE(s.f.store->DeactivateInstance(s.f.ctx, s.inst.id));
  // For a deactivated instance the answer is an error, not an empty list, so a caller can tell it
  // from an instance with no work left.
  EXPECT_TRUE(base::Is(s.f.store->ReadyArtifacts(s.f.ctx, s.inst.id, {}).error(), ErrNotFound));
}

TEST(ReadyWork, ExecutionRoutingKeepsConsumableStatesOnly) {
  StoreFixture f;
  // Only the task type gets this section; plan is registered without one.
  const char* exec = "execution: {agents: [builder], consumable_states: [ready]}\n";
  f.Register(TestWorkflow("routed", {{"plan", "p1", "", ""}, {"task", "p2", "", exec}}));
  WorkflowInstance inst = f.Instance("routed", f.AddWorkspace("ws1"));
  f.Create(inst.id, "plan", "plan item");
  f.Create(inst.id, "task", "draft task");
  Artifact ready_task = f.Create(inst.id, "task", "ready task");
  ASSERT_TRUE(f.store->UpdateArtifact(f.ctx, ready_task.id, {.status = "ready"}));
  // The draft task is not in a consumable state, and the plan item has no execution section, so
  // neither is listed. In the workflow of the test above, drafts do count as ready.
  EXPECT_EQ(ReadyTitles(f, inst.id), "ready task ");
  // Phase p1 holds only the plan item, so the filter leaves nothing.
  EXPECT_EQ(ReadyTitles(f, inst.id, {.phase = "p1"}), "");
  EXPECT_EQ(ReadyTitles(f, inst.id, {.artifact_type = " task "}), "ready task ");
}

TEST(ChatArtifactLinks, RepeatedLinkStoresOneRowAndRaisesOneEvent) {
  InstanceSetup s;
  Recorder rec;
  Artifact a = s.f.Create(s.inst.id, "a", "a");
  std::string chat = s.f.AddChat("chat-1", s.ws, s.inst.id);
  std::string stranger = s.f.AddChat("chat-2", s.f.AddWorkspace("ws2"));
  // Set after the artifact was created, so the recorder gets the events of the links alone and the
  // count at the end can be 1.
  s.f.store->SetEventHook(rec.Hook());
  // A blank link type is stored as initiated_from.
  ASSERT_TRUE(s.f.store->LinkChatArtifact(s.f.ctx, chat, a.id, " "));
  // The pair of chat and artifact decides whether a link exists, not its type: this second call
  // succeeds, but the first type stays and no event is raised.
  ASSERT_TRUE(s.f.store->LinkChatArtifact(s.f.ctx, chat, a.id, "references"));
  EXPECT_EQ(s.f.Count("SELECT COUNT(*) FROM chat_artifact_links"), 1);
  EXPECT_EQ(s.f.Text("SELECT link_type FROM chat_artifact_links"), "initiated_from");
  EXPECT_EQ(s.f.store->LinkChatArtifact(s.f.ctx, stranger, a.id, "").error().message(),
            "link chat artifact: chat \"chat-2\" and artifact \"" + a.id +
                "\" belong to different workspaces");
  EXPECT_TRUE(
      base::Is(s.f.store->LinkChatArtifact(s.f.ctx, "nochat", a.id, "").error(), ErrNotFound));
  auto chats = s.f.store->GetArtifactChats(s.f.ctx, a.id);
  ASSERT_TRUE(chats);
  EXPECT_EQ(*chats, std::vector<std::string>{"chat-1"});
  auto linked = s.f.store->GetChatArtifacts(s.f.ctx, chat);
  ASSERT_TRUE(linked);
  ASSERT_EQ(linked->size(), 1u);
  // An unknown chat reads as one without artifacts, while linking to it is an error.
  EXPECT_TRUE(s.f.store->GetChatArtifacts(s.f.ctx, "nochat")->empty());
  auto events = rec.Take(*s.f.store);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(Fields(events[0].changed_fields), "chat_links");
}

TEST(WorkflowAgentRuns, CreateAndListWithArtifactsInOneBatch) {
  InstanceSetup s;
  Artifact a = s.f.Create(s.inst.id, "a", "a");
  Artifact b = s.f.Create(s.inst.id, "a", "b");
  WorkflowInstance other = s.f.Instance("wf-test", s.f.AddWorkspace("ws2"));
  Artifact far = s.f.Create(other.id, "a", "far");
  std::string chat = s.f.AddChat("chat-1", s.ws, s.inst.id);
  std::string unbound = s.f.AddChat("chat-2", s.ws);
  // Links b beforehand with another type, to see whether the run overwrites a link that is already
  // there.
  ASSERT_TRUE(s.f.store->LinkChatArtifact(s.f.ctx, chat, b.id, "references"));

  // The ids are cleaned first: blanks are trimmed, empty ones dropped and repeats removed, so four
  // entries become b and a.
  auto run = s.f.store->CreateWorkflowAgentRun(
      s.f.ctx, chat, {.artifact_ids = {b.id, " " + b.id + " ", "", a.id}, .summary = "sum"});
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->status, "active");
  // The snapshot keeps the ids in the order the caller gave them, b before a, unlike the run's
  // artifact list, which is sorted.
  EXPECT_EQ(run->scope_snapshot,
            "{\"artifact_ids\":[\"" + b.id + "\",\"" + a.id +
                "\"],\"link_type\":\"execution_scope\",\"workspace_project_id\":\"\"}");
  ASSERT_EQ(run->artifacts.size(), 2u);
  EXPECT_EQ(run->artifacts[0].artifact_id, a.id);  // same time: by artifact id
  // The existing link keeps its type; only a, which had no link to this chat, gets one of type
  // execution_scope.
  EXPECT_EQ(s.f.Text("SELECT link_type FROM chat_artifact_links WHERE artifact_id = ?", {b.id}),
            "references");
  EXPECT_EQ(s.f.Text("SELECT link_type FROM chat_artifact_links WHERE artifact_id = ?", {a.id}),
            "execution_scope");

  struct Case {
    const char* name;
    std::string chat;
    std::vector<std::string> ids;
    std::string error;
  } cases[] = {
      {"blank ids", chat, {" ", ""}, "create workflow agent run: artifactIDs are required"},
      {"unbound chat",
       unbound,
       {a.id},
       "create workflow agent run: chat \"chat-2\" is not linked to a workflow instance"},
      {"foreign artifact",
       chat,
       {a.id, far.id},
       "create workflow agent run: artifact \"" + far.id + "\" belongs to workflow instance \"" +
           other.id + "\", expected \"" + s.inst.id + "\""},
  };
  for (const auto& c : cases) {
    auto r = s.f.store->CreateWorkflowAgentRun(s.f.ctx, c.chat, {.artifact_ids = c.ids});
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error);
  }
  EXPECT_TRUE(base::Is(
      s.f.store->CreateWorkflowAgentRun(s.f.ctx, "nochat", {.artifact_ids = {a.id}}).error(),
      ErrNotFound));
  // Only the first run exists. The foreign artifact case lists a valid id before the bad one, so a
  // creation that fails part way leaves no run either.
  EXPECT_EQ(s.f.Count("SELECT COUNT(*) FROM workflow_agent_runs"), 1);

  // With the run above this makes 23, more than the 20 a listing returns when no limit is given.
  for (int i = 0; i < 22; ++i) {
    ASSERT_TRUE(s.f.store->CreateWorkflowAgentRun(s.f.ctx, chat, {.artifact_ids = {a.id}}));
  }
  auto runs = s.f.store->ListWorkflowAgentRuns(s.f.ctx, {.chat_id = " chat-1 "});
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_EQ(runs->size(), 20u);
  EXPECT_GT((*runs)[0].created_at, (*runs)[1].created_at);
  // The 20 newest runs all come from the loop and have one artifact each; the older run with two
  // lies beyond the limit. A list joined wrongly in the batch would show here as another size.
  for (const auto& r : *runs) EXPECT_EQ(r.artifacts.size(), 1u);
}

TEST(ArtifactEventHook, OneWorkerInFifoOrderDrainedOnClose) {
  InstanceSetup s;
  std::mutex mu;
  std::vector<std::string> titles;
  // Collects the ids of the delivering threads, so a second worker would show as a second entry.
  std::set<std::thread::id> threads;
  s.f.store->SetEventHook([&](const base::Context& ctx, const ArtifactChangeEvent& e) {
    EXPECT_FALSE(ctx.Done());
    std::this_thread::sleep_for(std::chrono::milliseconds(2));  // let the queue build up
    std::lock_guard lock(mu);
    titles.push_back(e.artifact.title);
    threads.insert(std::this_thread::get_id());
  });
  // The writes use a context of their own, cancelled while events may still be queued; the hook
  // checks that the context it is handed is not done.
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  std::vector<std::string> want;
  for (int i = 0; i < 20; ++i) {
    CreateArtifactParams p{
        "a", {}, "t" + std::to_string(i), "", 0, "", R"({"target_workspace_project_ids":[]})"};
    ASSERT_TRUE(s.f.store->CreateArtifact(ctx, s.inst.id, p));
    want.push_back(p.title);
  }
  cancel();  // delivery does not depend on the caller's context
  // Returns only after the queued events are delivered, so the titles can be compared right away
  // with no further waiting.
  s.f.store->Close();
  std::lock_guard lock(mu);
  EXPECT_EQ(titles, want);
  EXPECT_EQ(threads.size(), 1u);
  // The delivery never runs on the thread that writes.
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

// A gate a hook waits at: the first delivery holds the worker until the
// test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // open is never reset: once the gate is open, later calls to Enter pass straight through.
  bool entered = false, open = false;
  void Enter() {
    std::unique_lock lock(mu);
    entered = true;
    // Both sides wait on one condition variable for different flags, so each change wakes all
    // waiters and each checks its own flag.
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  // Returns false after 60 seconds, so a delivery that never starts fails the test instead of
  // hanging it.
  bool WaitEntered() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Parameters that pass the store's checks for a root artifact of type "a"; only the title differs,
// and the tests tell the events apart by it.
CreateArtifactParams Params(const std::string& title) {
  return {"a", {}, title, "", 0, "", R"({"target_workspace_project_ids":[]})"};
}

// A hook held up in a delivery never holds up the writer: past the queue's
// capacity new events are dropped and counted, and what was queued is still
// delivered in order.
TEST(ArtifactEventHook, AFullQueueDropsAndCountsWithoutBlockingTheWriter) {
  // Set up before the store, so the capture is in place for any warning the store logs.
  log::testing::ScopedCapture capture;
  InstanceSetup s;
  Gate gate;
  std::mutex mu;
  std::vector<std::string> titles;
  s.f.store->SetEventHook([&](const base::Context&, const ArtifactChangeEvent& e) {
    // Only the first delivery stops at the gate; the others go through once the worker is
    // released.
    if (e.artifact.title == "first") gate.Enter();
    std::lock_guard lock(mu);
    titles.push_back(e.artifact.title);
  });
  ASSERT_TRUE(s.f.store->CreateArtifact(s.f.ctx, s.inst.id, Params("first")));
  // Waits until the worker has taken the first event off the queue. Without this it might still
  // fill a slot, and one more event than expected would be dropped.
  ASSERT_TRUE(gate.WaitEntered());
  constexpr size_t kExtra = 5;
  // Titles 0 to capacity - 1 fill the queue and the last five find it full.
  const size_t n = SQLiteArtifactStore::kEventQueueCapacity + kExtra;
  EXPECT_TRUE(base::testing::FinishesWithin(
      std::chrono::minutes(5),
      [&] {
        // Each creation has to succeed, also those whose event is dropped: a full queue costs the
        // notification, not the write.
        for (size_t i = 0; i < n; ++i) {
          ASSERT_TRUE(s.f.store->CreateArtifact(s.f.ctx, s.inst.id, Params(std::to_string(i))));
        }
      },
      [&] { gate.Open(); }))
      << "a writer waited for the hook";
  EXPECT_EQ(s.f.store->DroppedChangeEvents(), kExtra);
  // One warning for the run of drops, not one per event.
  std::vector<log::Record> warnings;
  for (const auto& r : capture.handler->Records()) {
    if (r.message == "workflow change events dropped: delivery queue full") warnings.push_back(r);
  }
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].level, log::Level::kWarn);
  // The warning is logged at the first drop of the run, so it reports 1 although five events are
  // lost in the end.
  EXPECT_EQ(log::testing::Attr(warnings[0], "dropped_total")->uint64(), 1u);
  gate.Open();
  s.f.store->Close();
  std::lock_guard lock(mu);
  // The delivery held at the gate and a full queue behind it. The last title is capacity - 1, so
  // the newest events were the ones dropped, not the oldest.
  ASSERT_EQ(titles.size(), SQLiteArtifactStore::kEventQueueCapacity + 1);
  EXPECT_EQ(titles.front(), "first");
  EXPECT_EQ(titles[1], "0");
  EXPECT_EQ(titles.back(), std::to_string(SQLiteArtifactStore::kEventQueueCapacity - 1));
}

// The last owner may let go of the store inside a delivery, on the store's
// own worker (a hook that briefly holds the store does that): the store is
// destroyed there without terminating the process, and the event queued
// behind is dropped, never delivered to a store that is gone. The worker's
// thread, which its own group could not join, is parked and joined here.
TEST(ArtifactEventHook, StoreReleasedOnItsWorkerDuringADelivery) {
  // Clears workers parked by earlier tests, as the count at the end must be this test's alone.
  base::JoinLeftBehindTasks();
  InstanceSetup s;
  // A store of its own next to the fixture's, held by a shared pointer so that the hook can take a
  // share in it during a delivery.
  auto store = std::make_shared<SQLiteArtifactStore>(s.f.tdb.db(), s.f.tdb.rdb());
  // The hook gets only a weak reference. A strong one would have the store own a hook that owns
  // the store, and neither would ever be released.
  std::weak_ptr<SQLiteArtifactStore> weak = store;
  Gate gate;
  std::atomic<int> calls{0};
  // Signals once the store and the worker have let go of every copy of the
  // hook: the worker has nothing of the store left.
  struct Gone {
    std::promise<void> done;
    ~Gone() { done.set_value(); }
  };
  auto gone = std::make_shared<Gone>();
  std::future<void> hook_released = gone->done.get_future();
  store->SetEventHook([&, weak, gone](const base::Context& ctx, const ArtifactChangeEvent& e) {
    // Counted before the store is looked up, so a delivery made after the store is gone would be
    // counted too and the check for 1 would catch it.
    ++calls;
    // Holds the store for the length of the delivery. When the test lets go of its own reference
    // meanwhile, this is the last one, and the store is destroyed as the hook returns.
    auto owner = weak.lock();
    if (!owner) return;
    gate.Enter();
    (void)owner->GetInstance(ctx, e.artifact.workflow_instance_id);
  });
  // Drops the test's own share, so the signal depends only on the copies of the hook.
  gone.reset();
  ASSERT_TRUE(store->CreateArtifact(s.f.ctx, s.inst.id, Params("one")));
  ASSERT_TRUE(gate.WaitEntered());
  // Queued while the worker is held at the gate, so it is certain to be waiting when the store is
  // destroyed.
  ASSERT_TRUE(store->CreateArtifact(s.f.ctx, s.inst.id, Params("two")));
  store.reset();  // the delivery holds the last reference now
  gate.Open();
  // The hook refers to the gate and the counter on this stack, so the test waits for the last copy
  // to be gone before it reads the results.
  ASSERT_EQ(hook_released.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(base::JoinLeftBehindTasks(), 1u);
}

}  // namespace
}  // namespace velmora::workflows
