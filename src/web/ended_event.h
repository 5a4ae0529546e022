// The end of a connection as an event with any number of subscribers (internal
// to web/ and the connections that implement WsConn).
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace web {

class EndedEvent {
 public:
  using Subscriber = std::function<void()>;
  // Hands a subscriber to the thread it runs on.
  using Runner = std::function<void(Subscriber)>;

  // Keeps `subscriber` for the end, or hands it to `run` at once when the end was fired already.
  void Subscribe(Subscriber subscriber, const Runner& run) {
    {
      std::lock_guard lock(mu_);
      if (!fired_) return subscribers_.push_back(std::move(subscriber));
    }
    run(std::move(subscriber));
  }

  // Hands every subscriber to `run`, once; later calls do nothing.
  void Fire(const Runner& run) {
    std::vector<Subscriber> subscribers;
    {
      std::lock_guard lock(mu_);
      if (fired_) return;
      fired_ = true;
      subscribers.swap(subscribers_);
    }
    for (auto& s : subscribers) run(std::move(s));
  }

  bool Fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  std::vector<Subscriber> subscribers_;
};

}  // namespace web
