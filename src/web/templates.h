// HTML templates (mustache), loaded once at start and rendered by file name.
// Each template can include any other as a partial by its file name,
// {{> head.html}}; a template must not include itself.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "web/context.h"

namespace web {

class Templates {
 public:
  Templates();
  ~Templates();

  // Throws std::runtime_error when `dir` holds no file or a file does not parse.
  void LoadDirectory(const std::string& dir);
  // Throws std::runtime_error for an unknown name.
  std::string Render(const std::string& name, const TemplateValues& values) const;
  bool Has(const std::string& name) const { return sources_.count(name) != 0; }
  // Set before serving: renders read the globals without a lock.
  void SetGlobal(const std::string& name, std::function<std::string()> make) { globals_[name] = std::move(make); }
  // The value that renders give the global `name` now ("" when unset).
  std::string Global(const std::string& name) const {
    auto it = globals_.find(name);
    return it == globals_.end() ? std::string() : it->second();
  }

 private:
  // Parsed templates are kept for reuse; a render takes one for itself, since
  // rendering changes the parsed state, and puts it back afterwards.
  struct Parsed;
  std::unique_ptr<Parsed> take(const std::string& name, const std::string& source) const;
  void give(const std::string& name, std::unique_ptr<Parsed> parsed) const;

  std::map<std::string, std::string> sources_;
  std::map<std::string, std::function<std::string()>> globals_;
  mutable std::mutex mu_;
  mutable std::map<std::string, std::vector<std::unique_ptr<Parsed>>, std::less<>> idle_;
};

}  // namespace web
