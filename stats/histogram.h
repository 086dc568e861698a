// A high-dynamic-range histogram of non-negative integer values: every value up to the
// highest trackable one is counted with a fixed number of significant decimal digits, in
// constant memory and constant time per value. Its buckets follow the common HdrHistogram
// layout, so that its counts array, once encoded (stats/histogram_encoding.h), is readable
// by every HdrHistogram implementation.
//
// Values are grouped in buckets of sub-buckets: a value v is counted in the sub-bucket that
// holds every value with the same leading significant bits, so that any recorded value is
// reported within 10^-digits of itself ("equivalent values").
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace stats {

// Where each value is counted, for given parameters: the counts array's length and the
// mapping between values and indexes. Cheap to make; holds no counts.
class HistogramLayout {
 public:
  // `lowest` >= 1 is the smallest value told apart from 0 (rounded down to a power of two),
  // `highest` >= 2 * lowest the largest value tracked, `digits` in 1..5. Callers check the
  // ranges with valid().
  HistogramLayout(std::int64_t lowest, std::int64_t highest, int digits);

  static bool valid(std::int64_t lowest, std::int64_t highest, int digits);

  std::int64_t lowest() const { return lowest_; }
  std::int64_t highest() const { return highest_; }
  int digits() const { return digits_; }
  std::size_t countsLength() const { return countsLength_; }

  // The index counting `value` (0 <= value <= highest()).
  std::size_t indexOf(std::int64_t value) const;
  // The smallest value counted at `index` (< countsLength()).
  std::int64_t valueAt(std::size_t index) const;

  // Equivalence ranges: every value in [lowestEquivalent(v), highestEquivalent(v)] shares
  // v's sub-bucket.
  std::int64_t lowestEquivalent(std::int64_t value) const;
  std::int64_t highestEquivalent(std::int64_t value) const;

  bool operator==(const HistogramLayout& other) const = default;

 private:
  int bucketIndexOf(std::int64_t value) const;

  std::int64_t lowest_;
  std::int64_t highest_;
  int digits_;
  int unitMagnitude_ = 0;
  int subBucketHalfCountMagnitude_ = 0;
  std::int64_t subBucketCount_ = 0;
  std::int64_t subBucketHalfCount_ = 0;
  std::int64_t subBucketMask_ = 0;
  int leadingZeroCountBase_ = 0;
  std::size_t countsLength_ = 0;
};

class Histogram {
 public:
  // Values above the layout's highest are counted as its highest.
  explicit Histogram(const HistogramLayout& layout);

  const HistogramLayout& layout() const { return layout_; }

  // Counts `value` (negative values as 0, values above highest() as highest()) `count` times.
  void record(std::int64_t value, std::uint64_t count = 1);

  // Adds every count of `other`, whose parameters may differ: each of its sub-buckets is
  // counted at the value it stands for.
  void add(const Histogram& other);

  void reset();

  std::uint64_t totalCount() const { return total_; }
  // The smallest and largest value counted, as their equivalence ranges report them
  // (lowest equivalent of the smallest, highest equivalent of the largest); 0 when empty.
  std::int64_t min() const;
  std::int64_t max() const;

  // The value below which `percentile` percent of the counted values lie: the highest
  // equivalent value of the sub-bucket that holds the ceil(percentile/100 * total)-th
  // smallest value (at least the first). Percentile 0 gives the lowest equivalent value of
  // the smallest value. 0 when empty. `percentile` is clamped to 0..100.
  std::int64_t valueAtPercentile(double percentile) const;

  // The mean of the counted values, each taken at the middle of its equivalence range; 0
  // when empty.
  double mean() const;

  // The counts array: index i counts the values equivalent to layout().valueAt(i).
  std::uint64_t countAt(std::size_t index) const { return counts_[index]; }
  // One past the index of the largest recorded value; 0 when empty.
  std::size_t usedLength() const;

  bool operator==(const Histogram& other) const = default;

 private:
  HistogramLayout layout_;
  std::vector<std::uint64_t> counts_;
  std::uint64_t total_ = 0;
};

}  // namespace stats
