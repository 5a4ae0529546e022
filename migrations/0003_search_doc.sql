-- The text that the inbox search looks in: every message and, for each
-- visitor, its name and id, one row each, with the agent whose conversations
-- it belongs to. Triggers keep it current, so no writer of messages or
-- visitors has to know of it.
--
-- Chinese has no spaces between words, which InnoDB's full-text parser needs
-- on MariaDB, so the table is a Mroonga table with a full-text index (bigrams
-- for Chinese, words for English) where the server has that engine. On a
-- server without it the same table is InnoDB without that index, the search
-- reads it with LIKE and says so in its log. Once the plugin is installed,
--   ALTER TABLE search_doc ENGINE=Mroonga, ADD FULLTEXT KEY ft_search_doc_body (body)
-- turns the index on without reading the messages again.
--
-- kind 1: a message (ref_id = message.id), kind 2: a visitor (ref_id = visitor.id).
-- Later kinds (notes, labels) add rows of their own kind and triggers of
-- their own.
SET @search_engine = IF(EXISTS(SELECT 1 FROM information_schema.ENGINES
                                WHERE ENGINE = 'Mroonga' AND SUPPORT IN ('YES', 'DEFAULT')), 'Mroonga', 'InnoDB');

SET @search_ddl = CONCAT(
  'CREATE TABLE IF NOT EXISTS `search_doc` (',
  '  `kind` tinyint unsigned NOT NULL,',
  '  `ref_id` bigint unsigned NOT NULL,',
  '  `kefu_id` varchar(255) NOT NULL DEFAULT \'\',',
  '  `visitor_id` varchar(255) NOT NULL DEFAULT \'\',',
  '  `created_at` datetime NULL DEFAULT NULL,',
  '  `body` longtext NULL,',
  '  PRIMARY KEY (`kind`, `ref_id`),',
  '  KEY `idx_search_doc_kefu` (`kefu_id`),',
  '  KEY `idx_search_doc_visitor` (`visitor_id`),',
  '  KEY `idx_search_doc_created` (`created_at`)',
  ') ENGINE=', @search_engine, ' DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci');

PREPARE search_ddl FROM @search_ddl;
EXECUTE search_ddl;
DEALLOCATE PREPARE search_ddl;

CREATE TRIGGER IF NOT EXISTS `search_message_insert` AFTER INSERT ON `message` FOR EACH ROW
  REPLACE INTO `search_doc` (`kind`, `ref_id`, `kefu_id`, `visitor_id`, `created_at`, `body`)
  VALUES (1, NEW.`id`, NEW.`kefu_id`, NEW.`visitor_id`, NEW.`created_at`, NEW.`content`);

CREATE TRIGGER IF NOT EXISTS `search_message_delete` AFTER DELETE ON `message` FOR EACH ROW
  DELETE FROM `search_doc` WHERE `kind` = 1 AND `ref_id` = OLD.`id`;

CREATE TRIGGER IF NOT EXISTS `search_visitor_insert` AFTER INSERT ON `visitor` FOR EACH ROW
  REPLACE INTO `search_doc` (`kind`, `ref_id`, `kefu_id`, `visitor_id`, `created_at`, `body`)
  VALUES (2, NEW.`id`, NEW.`to_id`, NEW.`visitor_id`, NEW.`created_at`, CONCAT_WS(' ', NEW.`name`, NEW.`visitor_id`));

-- A visitor's row changes at every login and logout (its status), only a new
-- name, id or agent reaches the search.
CREATE TRIGGER IF NOT EXISTS `search_visitor_update` AFTER UPDATE ON `visitor` FOR EACH ROW
  UPDATE `search_doc`
     SET `kefu_id` = NEW.`to_id`, `visitor_id` = NEW.`visitor_id`, `body` = CONCAT_WS(' ', NEW.`name`, NEW.`visitor_id`)
   WHERE `kind` = 2 AND `ref_id` = NEW.`id`
     AND NOT (OLD.`name` <=> NEW.`name` AND OLD.`visitor_id` <=> NEW.`visitor_id` AND OLD.`to_id` <=> NEW.`to_id`);

-- A visitor passed to another agent takes its conversation along.
CREATE TRIGGER IF NOT EXISTS `search_visitor_transfer` AFTER UPDATE ON `visitor` FOR EACH ROW FOLLOWS `search_visitor_update`
  UPDATE `search_doc` SET `kefu_id` = NEW.`to_id`
   WHERE `kind` = 1 AND `visitor_id` = NEW.`visitor_id` AND NOT (OLD.`to_id` <=> NEW.`to_id`);

CREATE TRIGGER IF NOT EXISTS `search_visitor_delete` AFTER DELETE ON `visitor` FOR EACH ROW
  DELETE FROM `search_doc` WHERE `kind` = 2 AND `ref_id` = OLD.`id`;

-- What was written before the triggers. A run again after a stop half-way
-- finds the rows it wrote and keeps them. The full-text index comes after
-- these rows: built over all of them at once it takes a third less time
-- and room than grown row by row.
INSERT IGNORE INTO `search_doc` (`kind`, `ref_id`, `kefu_id`, `visitor_id`, `created_at`, `body`)
  SELECT 1, `id`, `kefu_id`, `visitor_id`, `created_at`, `content` FROM `message`;

INSERT IGNORE INTO `search_doc` (`kind`, `ref_id`, `kefu_id`, `visitor_id`, `created_at`, `body`)
  SELECT 2, `id`, `to_id`, `visitor_id`, `created_at`, CONCAT_WS(' ', `name`, `visitor_id`) FROM `visitor`;

SET @search_ddl = IF(EXISTS(SELECT 1 FROM information_schema.TABLES
                             WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'search_doc' AND ENGINE = 'Mroonga'),
                     'ALTER TABLE `search_doc` ADD FULLTEXT KEY IF NOT EXISTS `ft_search_doc_body` (`body`)', 'DO 0');

PREPARE search_ddl FROM @search_ddl;
EXECUTE search_ddl;
DEALLOCATE PREPARE search_ddl;
