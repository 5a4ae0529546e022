// What a call may be told from outside: that its caller is no longer
// interested. A default Context never ends (the background context).
#pragma once

#include <atomic>
#include <memory>

namespace modelprovider {

class Context {
 public:
  static Context Background() { return Context(); }
  static Context WithCancel() {
    Context c;
    c.cancelled_ = std::make_shared<std::atomic<bool>>(false);
    return c;
  }

  void Cancel() const {
    if (cancelled_) cancelled_->store(true);
  }
  bool Done() const { return cancelled_ && cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
};

}  // namespace modelprovider
