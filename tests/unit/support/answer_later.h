// A deferred answer given from a thread of its own after a delay.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "web/context.h"

namespace testsupport {

// After `delay`, answers `status` with `body` as plain text; with status 0
// drops the handle unanswered instead. The caller joins the thread.
inline std::thread AnswerLater(std::shared_ptr<web::DeferredAnswer> answer, std::chrono::milliseconds delay, int status,
                               std::string body = {}) {
  return std::thread([answer = std::move(answer), delay, status, body = std::move(body)]() mutable {
    std::this_thread::sleep_for(delay);
    if (status != 0) answer->Data(status, "text/plain", std::move(body));
    answer.reset();
  });
}

}  // namespace testsupport
