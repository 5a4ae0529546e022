// An application of a test's own: the test's Store (or one without a pool),
// an in-process hub, limiter, captcha store, login limits and upload quota,
// no AI layer unless the test sets one, and the process's daily log.
#pragma once

#include "app/app.h"
#include "controller/captcha.h"
#include "controller/login_limits.h"
#include "metrics/metrics.h"
#include "models/store.h"
#include "tools/daily_quota.h"
#include "tools/dailylog.h"
#include "tools/limits.h"
#include "ws/local_hub.h"

namespace testsupport {

struct TestApp {
  TestApp() : TestApp(own_db) {}
  explicit TestApp(models::Store& db)
      : app{db, hub, limiter, captchas, logins, uploads, tools::Logger(), metrics, nullptr} {}
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  models::Store own_db;
  ws::LocalHub hub;
  tools::Limiter limiter;
  controller::CaptchaStore captchas;
  controller::LoginLimits logins;
  metrics::Metrics metrics;
  tools::DailyQuota uploads;
  app::App app;
};

}  // namespace testsupport
