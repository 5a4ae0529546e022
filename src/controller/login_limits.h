// Wrong passwords at the agent login, limited per client address and per
// account name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tools/failure_limiter.h"

namespace controller {

inline constexpr unsigned kFailedLoginsPerAddress = 10;
inline constexpr unsigned kFailedLoginsPerAccount = 30;
inline constexpr std::int64_t kFailedLoginWindow = 10 * 60;  // seconds

// The name as the database compares it (case and trailing blanks do not matter).
std::string FoldAccountName(std::string_view name);

class LoginLimits {
 public:
  LoginLimits();
  LoginLimits(const LoginLimits&) = delete;
  LoginLimits& operator=(const LoginLimits&) = delete;

  // Seconds until a login from `address`, or for the account `name`, may be
  // tried again; 0 when it may now.
  std::int64_t AddressRetryAfter(const std::string& address);
  std::int64_t AccountRetryAfter(const std::string& name);
  void LoginFailed(const std::string& address, const std::string& name);
  void LoginSucceeded(const std::string& name);

 private:
  tools::FailureLimiter by_address_;
  tools::FailureLimiter by_account_;
};

}  // namespace controller
