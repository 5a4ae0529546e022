// The parts that the processes of the program share, owned in one place and
// handed down as one app::App.
#pragma once

#include <memory>
#include <optional>

#include "app/app.h"
#include "controller/captcha.h"
#include "controller/login_limits.h"
#include "library/modelprovider/bootstrap/build.h"
#include "metrics/metrics.h"
#include "models/store.h"
#include "tools/daily_quota.h"
#include "tools/limits.h"
#include "tools/redis.h"
#include "ws/hub.h"

namespace cmd {

// Made once at start-up and never destroyed: detached threads (the hub's
// rounds, the limiter's reset, the background pool) use its parts until the
// process ends.
struct Application {
  Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // The view the routers and everything below them get. Taken once the parts
  // are in place (JoinCluster replaces some); they are not replaced after.
  app::App& App();

  models::Store db;
  std::unique_ptr<ws::Hub> hub;
  tools::Limiter limiter;
  std::unique_ptr<controller::CaptchaKeeper> captchas;
  controller::LoginLimits logins;
  metrics::Metrics metrics;
  tools::DailyQuota uploads;
  std::shared_ptr<const modelprovider::bootstrap::AIManager> ai;
  // Set when several servers share their state through Redis.
  std::unique_ptr<tools::Redis> redis;

 private:
  std::optional<app::App> app_;
};

}  // namespace cmd
