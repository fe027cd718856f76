#pragma once

#include <algorithm>
#include <vector>

namespace eth::p2p::detail {

// Ascending by key; stable, so ties keep their input order.
template <class T, class Key>
void stableSortBy(std::vector<T>& v, Key key) {
  std::stable_sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

}  // namespace eth::p2p::detail
