// Landing pages (table about).
#pragma once

#include <string>
#include <vector>

#include "models/db.h"
#include "models/models.h"
#include "models/store.h"

namespace models {

// Only id, title_cn and page are set.
std::vector<About> FindAbouts(Store& db);
// id 0 and empty texts when there is none.
About FindAboutByPage(Store& db, const Arg& page);
// Empty texts keep the stored values.
void UpdateAbout(Store& db, const std::string& page, const std::string& title_cn, const std::string& title_en,
                 const std::string& keywords_cn, const std::string& keywords_en, const std::string& desc_cn,
                 const std::string& desc_en, const std::string& css_js, const std::string& html_cn,
                 const std::string& html_en);

}  // namespace models
