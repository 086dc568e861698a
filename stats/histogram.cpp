#include "stats/histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace stats {

bool HistogramLayout::valid(std::int64_t lowest, std::int64_t highest, int digits) {
  if (lowest < 1 || digits < 1 || digits > 5) return false;
  if (highest < 2 || highest / 2 < lowest) return false;
  int unitMagnitude = static_cast<int>(std::bit_width(static_cast<std::uint64_t>(lowest))) - 1;
  std::int64_t singleUnitRange = 2;
  for (int i = 0; i < digits; ++i) singleUnitRange *= 10;
  int subBucketCountMagnitude =
      static_cast<int>(std::bit_width(static_cast<std::uint64_t>(singleUnitRange - 1)));
  // The sub-buckets of the first bucket must stay within 62 bits.
  return unitMagnitude + subBucketCountMagnitude - 1 <= 61;
}

HistogramLayout::HistogramLayout(std::int64_t lowest, std::int64_t highest, int digits)
    : lowest_(lowest), highest_(highest), digits_(digits) {
  unitMagnitude_ = static_cast<int>(std::bit_width(static_cast<std::uint64_t>(lowest))) - 1;
  std::int64_t singleUnitRange = 2;
  for (int i = 0; i < digits; ++i) singleUnitRange *= 10;
  // ceil(log2(2 * 10^digits))
  int subBucketCountMagnitude =
      static_cast<int>(std::bit_width(static_cast<std::uint64_t>(singleUnitRange - 1)));
  subBucketHalfCountMagnitude_ = std::max(subBucketCountMagnitude, 1) - 1;
  subBucketCount_ = std::int64_t{1} << (subBucketHalfCountMagnitude_ + 1);
  subBucketHalfCount_ = subBucketCount_ / 2;
  subBucketMask_ = (subBucketCount_ - 1) << unitMagnitude_;
  leadingZeroCountBase_ = 64 - unitMagnitude_ - subBucketHalfCountMagnitude_ - 1;

  std::int64_t smallestUntrackable = subBucketCount_ << unitMagnitude_;
  int bucketsNeeded = 1;
  while (smallestUntrackable <= highest) {
    if (smallestUntrackable > INT64_MAX / 2) {
      ++bucketsNeeded;
      break;
    }
    smallestUntrackable <<= 1;
    ++bucketsNeeded;
  }
  countsLength_ =
      static_cast<std::size_t>(bucketsNeeded + 1) * static_cast<std::size_t>(subBucketHalfCount_);
}

int HistogramLayout::bucketIndexOf(std::int64_t value) const {
  return leadingZeroCountBase_ -
         std::countl_zero(static_cast<std::uint64_t>(value | subBucketMask_));
}

std::size_t HistogramLayout::indexOf(std::int64_t value) const {
  int bucket = bucketIndexOf(value);
  std::int64_t subBucket = value >> (bucket + unitMagnitude_);
  std::int64_t bucketBase = static_cast<std::int64_t>(bucket + 1) << subBucketHalfCountMagnitude_;
  return static_cast<std::size_t>(bucketBase + (subBucket - subBucketHalfCount_));
}

std::int64_t HistogramLayout::valueAt(std::size_t index) const {
  auto i = static_cast<std::int64_t>(index);
  int bucket = static_cast<int>(i >> subBucketHalfCountMagnitude_) - 1;
  std::int64_t subBucket = (i & (subBucketHalfCount_ - 1)) + subBucketHalfCount_;
  if (bucket < 0) {
    subBucket -= subBucketHalfCount_;
    bucket = 0;
  }
  return subBucket << (bucket + unitMagnitude_);
}

std::int64_t HistogramLayout::lowestEquivalent(std::int64_t value) const {
  int bucket = bucketIndexOf(value);
  std::int64_t subBucket = value >> (bucket + unitMagnitude_);
  return subBucket << (bucket + unitMagnitude_);
}

std::int64_t HistogramLayout::highestEquivalent(std::int64_t value) const {
  int bucket = bucketIndexOf(value);
  std::int64_t subBucket = value >> (bucket + unitMagnitude_);
  int magnitude = bucket + unitMagnitude_ + (subBucket >= subBucketCount_ ? 1 : 0);
  std::int64_t size = std::int64_t{1} << magnitude;
  return lowestEquivalent(value) + size - 1;
}

Histogram::Histogram(const HistogramLayout& layout)
    : layout_(layout), counts_(layout.countsLength(), 0) {}

void Histogram::record(std::int64_t value, std::uint64_t count) {
  value = std::clamp<std::int64_t>(value, 0, layout_.highest());
  counts_[layout_.indexOf(value)] += count;
  total_ += count;
}

void Histogram::add(const Histogram& other) {
  std::size_t used = other.usedLength();
  if (other.layout_ == layout_) {
    for (std::size_t i = 0; i < used; ++i) counts_[i] += other.counts_[i];
    total_ += other.total_;
    return;
  }
  for (std::size_t i = 0; i < used; ++i) {
    if (other.counts_[i] != 0) record(other.layout_.valueAt(i), other.counts_[i]);
  }
}

void Histogram::reset() {
  std::fill(counts_.begin(), counts_.end(), 0);
  total_ = 0;
}

std::size_t Histogram::usedLength() const {
  std::size_t length = counts_.size();
  while (length > 0 && counts_[length - 1] == 0) --length;
  return length;
}

std::int64_t Histogram::min() const {
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    if (counts_[i] != 0) return layout_.lowestEquivalent(layout_.valueAt(i));
  }
  return 0;
}

std::int64_t Histogram::max() const {
  std::size_t used = usedLength();
  if (used == 0) return 0;
  return layout_.highestEquivalent(layout_.valueAt(used - 1));
}

std::int64_t Histogram::valueAtPercentile(double percentile) const {
  if (total_ == 0) return 0;
  // One ulp less, so that a product that rounds up by a hair does not reach the next count.
  double requested = std::clamp(std::nextafter(percentile, -INFINITY), 0.0, 100.0);
  auto countAtPercentile =
      static_cast<std::uint64_t>(std::ceil(requested / 100.0 * static_cast<double>(total_)));
  countAtPercentile = std::max<std::uint64_t>(countAtPercentile, 1);
  std::uint64_t seen = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    seen += counts_[i];
    if (seen >= countAtPercentile) {
      std::int64_t value = layout_.valueAt(i);
      return percentile == 0.0 ? layout_.lowestEquivalent(value) : layout_.highestEquivalent(value);
    }
  }
  return 0;
}

double Histogram::mean() const {
  if (total_ == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < counts_.size(); ++i) {
    if (counts_[i] == 0) continue;
    std::int64_t value = layout_.valueAt(i);
    double middle = (static_cast<double>(layout_.lowestEquivalent(value)) +
                     static_cast<double>(layout_.highestEquivalent(value))) /
                    2;
    sum += middle * static_cast<double>(counts_[i]);
  }
  return sum / static_cast<double>(total_);
}

}  // namespace stats
