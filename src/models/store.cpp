#include "models/store.h"

#include "models/store_parts.h"

namespace models {

Store::Store(std::shared_ptr<Db> db) : db_(std::move(db)), parts_(std::make_unique<Parts>(*this)) {}

Store::~Store() = default;

std::shared_ptr<Db> Store::SharedDB() const {
  std::lock_guard lock(mu_);
  return db_;
}

void Store::SetSharedDB(std::shared_ptr<Db> db) {
  {
    std::lock_guard lock(mu_);
    db_.swap(db);
  }
  // The old pool, if this was its last holder, closes outside the lock.
}

void Store::ShareTurnThrough(std::unique_ptr<TurnStore> turns) { parts_->shared_turn = std::move(turns); }

}  // namespace models
