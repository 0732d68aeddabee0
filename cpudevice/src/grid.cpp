// Kernel launches on the CPU device: a kernel's host implementation on the calling thread,
// or its grid on the workers (workers.cpp), which take its blocks in chunks; a worker runs
// each block's GPU threads as fibers on its own stacks, so that a thread waiting in
// __syncthreads() lets the next one run up to the same barrier.
#include <cpudevice/host_kernel.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <vector>

#include "device.h"
#include "fiber.h"
#include "platform.h"

#if defined(__SANITIZE_ADDRESS__)
#define CPUDEVICE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CPUDEVICE_ASAN 1
#endif
#endif
#ifdef CPUDEVICE_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define VALGRIND_STACK_REGISTER(start, end) 0
#endif

CPUDEVICE_THREAD_LOCAL uint3 threadIdx;
CPUDEVICE_THREAD_LOCAL uint3 blockIdx;
CPUDEVICE_THREAD_LOCAL dim3 blockDim;
CPUDEVICE_THREAD_LOCAL dim3 gridDim;
CPUDEVICE_THREAD_LOCAL unsigned long long cpudevice::kernelBytesRead;
CPUDEVICE_THREAD_LOCAL unsigned long long cpudevice::kernelBytesWritten;
CPUDEVICE_THREAD_LOCAL unsigned char* cpudevice::blockShared;
CPUDEVICE_THREAD_LOCAL const cpudevice::KernelMemory* cpudevice::kernelMemory;

namespace cpudevice {
namespace {

#ifdef CPUDEVICE_ASAN
constexpr size_t kStackBytes = 256 * 1024;  // instrumented frames are larger
#else
constexpr size_t kStackBytes = 32 * 1024;
#endif
// Device code is built with stack-clash protection, which touches every page of a large
// frame in turn, so a frame larger than the stack faults on the guard instead of landing
// on the next GPU thread's stack.
constexpr size_t kGuardBytes = 16 * 1024;
// Stacks lie at a page-aligned stride, so their tops would share one L1 cache set; each
// starts a few cache lines lower than the one before instead.
constexpr size_t kStackStagger = 64 * 3;
constexpr size_t kStaggers = 32;
constexpr unsigned char kUnwrittenSharedByte = 0xA5;
// Bytes past a launch's dynamic shared memory that must still hold the marker when the
// block ends; a write there is a launch failure, as an out-of-range access is on a GPU.
// (AddressSanitizer poisons the whole rest instead.)
[[maybe_unused]] constexpr size_t kSharedGuardBytes = 1024;


struct Launch {
  const KernelLaunch* work;
  const KernelMemory* memory;
  dim3 grid, block;
  size_t sharedBytes;
  unsigned long long blockCount;
  unsigned long long nextBlock = 0;      // guarded by the pool's mutex
  unsigned long long finishedBlocks = 0;  // guarded by the pool's mutex
  cudaError_t error = cudaSuccess;        // the first block fault; guarded by the pool's mutex
  unsigned long long bytesRead = 0;       // guarded by the pool's mutex
  unsigned long long bytesWritten = 0;    // guarded by the pool's mutex
};

enum class GpuThreadState { Running, AtBarrier, Finished, Faulted };

struct GpuThread {
  FiberContext context;
  GpuThreadState state;
  uint3 index;
  void* fakeStack;  // AddressSanitizer's record of the fiber's frames while it is switched out
};

// Stacks for a block's worth of fibers, each with a guard below it. Every guard splits the
// mapping in two, and a process may hold only so many mappings (vm.max_map_count), so there
// are at most kMaxStackSets of them, which the workers share: a worker holds one while it
// runs a chunk of device-code blocks.
struct StackSet {
  char* stacks = nullptr;
  size_t ready = 0;  // stacks whose guard is in place
};
constexpr unsigned kMaxStackSets = 8;
constexpr size_t kStackSetBytes = kMaxThreadsPerBlock * (kStackBytes + kGuardBytes);

// What one worker owns (besides blockShared, the blocks' shared memory) and the state of
// the block it runs. A block's threads run in index order up to the barrier, then again to
// their end; each hands over straight to the next one.
struct Worker {
  StackSet* stacks = nullptr;  // while it runs device code
  std::vector<GpuThread> threads;
  const Launch* launch = nullptr;
  size_t count = 0;    // threads in the block
  size_t current = 0;  // the running one
  size_t waiting = 0;  // at the barrier, in this phase
  cudaError_t blockError = cudaSuccess;
  FiberContext scheduler = nullptr;  // the worker's own context, resumed when the block is done
  const void* workerStackBottom = nullptr;
  size_t workerStackBytes = 0;
  void* schedulerFakeStack = nullptr;
  ByteRange staticShared;  // this worker's static __shared__ arrays
};

CPUDEVICE_THREAD_LOCAL Worker* worker = nullptr;

// The grids queued for the workers, and the fiber stacks that their blocks run on.
struct Grids {
  std::mutex mutex;
  std::condition_variable done;  // a launch finished its last block
  std::deque<Launch*> queue;
  std::atomic<unsigned> queued{0};  // launches in the queue
  unsigned busyWorkers = 0;         // running blocks now
  std::vector<StackSet*> idleStackSets;
  unsigned stackSets = 0;                // mapped so far, at most kMaxStackSets
  std::condition_variable stackSetIdle;  // a worker gave its stack set back
};
Grids& grids = *new Grids;

char* stackBottom(const Worker& w, size_t i) {
  return w.stacks->stacks + i * (kStackBytes + kGuardBytes) + kGuardBytes;
}
size_t stackBytes(size_t i) { return kStackBytes - i % kStaggers * kStackStagger; }

// Switches from the running context to thread `next` of the block, or to the worker when
// `next` is the thread count. A context that has ended passes a null fakeStackSave.
void switchTo(Worker& w, FiberContext* from, void** fakeStackSave, size_t next) {
#ifdef CPUDEVICE_ASAN
  if (next == w.count)
    __sanitizer_start_switch_fiber(fakeStackSave, w.workerStackBottom, w.workerStackBytes);
  else
    __sanitizer_start_switch_fiber(fakeStackSave, stackBottom(w, next), stackBytes(next));
#else
  (void)fakeStackSave;
#endif
  FiberContext to = w.scheduler;
  if (next != w.count) {
    w.current = next;
    threadIdx = w.threads[next].index;
    to = w.threads[next].context;
    // A block's fibers outgrow L1 together; fetch the stack of the one after the next
    // while this one runs: the frames a suspended fiber keeps above its saved context, or
    // those a new one is about to build below it.
    if (next + 1 < w.count) {
      const char* sp = static_cast<const char*>(w.threads[next + 1].context);
      for (int line = -5; line < 6; ++line) __builtin_prefetch(sp + 64 * line, 1);
    }
  }
  switchFiber(from, to);
#ifdef CPUDEVICE_ASAN
  __sanitizer_finish_switch_fiber(fakeStackSave ? *fakeStackSave : nullptr, nullptr, nullptr);
#endif
}

// The running GPU thread waits at the barrier or has ended: the next thread of this phase
// runs, or, after the last one, the next phase starts or the block is over.
void leaveGpuThread(Worker& w, GpuThreadState state) {
  GpuThread& self = w.threads[w.current];
  self.state = state;
  w.waiting += state == GpuThreadState::AtBarrier;
  size_t next = w.current + 1;
  while (next < w.count && w.threads[next].state != GpuThreadState::Running) ++next;
  if (state == GpuThreadState::Faulted) {
    next = w.count;
  } else if (next == w.count && w.waiting != 0) {
    // Every thread that has not ended must be waiting: a barrier is for the whole block.
    if (w.waiting != w.count) {
      w.blockError = cudaErrorLaunchFailure;
    } else {
      for (size_t i = 0; i < w.count; ++i) w.threads[i].state = GpuThreadState::Running;
      w.waiting = 0;
      next = 0;
    }
  }
  const bool ends = state != GpuThreadState::AtBarrier;
  if (next == w.current && !ends) return;  // a block of one thread passes its own barrier
  switchTo(w, &self.context, ends ? nullptr : &self.fakeStack, next);
}

[[noreturn]] void gpuThreadMain() {
  Worker& w = *worker;
#ifdef CPUDEVICE_ASAN
  __sanitizer_finish_switch_fiber(nullptr, nullptr, nullptr);
#endif
  GpuThreadState end = GpuThreadState::Faulted;
  try {
    w.launch->work->runThread(w.launch->work->closure);
    end = GpuThreadState::Finished;
  } catch (...) {  // device code's own exceptions
    w.blockError = cudaErrorLaunchFailure;
  }
  leaveGpuThread(w, end);
  __builtin_unreachable();  // an ended fiber is never resumed
}

// Runs one block to its end; the error when it faulted, only part of it reached a barrier,
// or it wrote past its dynamic shared memory.
cudaError_t runBlock(Worker& w, const Launch& launch, unsigned long long linear) {
  const dim3 g = launch.grid, b = launch.block;
  blockIdx = {static_cast<unsigned>(linear % g.x), static_cast<unsigned>(linear / g.x % g.y),
              static_cast<unsigned>(linear / g.x / g.y)};
  if (w.stacks == nullptr) return cudaErrorLaunchOutOfResources;
  blockDim = b;
  gridDim = g;
#ifdef CPUDEVICE_ASAN
  const size_t guardBytes = 0;
  ASAN_UNPOISON_MEMORY_REGION(blockShared, kMaxSharedBytesPerBlock);
  ASAN_POISON_MEMORY_REGION(blockShared + launch.sharedBytes, kMaxSharedBytesPerBlock - launch.sharedBytes);
#else
  const size_t guardBytes = std::min(kSharedGuardBytes, kMaxSharedBytesPerBlock - launch.sharedBytes);
#endif
  std::memset(blockShared, kUnwrittenSharedByte, launch.sharedBytes + guardBytes);
  if (w.staticShared.size) std::memset(w.staticShared.begin, kUnwrittenSharedByte, w.staticShared.size);
  w.count = size_t{b.x} * b.y * b.z;
  // Stacks are readied as blocks first need them: most launches use 64 or 128 threads. A
  // guard that cannot be set (the process is out of mappings) fails the launch.
  for (StackSet& set = *w.stacks; set.ready < w.count; ++set.ready) {
    char* bottom = stackBottom(w, set.ready);
    cudaError_t status = injectedFault("mprotect");
    if (status == cudaSuccess && !readyStack(bottom - kGuardBytes, kGuardBytes, kStackBytes))
      status = cudaErrorLaunchOutOfResources;
    if (status != cudaSuccess) return status;
    (void)VALGRIND_STACK_REGISTER(bottom, bottom + kStackBytes);
  }
  for (size_t i = 0; i < w.count; ++i) {
#ifdef CPUDEVICE_ASAN
    ASAN_UNPOISON_MEMORY_REGION(stackBottom(w, i), kStackBytes);
#endif
    w.threads[i] = {makeFiber(stackBottom(w, i), stackBytes(i), gpuThreadMain), GpuThreadState::Running,
                    {static_cast<unsigned>(i % b.x), static_cast<unsigned>(i / b.x % b.y),
                     static_cast<unsigned>(i / b.x / b.y)},
                    nullptr};
  }
  w.launch = &launch;
  w.waiting = 0;
  w.blockError = cudaSuccess;
  switchTo(w, &w.scheduler, &w.schedulerFakeStack, 0);
  w.launch = nullptr;
  const unsigned char* guard = blockShared + launch.sharedBytes;
  if (w.blockError == cudaSuccess &&
      !std::all_of(guard, guard + guardBytes, [](unsigned char byte) { return byte == kUnwrittenSharedByte; }))
    return cudaErrorLaunchFailure;
  return w.blockError;
}

// An idle stack set, mapped if there are fewer than kMaxStackSets, or the next one given
// back; null when no mapping can be made. Called with the grids' mutex held.
StackSet* takeStackSet(Grids& pool, std::unique_lock<std::mutex>& lock) {
  pool.stackSetIdle.wait(lock, [&] { return !pool.idleStackSets.empty() || pool.stackSets < kMaxStackSets; });
  if (!pool.idleStackSets.empty()) {
    StackSet* set = pool.idleStackSets.back();
    pool.idleStackSets.pop_back();
    return set;
  }
  if (injectedFault("mmap") != cudaSuccess) return nullptr;
  char* region = reserveStacks(kStackSetBytes);
  if (region == nullptr) return nullptr;
  ++pool.stackSets;
  return new StackSet{region};
}

// A chunk of the first queued launch's blocks; false when the queue was empty.
bool runLaunchChunk(Grids& pool, Worker& w) {
  std::unique_lock<std::mutex> lock(pool.mutex);
  if (pool.queue.empty()) return false;
  Launch& launch = *pool.queue.front();
  // Chunks shrink as the grid drains, so that the last blocks spread over all workers.
  const unsigned long long remaining = launch.blockCount - launch.nextBlock;
  const unsigned long long chunk = std::max<unsigned long long>(1, remaining / (2 * std::max(1u, startedWorkers())));
  const unsigned long long first = launch.nextBlock;
  launch.nextBlock += chunk;
  if (launch.nextBlock == launch.blockCount) {
    pool.queue.pop_front();
    pool.queued.fetch_sub(1);
  }
  cudaError_t error = launch.error;
  ++pool.busyWorkers;
  w.stacks = takeStackSet(pool, lock);
  lock.unlock();
  kernelBytesRead = kernelBytesWritten = 0;
  kernelMemory = launch.memory;
  for (unsigned long long block = first; error == cudaSuccess && block < first + chunk; ++block)
    error = runBlock(w, launch, block);
  lock.lock();
  if (w.stacks != nullptr) {
    pool.idleStackSets.push_back(w.stacks);
    pool.stackSetIdle.notify_one();
    w.stacks = nullptr;
  }
  if (launch.error == cudaSuccess) launch.error = error;
  --pool.busyWorkers;
  launch.bytesRead += kernelBytesRead;
  launch.bytesWritten += kernelBytesWritten;
  launch.finishedBlocks += chunk;
  if (launch.finishedBlocks == launch.blockCount) pool.done.notify_all();
  return true;
}

// What a thread needs to run blocks: its Worker, the blocks' shared memory, its own stack's
// bounds; set up on a worker, or on a caller when no worker could be started.
struct BlockRunner {
  Worker w;
  BlockRunner() {
    w.threads.resize(kMaxThreadsPerBlock);
    blockShared = static_cast<unsigned char*>(::operator new(kMaxSharedBytesPerBlock, std::align_val_t{64}));
    currentThreadStack(&w.workerStackBottom, &w.workerStackBytes);
    worker = &w;
    w.staticShared = staticSharedMemory();
  }
  ~BlockRunner() {
    worker = nullptr;
    ::operator delete(blockShared, std::align_val_t{64});
  }
  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;
};

// What the workers are handed of the grids: a block runner each, and chunks of blocks.
const BlockWork kBlockWork{
    [] { return static_cast<void*>(new BlockRunner); },
    [](void* runner) { delete static_cast<BlockRunner*>(runner); },
    [](void* runner) { return grids.queued.load() != 0 && runLaunchChunk(grids, static_cast<BlockRunner*>(runner)->w); },
    [] {
      std::lock_guard<std::mutex> lock(grids.mutex);
      return !grids.queue.empty() || grids.busyWorkers != 0;
    },
    [] {
      for (StackSet* set : grids.idleStackSets) {
        releaseStacks(set->stacks, kStackSetBytes);
        delete set;
      }
      grids.idleStackSets.clear();
    }};
const bool blockWorkSet = (setBlockWork(&kBlockWork), true);

bool validConfiguration(dim3 grid, dim3 block, size_t sharedBytes) {
  const unsigned long long threads = 1ULL * block.x * block.y * block.z;
  return grid.x != 0 && grid.y != 0 && grid.z != 0 && grid.x <= 0x7FFFFFFFu && grid.y <= 65535 &&
         grid.z <= 65535 && threads != 0 && threads <= kMaxThreadsPerBlock && block.x <= 1024 && block.y <= 1024 &&
         block.z <= 64 && sharedBytes <= kMaxSharedBytesPerBlock;
}

std::string describeDim(dim3 d) {
  return std::to_string(d.x) + "," + std::to_string(d.y) + "," + std::to_string(d.z);
}

}  // namespace


namespace {

// Runs a grid on the workers and returns when it is done, with the first fault of a block.
cudaError_t runGrid(dim3 grid, dim3 block, size_t sharedBytes, const KernelLaunch& work, const KernelMemory& memory,
                    unsigned long long* bytesRead, unsigned long long* bytesWritten) {
  Launch l{&work, &memory, grid, block, sharedBytes, 1ULL * grid.x * grid.y * grid.z};
  const WorkersInUse inUse;
  const bool noWorkers = startedWorkers() == 0;  // the workers start at the first launch
  Grids& p = grids;
  std::unique_lock<std::mutex> lock(p.mutex);
  p.queue.push_back(&l);
  p.queued.fetch_add(1);
  wakeWorkers();
  if (noWorkers) {
    // No worker: the caller runs blocks, its own or other callers', as a worker would.
    lock.unlock();
    {
      const SignalsBlocked noSignals;
      BlockRunner runner;
      while (runLaunchChunk(p, runner.w)) {
      }
    }
    lock.lock();
  }
  p.done.wait(lock, [&] { return l.finishedBlocks == l.blockCount; });
  *bytesRead = l.bytesRead;
  *bytesWritten = l.bytesWritten;
  return l.error;
}

}  // namespace

cudaError_t launch(const void* kernel, dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream,
                   const KernelLaunch& work) {
  (void)kernel;
  cudaError_t status = injectedFault("cudaLaunchKernel");
  if (status == cudaSuccess) status = kernelImageStatus();
  if (status == cudaSuccess && (stream != nullptr || !validConfiguration(grid, block, sharedBytes)))
    status = cudaErrorInvalidConfiguration;
  const std::string details = "grid=" + describeDim(grid) + " block=" + describeDim(block) +
                              " shared=" + std::to_string(sharedBytes) + " args=" + work.arguments;
  finish("cudaLaunchKernel", status, details);
  if (status != cudaSuccess) return status;

  // The allocations that the arguments point into stay in use until the grid is done.
  KernelMemory memory{};
  Allocation* used[KernelMemory::kMaxRanges] = {};
  for (unsigned i = 0; i < work.pointerCount; ++i)
    if ((used[i] = acquireRange(work.pointers[i], 0)) != nullptr) {
      allocationBounds(used[i], &memory.begin[memory.count], &memory.end[memory.count]);
      ++memory.count;
    }
  unsigned long long bytesRead = 0, bytesWritten = 0;
  const cudaError_t fault = work.runHost
                                ? work.runHost(work.closure, HostLaunch{grid, block, sharedBytes, &memory})
                                : runGrid(grid, block, sharedBytes, work, memory, &bytesRead, &bytesWritten);
  if (fault != cudaSuccess) recordKernelFault(fault);
  for (Allocation* a : used) releaseRange(a);
  recordKernelTraffic(bytesRead, bytesWritten);
  return cudaSuccess;
}

cudaError_t checkDeviceAccess(const KernelMemory& memory, const void* p, size_t bytes, size_t alignment) {
  const auto address = reinterpret_cast<uintptr_t>(p);
  if (address % alignment != 0) return cudaErrorMisalignedAddress;
  if (bytes == 0) return cudaSuccess;
  for (unsigned i = 0; i < memory.count; ++i)
    if (address >= memory.begin[i] && address < memory.end[i] && memory.end[i] - address >= bytes) return cudaSuccess;
  return cudaErrorIllegalAddress;
}

// A faulting GPU thread is left where it stands, not unwound: device code holds nothing to
// release, its fiber's stack is reused as it is, and the device's own faults throw no C++
// exception, whose per-thread state a Windows DLL's C++ runtime would leave behind with a
// callback into the library for when the thread ends, even after the library is unloaded.
void kernelFault(cudaError_t error) {
  if (worker == nullptr || worker->launch == nullptr) std::abort();  // device code runs on fibers only
  worker->blockError = error;
  leaveGpuThread(*worker, GpuThreadState::Faulted);
  __builtin_unreachable();  // a faulted fiber is never resumed
}

}  // namespace cpudevice

void __syncthreads() {
  using namespace cpudevice;
  if (worker != nullptr && worker->launch != nullptr) leaveGpuThread(*worker, GpuThreadState::AtBarrier);
}

void __trap() { cpudevice::kernelFault(cudaErrorLaunchFailure); }
