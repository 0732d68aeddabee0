// The CPU device's worker threads: as many as the CPUs the process may use, started at the
// first launch or host job. They run the device's own work as host jobs (copies, fills, host
// implementations of kernels: plain calls whose indices the caller and the workers take
// from an atomic counter) and the grid engine's blocks, which it hands them through a
// BlockWork.
#include <cpudevice/host_kernel.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "device.h"
#include "platform.h"

namespace cpudevice {
namespace {

// A parallelFor's indices, in one of a few slots that live as long as the pool, split into
// ranges: each thread starts on its own range, the same share of every job, so that the
// rows a worker filled or copied are the rows it touches next, in its own cache; then it
// takes indices from the others'. A worker announces itself (active) before it looks at a
// job and the caller waits for none to be left before the slot takes another job.
constexpr unsigned kJobRanges = 16;
struct alignas(64) RangeCursor {
  std::atomic<uint32_t> next{0};
  uint32_t end = 0;
};
struct HostJob {
  RangeCursor ranges[kJobRanges];
  std::atomic<bool> open{false};
  std::atomic<unsigned> active{0};  // workers looking at the job
  std::atomic<uint32_t> finished{0};
  std::atomic<bool> owned{false};
  // Written while the job is closed and no worker is active.
  void (*body)(const void* context, unsigned index) = nullptr;
  const void* context = nullptr;
  uint32_t count = 0;
  unsigned rangeCount = 1;
};
constexpr unsigned kHostJobSlots = 8;
// How long an idle worker keeps looking for work before it sleeps: long enough to bridge
// the few microseconds between one call's jobs, short against a frame of an application.
constexpr std::chrono::microseconds kSpinTime{100};

struct Pool {
  std::vector<DeviceThread> threads;  // guarded by lifecycle once started
  std::atomic<unsigned> started{0};  // threads.size(), for readers without the lock
  std::atomic<unsigned> wanted{0};   // the workers configured when they were last started
  std::atomic<int64_t> nextTopUp{0};  // steady clock, ns: when a start short of workers may try again
  std::atomic<unsigned> hostJobHelpers{0};  // workers 1 to this help with host jobs
  std::atomic<bool> stopping{false};
  // The workers end only while no caller uses them: a caller counts itself in users and then
  // looks at retiring, the worker that ends them sets retiring and then looks at users (both
  // sequentially consistent), so one of them always sees the other.
  std::mutex lifecycle;
  std::atomic<unsigned> users{0};
  std::atomic<bool> retiring{false};
  // From the settings, copied when they are read: workers read this, not the settings,
  // which a test may replace while they wait.
  std::atomic<unsigned> idleEndMilliseconds{5000};
  HostJob jobs[kHostJobSlots];
  std::atomic<uint32_t> wakeups{0};  // bumped at each launch or job, which sleeping workers wait on
  std::atomic<unsigned> sleepers{0};
};
std::atomic<Pool*> startedPool{nullptr};
// The grid engine's blocks, which the workers run beside host jobs; set when the library loads.
std::atomic<const BlockWork*> blockWork{nullptr};



inline void pause() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  __asm__ volatile("yield");
#endif
}

// Polls for kSpinTime: again() pauses and says whether to poll once more.
struct Spin {
  unsigned polls = 0;
  std::chrono::steady_clock::time_point start;
  bool again() {
    if (polls++ == 0) start = std::chrono::steady_clock::now();
    if (polls % 64 == 0 && std::chrono::steady_clock::now() - start >= kSpinTime) return false;
    pause();
    return true;
  }
};

// Up to `count` sleeping workers wake; one about to sleep sees the bump first (both sides
// sequentially consistent), so none sleeps through new work. A worker woken from sleep costs
// tens of microseconds, as much as a small job's whole work: a job wakes no more workers than
// it can give a range to.
void wakeWorkers(Pool& pool, int count = INT_MAX) {
  pool.wakeups.fetch_add(1);
  if (pool.sleepers.load() != 0) wakeOnWord(pool.wakeups, count);
}

// Runs indices of an open job, of range home first, until none is left; whether it ran any.
bool runIndices(HostJob& job, unsigned home) {
  bool ran = false;
  for (unsigned r = 0; r < job.rangeCount; ++r) {
    RangeCursor& range = job.ranges[(home + r) % job.rangeCount];
    for (uint32_t index; range.next.load(std::memory_order_relaxed) < range.end &&
                         (index = range.next.fetch_add(1, std::memory_order_relaxed)) < range.end;) {
      job.body(job.context, index);
      if (job.finished.fetch_add(1, std::memory_order_acq_rel) + 1 == job.count) wakeOnWord(job.finished, INT_MAX);
      ran = true;
    }
  }
  return ran;
}

// Helps with every open job; false when there was none. (Announcing itself before it reads
// the job's fields and the caller closing it before it counts the workers, both
// sequentially consistent, leave no gap between them.)
bool helpWithHostJobs(Pool& pool, unsigned participant) {
  bool ran = false;
  for (HostJob& job : pool.jobs) {
    if (!job.open.load(std::memory_order_relaxed)) continue;
    job.active.fetch_add(1);
    if (job.open.load()) ran |= runIndices(job, participant % job.rangeCount);
    job.active.fetch_sub(1);
  }
  return ran;
}

void retireIfUnused(Pool& pool);

// participant: 1 and up; workers up to pool.hostJobHelpers help with host jobs and the last
// one does not, so that a job's caller and its helpers are as many threads as were started.
void workerMain(Pool& pool, unsigned participant) {
  const BlockWork* blocks = blockWork.load();
  void* runner = blocks ? blocks->workerStarts() : nullptr;
  Spin spin;
  for (;;) {
    const uint32_t wakeups = pool.wakeups.load();
    const bool helpsHostJobs = participant <= pool.hostJobHelpers.load(std::memory_order_relaxed);
    if ((helpsHostJobs && helpWithHostJobs(pool, participant)) || (blocks && blocks->runSome(runner))) {
      spin = {};
      continue;
    }
    if (pool.stopping.load()) break;
    if (spin.again()) continue;
    pool.sleepers.fetch_add(1);
    // After an idle spell the workers end, all together: an application that has stopped
    // blurring keeps no thread of ours; the next launch or job starts them again.
    const std::chrono::milliseconds idleEnd{pool.idleEndMilliseconds.load(std::memory_order_relaxed)};
    const bool idle = pool.wakeups.load() == wakeups && waitOnWordFor(pool.wakeups, wakeups, idleEnd);
    pool.sleepers.fetch_sub(1);
    if (idle && pool.wakeups.load() == wakeups) retireIfUnused(pool);
    spin = {};
  }
  if (blocks) blocks->workerEnds(runner);
}

// After an idle spell: all workers stop, unless a caller is using them or another worker is
// already ending them (then nothing to do).
void retireIfUnused(Pool& pool) {
  std::unique_lock<std::mutex> lock(pool.lifecycle, std::try_to_lock);
  if (!lock.owns_lock() || pool.stopping.load()) return;
  pool.retiring.store(true);
  if (pool.users.load() != 0) {
    pool.retiring.store(false);
    return;
  }
  pool.stopping.store(true);
  wakeWorkers(pool);
}

// A worker's start: its pool and its participant number.
struct WorkerStart {
  Pool* pool;
  unsigned participant;
};

// A process short of threads (a container's pids.max, ulimit -u) starts fewer: the callers
// then take a larger share, and with none at all run the blocks themselves.
void startMissingWorkers(Pool& pool) {
  for (size_t i = pool.threads.size(); i < pool.wanted.load() && injectedFault("workerStart") == cudaSuccess; ++i) {
    auto* start = new WorkerStart{&pool, static_cast<unsigned>(i + 1)};
    DeviceThread thread;
    if (!startDeviceThread([](void* s) {
          const WorkerStart what = *static_cast<WorkerStart*>(s);
          delete static_cast<WorkerStart*>(s);
          workerMain(*what.pool, what.participant);
        }, start, &thread)) {
      delete start;
      break;
    }
    pool.threads.push_back(thread);
  }
  pool.hostJobHelpers = static_cast<unsigned>(std::max<size_t>(1, pool.threads.size()) - 1);
  pool.started = static_cast<unsigned>(pool.threads.size());
}

void startWorkers(Pool& pool) {
  pool.wanted = configuredWorkers();
  pool.idleEndMilliseconds = idleEndMilliseconds();
  startMissingWorkers(pool);
}

// A start that had fewer workers than it wanted (a process short of threads) is tried again
// at most this often by the callers that use the workers, so that the workers come back
// once threads can be had again, and callers lose no time to it while none can.
constexpr std::chrono::milliseconds kTopUpInterval{20};

// On a caller that counts as a user, so that no worker ends meanwhile.
void topUpWorkers(Pool& pool) {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::steady_clock::now().time_since_epoch()).count();
  int64_t due = pool.nextTopUp.load();
  if (now < due || !pool.nextTopUp.compare_exchange_strong(due, now + std::chrono::nanoseconds(kTopUpInterval).count()))
    return;
  std::unique_lock<std::mutex> lock(pool.lifecycle, std::try_to_lock);
  if (!lock.owns_lock() || pool.retiring.load() || pool.stopping.load()) return;
  startMissingWorkers(pool);
}

// Started at the first launch or host job.
Pool& pool() {
  static Pool* p = [] {
    auto* created = new Pool;
    startWorkers(*created);
    startedPool = created;
    return created;
  }();
  return *p;
}

// When the library is unloaded, its workers must not stay parked in code that is about to
// be unmapped: idle workers stop and are joined. At exit the same runs, but other threads
// may still be running kernels then; busy workers are left to end with the process, and
// nothing they use is ever destroyed. (Where each worker keeps the library loaded, none is
// left when this runs but at the process's exit, which has ended them all.)
__attribute__((destructor)) void stopIdleWorkers() {
  Pool* p = startedPool.load();
  if (p == nullptr || !kUnloadStopsWorkers) return;
  std::lock_guard<std::mutex> lock(p->lifecycle);
  const BlockWork* blocks = blockWork.load();
  if (blocks && blocks->inFlight()) {
    for (DeviceThread t : p->threads) detachDeviceThread(t);
    return;
  }
  p->stopping = true;
  wakeWorkers(*p);
  for (DeviceThread t : p->threads) joinDeviceThread(t);
  if (blocks) blocks->workersStopped();
}

constexpr size_t kCopyChunkBytes = 256 * 1024;

struct Copy {
  char* dst;
  const char* src;  // null for a fill
  int value;
  size_t count;
};

}  // namespace

WorkersInUse::WorkersInUse() {
  Pool& p = pool();
  p.users.fetch_add(1);
  if (!p.retiring.load()) {
    if (p.started.load(std::memory_order_relaxed) < p.wanted.load(std::memory_order_relaxed)) topUpWorkers(p);
    return;
  }
  std::lock_guard<std::mutex> lock(p.lifecycle);
  if (!p.retiring.load()) return;  // called off: this caller came first
  for (DeviceThread t : p.threads) joinDeviceThread(t);
  p.threads.clear();
  p.stopping.store(false);
  startWorkers(p);
  p.retiring.store(false);
}

WorkersInUse::~WorkersInUse() { pool().users.fetch_sub(1); }

unsigned workerCount() { return std::max(1u, startedWorkers()); }

unsigned startedWorkers() { return pool().started.load(); }

void workerSettingsChanged() {
  if (Pool* p = startedPool.load()) p->idleEndMilliseconds = idleEndMilliseconds();
}

void wakeWorkers() { wakeWorkers(pool()); }

void setBlockWork(const BlockWork* work) { blockWork = work; }

void parallelFor(unsigned count, void (*body)(const void* context, unsigned index), const void* context) {
  if (count == 0) return;
  const WorkersInUse inUse;
  HostJob* job = nullptr;
  if (count > 1 && workerCount() > 1) {
    Pool& p = pool();
    for (HostJob& slot : p.jobs)
      if (!slot.owned.exchange(true, std::memory_order_acquire)) {
        job = &slot;
        break;
      }
  }
  if (job == nullptr) {  // one thread's work, or every slot taken: the caller runs it all
    for (unsigned i = 0; i < count; ++i) body(context, i);
    return;
  }
  job->body = body;
  job->context = context;
  job->count = count;
  job->rangeCount = std::min({workerCount(), kJobRanges, count});
  for (unsigned r = 0; r < job->rangeCount; ++r) {
    job->ranges[r].next.store(static_cast<uint32_t>(uint64_t{count} * r / job->rangeCount), std::memory_order_relaxed);
    job->ranges[r].end = static_cast<uint32_t>(uint64_t{count} * (r + 1) / job->rangeCount);
  }
  job->finished.store(0, std::memory_order_relaxed);
  job->open.store(true, std::memory_order_release);
  wakeWorkers(pool(), static_cast<int>(job->rangeCount) - 1);
  // The caller's share, then the indices still running elsewhere.
  runIndices(*job, 0);
  for (Spin spin;;) {
    const uint32_t finished = job->finished.load(std::memory_order_acquire);
    if (finished == count) break;
    if (!spin.again()) waitOnWord(job->finished, finished);
  }
  job->open.store(false);
  while (job->active.load() != 0) pause();
  job->owned.store(false, std::memory_order_release);
}

// Large copies and fills are the CPU device's bus transfers: they run on the workers, a
// chunk a block, as a GPU's copy engines run beside its host.
void copyOrFill(void* dst, const void* src, int value, size_t count) {
  const Copy copy{static_cast<char*>(dst), static_cast<const char*>(src), value, count};
  const bool overlapping = src && copy.src < copy.dst + count && copy.dst < copy.src + count;
  if (count < 4 * kCopyChunkBytes || overlapping || workerCount() == 1) {
    if (src)
      std::memmove(dst, src, count);
    else
      std::memset(dst, value, count);
    return;
  }
  parallelFor(static_cast<unsigned>((count + kCopyChunkBytes - 1) / kCopyChunkBytes),
              [](const void* c, unsigned chunk) {
                const Copy& k = *static_cast<const Copy*>(c);
                const size_t start = size_t{chunk} * kCopyChunkBytes;
                const size_t n = std::min(kCopyChunkBytes, k.count - start);
                if (k.src)
                  std::memcpy(k.dst + start, k.src + start, n);
                else
                  std::memset(k.dst + start, k.value, n);
              },
              &copy);
}

void copyRows(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height) {
  if (width == dpitch && width == spitch) return copyOrFill(dst, src, 0, width * height);
  const struct Rows {
    char* dst;
    const char* src;
    size_t dpitch, spitch, width, height, rowsPerChunk;
  } rows{static_cast<char*>(dst), static_cast<const char*>(src), dpitch, spitch, width, height,
         std::max<size_t>(1, kCopyChunkBytes / std::max<size_t>(width, 1))};
  const size_t chunks = (height + rows.rowsPerChunk - 1) / rows.rowsPerChunk;
  auto copyChunk = [](const void* c, unsigned chunk) {
    const Rows& k = *static_cast<const Rows*>(c);
    const size_t end = std::min(k.height, (size_t{chunk} + 1) * k.rowsPerChunk);
    for (size_t row = size_t{chunk} * k.rowsPerChunk; row < end; ++row)
      std::memcpy(k.dst + row * k.dpitch, k.src + row * k.spitch, k.width);
  };
  if (chunks < 4 || workerCount() == 1) {
    for (unsigned chunk = 0; chunk < chunks; ++chunk) copyChunk(&rows, chunk);
    return;
  }
  parallelFor(static_cast<unsigned>(chunks), copyChunk, &rows);
}

}  // namespace cpudevice
