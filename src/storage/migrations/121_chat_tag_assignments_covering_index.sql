-- +goose Up

-- A chat listing reads every assignment of its chats: chat, tag, time and
-- source. An index carrying all four serves those reads without a table seek
-- per assignment; its leading (chat_id, created_at DESC) columns serve every
-- lookup and order the index it replaces could.
CREATE INDEX idx_chat_tag_assignments_chat_listing
    ON chat_tag_assignments (chat_id, created_at DESC, tag_id, source);
DROP INDEX IF EXISTS idx_chat_tag_assignments_chat_recent;
