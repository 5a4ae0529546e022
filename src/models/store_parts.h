// What a Store keeps for the query files; only they include this.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "models/batch_insert.h"
#include "models/models.h"
#include "models/search.h"
#include "models/store.h"
#include "tools/ttl_cache.h"

namespace models {

// The copies of models/recent.
struct RecentCopies {
  RecentCopies();  // in recent.cpp, with their lifetimes and sizes
  using IpSet = std::shared_ptr<const std::unordered_set<std::string>>;
  tools::TtlCache<User> users;
  tools::TtlCache<Visitor> visitors;
  tools::TtlCache<IpSet> whole_ip_list;
  tools::TtlCache<bool> per_address;
  tools::TtlCache<bool> reply_owners;
  tools::TtlCache<std::shared_ptr<const std::vector<std::string>>> notice_texts;
  tools::TtlCache<std::int64_t> account_ids;
  tools::TtlCache<bool> blocked_visitors;
};

// The writer of the message rows (in messages.cpp).
std::unique_ptr<BatchInsert> NewMessageRows(Store& db);

// What the search keeps (models/search, models/search_index).
struct SearchState {
  // What search_doc is on this database, and when that was asked.
  std::mutex engine_mu;
  bool engine_known = false;
  SearchEngine engine = SearchEngine::kMissing;
  std::chrono::steady_clock::time_point engine_asked;

  // The copier's: whether this process wrote a message or visitor since its
  // last step. The rest is touched only by the copier's one pending task.
  std::atomic<bool> changed{false};
  bool failing = false;
  std::chrono::steady_clock::time_point last_step = std::chrono::steady_clock::now();
};

struct Store::Parts {
  explicit Parts(Store& db) : message_rows(NewMessageRows(db)) {}

  RecentCopies recent;
  std::unique_ptr<BatchInsert> message_rows;

  // The settings of "admin" (models/configs).
  std::shared_mutex loaded_mu;
  std::vector<Config> loaded;

  // The idle-agent turn (models/users): the last account handed out.
  std::mutex turn_mu;
  std::uint64_t last_turn = 0;
  std::unique_ptr<TurnStore> shared_turn;

  SearchState search;
};

}  // namespace models
