-- The text that the inbox search looks in: every message and, for each
-- visitor, its name and id, one row each, with the agent whose conversation
-- it belongs to (the visitor's agent now). Triggers note every change, so no
-- writer of messages or visitors has to know of it.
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
-- Later kinds (notes, labels) add triggers that note them in search_queue
-- and a step of their own in models/search_index.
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

-- What the triggers note: a message or visitor that changed, by kind and id.
-- The server reads it in batches (models/search_index) and writes search_doc
-- from the rows as they are then: a Mroonga table costs about half a
-- millisecond a statement, which a trigger would add to every message.
CREATE TABLE IF NOT EXISTS `search_queue` (
  `id` bigint unsigned NOT NULL AUTO_INCREMENT,
  `kind` tinyint unsigned NOT NULL,
  `ref_id` bigint unsigned NOT NULL,
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

CREATE TRIGGER IF NOT EXISTS `search_message_insert` AFTER INSERT ON `message` FOR EACH ROW
  INSERT INTO `search_queue` (`kind`, `ref_id`) VALUES (1, NEW.`id`);

CREATE TRIGGER IF NOT EXISTS `search_message_delete` AFTER DELETE ON `message` FOR EACH ROW
  INSERT INTO `search_queue` (`kind`, `ref_id`) VALUES (1, OLD.`id`);

CREATE TRIGGER IF NOT EXISTS `search_visitor_insert` AFTER INSERT ON `visitor` FOR EACH ROW
  INSERT INTO `search_queue` (`kind`, `ref_id`) VALUES (2, NEW.`id`);

-- A visitor's row changes at every login and logout (its status), only a new
-- name, id or agent (a transfer, which takes the conversation along) is noted.
CREATE TRIGGER IF NOT EXISTS `search_visitor_update` AFTER UPDATE ON `visitor` FOR EACH ROW
  INSERT INTO `search_queue` (`kind`, `ref_id`)
  SELECT 2, NEW.`id` FROM DUAL
   WHERE NOT (OLD.`name` <=> NEW.`name` AND OLD.`visitor_id` <=> NEW.`visitor_id` AND OLD.`to_id` <=> NEW.`to_id`);

CREATE TRIGGER IF NOT EXISTS `search_visitor_delete` AFTER DELETE ON `visitor` FOR EACH ROW
  INSERT INTO `search_queue` (`kind`, `ref_id`) VALUES (2, OLD.`id`);

-- What was written before the triggers. A run again after a stop half-way
-- finds the rows it wrote and keeps them. The full-text index comes after
-- these rows: built over all of them at once it takes a third less time
-- and room than grown row by row.
INSERT IGNORE INTO `search_doc` (`kind`, `ref_id`, `kefu_id`, `visitor_id`, `created_at`, `body`)
  SELECT 1, `m`.`id`, COALESCE((SELECT `v`.`to_id` FROM `visitor` `v` WHERE `v`.`visitor_id` = `m`.`visitor_id`
                                 ORDER BY `v`.`id` LIMIT 1), `m`.`kefu_id`),
         `m`.`visitor_id`, `m`.`created_at`, `m`.`content`
    FROM `message` `m`;

INSERT IGNORE INTO `search_doc` (`kind`, `ref_id`, `kefu_id`, `visitor_id`, `created_at`, `body`)
  SELECT 2, `id`, `to_id`, `visitor_id`, `created_at`, CONCAT_WS(' ', `name`, `visitor_id`) FROM `visitor`;

SET @search_ddl = IF(EXISTS(SELECT 1 FROM information_schema.TABLES
                             WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = 'search_doc' AND ENGINE = 'Mroonga'),
                     'ALTER TABLE `search_doc` ADD FULLTEXT KEY IF NOT EXISTS `ft_search_doc_body` (`body`)', 'DO 0');

PREPARE search_ddl FROM @search_ddl;
EXECUTE search_ddl;
DEALLOCATE PREPARE search_ddl;
