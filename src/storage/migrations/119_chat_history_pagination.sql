-- +goose Up

-- Turn-based history pages of a chat. A page is cut at user-message boundaries found
-- without reading message payloads: the users index walks a chat's user messages in time
-- order, and the turns index answers whether earlier messages exist. SQLite appends the
-- rowid to every index entry, so messages with equal timestamps keep insertion order.
CREATE INDEX idx_messages_history ON messages (chat_id, timestamp);
CREATE INDEX idx_messages_history_turns ON messages (chat_id, turn_id, timestamp);
CREATE INDEX idx_messages_history_users ON messages (chat_id, timestamp) WHERE role = 'user';
