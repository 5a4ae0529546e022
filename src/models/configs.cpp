/*
 * Reads and writes rows of the `config` table, and looks up values in a list of such rows that the
 * Store holds in memory. The functions that take a user id go to the database, while FindConfig
 * and LoadedConfigs read only the list, under a shared lock. UpdateConfig does not change that
 * list, so ReloadLoadedConfigs has to run before FindConfig can show a new value.
 */
#include "models/configs.h"
#include "models/recent.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "models/query.h"
#include "models/store_parts.h"

namespace models {

using query::Run;

namespace {

// Compares byte by byte in lower case. The casts are needed because std::tolower is undefined for
// negative char values.
bool ContainsIgnoreCase(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

// Used by both statements of UpdateConfig, so that an update and an insert mark the same values as
// secret.
Arg ValueArg(const std::string& key, const std::string& value) {
  return IsSecretConfigKey(key) ? Secret(value) : Arg(value);
}

}  // namespace

// A match anywhere in the key is enough: "ApiKey" counts as secret, and so does "monkey".
bool IsSecretConfigKey(std::string_view key) {
  return ContainsIgnoreCase(key, "password") || ContainsIgnoreCase(key, "key") || ContainsIgnoreCase(key, "token") ||
         ContainsIgnoreCase(key, "secret");
}

Config FindConfigByUserId(Store& db, const Arg& user_id, const std::string& key) {
  Result r = Run(db, "SELECT * FROM `config` " + query::Where("user_id = ? and conf_key = ?"), {user_id, key});
  return r.rows.empty() ? Config{} : query::ReadConfig(r.rows.back());
}

std::vector<Config> FindConfigsByUserId(Store& db, const Arg& user_id) {
  Result r = Run(db, "SELECT * FROM `config` " + query::Where("user_id = ? or (conf_name in (?) and user_id = ?)"),
                 {user_id, TextList({"AIPrompt", "FrequentlyAskedQuestions"}), "admin"});
  return query::ReadAll<Config>(r, query::ReadConfig);
}

std::vector<std::string> FindConfigValues(Store& db, const std::string& user_id, const std::vector<std::string>& keys) {
  std::vector<std::string> values(keys.size());
  if (keys.empty()) return values;
  Result r =
      Run(db, "SELECT * FROM `config` " + query::Where("user_id = ? and conf_key in (?)"), {user_id, TextList(keys)});
  for (const Row& row : r.rows) {
    const Config c = query::ReadConfig(row);
    // Goes on after a match, so a key listed twice gets its value in both places.
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == c.conf_key) values[i] = c.conf_value;
    }
  }
  return values;
}

void UpdateConfig(Store& db, const std::string& user_id, const std::string& key, const std::string& value) {
  if (FindConfigByUserId(db, user_id, key).id != 0) {
    Run(db, "UPDATE `config` SET `conf_value` = ? " + query::Where("user_id = ? and conf_key = ?"),
        {ValueArg(key, value), user_id, key});
  } else {
    Run(db, "INSERT INTO `config` (`conf_name`,`conf_key`,`conf_value`,`user_id`) VALUES ('',?,?,?)",
        {key, ValueArg(key, value), user_id});
  }
  ForgetRecentConfigs(db);
}

std::string FindConfig(Store& db, const std::string& key) {
  Store::Parts& parts = db.parts();
  std::shared_lock lock(parts.loaded_mu);
  for (const Config& c : parts.loaded) {
    if (c.conf_key == key) return c.conf_value;
  }
  return "";
}

std::vector<Config> LoadedConfigs(Store& db) {
  std::shared_lock lock(db.parts().loaded_mu);
  return db.parts().loaded;
}

void SetLoadedConfigs(Store& db, std::vector<Config> configs) {
  // The old list moves into the parameter and is freed after the lock is released.
  std::unique_lock lock(db.parts().loaded_mu);
  db.parts().loaded.swap(configs);
}

void ReloadLoadedConfigs(Store& db) {
  // The order decides which of several rows with one key FindConfig returns: the one with the
  // lowest id.
  Result r = Run(db, "SELECT * FROM `config` " + query::Where("user_id = ?") + " ORDER BY id", {"admin"});
  if (!r.ok()) return;
  SetLoadedConfigs(db, query::ReadAll<Config>(r, query::ReadConfig));
}

}  // namespace models
