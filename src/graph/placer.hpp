// Where the graph's texts may go: boxes already taken (texts, and call marks
// no text may cover), indexed by a grid of square cells, so that placing a
// text looks only at the boxes near it. Placed texts never overlap, and equal
// reserved boxes (calls piled at one stamp and station) are kept once, so a
// cell holds a bounded number of boxes and placing n texts takes time in
// proportion to n, however the table crowds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace railroad::graph {

struct box_t {
  double x0, y0, x1, y1;
  [[nodiscard]] bool overlaps(const box_t& o) const noexcept {
    return x0 < o.x1 && o.x0 < x1 && y0 < o.y1 && o.y0 < y1;
  }
  [[nodiscard]] bool contains(const box_t& o) const noexcept {
    return x0 <= o.x0 && y0 <= o.y0 && o.x1 <= x1 && o.y1 <= y1;
  }
};

class placer_t {
 public:
  // Cells are this many pixels square: a few texts wide.
  static constexpr double cell = 48;

  placer_t() = default;
  placer_t(const placer_t&) = delete;
  placer_t& operator=(const placer_t&) = delete;

  // Whether `box` overlaps nothing taken.
  [[nodiscard]] bool room(const box_t& box) const;
  // Takes `box` if there is room for it; false (and nothing taken) if not.
  [[nodiscard]] bool place(const box_t& box);
  // Takes `box` whatever it overlaps (a mark no text may cover); a box inside
  // one taken already adds nothing.
  void reserve(const box_t& box);

  // Boxes compared so far: a measure of the work, for tests.
  [[nodiscard]] std::size_t comparisons() const noexcept { return comparisons_; }
  [[nodiscard]] std::size_t boxes() const noexcept { return boxes_.size(); }

 private:
  [[nodiscard]] static std::int64_t index(double v) noexcept;
  [[nodiscard]] static std::uint64_t key(std::int64_t col, std::int64_t row) noexcept;
  void take(const box_t& box);

  std::vector<box_t> boxes_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> cells_;
  mutable std::size_t comparisons_ = 0;
};

}  // namespace railroad::graph
