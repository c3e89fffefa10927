// The pure normalisers and catalogue validators of the artifact mutations and
// queries agents send through the workflow tools. They touch no store and
// never fail: the outcome is an intent plus every problem found, as details.
//
//   auto [intent, details] = NormalizeArtifactCreateMutation(id, type, ...);
//   append(details, ValidateArtifactCreateCatalog(types, intent));
//   if (!details.empty()) ...   // one "validation_failed" answer with all rows
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::workflowcommands {

using OptString = std::optional<std::string>;

// One problem with one field, in words an agent can act on. The rows are built by position and all
// five members are strings, so reordering them would still compile but put texts in the wrong
// columns.
struct ValidationDetail {
  std::string path, rule, expected, received, guidance;
  // Compares all five texts, which also lets whole Details lists be compared with ==.
  bool operator==(const ValidationDetail&) const = default;
};
using Details = std::vector<ValidationDetail>;

// What a create request asks for after normalising. It may be incomplete when rows came with it,
// for example with an empty type or an unset title.
struct ArtifactCreateMutationIntent {
  std::string artifact_type;
  // Title and description are set only when non-blank; parent_id is carried as sent, untrimmed.
  OptString parent_id, title, description;
  // Zero also stands for a priority that was not given.
  int64_t priority = 0;
  // The phase as requested; the one to use comes from ResolveArtifactCreatePhase.
  OptString phase;
  // Not empty once normalised, since missing data becomes "{}".
  std::string data;
};

// Unset optionals are fields the update leaves alone, so they must not be replaced by empty
// strings on the way to a store.
struct ArtifactUpdateMutationIntent {
  std::string artifact_id;
  // After normalising, a set title is never blank, but a set description may be.
  OptString title, description;
  std::optional<int64_t> priority;
  // A set status is non-blank after normalising; phase and assignee may be set and empty.
  OptString phase, status, assignee;
  std::string data;
  // True exactly when data is non-empty in a normalised intent.
  bool has_data = false;
  // When true, every other member holds its default, so the intent must not be used as an update.
  bool missing_artifact_id = false;
};

struct ArtifactListQueryIntent {
  std::string artifact_type;
  OptString parent_id, status, phase, assignee;
  // Out-of-range values are kept here alongside the row that reports them.
  int64_t limit = 0, offset = 0;
};

// An empty details list covers only the request itself; the type and phase still need their
// catalogue checks.
struct CreateNormalized {
  ArtifactCreateMutationIntent intent;
  Details details;
};
// The parameters artifact_id, status and assignee are accepted only so that sending them can be
// reported; the intent has no member for them.
CreateNormalized NormalizeArtifactCreateMutation(
    const std::string& artifact_id, const std::string& artifact_type, const OptString& parent_id,
    const OptString& title, const OptString& description, const std::optional<int64_t>& priority,
    const OptString& phase, const OptString& status, const OptString& assignee,
    const std::string& data);
Details ValidateArtifactCreateCatalog(const std::vector<std::string>& artifact_types,
                                      const ArtifactCreateMutationIntent& intent);
// The phase is unset exactly when details holds a row, but a set phase can still be an empty
// string.
struct ResolvedPhase {
  OptString phase;
  Details details;
};
ResolvedPhase ResolveArtifactCreatePhase(const std::vector<std::string>& phases,
                                         const std::string& fallback_phase,
                                         const ArtifactCreateMutationIntent& intent);

struct UpdateNormalized {
  ArtifactUpdateMutationIntent intent;
  Details details;
};
// A non-blank artifact_type or any parent_id is taken only to be refused with a row, as neither
// can change after creation.
UpdateNormalized NormalizeArtifactUpdateMutation(
    const std::string& artifact_id, const std::string& artifact_type, const OptString& parent_id,
    const OptString& title, const OptString& description, const std::optional<int64_t>& priority,
    const OptString& phase, const OptString& status, const OptString& assignee,
    const std::string& data);
// Covers the two update fields that have a catalogue. The caller takes the other fields from the
// intent and these two from here.
struct UpdateCatalogChecked {
  OptString phase, status;
  Details details;
};
UpdateCatalogChecked ValidateArtifactUpdateCatalog(const std::vector<std::string>& phases,
                                                   const std::vector<std::string>& statuses,
                                                   const ArtifactUpdateMutationIntent& intent);

struct ClaimNormalized {
  std::string artifact_id, assignee;
  Details details;
};
ClaimNormalized NormalizeArtifactClaimMutation(const std::string& artifact_id,
                                               const std::string& assignee);

struct RelationNormalized {
  std::string source_id, target_id, relation_type;
  Details details;
};
RelationNormalized NormalizeRelationAddMutation(const std::string& source_id,
                                                const std::string& target_id,
                                                const std::string& relation_type);
Details ValidateRelationAddCatalog(const std::string& source_id, const std::string& target_id,
                                   const std::string& relation_type,
                                   const std::vector<std::string>& relation_types);

// Shared by the list query and the ready query, so one catalogue check serves both.
struct ListNormalized {
  ArtifactListQueryIntent intent;
  Details details;
};
ListNormalized NormalizeArtifactListQuery(const std::string& artifact_type,
                                          const OptString& parent_id, const OptString& status,
                                          const OptString& phase, const OptString& assignee,
                                          int64_t limit, int64_t offset);
Details ValidateArtifactListQueryCatalog(const ArtifactListQueryIntent& intent,
                                         const std::vector<std::string>& artifact_types,
                                         const std::vector<std::string>& statuses,
                                         const std::vector<std::string>& phases);
ListNormalized NormalizeReadyArtifactsQuery(const OptString& artifact_type, const OptString& phase,
                                            int64_t limit);
// Expects a type that is already trimmed; a blank one is reported as unknown.
Details ValidateArtifactTypeLookupQueryCatalog(const std::string& artifact_type,
                                               const std::vector<std::string>& artifact_types);

// Both are trimmed and the direction is lower-cased, but neither is checked, so either may be
// empty.
struct RelationListQuery {
  std::string artifact_id, direction;
};
RelationListQuery NormalizeRelationListQuery(const std::string& artifact_id,
                                             const std::string& direction);

}  // namespace velmora::workflowcommands
