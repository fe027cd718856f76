// The node's one metric: the gauge "connected_peers", the number of entries
// in the peer pool's connected set.
#pragma once

#include "metrics/metrics.hpp"

namespace eth {

// Creates and registers the gauge in the default registry (once; after the
// metrics module, before the session module).
void initCommonUtils();
// The gauge (created on first use when initCommonUtils has not run).
metrics::Gauge& connectedPeers();
// Its current value.
double connectedPeersValue();

}  // namespace eth
