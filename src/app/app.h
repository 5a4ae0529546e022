// The application object: the one instance of each shared part of a serving
// process (database, hub, limiters, captchas, upload quota, AI layer, daily
// log), built by cmd at start-up and handed down through the routers to the
// handlers, the request steps and the chat service. Nothing below reaches these
// parts any other way, so a test builds an App from the parts it needs.
#pragma once

#include <memory>

namespace controller {
class CaptchaKeeper;
class LoginLimits;
}  // namespace controller
namespace metrics {
class Metrics;
}
namespace models {
class Store;
}
namespace modelprovider::bootstrap {
class AIManager;
}
namespace tools {
class DailyLogger;
class DailyQuota;
class Limiter;
}  // namespace tools
namespace ws {
class Hub;
}

namespace app {

// References to parts that outlive it; each layer uses only the parts of the
// layers below it.
struct App {
  models::Store& db;
  ws::Hub& hub;
  tools::Limiter& limiter;
  controller::CaptchaKeeper& captchas;
  controller::LoginLimits& logins;
  // The bytes each uploader sent today.
  tools::DailyQuota& uploads;
  tools::DailyLogger& log;
  metrics::Metrics& metrics;
  // nullptr when the AI layer is not set up: no message waits on the model.
  std::shared_ptr<const modelprovider::bootstrap::AIManager> ai;
};

}  // namespace app
