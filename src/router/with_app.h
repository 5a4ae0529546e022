// Route handlers and steps that take the application's parts, as the engine
// calls them.
#pragma once

#include "app/app.h"
#include "web/context.h"

namespace router {

template <class F>
web::Handler WithApp(app::App& app, F f) {
  return [&app, f](web::Context& ctx) { f(app, ctx); };
}

}  // namespace router
