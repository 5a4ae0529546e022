// The inbox search of the back office.
#pragma once

#include <cstdint>

#include "app/app.h"
#include "web/context.h"

namespace controller {

inline constexpr std::uint64_t kSearchPageSize = 20;
inline constexpr std::uint64_t kMaxSearchPageSize = 50;
// Longer texts are cut: a search needs a few words, not a page.
inline constexpr std::size_t kMaxSearchTextBytes = 500;

// GET /search?q=&page=&pagesize=: the calling agent's conversations whose
// messages, visitor name or visitor id hold every word of q.
void GetSearch(app::App& app, web::Context& ctx);

}  // namespace controller
