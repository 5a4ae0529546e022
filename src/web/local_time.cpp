#include "web/local_time.h"

namespace web {

std::tm LocalTime(std::time_t t) {
  thread_local std::time_t second = -1;
  // The zone as tzset() left it; tests change TZ at run time.
  thread_local const char* zone = nullptr;
  thread_local long offset = 0;
  thread_local std::tm local{};
  if (t != second || zone != tzname[0] || offset != ::timezone) {
    localtime_r(&t, &local);
    second = t;
    zone = tzname[0];
    offset = ::timezone;
  }
  return local;
}

}  // namespace web
