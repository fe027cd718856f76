#include "eth/p2p/rlpx_protocols/private/seal_worker.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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
}

}  // namespace

horlo::Future<SealResult> sealOffLoop(const whisper_types::Message& msg, double powTime, double powTarget) {
  auto done = horlo::newFuture<SealResult>("sealOffLoop");
  // Sealing for no time takes a few hashes: less than starting a thread.
  const int fd = powTime > 0 ? ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC) : -1;
  if (fd < 0) {
    // No time to seal for, or no descriptor to signal with: seal here rather than fail the post.
    SealResult r{msg, false};
    r.reached = whisper_types::sealEnvelope(r.msg, powTime, powTarget);
    done.complete(std::move(r));
    return done;
  }
  auto* job = new SealJob{msg, powTime, powTarget, false, fd, {}, done};
  horlo::register_(fd);
  horlo::addReader(fd, horlo::CallbackProc{onSealed}, job);
  try {
    job->worker = std::thread(work, job);
  } catch (const std::system_error&) {
    // No thread to be had: seal on this one, as a node without workers would.
    horlo::removeReader(fd);
    horlo::unregister(fd);
    ::close(fd);
    SealResult r{std::move(job->msg), false};
    delete job;
    r.reached = whisper_types::sealEnvelope(r.msg, powTime, powTarget);
    done.complete(std::move(r));
  }
  return done;
}

}  // namespace eth::p2p::detail
