/*
 * Supplies deployment settings from environment variables and keeps generated secret keys on disk.
 * Getters that go through cached() keep their first value in one cache guarded by mu; the Redis,
 * limit, shutdown and log getters read the environment at each call. A secret comes from its
 * variable, else from its file, else from a new random key that is stored; if that fails, the key
 * lasts for this process only. Problems met on the way go to report(), which holds them until
 * SetSettingsReporter supplies a receiver. mu and report_mu are never held at the same time.
 */
#include "common/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace common {

namespace {

// An empty optional means not read yet, while a present empty string is a setting that was read
// and came out empty, so it is not read again.
struct Cache {
  std::optional<std::string> token_key;
  std::optional<std::string> cookie_key;
  std::optional<std::string> identity_file;
  std::optional<std::string> identity_pem;
  std::optional<std::string> ai_base_url;
  std::optional<std::vector<std::string>> ai_api_keys;
  std::optional<std::vector<std::string>> trusted_proxies;
  std::optional<std::string> model_proxy;
  std::optional<std::string> health_port;
  std::optional<std::string> smtp_ca_file;
  std::optional<bool> cookie_secure;
};

std::mutex mu;
Cache cache;  // guarded by mu

std::mutex report_mu;
std::function<void(std::string_view)> reporter;  // guarded by report_mu
std::vector<std::string> unreported;             // guarded by report_mu

void report(std::string message) {
  std::function<void(std::string_view)> to;
  {
    std::lock_guard lock(report_mu);
    if (!reporter) {
      unreported.push_back(std::move(message));
      return;
    }
    // The copy lets the call run without the lock, so a reporter may itself cause another report
    // without a deadlock.
    to = reporter;
  }
  to(message);
}

std::string env(const char* name, std::string_view fallback = {}) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

// Reads `slot` once; `load` runs under the lock, so two threads never load
// the same value twice.
template <class T, class Load>
T cached(std::optional<T> Cache::*slot, Load load) {
  // mu is not recursive, so a load must not call another getter that uses cached().
  std::lock_guard lock(mu);
  std::optional<T>& value = cache.*slot;
  // If load throws, the slot stays empty and the next call tries again.
  if (!value) value = load();
  return *value;
}

// Gives two hex digits per byte, so 32 bytes make a key of 64 characters. Throws when the random
// source fails rather than fall back on a weaker one.
std::string randomHex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    throw std::runtime_error("the random source failed; no secret key can be made");
  }
  static constexpr char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : raw) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 0x0F]);
  }
  return hex;
}

std::string trimmed(std::string_view text) {
  const char* blanks = " \t\r\n";
  const std::size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

// The key kept in `path`; nothing (with `error` empty) when there is no such
// file, nothing with `error` set when it cannot be used.
std::optional<std::string> readSecretFile(const std::string& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // A missing file leaves error empty, which tells loadSecret that it may create one.
    if (errno != ENOENT) *error = std::strerror(errno);
    return std::nullopt;
  }
  std::string content;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
  // close may change errno, so the value from read is saved first.
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) {
    *error = std::strerror(read_errno);
    return std::nullopt;
  }
  // storeSecret ends the file with a newline, and a key put there by hand may have blanks around
  // it; neither becomes part of the key.
  std::string key = trimmed(content);
  if (key.empty()) {
    *error = "the file is empty";
    return std::nullopt;
  }
  return key;
}

bool makeDirectory(const char* path, mode_t mode, std::string* error) {
  // An existing path is a success, since another process may create the directory at the same
  // moment. The mode applies only to a new one.
  if (::mkdir(path, mode) == 0 || errno == EEXIST) return true;
  *error = std::string("cannot create ") + path + ": " + std::strerror(errno);
  return false;
}

// Writes a complete temporary file and links it under its name, so no reader
// ever sees a partial key; when another process linked first, its key wins.
std::optional<std::string> storeSecret(const std::string& path, const std::string& key, std::string* error) {
  if (!makeDirectory("config", 0755, error) || !makeDirectory("config/secrets", 0700, error)) return std::nullopt;
  // The pid and the random part keep the temporary names of two processes or threads apart, and
  // O_EXCL refuses a leftover with the same name.
  const std::string temp = path + ".tmp." + std::to_string(::getpid()) + "." + randomHex(4);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = std::strerror(errno);
    return std::nullopt;
  }
  const std::string content = key + "\n";
  // fsync comes before the link, so the final name does not appear ahead of its content on disk. A
  // write that falls short counts as failed.
  const bool written = ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                       ::fsync(fd) == 0;
  const int write_errno = errno;
  ::close(fd);
  if (!written) {
    ::unlink(temp.c_str());
    *error = std::strerror(write_errno);
    return std::nullopt;
  }
  // link fails when the name exists, where rename would replace a key that another process already
  // uses.
  const int linked = ::link(temp.c_str(), path.c_str());
  const int link_errno = errno;
  ::unlink(temp.c_str());
  if (linked == 0) return key;
  // Returning the key that got there first lets both processes accept what the other has signed.
  if (link_errno == EEXIST) return readSecretFile(path, error);
  *error = std::strerror(link_errno);
  return std::nullopt;
}

struct Secret {
  std::string key;
  std::string problem;
};

Secret loadSecret(const char* variable, const char* file, const char* what) {
  std::string key = env(variable);
  if (!key.empty()) return {key, {}};
  const std::string path = std::string(SecretsDir) + file;
  std::string error;
  if (auto kept = readSecretFile(path, &error)) return {*kept, {}};
  // Only a missing file is created. One that exists but is empty or unreadable has set error, is
  // left untouched, and leads to the key below.
  if (error.empty()) {
    if (auto stored = storeSecret(path, randomHex(32), &error)) return {*stored, {}};
  }
  // The cache holds this key until the process ends; what was signed with it cannot be checked
  // after a restart.
  return {randomHex(32), std::string("cannot keep the ") + what + " in " + path + ": " + error +
                             "; a key for this process only is used (set " + variable + " to keep one)"};
}

std::string secret(std::optional<std::string> Cache::*slot, const char* variable, const char* file,
                   const char* what) {
  // Filled only by the call that loads the key, so later calls, served from the cache, report
  // nothing.
  std::string problem;
  std::string key = cached(slot, [&] {
    Secret s = loadSecret(variable, file, what);
    problem = std::move(s.problem);
    return s.key;
  });
  // Reported after cached() has released mu, so a reporter may read settings itself.
  if (!problem.empty()) report(std::move(problem));
  return key;
}

}  // namespace

std::string TokenKey() { return secret(&Cache::token_key, "TARVO_TOKEN_KEY", "token_key", "agent-token key"); }

std::string CookieKey() { return secret(&Cache::cookie_key, "TARVO_COOKIE_KEY", "cookie_key", "cookie key"); }

std::string IdentityPublicKeyFile() {
  return cached(&Cache::identity_file,
                [] { return env("TARVO_IDENTITY_PUBLIC_KEY_FILE", "config/identity_public.pem"); });
}

std::string IdentityPublicKeyPem() {
  // The path is fetched before the load below, which runs with mu held and would lock it a second
  // time.
  const std::string path = IdentityPublicKeyFile();
  return cached(&Cache::identity_pem, [&] {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that does not open leaves the text empty, and that result is cached too, so a file
    // added later is not seen by this process.
    if (in) text << in.rdbuf();
    return in.bad() ? std::string() : text.str();
  });
}

std::string AiBaseUrl() {
  return cached(&Cache::ai_base_url, [] { return env("TARVO_AI_BASE_URL", "https://api.openai.com/v1"); });
}

std::vector<std::string> AiApiKeys() {
  return cached(&Cache::ai_api_keys, [] { return SplitList(env("TARVO_AI_API_KEYS")); });
}

std::vector<std::string> TrustedProxies() {
  return cached(&Cache::trusted_proxies, [] { return SplitList(env("TARVO_TRUSTED_PROXIES")); });
}

std::string CloudModelProxy() {
  return cached(&Cache::model_proxy, [] { return env("QUOREL_CLOUD_MODEL_PROXY"); });
}

std::string HealthPort() {
  return cached(&Cache::health_port, [] { return env("TARVO_HEALTH_PORT", "3000"); });
}

std::string SmtpCaFile() {
  return cached(&Cache::smtp_ca_file, [] { return env("TARVO_SMTP_CA_FILE"); });
}

bool CookieSecure() {
  return cached(&Cache::cookie_secure, [] {
    std::string v = env("TARVO_COOKIE_SECURE");
    // The match is exact, so "TRUE" or "on" leaves it off.
    return v == "1" || v == "true" || v == "yes";
  });
}

std::string RedisUrl() { return env("TARVO_REDIS_URL"); }

namespace {
// A whole number of at least `least` from the variable, or `fallback`.
template <class T>
T wholeNumber(const char* name, T fallback, T least) {
  const std::string text = env(name);
  T value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "10x", " 10", "+10" and an empty text give the fallback, as
  // do values below least or too large for T. For an unsigned T so does "-1".
  return ec == std::errc() && end == text.data() + text.size() && value >= least ? value : fallback;
}

template <class T>
T positive(const char* name, T fallback) {
  return wholeNumber<T>(name, fallback, 1);
}
}  // namespace

unsigned UploadsPerMinute() { return positive("TARVO_UPLOADS_PER_MINUTE", 10u); }

std::uint64_t UploadBytesPerDay() {
  constexpr std::uint64_t kMB = 1024 * 1024;
  const std::uint64_t mb = positive<std::uint64_t>("TARVO_UPLOAD_MB_PER_DAY", 500);
  // Caps instead of wrapping: from 2^44 MB on the product would not fit 64 bits, while the default
  // 500 gives 524288000 bytes.
  return mb > UINT64_MAX / kMB ? UINT64_MAX : mb * kMB;
}

int RedisTtlSeconds() { return positive("TARVO_REDIS_TTL_SECONDS", 30); }
int SocketsPerAddress() { return positive("TARVO_SOCKETS_PER_ADDRESS", 256); }
int LoginsPerMinute() { return positive("TARVO_LOGINS_PER_MINUTE", 120); }
// The least value is 0 here because 0 is a valid wait; through positive() it would turn into 10.
int ShutdownSeconds() { return wholeNumber("TARVO_SHUTDOWN_SECONDS", 10, 0); }
std::vector<std::string> RedisSentinels() { return SplitList(env("TARVO_REDIS_SENTINELS")); }

std::string RedisMasterName() { return env("TARVO_REDIS_MASTER_NAME", "mymaster"); }

std::string RedisSentinelPassword() { return env("TARVO_REDIS_SENTINEL_PASSWORD"); }


std::uint64_t LogRotateBytes() {
  return static_cast<std::uint64_t>(positive<long long>("TARVO_LOG_ROTATE_MB", 64)) * 1024 * 1024;
}

std::size_t LogQueueBytes() {
  // Capped at 1 << 20 KB, which is 1 GiB; the default 4096 gives 4194304 bytes.
  return static_cast<std::size_t>(std::min<long long>(positive<long long>("TARVO_LOG_QUEUE_KB", 4096), 1 << 20)) * 1024;
}

// Cut to 1000 before the cast, so the value fits an int.
int LogKeepFiles() { return static_cast<int>(std::min<long long>(positive<long long>("TARVO_LOG_KEEP_FILES", 3), 1000)); }

void SetSettingsReporter(std::function<void(std::string_view)> to) {
  std::vector<std::string> held;
  {
    std::lock_guard lock(report_mu);
    reporter = to;
    // With an empty function nothing is handed over, and later problems wait again.
    if (to) held.swap(unreported);
  }
  // Runs without report_mu, so a new message from another thread can arrive among the held ones.
  for (const std::string& message : held) to(message);
}

std::vector<std::string> SplitList(std::string_view text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  // With <= the piece after a last comma is looked at as well, and the loop ends once start is
  // past the text: "a, ,b," gives "a" and "b".
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string item = trimmed(text.substr(start, comma - start));
    if (!item.empty()) items.push_back(std::move(item));
    start = comma + 1;
  }
  return items;
}

// Clears only the cached values; the reporter, the waiting messages and the key files on disk
// stay.
void ResetForTest() {
  std::lock_guard lock(mu);
  cache = Cache{};
}

}  // namespace common
