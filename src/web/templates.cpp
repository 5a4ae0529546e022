#include "web/templates.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <kainjow/mustache.hpp>

namespace web {

namespace fs = std::filesystem;

void Templates::LoadDirectory(const std::string& dir) {
  std::map<std::string, std::string> loaded;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) throw std::runtime_error("template: cannot read " + it->path().string());
    kainjow::mustache::mustache parsed(text.str());
    if (!parsed.is_valid()) {
      throw std::runtime_error("template: " + it->path().string() + ": " + parsed.error_message());
    }
    loaded.emplace(it->path().filename().string(), text.str());
  }
  if (loaded.empty()) {
    throw std::runtime_error("template: pattern matches no files: " + dir + "/*");
  }
  sources_ = std::move(loaded);
}

std::string Templates::Render(const std::string& name, const TemplateValues& values) const {
  auto it = sources_.find(name);
  if (it == sources_.end()) throw std::runtime_error("template: \"" + name + "\" is undefined");
  kainjow::mustache::mustache tmpl(it->second);
  kainjow::mustache::data data;
  // Every loaded template is also a partial: {{> head.html}} inserts it.
  for (const auto& [partial_name, source] : sources_) {
    const std::string* text = &source;
    data.set(partial_name, kainjow::mustache::partial{[text] { return *text; }});
  }
  for (const auto& [key, value] : values) data.set(key, value);
  std::string out = tmpl.render(data);
  if (!tmpl.is_valid()) throw std::runtime_error("template: " + name + ": " + tmpl.error_message());
  return out;
}

}  // namespace web
