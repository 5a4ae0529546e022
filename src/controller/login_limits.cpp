/*
 * Counts failed logins in two limiters, one keyed by client address and one by folded account
 * name. The login handler asks both for a waiting time before it checks the password, then reports
 * the outcome.
 */
#include "controller/login_limits.h"

#include <algorithm>

namespace controller {

namespace {

constexpr std::size_t kTrackedKeys = 100000;

}  // namespace

// "Admin  " becomes "admin", so spelling variants share one count. Only A to Z are folded; other
// bytes stay as they are.
std::string FoldAccountName(std::string_view name) {
  while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
  std::string out(name);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
  });
  return out;
}

LoginLimits::LoginLimits()
    : by_address_(kFailedLoginsPerAddress, kFailedLoginWindow, kTrackedKeys),
      by_account_(kFailedLoginsPerAccount, kFailedLoginWindow, kTrackedKeys) {}

std::int64_t LoginLimits::AddressRetryAfter(const std::string& address) { return by_address_.RetryAfter(address); }

std::int64_t LoginLimits::AccountRetryAfter(const std::string& name) {
  return by_account_.RetryAfter(FoldAccountName(name));
}

void LoginLimits::LoginFailed(const std::string& address, const std::string& name) {
  by_address_.Fail(address);
  by_account_.Fail(FoldAccountName(name));
}

// Clears the account's count only: failures from the address still stand after a good login.
void LoginLimits::LoginSucceeded(const std::string& name) { by_account_.Reset(FoldAccountName(name)); }

}  // namespace controller
