#include "models/configs.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <shared_mutex>

#include "models/query.h"

namespace models {

using query::Run;

namespace {

std::shared_mutex loaded_mu;
std::vector<Config> loaded;

bool ContainsIgnoreCase(std::string_view text, std::string_view word) {
  auto it = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != text.end();
}

Arg ValueArg(const std::string& key, const std::string& value) {
  return IsSecretConfigKey(key) ? Secret(value) : Arg(value);
}

}  // namespace

bool IsSecretConfigKey(std::string_view key) {
  return ContainsIgnoreCase(key, "password") || ContainsIgnoreCase(key, "key") || ContainsIgnoreCase(key, "token") ||
         ContainsIgnoreCase(key, "secret");
}

Config FindConfigByUserId(const Arg& user_id, const std::string& key) {
  Result r = Run("SELECT * FROM `config` " + query::Where("user_id = ? and conf_key = ?"), {user_id, key});
  return r.rows.empty() ? Config{} : query::ReadConfig(r.rows.back());
}

std::vector<Config> FindConfigsByUserId(const Arg& user_id) {
  Result r = Run("SELECT * FROM `config` " + query::Where("user_id = ? or (conf_name in (?) and user_id = ?)"),
                 {user_id, TextList({"AIPrompt", "FrequentlyAskedQuestions"}), "admin"});
  return query::ReadAll<Config>(r, query::ReadConfig);
}

std::vector<std::string> FindConfigValues(const std::string& user_id, const std::vector<std::string>& keys) {
  std::vector<std::string> values(keys.size());
  if (keys.empty()) return values;
  Result r = Run("SELECT * FROM `config` " + query::Where("user_id = ? and conf_key in (?)"), {user_id, TextList(keys)});
  for (const Row& row : r.rows) {
    const Config c = query::ReadConfig(row);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == c.conf_key) values[i] = c.conf_value;
    }
  }
  return values;
}

void UpdateConfig(const std::string& user_id, const std::string& key, const std::string& value) {
  if (FindConfigByUserId(user_id, key).id != 0) {
    Run("UPDATE `config` SET `conf_value` = ? " + query::Where("user_id = ? and conf_key = ?"),
        {ValueArg(key, value), user_id, key});
    return;
  }
  Run("INSERT INTO `config` (`conf_name`,`conf_key`,`conf_value`,`user_id`) VALUES ('',?,?,?)",
      {key, ValueArg(key, value), user_id});
}

std::string FindConfig(const std::string& key) {
  std::shared_lock lock(loaded_mu);
  for (const Config& c : loaded) {
    if (c.conf_key == key) return c.conf_value;
  }
  return "";
}

std::vector<Config> LoadedConfigs() {
  std::shared_lock lock(loaded_mu);
  return loaded;
}

void SetLoadedConfigs(std::vector<Config> configs) {
  std::unique_lock lock(loaded_mu);
  loaded.swap(configs);
}

void ReloadLoadedConfigs() {
  Result r = Run("SELECT * FROM `config` " + query::Where("user_id = ?") + " ORDER BY id", {"admin"});
  if (!r.ok()) return;
  SetLoadedConfigs(query::ReadAll<Config>(r, query::ReadConfig));
}

}  // namespace models
