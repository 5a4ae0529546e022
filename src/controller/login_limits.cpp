#include "controller/login_limits.h"

#include <algorithm>

#include "tools/failure_limiter.h"

namespace controller {

namespace {

constexpr std::size_t kTrackedKeys = 100000;

tools::FailureLimiter& ByAddress() {
  static tools::FailureLimiter limiter(kFailedLoginsPerAddress, kFailedLoginWindow, kTrackedKeys);
  return limiter;
}

tools::FailureLimiter& ByAccount() {
  static tools::FailureLimiter limiter(kFailedLoginsPerAccount, kFailedLoginWindow, kTrackedKeys);
  return limiter;
}

}  // namespace

std::string FoldAccountName(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return out;
}

std::int64_t AddressRetryAfter(const std::string& address) { return ByAddress().RetryAfter(address); }

std::int64_t AccountRetryAfter(const std::string& name) { return ByAccount().RetryAfter(FoldAccountName(name)); }

void LoginFailed(const std::string& address, const std::string& name) {
  ByAddress().Fail(address);
  ByAccount().Fail(FoldAccountName(name));
}

void LoginSucceeded(const std::string& name) { ByAccount().Reset(FoldAccountName(name)); }

}  // namespace controller
