-- The unread counts of an agent's conversations (GET /2/unread_counts) read
-- the agent's unread visitor messages, grouped by visitor.
-- With the three equal columns and deleted_at first, the rows come from this
-- index alone, already in visitor order. Without it the query went through
-- every message of every one of the agent's visitors.
--
-- Every migration may be run again over its own result (a process that ends
-- between a statement and its record runs it once more), hence IF NOT EXISTS.
CREATE INDEX IF NOT EXISTS `idx_message_kefu_unread`
  ON `message` (`kefu_id`, `status`, `mes_type`, `deleted_at`, `visitor_id`);
