// Decoding of the store's request records from the JSON bodies of the HTTP
// routes that carry them.
//
//   base::Result<CreateChatRequest> req = DecodeCreateChatRequest(r.Body());
//   if (!req) return writeError(w, 400, req.error().message());
//   VM_ASSIGN_OR_RETURN(Chat chat, store.CreateChat(ctx, *req));
//
// Every decoder reads the body the way a plain JSON object decoder does:
// - unknown keys are ignored; a key matches its field exactly or, failing
//   that, ignoring ASCII case; when a field is given twice the last one wins;
// - an absent key, and a JSON null, leave the field at its zero value (an
//   optional field stays absent);
// - a value of the wrong type fails with
//   "json: cannot unmarshal number into field title of type string";
// - malformed JSON, trailing data or a body that is not an object fails; a
//   body of `null` decodes to the zero record.
// No decoder throws.
//
// Thread-safety: pure functions, callable from any thread.
#pragma once

#include <string_view>

#include "api/store/app_config.h"
#include "api/store/chat_records.h"
#include "api/store/preset_records.h"
#include "api/store/provider_records.h"
#include "api/store/review_comment_records.h"
#include "api/store/workspace_attach_records.h"
#include "api/store/workspace_environment_records.h"
#include "base/error.h"

namespace velmora::api {

base::Result<CreateChatRequest> DecodeCreateChatRequest(std::string_view body);
base::Result<ForkChatRequest> DecodeForkChatRequest(std::string_view body);
base::Result<CreatePresetRequest> DecodeCreatePresetRequest(std::string_view body);
base::Result<UpdatePresetRequest> DecodeUpdatePresetRequest(std::string_view body);
base::Result<UpdateCustomACPAgentRequest> DecodeUpdateCustomACPAgentRequest(std::string_view body);
// `user_id` is never read from the body: the caller sets the requesting user.
base::Result<CreateReviewCommentRequest> DecodeCreateReviewCommentRequest(std::string_view body);
base::Result<UpdateReviewCommentRequest> DecodeUpdateReviewCommentRequest(std::string_view body);
base::Result<BootstrapWorkspaceRequest> DecodeBootstrapWorkspaceRequest(std::string_view body);
base::Result<AttachWorkspaceProjectsRequest> DecodeAttachWorkspaceProjectsRequest(
    std::string_view body);
base::Result<UpdateWorkspaceEnvironmentSettingsRequest>
DecodeUpdateWorkspaceEnvironmentSettingsRequest(std::string_view body);
base::Result<UpdateAppConfigRequest> DecodeUpdateAppConfigRequest(std::string_view body);

}  // namespace velmora::api
