/*
 * Turns a search text into one page of hits. SearchTerms cuts the text into words; Search asks
 * EngineOf what the database offers and builds either one MATCH query or a LIKE condition per term
 * over search_doc. The rows found may point at visitors or messages that are gone, so further
 * queries fetch the live ones before the hits are put together, each with a SearchSnippet of its
 * body. The answer about the engine is kept in the store's SearchState, which threads share under
 * engine_mu.
 */
#include "models/search.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "models/query.h"
#include "models/store_parts.h"
#include "tools/plainlog.h"

namespace models {

using query::Run;

namespace {

// In UTF-8 the bytes after a character's first have the form 10xxxxxx. Of "é" (C3 A9), C3 masks to
// C0 and starts a character, while A9 masks to 80 and does not.
bool StartsChar(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

// Bytes of 0x80 and above pass unchanged, so folding never alters part of a multi-byte character.
char LowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The byte offset in `text` at or before `at` where a character begins.
std::size_t CharStart(std::string_view text, std::size_t at) {
  // Offsets past the end become text.size(), which counts as a boundary and is returned without
  // reading a byte there.
  at = std::min(at, text.size());
  while (at > 0 && at < text.size() && !StartsChar(text[at])) --at;
  return at;
}

SearchEngine AskEngine(Store& db) {
  Result r = Run(
      db,
      "SELECT t.`ENGINE` AS engine, (SELECT COUNT(*) FROM information_schema.STATISTICS s "
      "WHERE s.TABLE_SCHEMA = t.TABLE_SCHEMA AND s.TABLE_NAME = t.TABLE_NAME AND s.INDEX_TYPE = 'FULLTEXT') AS ft "
      "FROM information_schema.TABLES t WHERE t.TABLE_SCHEMA = DATABASE() AND t.TABLE_NAME = ?",
      {"search_doc"});
  // A failed query gives the same answer as an absent table; EngineOf keeps either one for its
  // half minute.
  if (!r.ok() || r.rows.empty()) return SearchEngine::kMissing;
  const Row& row = r.rows[0];
  // Both conditions are needed: a Mroonga table without a full-text index, or such an index on
  // another engine, is searched with LIKE.
  return row.Text("engine") == "Mroonga" && row.Uint("ft") > 0 ? SearchEngine::kFullText : SearchEngine::kLike;
}

void AnnounceEngine(SearchEngine engine) {
  switch (engine) {
    case SearchEngine::kFullText:
      tools::LogPrintln("Search: full-text index of search_doc (Mroonga) in use");
      break;
    case SearchEngine::kLike:
      tools::LogPrintln(
          "Search: search_doc has no Mroonga full-text index (is mariadb-plugin-mroonga installed?); "
          "searching with LIKE, which reads every row of the agent's conversations (README, Search)");
      break;
    case SearchEngine::kMissing:
      tools::LogPrintln("Search: table search_doc not found (schema not migrated?); searches find nothing");
      break;
  }
}

// What search_doc is on this database, asked again every half minute so
// that an index added by hand (README) is used without a restart.
SearchEngine EngineOf(Store& db) {
  SearchState& state = db.parts().search;
  const auto now = std::chrono::steady_clock::now();
  {
    // The lock is released before the database is asked, so a slow answer does not hold up other
    // searches. Several threads may then ask at once, and each stores what it got.
    std::lock_guard lock(state.engine_mu);
    if (state.engine_known && now - state.engine_asked < std::chrono::seconds(30)) return state.engine;
  }
  const SearchEngine engine = AskEngine(db);
  std::lock_guard lock(state.engine_mu);
  // Compared under the lock and before the new value is stored, so the log gets a line for the
  // first answer and for a change, not for each repeated question.
  if (!state.engine_known || engine != state.engine) AnnounceEngine(engine);
  state.engine = engine;
  state.engine_known = true;
  state.engine_asked = now;
  return engine;
}

}  // namespace

std::vector<std::string> SearchTerms(std::string_view text) {
  static constexpr std::string_view kIdeographicSpace = "\xE3\x80\x80";
  std::vector<std::string> terms;
  std::string word;
  auto finish = [&] {
    if (!word.empty() && terms.size() < kMaxSearchTerms &&
        std::find(terms.begin(), terms.end(), word) == terms.end()) {
      if (word.size() > kMaxSearchTermBytes) word.resize(CharStart(word, kMaxSearchTermBytes));
      terms.push_back(word);
    }
    // Cleared even when the word was not kept, or a repeated word would run into the next one: "a
    // b a c" gives a, b, c.
    word.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      finish();
      ++i;
    } else if (text.substr(i, kIdeographicSpace.size()) == kIdeographicSpace) {
      finish();
      i += kIdeographicSpace.size();
    } else {
      word += c;
      ++i;
    }
  }
  // The last word has no space after it to end it.
  finish();
  return terms;
}

std::string FullTextQuery(const std::vector<std::string>& terms) {
  std::string q;
  for (const std::string& term : terms) {
    if (!q.empty()) q += ' ';
    q += "+\"";
    for (char c : term) {
      // Inside the phrase a quote would end it and a backslash would escape what follows. The
      // terms foo and a"b become +"foo" +"a\"b".
      if (c == '"' || c == '\\') q += '\\';
      q += c;
    }
    q += '"';
  }
  return q;
}

std::string LikePattern(std::string_view term) {
  std::string p = "%";
  for (char c : term) {
    // The term 50% becomes %50\%%: only the outer two signs are wildcards.
    if (c == '%' || c == '_' || c == '\\') p += '\\';
    p += c;
  }
  p += '%';
  return p;
}

std::string SearchSnippet(std::string_view body, const std::vector<std::string>& terms, std::size_t max_chars) {
  std::vector<std::size_t> starts;  // byte offset of each character
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (StartsChar(body[i])) starts.push_back(i);
  }
  if (starts.size() <= max_chars) return std::string(body);

  // body.size() stands for "not found"; the loop lowers it to the earliest match of any term.
  std::size_t hit = body.size();
  for (const std::string& term : terms) {
    auto it = std::search(body.begin(), body.end(), term.begin(), term.end(),
                          [](char a, char b) { return LowerAscii(a) == LowerAscii(b); });
    if (it != body.end()) hit = std::min(hit, static_cast<std::size_t>(it - body.begin()));
  }
  // The database may match by rules of its own, such as a collation that ignores accents, so there
  // may be no match here; the snippet then shows the start.
  if (hit == body.size()) hit = 0;
  // The match a third of the way in, so that what leads to it shows too.
  const std::size_t hit_char = static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), hit) - starts.begin()) - 1;
  std::size_t first = hit_char > max_chars / 3 ? hit_char - max_chars / 3 : 0;
  // Keeps the window full near the end of the body. With 200 characters, max_chars 160 and the
  // match at character 100, first is 100 - 53 = 47, then lowered to 40, so characters 40 to 199
  // are shown.
  first = std::min(first, starts.size() - max_chars);
  const std::size_t last = first + max_chars;  // one past, in characters
  const std::size_t from = starts[first];
  const std::size_t to = last < starts.size() ? starts[last] : body.size();
  std::string out;
  if (first > 0) out += "…";
  out.append(body.substr(from, to - from));
  if (to < body.size()) out += "…";
  return out;
}

const char* SearchEngineName(SearchEngine engine) {
  switch (engine) {
    case SearchEngine::kFullText:
      return "fulltext";
    case SearchEngine::kLike:
      return "like";
    case SearchEngine::kMissing:
      break;
  }
  return "none";
}

SearchPage Search(Store& db, const std::string& kefu_id, const std::vector<std::string>& terms, std::uint64_t page,
                  std::uint64_t page_size) {
  SearchPage out;
  out.engine = EngineOf(db);
  // Page 0 must stop here, since page - 1 would wrap around in the OFFSET. The engine is already
  // set, so even an empty page names it.
  if (terms.empty() || page == 0 || page_size == 0 || out.engine == SearchEngine::kMissing) return out;

  Args args;
  std::string match;
  if (out.engine == SearchEngine::kFullText) {
    match = "MATCH(`body`) AGAINST(? IN BOOLEAN MODE)";
    args.push_back(FullTextQuery(terms));
  } else {
    for (const std::string& term : terms) {
      if (!match.empty()) match += " AND ";
      match += "`body` LIKE ? ESCAPE '\\\\'";
      args.push_back(LikePattern(term));
    }
  }
  // Arguments bind by position: kefu_id comes after the terms because its placeholder follows the
  // match condition.
  args.push_back(kefu_id);
  // One row past the page tells whether there is another.
  Result r = Run(db, fmt::format("SELECT `kind`, `ref_id`, `visitor_id`, `created_at`, `body` FROM `search_doc` "
                             "WHERE {} AND `kefu_id` = ? ORDER BY `kind` DESC, `created_at` DESC, `ref_id` DESC "
                             "LIMIT {} OFFSET {}",
                             match, page_size + 1, page_size * (page - 1)),
                 args);
  if (!r.ok()) {
    out.error = r.error;
    return out;
  }
  // For page 2 of 20 the query reads 21 rows from offset 20; a 21st row sets more and is then
  // removed. This counts rows before those of gone visitors or messages are left out.
  out.more = r.rows.size() > page_size;
  if (out.more) r.rows.erase(r.rows.begin() + static_cast<std::ptrdiff_t>(page_size), r.rows.end());
  if (r.rows.empty()) return out;

  std::vector<Arg> visitor_ids;
  std::vector<Arg> message_ids;
  for (const Row& row : r.rows) {
    visitor_ids.push_back(row.Text("visitor_id"));
    if (row.Uint("kind") == 1) message_ids.push_back(row.Uint("ref_id"));
  }
  struct VisitorFace {
    std::string name, avator;
  };
  std::map<std::string, VisitorFace> visitors;
  Result v = Run(db, "SELECT `visitor_id`, `name`, `avator` FROM `visitor` " +
                     query::WhereLive("visitor", "`visitor_id` IN (?)") + " ORDER BY `id`",
                 {Arg::List(visitor_ids)});
  // try_emplace keeps the first row of a visitor_id, which by the ORDER BY is the one with the
  // lowest id.
  for (const Row& row : v.rows) visitors.try_emplace(row.Text("visitor_id"), row.Text("name"), row.Text("avator"));
  std::map<std::uint64_t, std::uint64_t> live_messages;  // id → position
  if (!message_ids.empty()) {
    Result m = Run(db, "SELECT `id`, (SELECT COUNT(*) FROM `message` `e` WHERE `e`.`visitor_id` = `message`.`visitor_id` "
                   "AND `e`.`deleted_at` IS NULL AND `e`.`id` < `message`.`id`) AS `position` FROM `message` " +
                       query::WhereLive("message", "`id` IN (?)"),
                   {Arg::List(message_ids)});
    for (const Row& row : m.rows) live_messages.emplace(row.Uint("id"), row.Uint("position"));
  }
  // Without visitors the loop below skips each row, so the error is what tells a failed look-up
  // from a page without hits.
  if (!v.ok()) out.error = v.error;

  for (const Row& row : r.rows) {
    const bool message = row.Uint("kind") == 1;
    auto face = visitors.find(row.Text("visitor_id"));
    if (face == visitors.end()) continue;
    auto live = live_messages.find(row.Uint("ref_id"));
    if (message && live == live_messages.end()) continue;
    SearchHit hit;
    hit.kind = message ? "message" : "visitor";
    hit.message_id = message ? row.Uint("ref_id") : 0;
    // live is the end iterator for a visitor, so it may be read only for a message. A message with
    // three live ones before it in its conversation has position 3.
    hit.position = message ? live->second : 0;
    hit.visitor_id = row.Text("visitor_id");
    hit.visitor_name = face->second.name;
    hit.visitor_avator = face->second.avator;
    hit.time = row.Text("created_at");
    hit.snippet = SearchSnippet(row.Text("body"), terms, 160);
    out.hits.push_back(std::move(hit));
  }
  return out;
}

}  // namespace models
