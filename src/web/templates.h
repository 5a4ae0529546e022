// HTML templates (mustache), loaded once at start and rendered by file name.
// Each template can include any other as a partial by its file name,
// {{> head.html}}; a template must not include itself.
#pragma once

#include <map>
#include <string>

#include "web/context.h"

namespace web {

class Templates {
 public:
  // Throws std::runtime_error when `dir` holds no file or a file does not parse.
  void LoadDirectory(const std::string& dir);
  // Throws std::runtime_error for an unknown name.
  std::string Render(const std::string& name, const TemplateValues& values) const;
  bool Has(const std::string& name) const { return sources_.count(name) != 0; }

 private:
  std::map<std::string, std::string> sources_;
};

}  // namespace web
