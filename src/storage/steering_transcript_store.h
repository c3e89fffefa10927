// The steering transcript: when the developer steers a running agent turn,
// the steer command's completion, the steering message, the assistant message
// as it stands, the durable "steering" event and the chat's update time are
// stored in one write transaction, so either all of them survive or none.
//
// It is RuntimeCommandRepository::StoreSteeringTranscript (declared in
// runtime_command_repository.h); include this header to call it.
//
//   RuntimeCommandTransition done{.id = cmd_id, ..., .next_status = "completed", ...};
//   Message user{.id = "msg_steer_" + cmd_id, .chat_id = chat, .turn_id = turn, .role = "user",
//                ...};
//   RuntimeEventAppend ev{..., .event_type = "steering", .source_command_id = cmd_id, ...};
//   VM_ASSIGN_OR_RETURN(RuntimeEventAppendResult r,
//                       commands.StoreSteeringTranscript(ctx, cmd_id, &done, &assistant, &user,
//                                                        &ev));
//
// Contract of StoreSteeringTranscript(ctx, command_id, transition, assistant,
// user, event): `assistant` and `event` are required, `transition` and `user`
// optional (null). Every shape or state check fails with
// ErrRuntimeCommandInvalid: the assistant message must have role "assistant",
// a turn id, and the event's chat and turn; the event must be of type
// "steering" with `command_id` as its source command; the command must be a
// running "thread.turn.steer" command of the event's scope; a transition must
// complete that command; a user message needs a transition, the id
// "msg_steer_<command_id>", role "user" and the assistant's chat and turn; an
// assistant message already stored must have the same chat, turn and role.
// The transition, message and append errors of their own stores pass through
// unchanged; a failed commit reads "steering transcript commit: <cause>".
// Nothing of a failed call is kept.
//
// Thread-safety: as RuntimeCommandRepository (one write transaction on the
// single write connection).
#pragma once

#include "storage/message_repository.h"
#include "storage/runtime_command_repository.h"
#include "storage/runtime_event_repository.h"
