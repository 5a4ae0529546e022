// An application of a test's own: an in-process hub, limiter and captcha
// store, no AI layer unless the test sets one, and the process's daily log.
#pragma once

#include "app/app.h"
#include "controller/captcha.h"
#include "tools/dailylog.h"
#include "tools/limits.h"
#include "ws/local_hub.h"

namespace testsupport {

struct TestApp {
  TestApp() = default;
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  ws::LocalHub hub;
  tools::Limiter limiter;
  controller::CaptchaStore captchas;
  app::App app{hub, limiter, captchas, tools::Logger(), nullptr};
};

}  // namespace testsupport
