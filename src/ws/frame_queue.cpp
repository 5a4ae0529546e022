/*
 * Carries frames from connections to a consumer through a bounded queue. A frame that finds the
 * queue full is parked with its resume callback, so its connection stays unread until Pop frees a
 * slot.
 */
#include "ws/frame_queue.h"

namespace ws {

void FrameQueue::Push(FrameItem item, web::WsConn::Resume resume) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) {
      waiting_.push_back({std::move(item), std::move(resume)});
      return;
    }
    items_.push_back(std::move(item));
    cv_.notify_one();
  }
  resume();
}

FrameItem FrameQueue::Pop() {
  web::WsConn::Resume resume;
  FrameItem item;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !items_.empty(); });
    item = std::move(items_.front());
    items_.pop_front();
    if (!waiting_.empty()) {
      items_.push_back(std::move(waiting_.front().item));
      resume = std::move(waiting_.front().resume);
      waiting_.pop_front();
    }
  }
  // Runs after unlocking, since a resumed connection may push its next frame at once and mu_ is
  // not recursive.
  if (resume) resume();
  return item;
}

std::size_t FrameQueue::Size() {
  std::lock_guard lock(mu_);
  return items_.size();
}

FrameQueue& MessageQueue() {
  static FrameQueue* queue = new FrameQueue(10);  // the consumer outlives static destruction
  return *queue;
}

}  // namespace ws
