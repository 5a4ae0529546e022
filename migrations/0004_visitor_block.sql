-- Visitors blocked by their visitor id, for when blocking the address would
-- shut out everybody behind it (an office, a mobile carrier). Checked at the
-- visitor login, on the visitor's messages and on its live connection.
CREATE TABLE IF NOT EXISTS `visitor_block` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `visitor_id` varchar(255) NOT NULL DEFAULT '',
  `kefu_id` varchar(255) NOT NULL DEFAULT '',
  `create_at` datetime NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `idx_visitor_block_visitor_id` (`visitor_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;
