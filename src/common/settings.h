// Deployment settings, read from the environment once per process.
//
//   TARVO_TOKEN_KEY                 signing key of the agent tokens (HMAC). When unset, a
//                                   random key is generated once and kept in
//                                   config/secrets/token_key.
//   TARVO_COOKIE_KEY                key of the session cookie (HMAC). When unset, generated
//                                   and kept in config/secrets/cookie_key.
//   TARVO_IDENTITY_PUBLIC_KEY_FILE  PEM file with the identity platform's RSA public key
//                                   (default config/identity_public.pem).
//   TARVO_AI_BASE_URL               root address of the AI API (default https://api.openai.com/v1).
//   TARVO_AI_API_KEYS               AI API key, or several separated by ",".
//   TARVO_TRUSTED_PROXIES           addresses or CIDR networks of trusted proxies, separated
//                                   by "," (default none).
//   QUOREL_CLOUD_MODEL_PROXY        proxy for the AI endpoint (default none).
//   TARVO_HEALTH_PORT               port of the health listener (default 3000).
//   TARVO_SMTP_CA_FILE              PEM file of the certificate authorities that mail servers'
//                                   certificates are checked against (default: the system's).
//   TARVO_COOKIE_SECURE             "1", "true" or "yes": the session cookie is sent over
//                                   https only (default: also over http).
//   TARVO_REDIS_URL                 redis://[[user]:password@]host[:port][/db]: several servers
//                                   share presence, pushes, limits and captchas through it
//                                   (default none: one server on its own).
//   TARVO_REDIS_TTL_SECONDS         life of a node's presence entries in Redis (default 30).
//   TARVO_SOCKETS_PER_ADDRESS       WebSocket connections of one client address (default 256).
//   TARVO_LOGINS_PER_MINUTE         visitor and agent logins of one client address per minute
//                                   (default 120).
//   TARVO_SHUTDOWN_SECONDS          how long a server that is told to stop waits for the
//                                   requests under way (default 10; 0 waits for none).
//   TARVO_REDIS_SENTINELS           host:port of Redis Sentinels, separated by ",": the master
//                                   is the one they name (TARVO_REDIS_URL then gives only the
//                                   user, password and database number).
//   TARVO_REDIS_MASTER_NAME         the master's name at the sentinels (default mymaster).
//   TARVO_REDIS_SENTINEL_PASSWORD   the sentinels' own password (default none).
//   TARVO_UPLOADS_PER_MINUTE        uploads one visitor (or agent, or address) may make in a
//                                   minute (default 10).
//   TARVO_UPLOAD_MB_PER_DAY         megabytes one visitor (or agent, or address) may upload on
//                                   one local date (default 500).
//
// An empty variable counts as unset. Paths are relative to the working directory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace common {

inline constexpr const char* SecretsDir = "config/secrets/";

std::string TokenKey();
std::string CookieKey();

std::string IdentityPublicKeyFile();
// The text of IdentityPublicKeyFile(), "" when it cannot be read.
std::string IdentityPublicKeyPem();

std::string AiBaseUrl();
std::vector<std::string> AiApiKeys();
std::vector<std::string> TrustedProxies();
std::string CloudModelProxy();
std::string HealthPort();
// "" when unset: the system's trusted authorities.
std::string SmtpCaFile();
bool CookieSecure();
std::string RedisUrl();
int RedisTtlSeconds();
int SocketsPerAddress();
int LoginsPerMinute();
int ShutdownSeconds();
std::vector<std::string> RedisSentinels();
std::string RedisMasterName();
std::string RedisSentinelPassword();
// Size at which logs/tarvo.log, a day's request log and a standard output
// that is a file are moved aside, and how many moved copies are kept.
std::uint64_t LogRotateBytes();
int LogKeepFiles();
// Bytes of log lines that may wait to be written; past it lines are dropped.
std::size_t LogQueueBytes();
unsigned UploadsPerMinute();
std::uint64_t UploadBytesPerDay();

// Problems met while reading settings (a secret that could not be kept on
// disk, so that it lasts only for this process) go to this function. Problems
// met before it is set are handed over when it is set. Messages never carry a
// secret.
void SetSettingsReporter(std::function<void(std::string_view)> report);

// Splits at ",", trims blanks and drops empty items.
std::vector<std::string> SplitList(std::string_view text);

// Forgets every value read so far; the next call reads again.
void ResetForTest();

}  // namespace common
