#include "eth/common/utils.hpp"

namespace eth {

namespace {
// Held for the whole process (never destroyed: exit paths skip destructors).
metrics::GaugePtr* gauge = nullptr;
}  // namespace

void initCommonUtils() {
  if (gauge == nullptr) gauge = new metrics::GaugePtr(metrics::newGauge("connected_peers", "number of peers in the pool"));
}

metrics::Gauge& connectedPeers() {
  initCommonUtils();
  return **gauge;
}

double connectedPeersValue() {
  metrics::Gauge& g = connectedPeers();
  std::lock_guard<std::mutex> lock(g.tableLock);
  const auto* entry = g.metrics.find({});
  return entry == nullptr || entry->empty() ? 0.0 : (*entry)[0]->value.load();
}

}  // namespace eth
