// The captcha shown on the login page: an in-memory store of digit strings and
// their rendering as a PNG image or as spoken audio.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/app.h"
#include "web/context.h"

namespace controller {

// Where captchas are kept: this process's memory, or a store shared by
// several servers.
class CaptchaKeeper {
 public:
  virtual ~CaptchaKeeper() = default;
  // A new captcha of random digits; returns its id.
  virtual std::string New() = 0;
  // The digits ('0' to '9') of a captcha that exists and has not expired.
  virtual std::optional<std::string> Digits(const std::string& id) const = 0;
};

// 6 random decimal digits and a 20-character id of letters and digits.
std::string NewCaptchaDigits();
std::string NewCaptchaId();

class CaptchaStore final : public CaptchaKeeper {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::size_t kIdLength = 20;
  static constexpr std::size_t kDigits = 6;
  static constexpr std::size_t kCollectEvery = 100;
  static constexpr std::chrono::minutes kExpiry{10};
  // Entries held at most; past it the oldest go, expired or not.
  static constexpr std::size_t kCapacity = 20000;

  explicit CaptchaStore(Clock clock = std::chrono::steady_clock::now) : clock_(std::move(clock)) {}

  std::string New() override;
  std::optional<std::string> Digits(const std::string& id) const override;
  // Entries held, expired ones not yet collected included.
  std::size_t Size() const;

 private:
  struct Entry {
    std::string digits;
    std::chrono::steady_clock::time_point created;
  };

  Clock clock_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry> entries_;
  std::deque<std::string> order_;  // ids, oldest first
  std::size_t created_since_collect_ = 0;
};

// Image and audio forms of a digit string; nothing when rendering fails.
std::optional<std::string> DrawCaptchaPng(const std::string& digits, int width, int height);
std::optional<std::string> SpeakCaptchaWav(const std::string& digits, const std::string& lang);

// Answers with the captcha `id` as ".png" or ".wav", never cached. Returns
// false with `error` set, and writes no body, for an unknown id or extension
// or when rendering fails.
bool Serve(const CaptchaKeeper& captchas, web::Context& ctx, const std::string& id, const std::string& ext,
           const std::string& lang, bool download, int width, int height, std::string* error = nullptr);

// GET /captcha
void GetCaptcha(app::App& app, web::Context& ctx);

}  // namespace controller
