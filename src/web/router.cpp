// Route registration and dispatch: everything of the engine but the sockets.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <typeinfo>

#include "web/engine.h"
#include "web/engine_impl.h"
#include "web/file_serving.h"
#include "web/local_time.h"
#include "web/line_writer.h"
#include "web/log_lines.h"
#include "web/log_text.h"
#include "web/multipart.h"

namespace web {

namespace {

std::string JoinPaths(const std::string& base, const std::string& path) {
  if (path.empty()) return base.empty() ? "/" : base;
  if (base.empty() || base == "/") return path.front() == '/' ? path : "/" + path;
  std::string out = base;
  if (out.back() == '/') out.pop_back();
  return out + (path.front() == '/' ? path : "/" + path);
}

// The local time of now for log lines, formatted once per second and thread.
const std::string& LocalStamp() {
  thread_local std::time_t second = -1;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != second) {
    const std::tm tm = LocalTime(now);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y/%m/%d - %H:%M:%S", &tm);
    text = buf;
    second = now;
  }
  return text;
}

std::string ShortDuration(std::chrono::nanoseconds d) {
  char buf[32];
  double us = d.count() / 1000.0;
  if (us < 1000) std::snprintf(buf, sizeof buf, "%.3fµs", us);
  else if (us < 1e6) std::snprintf(buf, sizeof buf, "%.3fms", us / 1000);
  else std::snprintf(buf, sizeof buf, "%.3fs", us / 1e6);
  return buf;
}

// The default request line: the path only, never the query (it may carry tokens).
void LogRequestLine(const Context& ctx, std::chrono::nanoseconds took) {
  char line[1024];
  int n = std::snprintf(line, sizeof line, "[tarvo] %s | %3d | %12s | %15s | %-7s \"%.700s\"\n", LocalStamp().c_str(),
                        ctx.StatusCode(), ShortDuration(took).c_str(),
                        ctx.RemoteIp().c_str(), LogSafe(ctx.Method()).c_str(), LogSafe(ctx.Path()).c_str());
  if (n > 0) WriteStdoutLine(std::string_view(line, std::min<std::size_t>(n, sizeof line - 1)));
}

}  // namespace

// ---- RouterGroup ----

RouterGroup& RouterGroup::Use(Handler step) {
  steps_.push_back(std::move(step));
  return *this;
}

RouterGroup RouterGroup::Group(const std::string& prefix, HandlersChain steps) {
  return RouterGroup(engine_, JoinPaths(base_, prefix), Combine(std::move(steps)));
}

HandlersChain RouterGroup::Combine(HandlersChain chain) const {
  HandlersChain all = steps_;
  all.insert(all.end(), std::make_move_iterator(chain.begin()), std::make_move_iterator(chain.end()));
  return all;
}

void RouterGroup::Handle(const std::string& method, const std::string& path, HandlersChain chain) {
  engine_->AddRoute(method, JoinPaths(base_, path), Combine(std::move(chain)));
}

void RouterGroup::SetBodyLimit(const std::string& method, const std::string& path, std::uint64_t bytes) {
  engine_->impl_->body_limits[method][JoinPaths(base_, path)] = bytes;
}

void RouterGroup::Static(const std::string& prefix, const std::string& root, StaticOptions options) {
  engine_->AddStatic(JoinPaths(base_, prefix), root, std::move(options), steps_);
}

// ---- Engine ----

RouterGroup& Engine::Use(Handler step) {
  impl_->not_found.insert(impl_->not_found.end() - 1, step);
  return RouterGroup::Use(std::move(step));
}

void Engine::AddRoute(const std::string& method, const std::string& path, HandlersChain chain) {
  impl_->routes[method][path] = std::move(chain);
}

void Engine::AddStatic(const std::string& prefix, const std::string& root, StaticOptions options, HandlersChain chain) {
  std::string clean = prefix;
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  chain.push_back(MakeStaticHandler(clean, root, options));
  impl_->statics.push_back({clean, root, std::move(options), std::move(chain)});
}

// The chain of the route or static mount that takes the request, or nullptr.
const HandlersChain* Engine::Impl::Find(std::string_view method, std::string_view path) const {
  if (auto m = routes.find(method); m != routes.end()) {
    if (auto r = m->second.find(path); r != m->second.end()) return &r->second;
  }
  if (method != "GET" && method != "HEAD") return nullptr;
  for (const auto& mount : statics) {
    if (path.size() > mount.prefix.size() && path.compare(0, mount.prefix.size(), mount.prefix) == 0 &&
        path[mount.prefix.size()] == '/') {
      return &mount.chain;
    }
  }
  return nullptr;
}

bool Engine::Routed(std::string_view method, std::string_view path) const { return impl_->Find(method, path) != nullptr; }

std::uint64_t Engine::BodyLimit(std::string_view method, std::string_view path) const {
  if (auto m = impl_->body_limits.find(method); m != impl_->body_limits.end()) {
    if (auto r = m->second.find(path); r != m->second.end()) return r->second;
  }
  return options_.body_limit;
}

void Engine::LoadTemplates(const std::string& dir) { impl_->templates.LoadDirectory(dir); }

std::string Engine::RenderTemplate(const std::string& name, const TemplateValues& values) const {
  return impl_->templates.Render(name, values);
}

std::vector<std::string> Engine::SetTrustedProxies(const std::vector<std::string>& proxies) {
  return impl_->proxies.Set(proxies);
}

std::string Engine::ClientIp(const Request& req) const { return impl_->proxies.ClientIp(req); }

bool Engine::IsTrustedProxy(std::string_view address) const { return impl_->proxies.Contains(address); }

void Engine::Dispatch(Context& ctx) {
  const auto start = std::chrono::steady_clock::now();
  const std::string& method = ctx.Method();
  const std::string& path = ctx.Path();
  try {
    const HandlersChain* chain = impl_->Find(method, path);
    if (chain != nullptr) {
      ctx.SetChain(chain);
      ctx.Next();
    } else {
      std::string other = path.size() > 1 && path.back() == '/' ? path.substr(0, path.size() - 1) : path + "/";
      auto m = impl_->routes.find(method);
      if (m != impl_->routes.end() && m->second.count(other) != 0) {
        const std::string& query = ctx.Req().raw_query;
        ctx.Redirect(method == "GET" ? 301 : 307, query.empty() ? other : other + "?" + query);
      } else {
        ctx.SetChain(&impl_->not_found);
        ctx.Next();
        ctx.SetChain(nullptr);
      }
    }
  } catch (const FormTooLarge&) {
    ctx.Abort();
    ctx.String(413, "413 Request Entity Too Large");
  } catch (const std::exception& e) {
    std::string trace = "[Recovery] " + LocalStamp() + " panic recovered: " + LogSafe(method) + " " + LogSafe(path) +
                        ": " + typeid(e).name() + ": " + LogSafe(e.what()) + "\n";
    WriteFully(STDERR_FILENO, trace);
    ctx.Abort();
    Response& resp = ctx.Resp();
    resp.status = 500;
    resp.body.clear();
    resp.file.reset();
    resp.headers.Remove("Content-Type");
    resp.written = true;
  } catch (...) {
    WriteFully(STDERR_FILENO, "[Recovery] " + LocalStamp() + " panic recovered: " + LogSafe(method) + " " + LogSafe(path) +
                                ": unknown exception\n");
    ctx.Abort();
    ctx.Resp().status = 500;
    ctx.Resp().body.clear();
    ctx.Resp().file.reset();
    ctx.Resp().written = true;
  }
  if (options_.request_log && !ctx.Upgraded()) LogRequestLine(ctx, std::chrono::steady_clock::now() - start);
}

}  // namespace web
