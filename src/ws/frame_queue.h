// MessageQueue: the frames read from every connection, on their way to the
// one backend consumer. It holds at most 10; a connection whose frame finds it
// full is not read again until the consumer has taken one, and no thread waits
// for that.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "web/wsconn.h"

namespace ws {

struct FrameItem {
  std::shared_ptr<web::WsConn> conn;
  std::string content;
};

class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity = 10) : capacity_(capacity) {}

  // Takes the frame; `resume` lets its connection read on, now when there is
  // room, else once the consumer has made some.
  void Push(FrameItem item, web::WsConn::Resume resume);
  // Waits for the next frame (the one consumer).
  FrameItem Pop();
  std::size_t Size();

 private:
  struct Waiting {
    FrameItem item;
    web::WsConn::Resume resume;
  };
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<FrameItem> items_;
  std::deque<Waiting> waiting_;
};

FrameQueue& MessageQueue();

}  // namespace ws
