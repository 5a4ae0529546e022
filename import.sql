-- Schema and first rows of tarvo, read by `tarvo install`.
-- Demo account: name "admin", password "tarvo-demo". Change it right after the first login.
-- Statements end at each semicolon, so no text below may hold one.
DROP TABLE IF EXISTS `user`;
CREATE TABLE `user` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `created_at` datetime NULL DEFAULT NULL,
  `updated_at` datetime NULL DEFAULT NULL,
  `deleted_at` datetime NULL DEFAULT NULL,
  `name` varchar(255) NOT NULL DEFAULT '',
  `password` varchar(64) NOT NULL DEFAULT '',
  `nickname` varchar(255) NOT NULL DEFAULT '',
  `avator` varchar(1024) NOT NULL DEFAULT '',
  `role` int NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_user_deleted_at` (`deleted_at`),
  KEY `idx_user_name` (`name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

DROP TABLE IF EXISTS `visitor`;
CREATE TABLE `visitor` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `created_at` datetime NULL DEFAULT NULL,
  `updated_at` datetime NULL DEFAULT NULL,
  `deleted_at` datetime NULL DEFAULT NULL,
  `name` varchar(255) NOT NULL DEFAULT '',
  `avator` varchar(1024) NOT NULL DEFAULT '',
  `source_ip` varchar(128) NOT NULL DEFAULT '',
  `to_id` varchar(255) NOT NULL DEFAULT '',
  `visitor_id` varchar(255) NOT NULL DEFAULT '',
  `status` int unsigned NOT NULL DEFAULT 0,
  `refer` text NULL,
  `city` varchar(255) NOT NULL DEFAULT '',
  `client_ip` varchar(128) NOT NULL DEFAULT '',
  `extra` text NULL,
  PRIMARY KEY (`id`),
  KEY `idx_visitor_deleted_at` (`deleted_at`),
  KEY `idx_visitor_visitor_id` (`visitor_id`),
  KEY `idx_visitor_to_id` (`to_id`, `deleted_at`, `updated_at`),
  KEY `idx_visitor_to_id_created` (`to_id`, `created_at`),
  KEY `idx_visitor_status` (`status`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

DROP TABLE IF EXISTS `message`;
CREATE TABLE `message` (
  `id` bigint unsigned NOT NULL AUTO_INCREMENT,
  `created_at` datetime NULL DEFAULT NULL,
  `updated_at` datetime NULL DEFAULT NULL,
  `deleted_at` datetime NULL DEFAULT NULL,
  `kefu_id` varchar(255) NOT NULL DEFAULT '',
  `visitor_id` varchar(255) NOT NULL DEFAULT '',
  `content` longtext NULL,
  `mes_type` varchar(32) NOT NULL DEFAULT '',
  `status` varchar(32) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_message_deleted_at` (`deleted_at`),
  KEY `idx_message_visitor_id` (`visitor_id`, `deleted_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

DROP TABLE IF EXISTS `config`;
CREATE TABLE `config` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `conf_name` varchar(255) NOT NULL DEFAULT '',
  `conf_key` varchar(255) NOT NULL DEFAULT '',
  `conf_value` longtext NULL,
  `user_id` varchar(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_config_user_key` (`user_id`, `conf_key`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

DROP TABLE IF EXISTS `reply_group`;
CREATE TABLE `reply_group` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `group_name` varchar(255) NOT NULL DEFAULT '',
  `user_id` varchar(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_reply_group_user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

DROP TABLE IF EXISTS `reply_item`;
CREATE TABLE `reply_item` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `content` mediumtext NULL,
  `group_id` varchar(32) NOT NULL DEFAULT '',
  `item_name` varchar(255) NOT NULL DEFAULT '',
  `user_id` varchar(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_reply_item_user_group` (`user_id`, `group_id`),
  KEY `idx_reply_item_user_name` (`user_id`, `item_name`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

DROP TABLE IF EXISTS `role`;
CREATE TABLE `role` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `name` varchar(255) NOT NULL DEFAULT '',
  `method` varchar(32) NOT NULL DEFAULT '',
  `path` varchar(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

DROP TABLE IF EXISTS `user_role`;
CREATE TABLE `user_role` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `user_id` int unsigned NOT NULL DEFAULT 0,
  `role_id` int unsigned NOT NULL DEFAULT 0,
  PRIMARY KEY (`id`),
  KEY `idx_user_role_user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

DROP TABLE IF EXISTS `user_client`;
CREATE TABLE `user_client` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `kefu` varchar(255) NOT NULL DEFAULT '',
  `client_id` varchar(255) NOT NULL DEFAULT '',
  `created_at` datetime NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_user_client_kefu` (`kefu`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

DROP TABLE IF EXISTS `ipblack`;
CREATE TABLE `ipblack` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `ip` varchar(128) NOT NULL DEFAULT '',
  `kefu_id` varchar(255) NOT NULL DEFAULT '',
  `create_at` datetime NULL DEFAULT NULL,
  PRIMARY KEY (`id`),
  KEY `idx_ipblack_ip` (`ip`),
  KEY `idx_ipblack_kefu_id` (`kefu_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

DROP TABLE IF EXISTS `about`;
CREATE TABLE `about` (
  `id` int unsigned NOT NULL AUTO_INCREMENT,
  `title_cn` varchar(255) NOT NULL DEFAULT '',
  `title_en` varchar(255) NOT NULL DEFAULT '',
  `keywords_cn` varchar(1024) NOT NULL DEFAULT '',
  `keywords_en` varchar(1024) NOT NULL DEFAULT '',
  `desc_cn` text NULL,
  `desc_en` text NULL,
  `css_js` longtext NULL,
  `html_cn` longtext NULL,
  `html_en` longtext NULL,
  `page` varchar(255) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_about_page` (`page`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_520_ci;

INSERT INTO `user` (`id`, `created_at`, `updated_at`, `deleted_at`, `name`, `password`, `nickname`, `avator`, `role`)
VALUES (1, NOW(), NOW(), NULL, 'admin', 'f06cb2da7cd76efa38d30aa06ef97fb0', '在线客服', '/static/images/4.jpg', 1);

INSERT INTO `role` (`id`, `name`, `method`, `path`) VALUES
  (1, '超级管理员', '*', '*'),
  (2, '客服', 'GET', '/kefuinfo'),
  (3, '访客管理', 'GET', '/visitors');

INSERT INTO `user_role` (`id`, `user_id`, `role_id`) VALUES (1, 1, 1);

INSERT INTO `about` (`id`, `title_cn`, `title_en`, `keywords_cn`, `keywords_en`, `desc_cn`, `desc_en`, `css_js`, `html_cn`, `html_en`, `page`)
VALUES (1,
  'Tarvo 在线客服',
  'Tarvo Live Chat',
  '在线客服,网站客服,AI 客服,实时聊天',
  'live chat,customer service,AI assistant,website chat',
  'Tarvo 是一套可以自己部署的网站在线客服系统：访客随时提问，AI 助手先行解答，人工客服随时接手。',
  'Tarvo is a self-hosted live chat for websites: visitors ask at any time, an AI assistant answers first, and your agents take over whenever they like.',
  '',
  '<section class="tarvo-intro">
<h1>Tarvo 在线客服</h1>
<p>把一段脚本放进您的网站，访客就能随时打开聊天窗口，与您的客服实时交流。</p>
<ul>
<li>AI 助手按照您写下的提示和知识先行回答，再把对话交给人工客服</li>
<li>客服后台：在线访客、会话记录、转接、快捷回复、欢迎语与离线留言</li>
<li>IP 黑名单、客服账号与访问统计</li>
<li>部署在您自己的服务器上，数据只保存在您自己的数据库里</li>
</ul>
<p><a href="/login">登录客服后台</a></p>
</section>',
  '<section class="tarvo-intro">
<h1>Tarvo Live Chat</h1>
<p>Put one script tag on your website and your visitors can open a chat window at any time and talk to your team in real time.</p>
<ul>
<li>An AI assistant answers first, from the prompt and knowledge you write, then hands the conversation to a human agent</li>
<li>An agent back office: visitors online, conversation history, transfers, canned replies, greeting and offline texts</li>
<li>IP blacklist, agent accounts and visitor statistics</li>
<li>Runs on your own server, and your data stays in your own database</li>
</ul>
<p><a href="/login">Sign in to the back office</a></p>
</section>',
  'index');
