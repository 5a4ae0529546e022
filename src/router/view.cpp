#include "router/view.h"

namespace router {

void InitViewRouter(web::Engine& engine) {
  (void)engine;
}

}  // namespace router
