#include "image_decoder.h"

#include "work_queue.h"

namespace lmimage {
namespace {

class DecodeJob : public WorkItem {
 public:
  explicit DecodeJob(std::function<void()> job) : job_(std::move(job)) {}
  void run() override { job_(); }

 private:
  std::function<void()> job_;
};

}  // namespace

void Decode(std::function<void()> job) {
  // The service library's one-worker queue; its destructor at exit drops
  // what is still queued and waits for the job running.
  static WorkQueue queue;
  if (job) queue.asyncRun(new DecodeJob(std::move(job)));
}

}  // namespace lmimage
