// The database of an application: the connection pool every query runs on,
// and what the query files keep beside it (the recent copies, the message
// writer, the administrator's loaded settings, the idle-agent turn). Every
// query function takes the Store it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "models/db.h"

namespace models {

// The idle-agent turn when several servers share it. FindIdleUser asks it
// first and keeps the turn in its Store when none is given or when it
// cannot answer.
class TurnStore {
 public:
  virtual ~TurnStore() = default;
  // The position in `ids` (the accounts in their order) whose turn it is; it
  // is remembered as the last one handed out. nullopt when it cannot be told now.
  virtual std::optional<std::size_t> Next(const std::vector<std::uint64_t>& ids) = 0;
};

class Store {
 public:
  explicit Store(std::shared_ptr<Db> db = nullptr);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The pool statements run on now; nullptr before the first Connect.
  // Holders of an older pool keep it valid after a swap.
  std::shared_ptr<Db> SharedDB() const;
  // Replaces the pool; the web installer does so while requests run.
  void SetSharedDB(std::shared_ptr<Db> db);

  // At start-up, before serving: the turn shared with the other servers.
  void ShareTurnThrough(std::unique_ptr<TurnStore> turns);

  // What the query files keep (models/store_parts.h).
  struct Parts;
  Parts& parts() { return *parts_; }

 private:
  // A mutex rather than std::atomic<std::shared_ptr>: the latter's load in
  // libstdc++ 12 unlocks with relaxed order, so a reader may pair the old
  // control block with the new pointer on a weakly ordered CPU.
  mutable std::mutex mu_;
  std::shared_ptr<Db> db_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace models
