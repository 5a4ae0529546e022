// Per-agent settings (table config) and the Store's list LoadedConfigs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/db.h"
#include "models/models.h"
#include "models/store.h"

namespace models {

// The last matching row; id 0 and an empty value when there is none.
Config FindConfigByUserId(Store& db, const Arg& user_id, const std::string& key);
// The owner's rows plus the rows of "admin" whose conf_name is "AIPrompt" or
// "FrequentlyAskedQuestions".
std::vector<Config> FindConfigsByUserId(Store& db, const Arg& user_id);
// The values of `keys` for the user in one statement, in the order of
// `keys`; "" for a key without a row (of several rows of one key the last
// read counts, as in FindConfigByUserId).
std::vector<std::string> FindConfigValues(Store& db, const std::string& user_id, const std::vector<std::string>& keys);
// Updates the owner's row for the key, or inserts one; empty values are stored too.
void UpdateConfig(Store& db, const std::string& user_id, const std::string& key, const std::string& value);

// Values of these keys never show in the statement log.
bool IsSecretConfigKey(std::string_view key);

// The value of the first loaded record with this key; "" when there is none.
std::string FindConfig(Store& db, const std::string& key);
// A copy of the loaded list.
std::vector<Config> LoadedConfigs(Store& db);
void SetLoadedConfigs(Store& db, std::vector<Config> configs);
// Loads the rows of the account "admin"; called at server start and after
// every settings change. A failed read leaves the list as it was.
void ReloadLoadedConfigs(Store& db);

}  // namespace models
