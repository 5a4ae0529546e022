#include "router/api.h"

namespace router {

void InitApiRouter(web::Engine& engine) {
  (void)engine;
}

}  // namespace router
