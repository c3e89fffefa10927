// ChatTagHandler: the tag routes of the chats. The workspace's tag
// vocabulary (paged, searchable), adding a tag to a chat and removing one.
//
//   auto tags = NewChatTagHandler(store, hub);
//   for (auto& [name, h] : tags->Handlers()) handlers["ChatHandler." + name] = h;
//
// The labels' rules (normalisation, colours, 12 tags a chat) are the store's;
// this is the HTTP side. A change that really altered a chat's tag set is
// announced as "chat_tags_updated" with the chat's full tag list, after it
// is stored; a failed announcement is logged and never changes the answer.
//
// Thread-safety: keeps no state; serves any number of requests at once.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/events/workspace_event_hub.h"
#include "api/serving/workspace_authorizer.h"
#include "api/store/store.h"
#include "base/error.h"
#include "base/http/handler.h"
#include "base/http/response_writer.h"
#include "base/log/log.h"

namespace velmora::api {

// The answer for a failed access check of a tag route: not found and a
// denied workspace answer 404 with `not_found_text` (a caller outside the
// workspace learns nothing about it), a missing identity 403 "workspace
// access denied", anything else 500 with its text. True when it wrote; an
// ok status writes nothing.
bool writeChatTagAuthorizationError(http::ResponseWriter& w, const base::Status& result,
                                    std::string_view not_found_text);

// The answer for a failed tag change: 404 "chat not found", 400
// "constraint violation" or 500 with the error's text.
void writeChatTagMutationError(http::ResponseWriter& w, const base::Error& err);

// The payload of "chat_tags_updated": {"chat_id", "tags"}, tags never null.
nlohmann::ordered_json chatTagsUpdatedEventData(const std::string& chat_id,
                                                const std::vector<ChatTagSummary>& tags);

// Decodes a cursor handed out by the tag routes and the thread tools:
// URL-safe base64 without padding. Padding or any character outside that
// alphabet fails.
base::Result<std::string> decodeUnpaddedURLBase64(std::string_view text);

class ChatTagHandler : public std::enable_shared_from_this<ChatTagHandler> {
 public:
  ChatTagHandler(std::shared_ptr<api::Store> store, std::shared_ptr<WorkspaceEventHub> hub,
                 log::Logger logger);

  // Operation name → endpoint: "ListWorkspaceTags", "AddChatTag", "DeleteChatTag".
  std::map<std::string, http::Handler> Handlers();

 private:
  struct Target {
    std::string chat_id;
    std::string workspace_id;
  };
  // The chat of the path, checked and live, with its session's workspace;
  // nullopt when the request was answered.
  std::optional<Target> resolveTagMutationTarget(http::ResponseWriter& w, http::Request& r) const;
  void listWorkspaceTags(http::ResponseWriter& w, http::Request& r) const;
  void addChatTag(http::ResponseWriter& w, http::Request& r) const;
  void deleteChatTag(http::ResponseWriter& w, http::Request& r) const;
  void publishChatTagsUpdatedEvent(const std::string& workspace_id, const std::string& chat_id,
                                   const std::vector<ChatTagSummary>& tags) const;

  std::shared_ptr<api::Store> store_;
  std::shared_ptr<WorkspaceAuthorizer> authorizer_;
  std::shared_ptr<WorkspaceEventHub> hub_;
  log::Logger logger_;
};

// `hub` may be null: changes are then not announced.
std::shared_ptr<ChatTagHandler> NewChatTagHandler(std::shared_ptr<api::Store> store,
                                                  std::shared_ptr<WorkspaceEventHub> hub,
                                                  log::Logger logger = log::Default());

}  // namespace velmora::api
