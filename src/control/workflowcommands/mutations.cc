/*
 * Turns raw artifact requests into trimmed intents and gathers the problems as rows, so that one
 * answer can list several. A Normalize function looks at the request alone; a Validate or Resolve
 * function then compares the intent with catalogue lists supplied by the caller. The create and
 * relation checks pass over a blank type, which the first stage has already reported, so one fault
 * gives one row. Nothing is kept between the stages: the caller carries the intent across and
 * joins the rows.
 */
#include "control/workflowcommands/mutations.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace velmora::workflowcommands {
namespace {

// The match is exact and case-sensitive, so values have to be trimmed beforehand. An empty list
// matches nothing, which makes any named value unknown.
bool among(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}
std::string joined(const std::vector<std::string>& list) { return base::JoinStrings(list, ", "); }
// Keeps absent and blank apart: an unset value stays unset, while "  " becomes a set, empty
// string. Updates rely on this, since a set description counts as a change even when it is empty.
OptString trimmedIfSet(const OptString& v) {
  if (!v) return std::nullopt;
  return base::Trimmed(*v);
}

// Used by both update stages, so the row reads the same whether nothing usable was sent or the
// catalogue check removed what was.
ValidationDetail noChanges() {
  return {"operation", "no_changes", "at least one mutable field", "none",
          "Provide one or more of title, description, priority, phase, status, assignee, or "
          "data."};
}

// A present empty status is a mistake, reported and dropped.
OptString normalizeUpdateStatus(const OptString& status, Details& details) {
  OptString s = trimmedIfSet(status);
  if (s && s->empty()) {
    details.push_back({"status", "required", "workflow-defined status", "",
                       "Provide a concrete status value or omit the field."});
    // Returning unset keeps the blank value away from ValidateArtifactUpdateCatalog, which would
    // add a second row for it as unknown_status.
    return std::nullopt;
  }
  return s;
}

// The two bounds are tested independently, so -1 and -5 give two rows. Zero passes for both.
void validateListRange(int64_t limit, int64_t offset, Details& details) {
  if (limit < 0) {
    details.push_back({"limit", "invalid_range", "zero or positive integer", std::to_string(limit),
                       "Use a non-negative limit value."});
  }
  if (offset < 0) {
    details.push_back({"offset", "invalid_range", "zero or positive integer",
                       std::to_string(offset), "Use a non-negative offset value."});
  }
}

}  // namespace

// The intent is filled in even when rows were added, so the caller can still run the catalogue
// checks and report everything together. It must not be acted on while details holds a row.
CreateNormalized NormalizeArtifactCreateMutation(
    const std::string& artifact_id, const std::string& artifact_type, const OptString& parent_id,
    const OptString& title, const OptString& description, const std::optional<int64_t>& priority,
    const OptString& phase, const OptString& status, const OptString& assignee,
    const std::string& data) {
  CreateNormalized out;
  Details& d = out.details;
  std::string type = base::Trimmed(artifact_type);
  if (type.empty()) {
    d.push_back({"artifact_type", "required", "workflow-defined artifact type", "missing",
                 "Inspect artifact-type list or capabilities before creating an artifact."});
  }
  OptString t = trimmedIfSet(title);
  // An absent title and a blank one are the same fault here, both reported as "missing".
  if (!t || t->empty()) {
    d.push_back({"title", "required", "non-empty string", "missing",
                 "Provide a human-readable title for the artifact."});
  }
  // Presence alone is refused: even a blank status gives a row, because the optional shows that it
  // was sent.
  if (status) {
    d.push_back({"status", "unsupported_on_create", "omitted", base::Trimmed(*status),
                 "Artifact creation uses the workflow's initial status automatically."});
  }
  if (assignee) {
    d.push_back({"assignee", "unsupported_on_create", "omitted", base::Trimmed(*assignee),
                 "Create the artifact first, then claim or update it explicitly."});
  }
  // A plain string cannot show absence, so a blank id counts as not sent and only a non-blank one
  // is refused.
  if (std::string id = base::Trimmed(artifact_id); !id.empty()) {
    d.push_back({"artifact_id", "unsupported_on_create", "omitted", id,
                 "Do not send artifact_id when creating a new artifact."});
  }
  auto& i = out.intent;
  i.artifact_type = type;
  i.parent_id = parent_id;
  if (t && !t->empty()) i.title = t;
  // A blank description becomes unset on create, whereas an update keeps it as a set, empty
  // string.
  if (OptString desc = trimmedIfSet(description); desc && !desc->empty()) i.description = desc;
  i.priority = priority.value_or(0);
  // Still untrimmed and unchecked; ResolveArtifactCreatePhase does both.
  i.phase = phase;
  // Only a string of length zero is replaced. The text is not parsed here, so anything else goes
  // through as sent.
  i.data = data.empty() ? "{}" : data;
  return out;
}

Details ValidateArtifactCreateCatalog(const std::vector<std::string>& artifact_types,
                                      const ArtifactCreateMutationIntent& intent) {
  // With types "epic" and "task", an intent of "bug" gives one row that expects "epic, task" and
  // received "bug"; a blank type gives none.
  if (intent.artifact_type.empty() || among(artifact_types, intent.artifact_type)) return {};
  return {{"artifact_type", "unknown_artifact_type", joined(artifact_types), intent.artifact_type,
           "Choose one of the workflow-defined artifact types."}};
}

// A non-blank phase in the request wins over the fallback, and only that one is checked against
// the catalogue.
ResolvedPhase ResolveArtifactCreatePhase(const std::vector<std::string>& phases,
                                         const std::string& fallback_phase,
                                         const ArtifactCreateMutationIntent& intent) {
  if (OptString p = trimmedIfSet(intent.phase); p && !p->empty()) {
    if (among(phases, *p)) return {p, {}};
    // An unknown phase is reported and left unset; it does not quietly turn into the fallback,
    // which would create the artifact in a phase nobody asked for.
    return {std::nullopt,
            {{"phase", "unknown_phase", joined(phases), *p,
              "Choose a phase defined by the active workflow."}}};
  }
  // The fallback is trimmed but not looked up in phases, and a blank one comes back as a set,
  // empty string.
  return {base::Trimmed(fallback_phase), {}};
}

// An unset optional in the result means the field is not part of the update. Refused fields get a
// row but no place in the intent, and checking goes on after them so that the remaining faults are
// reported too.
UpdateNormalized NormalizeArtifactUpdateMutation(
    const std::string& artifact_id, const std::string& artifact_type, const OptString& parent_id,
    const OptString& title, const OptString& description, const std::optional<int64_t>& priority,
    const OptString& phase, const OptString& status, const OptString& assignee,
    const std::string& data) {
  UpdateNormalized out;
  Details& d = out.details;
  auto& i = out.intent;
  i.artifact_id = base::Trimmed(artifact_id);
  if (i.artifact_id.empty()) {
    // Without a target the other fields are not examined: the intent goes back to its defaults
    // plus the flag, and this is the only row returned. The reference i stays valid because the
    // object is assigned in place.
    out.intent = ArtifactUpdateMutationIntent{};
    out.intent.missing_artifact_id = true;
    d.push_back({"artifact_id", "required", "existing artifact ID", "missing",
                 "Call artifact get or artifact list first to discover the target ID."});
    return out;
  }
  i.title = trimmedIfSet(title);
  if (i.title && i.title->empty()) {
    d.push_back({"title", "required", "non-empty string", "",
                 "Provide a non-empty title when updating title."});
    // Dropping the blank title keeps it from counting as a change. An update that sends only a
    // blank title therefore gets two rows, "required" and "no_changes".
    i.title.reset();
  }
  if (parent_id) {
    d.push_back({"parent_id", "unsupported_on_update", "omitted", base::Trimmed(*parent_id),
                 "Parent changes are not supported by workflow artifact update requests."});
  }
  if (std::string type = base::Trimmed(artifact_type); !type.empty()) {
    d.push_back({"artifact_type", "unsupported_on_update", "omitted", type,
                 "Artifact type cannot be changed after creation."});
  }
  i.status = normalizeUpdateStatus(status, d);
  // Blank phase, description and assignee stay set as empty strings and count as changes, unlike a
  // blank title or status.
  i.phase = trimmedIfSet(phase);
  i.description = trimmedIfSet(description);
  i.assignee = trimmedIfSet(assignee);
  i.priority = priority;
  i.data = data;
  // Any non-empty text counts as data, "{}" included.
  i.has_data = !data.empty();
  // Looks at what was accepted, not at what was sent: a request with only a parent_id gets its
  // "unsupported_on_update" row and this one as well.
  if (!i.title && !i.description && !i.priority && !i.phase && !i.status && !i.assignee &&
      !i.has_data) {
    d.push_back(noChanges());
  }
  return out;
}

// The result holds only the phase and status that passed. An unset one was either not in the
// intent or refused, and details tells which.
UpdateCatalogChecked ValidateArtifactUpdateCatalog(const std::vector<std::string>& phases,
                                                   const std::vector<std::string>& statuses,
                                                   const ArtifactUpdateMutationIntent& intent) {
  UpdateCatalogChecked out;
  if (intent.phase) {
    // An empty phase passes without a lookup and stays set. Status has no such exception, because
    // the normaliser has already dropped blank ones.
    if (intent.phase->empty() || among(phases, *intent.phase)) {
      out.phase = intent.phase;
    } else {
      out.details.push_back({"phase", "unknown_phase", joined(phases), *intent.phase,
                             "Choose a phase defined by the active workflow."});
    }
  }
  if (intent.status) {
    if (among(statuses, *intent.status)) {
      out.status = intent.status;
    } else {
      out.details.push_back({"status", "unknown_status", joined(statuses), *intent.status,
                             "Choose a status exposed by capabilities or workflow get."});
    }
  }
  // Adds "no_changes" when refusing a phase or status left nothing to update: an unknown phase
  // alone gives two rows, but with a title beside it only one. Requiring an earlier row keeps an
  // intent that was empty from the start from being reported again, as the first stage did that.
  if (!out.details.empty() && !intent.title && !intent.description && !intent.priority &&
      !intent.assignee && !intent.has_data && !out.phase && !out.status) {
    out.details.push_back(noChanges());
  }
  return out;
}

// Only the assignee can produce a row; a blank artifact_id comes back as an empty string without
// one.
ClaimNormalized NormalizeArtifactClaimMutation(const std::string& artifact_id,
                                               const std::string& assignee) {
  ClaimNormalized out{base::Trimmed(artifact_id), base::Trimmed(assignee), {}};
  if (out.assignee.empty()) {
    out.details.push_back({"assignee", "required", "non-empty assignee identifier", "missing",
                           "Provide the current agent or chat identifier when claiming work."});
  }
  return out;
}

// Only a blank relation type gives a row; the two ids are trimmed and returned as they are.
RelationNormalized NormalizeRelationAddMutation(const std::string& source_id,
                                                const std::string& target_id,
                                                const std::string& relation_type) {
  RelationNormalized out{
      base::Trimmed(source_id), base::Trimmed(target_id), base::Trimmed(relation_type), {}};
  if (out.relation_type.empty()) {
    out.details.push_back({"relation_type", "required", "workflow-defined relation type", "missing",
                           "Inspect capabilities or workflow metadata before adding a relation."});
  }
  return out;
}

// The ids are unnamed because only the type has a catalogue; the verdict does not depend on the
// two ends.
Details ValidateRelationAddCatalog(const std::string&, const std::string&,
                                   const std::string& relation_type,
                                   const std::vector<std::string>& relation_types) {
  if (relation_type.empty() || among(relation_types, relation_type)) return {};
  return {{"relation_type", "unknown_relation_type", joined(relation_types), relation_type,
           "Choose a relation type defined by the active workflow DSL."}};
}

ListNormalized NormalizeArtifactListQuery(const std::string& artifact_type,
                                          const OptString& parent_id, const OptString& status,
                                          const OptString& phase, const OptString& assignee,
                                          int64_t limit, int64_t offset) {
  ListNormalized out;
  auto& i = out.intent;
  i.artifact_type = base::Trimmed(artifact_type);
  i.parent_id = trimmedIfSet(parent_id);
  i.status = trimmedIfSet(status);
  i.phase = trimmedIfSet(phase);
  i.assignee = trimmedIfSet(assignee);
  // Negative values are copied too, so details has to be read before limit and offset are used.
  i.limit = limit;
  i.offset = offset;
  validateListRange(limit, offset, out.details);
  return out;
}

// The three filters are checked separately and can give up to three rows. Unset and blank ones are
// skipped, so blank filters stay in the intent without a complaint.
Details ValidateArtifactListQueryCatalog(const ArtifactListQueryIntent& intent,
                                         const std::vector<std::string>& artifact_types,
                                         const std::vector<std::string>& statuses,
                                         const std::vector<std::string>& phases) {
  Details d;
  if (!intent.artifact_type.empty() && !among(artifact_types, intent.artifact_type)) {
    d.push_back({"artifact_type", "unknown_artifact_type", joined(artifact_types),
                 intent.artifact_type,
                 "Inspect artifact-type list or capabilities before filtering by artifact type."});
  }
  if (intent.status && !intent.status->empty() && !among(statuses, *intent.status)) {
    d.push_back({"status", "unknown_status", joined(statuses), *intent.status,
                 "Choose a status exposed by capabilities or workflow get."});
  }
  if (intent.phase && !intent.phase->empty() && !among(phases, *intent.phase)) {
    d.push_back({"phase", "unknown_phase", joined(phases), *intent.phase,
                 "Choose a phase defined by the active workflow."});
  }
  return d;
}

// Built on the list query with parent, status and assignee unset and offset fixed at 0, so a
// negative limit is the only thing that can give a row. An absent type becomes "", which the
// catalogue check skips.
ListNormalized NormalizeReadyArtifactsQuery(const OptString& artifact_type, const OptString& phase,
                                            int64_t limit) {
  return NormalizeArtifactListQuery(artifact_type.value_or(""), std::nullopt, std::nullopt, phase,
                                    std::nullopt, limit, 0);
}

Details ValidateArtifactTypeLookupQueryCatalog(const std::string& artifact_type,
                                               const std::vector<std::string>& artifact_types) {
  // Unlike the create and list checks, a blank type is reported here. Nothing is trimmed either,
  // so " task" does not match "task".
  if (among(artifact_types, artifact_type)) return {};
  return {{"artifact_type", "unknown_artifact_type", joined(artifact_types), artifact_type,
           "Inspect artifact-type list or capabilities before retrying."}};
}

RelationListQuery NormalizeRelationListQuery(const std::string& artifact_id,
                                             const std::string& direction) {
  std::string dir = base::Trimmed(direction);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes. The result is not checked against known directions,
  // so " Incoming " becomes "incoming" and any other word passes likewise.
  std::transform(dir.begin(), dir.end(), dir.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return {base::Trimmed(artifact_id), dir};
}

}  // namespace velmora::workflowcommands
