// Module set-up for the fuzz targets, in the order the programs' mains run it
// (ruvo::initModules): a target parses input in the state the node parses
// it in, with its protocol descriptors, topics and loop in place. Each target
// calls the step of the highest layer it links (a program's target calls
// the program's own initModules); records below FATAL are
// dropped so that a run spends its time parsing.
#pragma once

#include "scrivel/scrivel.hpp"
#include "scrivel/topics_registry.hpp"
#include "horlo/asyncloop.hpp"
#include "metrics/metrics.hpp"

namespace fuzzinit {

// The logging layer. It stands on base alone, so a target of a layer that
// links no runtime (logging, keys, messages) starts no loop.
inline void logging() {
  scrivel::initTopicsRegistry();
  scrivel::registerTopics(scrivel::kNodeTopics);
  metrics::initMetrics();
  scrivel::setLogLevel(scrivel::LogLevel::FATAL);
}

// The logging layer and the runtime's loop, for the layers that link both.
// Neither reaches the other, so the loop may come after the metrics.
inline void loop() {
  logging();
  horlo::initAsyncLoop();
}

}  // namespace fuzzinit

// The steps below name functions of higher layers; a target that does not
// call them does not link them.
#include "eth/common/utils.hpp"
#include "eth/p2p/rlpx.hpp"
#include "eth/p2p/rlpx_protocols/ruvo_protocol.hpp"
#include "eth/p2p/rlpx_protocols/whisper_protocol.hpp"

namespace fuzzinit {

// The base protocol's descriptor and the peer gauge, after the loop.
inline void devp2p() {
  loop();
  eth::initCommonUtils();
  eth::p2p::initRlpx();
}

// Ruvo and Whisper after the base protocol, as the node registers them.
inline void protocols() {
  devp2p();
  eth::p2p::initRuvo();
  eth::p2p::initWhisper();
}

}  // namespace fuzzinit
