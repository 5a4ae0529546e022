/*
 * Chooses a content coding in two steps: Parse turns the header into Ratings, then PickEncoding
 * holds each offered coding against them. q-values are kept as whole thousandths, so they compare
 * exactly. A malformed item is dropped alone and the rest of the header still counts.
 */
#include "web/accept_encoding.h"

#include <cctype>
#include <optional>
#include <string>

namespace web {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// A q-value in thousandths: "0", "0.5", "1", "1.000"; none for anything else.
std::optional<int> ParseQ(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return std::nullopt;
  int whole = v[0] - '0';
  if (v.size() == 1) return whole * 1000;
  // The longest form has five characters: a digit, the point and three decimals.
  if (v[1] != '.' || v.size() > 5) return std::nullopt;
  int frac = 0, digits = 0;
  for (char c : v.substr(2)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    frac = frac * 10 + (c - '0');
    ++digits;
  }
  // Scales a short fraction to thousandths: "0.5" gives 5 after one digit, then 50, then 500.
  for (; digits < 3; ++digits) frac *= 10;
  if (whole == 1 && frac != 0) return std::nullopt;
  return whole * 1000 + frac;
}

struct Ratings {
  std::vector<std::pair<std::string, int>> named;  // coding, q in thousandths
  std::optional<int> any;                          // "*"

  // The first listing of a repeated coding wins. Nothing means the client did not name it, which
  // is not the same as 0, a refusal.
  std::optional<int> Of(std::string_view coding) const {
    for (const auto& [name, q] : named) {
      if (name == coding) return q;
    }
    return std::nullopt;
  }
};

Ratings Parse(std::string_view header) {
  Ratings r;
  while (!header.empty()) {
    std::size_t comma = header.find(',');
    std::string_view item = Trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    if (item.empty()) continue;
    std::size_t semi = item.find(';');
    std::string coding = Lower(Trim(item.substr(0, semi)));
    if (coding == "x-gzip") coding = "gzip";
    int q = 1000;
    bool valid = !coding.empty();
    // Parameters other than q are not defined for codings; one that does not
    // parse drops the item rather than guessing.
    for (std::string_view params = semi == std::string_view::npos ? std::string_view{} : item.substr(semi + 1);
         valid && !params.empty();) {
      std::size_t next = params.find(';');
      std::string_view param = Trim(params.substr(0, next));
      params = next == std::string_view::npos ? std::string_view{} : params.substr(next + 1);
      std::size_t eq = param.find('=');
      if (eq == std::string_view::npos || Lower(Trim(param.substr(0, eq))) != "q") continue;
      auto parsed = ParseQ(Trim(param.substr(eq + 1)));
      if (parsed) q = *parsed;
      else valid = false;
    }
    if (!valid) continue;
    // A later "*" replaces an earlier one.
    if (coding == "*") r.any = q;
    else r.named.emplace_back(std::move(coding), q);
  }
  return r;
}

}  // namespace

std::string_view PickEncoding(std::string_view accept_encoding, const std::vector<std::string_view>& offered) {
  if (Trim(accept_encoding).empty()) return {};
  Ratings r = Parse(accept_encoding);
  std::string_view best;
  int best_q = 0;
  for (std::string_view coding : offered) {
    // The coding's own rating goes before "*", and without either it counts as refused. For
    // "gzip;q=0, *;q=0.5" gzip gets 0 and br 500, so br is sent even if gzip was offered first.
    int q = r.Of(Lower(coding)).value_or(r.any.value_or(0));
    // The strict comparison keeps the earlier offer on a tie and, as best_q starts at 0, shuts out
    // refused codings.
    if (q > best_q) {
      // This is a view of the caller's text, so the result lives no longer than what `offered`
      // points to.
      best = coding;
      best_q = q;
    }
  }
  if (best.empty()) return {};
  // Identity listed by name and rated higher wins; unlisted it is only the
  // fallback, not a preference.
  if (auto identity_q = r.Of("identity"); identity_q && *identity_q > best_q) return {};
  return best;
}

}  // namespace web
