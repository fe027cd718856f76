#include "eth/p2p/rlpx_protocols/private/seal_worker.hpp"

#include <deque>

#include "horlo/offloop.hpp"

namespace eth::p2p::detail {

namespace {

struct SealJob {
  whisper_types::Message msg;
  double powTime = 0;
  double powTarget = 0;
  horlo::Future<SealResult> done;
};

// Posts seal on at most this many threads at once; later ones wait their
// turn, so a burst of posts cannot start a thread each.
constexpr int maxSealWorkers = 4;

struct SealWorkers {
  int running = 0;
  std::deque<SealJob> waiting;
};
// Made on first use and never destroyed: no static destructor at exit.
SealWorkers& workers() {
  static SealWorkers* w = new SealWorkers();
  return *w;
}

// Runs on the worker: its own copy of the message, the system clock.
SealResult seal(whisper_types::Message msg, double powTime, double powTarget) {
  SealResult r{std::move(msg), false};
  r.reached = whisper_types::sealEnvelope(r.msg, powTime, powTarget);
  return r;
}

void start(SealJob job);

void startWaiting() {
  SealWorkers& w = workers();
  while (w.running < maxSealWorkers && !w.waiting.empty()) {
    SealJob next = std::move(w.waiting.front());
    w.waiting.pop_front();
    start(std::move(next));
  }
}

struct Handoff : horlo::RcObject {
  horlo::Future<SealResult> sealing;
  horlo::Future<SealResult> done;
};

void onSealed(void* env, void* /*udata*/) {
  auto* h = static_cast<Handoff*>(env);
  if (h->sealing.completed()) {
    h->done.complete(h->sealing.read());
  } else if (h->sealing.failed()) {
    h->done.fail(h->sealing.readError());
  }
  --workers().running;
  startWaiting();
}

void start(SealJob job) {
  ++workers().running;
  horlo::Rc<Handoff> h(new Handoff());
  h->done = job.done;
  h->sealing = horlo::runOffLoop([msg = std::move(job.msg), powTime = job.powTime, powTarget = job.powTarget]() mutable {
    return seal(std::move(msg), powTime, powTarget);
  });
  h->sealing.addCallback(horlo::CallbackProc{onSealed, h.get()}, nullptr, h);
}

}  // namespace

horlo::Future<SealResult> sealOffLoop(const whisper_types::Message& msg, double powTime, double powTarget) {
  auto done = horlo::newFuture<SealResult>("sealOffLoop");
  SealJob job{msg, powTime, powTarget, done};
  // Sealing for no time takes a few hashes: less than starting a thread.
  if (!(powTime > 0)) {
    done.complete(seal(std::move(job.msg), powTime, powTarget));
  } else if (workers().running < maxSealWorkers) {
    start(std::move(job));
  } else {
    workers().waiting.push_back(std::move(job));
  }
  return done;
}

}  // namespace eth::p2p::detail
