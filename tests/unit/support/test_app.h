// An application of a test's own: the test's Store (or one without a pool),
// an in-process hub, limiter, captcha store and login limits, no AI layer
// unless the test sets one, and the process's daily log.
#pragma once

#include "app/app.h"
#include "controller/captcha.h"
#include "controller/login_limits.h"
#include "metrics/metrics.h"
#include "models/store.h"
#include "tools/dailylog.h"
#include "tools/limits.h"
#include "ws/local_hub.h"

namespace testsupport {

struct TestApp {
  TestApp() : TestApp(own_db) {}
  explicit TestApp(models::Store& db) : app{db, hub, limiter, captchas, logins, tools::Logger(), metrics, nullptr} {}
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  models::Store own_db;
  ws::LocalHub hub;
  tools::Limiter limiter;
  controller::CaptchaStore captchas;
  controller::LoginLimits logins;
  metrics::Metrics metrics;
  app::App app;
};

}  // namespace testsupport
