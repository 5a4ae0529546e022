// The inbox search over the agent's conversations: the rows of search_doc
// (messages, visitor names and ids), through Mroonga's full-text index where
// the table has one and through LIKE where it has not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "models/store.h"

namespace models {

inline constexpr std::size_t kMaxSearchTerms = 8;
inline constexpr std::size_t kMaxSearchTermBytes = 120;

// The words of a search text: cut at spaces (ASCII and the ideographic space
// of Chinese input), at most kMaxSearchTerms, each at most
// kMaxSearchTermBytes (cut where a character begins). Chinese is kept whole:
// the index finds a run of characters inside a longer one.
std::vector<std::string> SearchTerms(std::string_view text);

// A boolean full-text query that needs every term as written: each becomes a
// required quoted phrase, so no operator of the query language (+ - * ( ) ")
// in what an agent types takes effect.
std::string FullTextQuery(const std::vector<std::string>& terms);

// "%term%" for LIKE ... ESCAPE '\\', with %, _ and \ of the term matched as
// themselves.
std::string LikePattern(std::string_view term);

// At most about `max_chars` characters of `body` around the first place a
// term occurs (ASCII letters in any case), "…" where text was left out;
// cut only where a character begins.
std::string SearchSnippet(std::string_view body, const std::vector<std::string>& terms, std::size_t max_chars);

enum class SearchEngine { kFullText, kLike, kMissing };
const char* SearchEngineName(SearchEngine engine);

struct SearchHit {
  std::string kind;  // "message" or "visitor"
  std::uint64_t message_id = 0;  // 0 for a visitor
  // The message's place in its conversation as GET /messages lists it
  // (oldest first, from 0); 0 for a visitor.
  std::uint64_t position = 0;
  std::string visitor_id;
  std::string visitor_name;
  std::string visitor_avator;
  std::string time;  // "YYYY-MM-DD hh:mm:ss"
  std::string snippet;
};

struct SearchPage {
  std::vector<SearchHit> hits;
  bool more = false;  // a later page has hits
  SearchEngine engine = SearchEngine::kMissing;
  std::string error;  // the database's, "" on success
};

// The hits of `terms` in the conversations of agent `kefu_id`: visitors
// first, then messages, newest first. Page counts from 1. A hit whose
// visitor or message is gone is left out, so a page may hold fewer than
// page_size.
SearchPage Search(Store& db, const std::string& kefu_id, const std::vector<std::string>& terms, std::uint64_t page,
                  std::uint64_t page_size);

}  // namespace models
