/*
 * Builds bound arguments and reads columns out of a result row. Every reader goes through one
 * linear search by name, and NULL and a missing column fall back to the same empty value.
 */
#include <charconv>

#include "models/db.h"

namespace models {

Arg Arg::List(std::vector<Arg> items) {
  Arg a;
  a.kind_ = Kind::List;
  a.items_ = std::move(items);
  return a;
}

Arg Arg::Secret(std::string text) {
  Arg a(std::move(text));
  a.secret_ = true;
  return a;
}

Arg TextList(const std::vector<std::string>& texts) {
  return Arg::List(std::vector<Arg>(texts.begin(), texts.end()));
}

const std::optional<std::string>* Row::Find(std::string_view column) const {
  // Stops at the shorter list, so a name without a value reads as a missing column.
  for (std::size_t i = 0; i < columns_->size() && i < values_.size(); ++i) {
    if ((*columns_)[i] == column) return &values_[i];
  }
  return nullptr;
}

bool Row::IsNull(std::string_view column) const {
  const auto* v = Find(column);
  return !v || !v->has_value();
}

std::string Row::Text(std::string_view column) const {
  const auto* v = Find(column);
  return v && v->has_value() ? **v : std::string();
}

std::int64_t Row::Int(std::string_view column) const {
  const auto* v = Find(column);
  if (!v || !v->has_value()) return 0;
  std::int64_t n = 0;
  const std::string& s = **v;
  // "12abc" gives 12; a leading space or an overflow leaves n at 0.
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

std::uint64_t Row::Uint(std::string_view column) const {
  const auto* v = Find(column);
  if (!v || !v->has_value()) return 0;
  std::uint64_t n = 0;
  const std::string& s = **v;
  // "-5" gives 0: from_chars takes no minus sign for an unsigned type.
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

}  // namespace models
