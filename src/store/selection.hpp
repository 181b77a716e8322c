#pragma once

#include <cstdint>
#include <string>

#include "store/pg/values.hpp"

namespace store {

// Which live records a listing takes: a condition on their columns whose "?"
// marks take `values` in order; an empty one takes every live record.
struct Selection {
  std::string condition;
  BoundList values;
  // Planned afresh for the values of each run rather than once for any
  // values: for a condition whose best plan depends on them (a search), one
  // plan for all would fit some values and scan the whole table for others.
  bool planPerRun = false;

  // A condition no record meets: a key past bigint names none.
  static Selection None() { return {"FALSE", {}, false}; }
};

// One page of a listing, by key: at most `limit` records whose keys are
// above `after`.
struct Page {
  std::int64_t after = 0;
  std::int64_t limit = 0;
};

}  // namespace store
