// Route registration and dispatch: everything of the engine but the sockets.
#include <unistd.h>

#include <chrono>
#include <exception>
#include <typeinfo>

#include "web/engine.h"
#include "web/engine_impl.h"
#include "web/file_serving.h"
#include "web/log_lines.h"
#include "web/log_text.h"
#include "web/multipart.h"
#include "web/request_line.h"

namespace web {

namespace {

// Puts a slash between the two where neither brings one and drops a doubled one: "/api/" with
// "users" and "/api" with "/users" both give "/api/users". An empty path leaves the base as it is,
// or "/" when that is empty too.
std::string JoinPaths(const std::string& base, const std::string& path) {
  if (path.empty()) return base.empty() ? "/" : base;
  if (base.empty() || base == "/") return path.front() == '/' ? path : "/" + path;
  std::string out = base;
  if (out.back() == '/') out.pop_back();
  return out + (path.front() == '/' ? path : "/" + path);
}

}  // namespace

// ---- RouterGroup ----

RouterGroup& RouterGroup::Use(Handler step) {
  // Routes and subgroups copy the steps when they are made, so a step added here reaches only
  // those registered afterwards.
  steps_.push_back(std::move(step));
  return *this;
}

RouterGroup RouterGroup::Group(const std::string& prefix, HandlersChain steps) {
  return RouterGroup(engine_, JoinPaths(base_, prefix), Combine(std::move(steps)));
}

// The group's own steps come first, then the given chain. They are copied because the group needs
// them again for its next route.
HandlersChain RouterGroup::Combine(HandlersChain chain) const {
  HandlersChain all = steps_;
  all.insert(all.end(), std::make_move_iterator(chain.begin()), std::make_move_iterator(chain.end()));
  return all;
}

void RouterGroup::Handle(const std::string& method, const std::string& path, HandlersChain chain) {
  engine_->AddRoute(method, JoinPaths(base_, path), Combine(std::move(chain)));
}

void RouterGroup::SetBodyLimit(const std::string& method, const std::string& path, std::uint64_t bytes) {
  // Kept apart from the routes, so a limit may be set before or after its route. Both use the
  // joined path as key.
  engine_->impl_->body_limits[method][JoinPaths(base_, path)] = bytes;
}

void RouterGroup::Static(const std::string& prefix, const std::string& root, StaticOptions options) {
  engine_->AddStatic(JoinPaths(base_, prefix), root, std::move(options), steps_);
}

// ---- Engine ----

RouterGroup& Engine::Use(Handler step) {
  // The last handler of `not_found` must stay last, so the step goes just before it; the chain
  // must therefore never be empty. The step is copied here because the next line moves it away.
  impl_->not_found.insert(impl_->not_found.end() - 1, step);
  return RouterGroup::Use(std::move(step));
}

void Engine::AddRoute(const std::string& method, const std::string& path, HandlersChain chain) {
  // Registering the same method and path again replaces the earlier chain.
  impl_->routes[method][path] = std::move(chain);
}

void Engine::AddStatic(const std::string& prefix, const std::string& root, StaticOptions options, HandlersChain chain) {
  std::string clean = prefix;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  // The file handler goes behind the group's steps, so those run first. It must be made before
  // `options` is moved in the next line.
  chain.push_back(MakeStaticHandler(clean, root, options));
  impl_->statics.push_back({clean, root, std::move(options), std::move(chain)});
}

// Tries an exact route first, then static mounts, then the same path with its trailing slash added
// or removed. The result points into the engine's own tables, so these must not change while a
// request still uses its Route. With neither chain nor redirect set, Dispatch runs the not-found
// chain.
Route Engine::Resolve(std::string_view method, std::string_view path) const {
  const Impl& impl = *impl_;
  Route route;
  route.body_limit = options_.body_limit;
  // Looked up before the route, so the limit holds whatever the path resolves to; the server needs
  // it before it reads the body.
  if (auto m = impl.body_limits.find(method); m != impl.body_limits.end()) {
    if (auto r = m->second.find(path); r != m->second.end()) route.body_limit = r->second;
  }
  const auto routes = impl.routes.find(method);
  if (routes != impl.routes.end()) {
    if (auto r = routes->second.find(path); r != routes->second.end()) {
      route.chain = &r->second;
      route.pattern = &r->first;
      return route;
    }
  }
  if (method == "GET" || method == "HEAD") {
    for (const auto& mount : impl.statics) {
      // The slash after the prefix is required: a mount at "/static" serves "/static/a.css" but
      // not "/staticfoo" or "/static" itself. Of several matching mounts the first registered
      // wins.
      if (path.size() > mount.prefix.size() && path.compare(0, mount.prefix.size(), mount.prefix) == 0 &&
          path[mount.prefix.size()] == '/') {
        route.chain = &mount.chain;
        route.pattern = &mount.prefix;
        return route;
      }
    }
  }
  if (routes != impl.routes.end()) {
    // For "/users/" this tries "/users", and for "/users" it tries "/users/", among routes of the
    // same method only.
    std::string other = path.size() > 1 && path.back() == '/' ? std::string(path.substr(0, path.size() - 1))
                                                               : std::string(path) + "/";
    if (auto r = routes->second.find(other); r != routes->second.end()) route.redirect = &r->first;
  }
  return route;
}

void Engine::ObserveAnswers(AnswerObserver observer) { impl_->observer = std::move(observer); }

void Engine::LoadTemplates(const std::string& dir) { impl_->templates.LoadDirectory(dir); }

std::string Engine::RenderTemplate(const std::string& name, const TemplateValues& values) const {
  return impl_->templates.Render(name, values);
}

void Engine::SetTemplateValue(const std::string& name, std::function<std::string()> make) {
  impl_->templates.SetGlobal(name, std::move(make));
}

std::string Engine::TemplateValue(const std::string& name) const { return impl_->templates.Global(name); }

std::vector<std::string> Engine::SetTrustedProxies(const std::vector<std::string>& proxies) {
  return impl_->proxies.Set(proxies);
}

std::string Engine::ClientIp(const Request& req) const { return impl_->proxies.ClientIp(req); }

bool Engine::IsTrustedProxy(std::string_view address) const { return impl_->proxies.Contains(address); }

// Runs the chain that Resolve chose and turns exceptions into answers, so that none thrown by a
// handler reaches the worker or I/O thread. ctx.End() comes after the try block and so follows a
// caught exception as well as a normal return.
void Engine::Dispatch(Context& ctx, const Route& route, std::shared_ptr<AnswerSink> sink) {
  ctx.completion_.start = std::chrono::steady_clock::now();
  ctx.completion_.sink = std::move(sink);
  ctx.completion_.request_line = options_.request_log;
  if (impl_->observer) {
    ctx.completion_.observer = &impl_->observer;
    ctx.completion_.route = route.pattern;
  }
  const std::string& method = ctx.Method();
  const std::string& path = ctx.Path();
  try {
    if (route.chain != nullptr) {
      ctx.SetChain(route.chain);
      ctx.Next();
    } else if (route.redirect != nullptr) {
      const std::string& query = ctx.Req().raw_query;
      // A 307 makes the client repeat its method and body, which a 301 does not ensure. The query
      // is put back because the route's path lacks it: "/users/" with "p=2" goes to "/users?p=2".
      ctx.Redirect(method == "GET" ? 301 : 307, query.empty() ? *route.redirect : *route.redirect + "?" + query);
    } else {
      // This chain holds the steps given to Engine::Use, so they see requests without a route too.
      ctx.SetChain(&impl_->not_found);
      ctx.Next();
      ctx.SetChain(nullptr);
    }
  } catch (const FormTooLarge&) {
    // FormTooLarge is itself a std::exception, so its handler must stand first or the client would
    // get a 500.
    ctx.Abort();
    ctx.String(413, "413 Request Entity Too Large");
  } catch (const std::exception& e) {
    // typeid on the reference names the type actually thrown, not std::exception.
    std::string trace = "[Recovery] " + LocalStamp() + " panic recovered: " + LogSafe(method) + " " + LogSafe(path) +
                        ": " + typeid(e).name() + ": " + LogSafe(e.what()) + "\n";
    WriteStderrLine(trace);
    ctx.Abort();
    Response& resp = ctx.Resp();
    // Whatever the handler had prepared is dropped, so a half-built body or file does not go out
    // with the 500. The Content-Type goes too, as no body is left to describe.
    resp.status = 500;
    resp.body.clear();
    resp.file.reset();
    resp.headers.Remove("Content-Type");
    resp.written = true;
  } catch (...) {
    // Something thrown that is no std::exception has no message to log, but is answered with 500
    // as well.
    WriteStderrLine("[Recovery] " + LocalStamp() + " panic recovered: " + LogSafe(method) + " " + LogSafe(path) +
                                ": unknown exception\n");
    ctx.Abort();
    ctx.Resp().status = 500;
    ctx.Resp().body.clear();
    ctx.Resp().file.reset();
    ctx.Resp().written = true;
  }
  ctx.End();
}

}  // namespace web
