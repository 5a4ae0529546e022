/*
 * Loads a directory of mustache files as named sources and renders them by name. Render borrows a
 * parsed template through take, which parses the source when none is idle, and returns it through
 * give only after success. Each render thus has a parsed object to itself, and mu_ is not held
 * while rendering.
 */
#include "web/templates.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <kainjow/mustache.hpp>

namespace web {

namespace fs = std::filesystem;

struct Templates::Parsed {
  explicit Parsed(const std::string& source) : tmpl(source) {}
  kainjow::mustache::mustache tmpl;
};

// Defined here because destroying a unique_ptr to Parsed needs the complete type.
Templates::Templates() = default;
Templates::~Templates() = default;

std::unique_ptr<Templates::Parsed> Templates::take(const std::string& name, const std::string& source) const {
  {
    std::lock_guard lock(mu_);
    auto it = idle_.find(name);
    // A known name can have an empty list while its parsed templates are all in use.
    if (it != idle_.end() && !it->second.empty()) {
      auto parsed = std::move(it->second.back());
      it->second.pop_back();
      return parsed;
    }
  }
  return std::make_unique<Parsed>(source);
}

void Templates::give(const std::string& name, std::unique_ptr<Parsed> parsed) const {
  std::lock_guard lock(mu_);
  idle_[name].push_back(std::move(parsed));
}

void Templates::LoadDirectory(const std::string& dir) {
  std::map<std::string, std::string> loaded;
  std::error_code ec;
  // A directory that cannot be opened yields no entries and ends in the "matches no files" error.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in.good() && !in.eof()) throw std::runtime_error("template: cannot read " + it->path().string());
    // Parsed only to reject bad syntax at load time; the text is what gets kept.
    kainjow::mustache::mustache parsed(text.str());
    if (!parsed.is_valid()) {
      throw std::runtime_error("template: " + it->path().string() + ": " + parsed.error_message());
    }
    // The key keeps the extension but not the directory: views/head.html becomes "head.html".
    loaded.emplace(it->path().filename().string(), text.str());
  }
  if (loaded.empty()) {
    throw std::runtime_error("template: pattern matches no files: " + dir + "/*");
  }
  std::lock_guard lock(mu_);
  // Idle templates were parsed from the old sources, and take would otherwise still hand them out.
  idle_.clear();
  sources_ = std::move(loaded);
}

std::string Templates::Render(const std::string& name, const TemplateValues& values) const {
  auto it = sources_.find(name);
  if (it == sources_.end()) throw std::runtime_error("template: \"" + name + "\" is undefined");
  std::unique_ptr<Parsed> parsed = take(name, it->second);
  kainjow::mustache::mustache& tmpl = parsed->tmpl;
  kainjow::mustache::data data;
  // Every loaded template is also a partial: {{> head.html}} inserts it.
  for (const auto& [partial_name, source] : sources_) {
    const std::string* text = &source;
    data.set(partial_name, kainjow::mustache::partial{[text] { return *text; }});
  }
  for (const auto& [key, make] : globals_) {
    // A global's maker is not called when the caller supplies that key.
    if (!values.count(key)) data.set(key, make());
  }
  for (const auto& [key, value] : values) data.set(key, value);
  std::string out = tmpl.render(data);
  // A failed render leaves its error in the parsed template, which is then dropped.
  if (!tmpl.is_valid()) throw std::runtime_error("template: " + name + ": " + tmpl.error_message());
  give(name, std::move(parsed));
  return out;
}

}  // namespace web
