#include "eth/p2p/rlpx_protocols/private/seal_worker.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>
#include <thread>

#include "horlo/asyncloop.hpp"

namespace eth::p2p::detail {

namespace {

// Shared by the worker (which writes msg and reached, then signals) and the
// loop callback (which reads them after the signal and after joining).
struct SealJob {
  whisper_types::Message msg;
  double powTime = 0;
  double powTarget = 0;
  bool reached = false;
  int fd = -1;
  std::thread worker;
  horlo::Future<SealResult> done;
};

void work(SealJob* job) {
  job->reached = whisper_types::sealEnvelope(job->msg, job->powTime, job->powTarget);
  const uint64_t one = 1;
  // An eventfd write of 8 bytes cannot be short; EINTR is retried.
  while (::write(job->fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

// Posts seal on at most this many threads at once; later ones wait their
// turn, so a burst of posts cannot start a thread each.
constexpr int maxSealWorkers = 4;

struct SealWorkers {
  int running = 0;
  std::deque<SealJob*> waiting;
};
// Made on first use and never destroyed: no static destructor at exit.
SealWorkers& workers() {
  static SealWorkers* w = new SealWorkers();
  return *w;
}

void sealHere(SealJob* job) {
  SealResult r{std::move(job->msg), false};
  r.reached = whisper_types::sealEnvelope(r.msg, job->powTime, job->powTarget);
  job->done.complete(std::move(r));
  delete job;
}

void start(SealJob* job);

void startWaiting() {
  SealWorkers& w = workers();
  while (w.running < maxSealWorkers && !w.waiting.empty()) {
    SealJob* next = w.waiting.front();
    w.waiting.pop_front();
    start(next);
  }
}

void onSealed(void* /*env*/, void* udata) {
  auto* job = static_cast<SealJob*>(static_cast<horlo::CompletionData*>(udata)->udata);
  uint64_t count = 0;
  if (::read(job->fd, &count, sizeof count) < 0 && (errno == EAGAIN || errno == EINTR)) return;
  horlo::removeReader(job->fd);
  horlo::unregister(job->fd);
  ::close(job->fd);
  job->worker.join();
  job->done.complete(SealResult{std::move(job->msg), job->reached});
  delete job;
  --workers().running;
  startWaiting();
}

// A thread for the job, or, without a descriptor or a thread to be had, the
// seal on this one, as a node without workers would.
void start(SealJob* job) {
  job->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (job->fd < 0) return sealHere(job);
  horlo::register_(job->fd);
  horlo::addReader(job->fd, horlo::CallbackProc{onSealed}, job);
  try {
    job->worker = std::thread(work, job);
  } catch (const std::system_error&) {
    horlo::removeReader(job->fd);
    horlo::unregister(job->fd);
    ::close(job->fd);
    return sealHere(job);
  }
  ++workers().running;
}

}  // namespace

horlo::Future<SealResult> sealOffLoop(const whisper_types::Message& msg, double powTime, double powTarget) {
  auto done = horlo::newFuture<SealResult>("sealOffLoop");
  auto* job = new SealJob{msg, powTime, powTarget, false, -1, {}, done};
  // Sealing for no time takes a few hashes: less than starting a thread.
  if (!(powTime > 0)) {
    sealHere(job);
  } else if (workers().running < maxSealWorkers) {
    start(job);
  } else {
    workers().waiting.push_back(job);
  }
  return done;
}

}  // namespace eth::p2p::detail
