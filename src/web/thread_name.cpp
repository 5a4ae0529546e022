/*
 * Cuts names to 15 bytes, because pthread_setname_np rejects longer ones outright.
 */
#include "web/thread_name.h"

#include <pthread.h>

namespace web {

void NameThisThread(const std::string& name) { pthread_setname_np(pthread_self(), name.substr(0, 15).c_str()); }

}  // namespace web
