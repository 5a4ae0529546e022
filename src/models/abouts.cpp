/*
 * Reads and updates rows of the `about` table through the query helpers and keeps no state of its
 * own.
 */
#include "models/abouts.h"

#include "models/query.h"

namespace models {

using query::Run;

std::vector<About> FindAbouts(Store& db) {
  return query::ReadAll<About>(Run(db, "SELECT id,title_cn,page FROM `about`"), query::ReadAbout);
}

// The ORDER BY makes the choice repeatable: when several rows share a page, the one with the
// lowest id is read.
About FindAboutByPage(Store& db, const Arg& page) {
  Result r = Run(db, "SELECT * FROM `about` " + query::Where("page = ?") + " ORDER BY `about`.`id` LIMIT 1", {page});
  return r.rows.empty() ? About{} : query::ReadAbout(r.rows[0]);
}

void UpdateAbout(Store& db, const std::string& page, const std::string& title_cn, const std::string& title_en,
                 const std::string& keywords_cn, const std::string& keywords_en, const std::string& desc_cn,
                 const std::string& desc_en, const std::string& css_js, const std::string& html_cn,
                 const std::string& html_en) {
  // Goes by page, not by id, so the rows that share a page are changed together. Passing "" cannot
  // blank a stored text.
  query::Updates set;
  set.SetIfNotEmpty("title_cn", title_cn);
  set.SetIfNotEmpty("title_en", title_en);
  set.SetIfNotEmpty("keywords_cn", keywords_cn);
  set.SetIfNotEmpty("keywords_en", keywords_en);
  set.SetIfNotEmpty("desc_cn", desc_cn);
  set.SetIfNotEmpty("desc_en", desc_en);
  set.SetIfNotEmpty("css_js", css_js);
  set.SetIfNotEmpty("html_cn", html_cn);
  set.SetIfNotEmpty("html_en", html_en);
  query::Update(db, "about", set, query::Where("page = ?"), {page});
}

}  // namespace models
