// Page sizes of the paged lists.
#pragma once

#include <cstdint>

namespace models {

// Rows on one page of a paged list.
inline constexpr std::uint64_t ListPageSize = 8;
// The `pagesize` that paged answers report (the back office's pager expects it).
inline constexpr std::uint64_t ReportedPageSize = 10;

}  // namespace models
