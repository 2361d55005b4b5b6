#pragma once
// Paired rounds of a benchmark: the measured thing and its baseline take turns, so that a spell
// of other load on a shared machine falls on both sides of a round. The figures reported are
// those of the round with the median ratio; every round's ratio is printed beside them.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace tidemark::bench {

// Thread safety: a plain value.
class RoundRatios {
 public:
  explicit RoundRatios(int decimals) : decimals_(decimals) {}

  void Add(double ratio) { ratios_.push_back(ratio); }

  // The index of the round with the median ratio (of an even number, the lower middle one).
  // Needs at least one round.
  size_t MedianRound() const {
    std::vector<size_t> order(ratios_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ratios_[a] < ratios_[b]; });
    return order[(order.size() - 1) / 2];
  }

  // "0.41,0.52,0.47": every round's ratio, in the order run.
  std::string Text() const {
    std::string out;
    for (size_t i = 0; i < ratios_.size(); ++i) {
      char one[32];
      std::snprintf(one, sizeof one, "%s%.*f", i == 0 ? "" : ",", decimals_, ratios_[i]);
      out += one;
    }
    return out;
  }

 private:
  int decimals_;
  std::vector<double> ratios_;
};

}  // namespace tidemark::bench
