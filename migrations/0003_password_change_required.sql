-- An account whose password must be changed before the back office opens for
-- it: the seeded demo account while it keeps the password "tarvo-demo" that
-- every copy shares, and an account whose password the administrator reset.
-- The check at login reads the flag, not the password, so that a site that
-- picks the demo password again later is not asked again.
--
-- Runs again over its own result without harm (IF NOT EXISTS, and the update
-- flags the same rows).
ALTER TABLE `user` ADD COLUMN IF NOT EXISTS `password_change_required` tinyint NOT NULL DEFAULT 0;

UPDATE `user` SET `password_change_required` = 1
  WHERE `name` = 'admin' AND `password` = MD5('tarvo-demo') AND `deleted_at` IS NULL;
