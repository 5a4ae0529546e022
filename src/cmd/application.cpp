/*
 * Starts with the in-process hub and captcha store, which JoinCluster may replace.
 */
#include "cmd/application.h"

#include "tools/dailylog.h"
#include "ws/local_hub.h"

namespace cmd {

Application::Application()
    : hub(std::make_unique<ws::LocalHub>()), captchas(std::make_unique<controller::CaptchaStore>()) {}

app::App& Application::App() {
  // Built once, so a hub replaced later would not reach it.
  if (!app_) app_.emplace(app::App{db, *hub, limiter, *captchas, logins, uploads, tools::Logger(), metrics, ai});
  return *app_;
}

}  // namespace cmd
