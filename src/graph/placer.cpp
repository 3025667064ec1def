#include "graph/placer.hpp"

#include <cmath>

namespace railroad::graph {

std::int64_t placer_t::index(double v) noexcept {
  return static_cast<std::int64_t>(std::floor(v / cell));
}

std::uint64_t placer_t::key(std::int64_t col, std::int64_t row) noexcept {
  // Two 32-bit halves: a picture is far narrower than 2^32 cells.
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(col)) << 32U) |
         static_cast<std::uint32_t>(row);
}

bool placer_t::room(const box_t& box) const {
  for (std::int64_t col = index(box.x0); col <= index(box.x1); ++col) {
    for (std::int64_t row = index(box.y0); row <= index(box.y1); ++row) {
      const auto found = cells_.find(key(col, row));
      if (found == cells_.end()) continue;
      for (const std::uint32_t i : found->second) {
        ++comparisons_;
        if (boxes_[i].overlaps(box)) return false;
      }
    }
  }
  return true;
}

bool placer_t::place(const box_t& box) {
  if (!room(box)) return false;
  take(box);
  return true;
}

void placer_t::reserve(const box_t& box) {
  // Marks at one spot are kept once: the cell of the box's corner holds any
  // box that contains it.
  const auto found = cells_.find(key(index(box.x0), index(box.y0)));
  if (found != cells_.end()) {
    for (const std::uint32_t i : found->second) {
      ++comparisons_;
      if (boxes_[i].contains(box)) return;
    }
  }
  take(box);
}

void placer_t::take(const box_t& box) {
  const auto n = static_cast<std::uint32_t>(boxes_.size());
  boxes_.push_back(box);
  for (std::int64_t col = index(box.x0); col <= index(box.x1); ++col) {
    for (std::int64_t row = index(box.y0); row <= index(box.y1); ++row) {
      cells_[key(col, row)].push_back(n);
    }
  }
}

}  // namespace railroad::graph
