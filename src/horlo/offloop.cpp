#include "horlo/offloop.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "horlo/asyncloop.hpp"

namespace horlo::detail {

namespace {

// The idle class runs only on processor time nothing else wants; a kernel
// that refuses it still lets any thread lower its own nice value.
void lowerOwnPriority() noexcept {
  sched_param param{};
  param.sched_priority = 0;
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0) return;
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
}

void* workerMain(void* arg) {
  auto* job = static_cast<OffLoopJob*>(arg);
  lowerOwnPriority();
  job->run();
  const int fd = job->fd;
  job->ran.store(true, std::memory_order_release);
  // From the signal on the job belongs to the loop thread again: touch
  // nothing of it. An eventfd write of 8 bytes is never short.
  const uint64_t one = 1;
  while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
  }
  return nullptr;
}

void closeSignal(int fd) {
  removeReader(fd);
  unregister(fd);
  ::close(fd);
}

void onWorkerDone(void* /*env*/, void* udata) {
  auto* job = static_cast<OffLoopJob*>(static_cast<CompletionData*>(udata)->udata);
  uint64_t count = 0;
  if (::read(job->fd, &count, sizeof count) < 0) return;  // not signalled yet
  closeSignal(job->fd);
  const std::unique_ptr<OffLoopJob> owned(job);
  TB_ASSERT(job->ran.load(std::memory_order_acquire), "off-loop worker signalled before it ran");
  job->settle();
}

void onCancel(void* env, void* /*udata*/) { static_cast<OffLoopJob*>(env)->stop.request_stop(); }

void failToStart(OffLoopJob* job, int code, const char* what) {
  const std::unique_ptr<OffLoopJob> owned(job);
  job->error = std::make_exception_ptr(OSError(code, std::string(what) + ": " + std::strerror(code)));
  job->settle();
}

}  // namespace

void startOffLoop(OffLoopJob* job, const FutureBase& fut) {
  job->fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (job->fd < 0) return failToStart(job, errno, "No descriptor for an off-loop worker");
  register_(job->fd);
  addReader(job->fd, CallbackProc{onWorkerDone}, job);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, workerMain, job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    closeSignal(job->fd);
    return failToStart(job, rc, "No thread for an off-loop worker");
  }
  fut.setCancelCallback(CallbackProc{onCancel, job});
}

}  // namespace horlo::detail
