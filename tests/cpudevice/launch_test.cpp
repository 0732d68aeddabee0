// Kernel launches on the CPU device: configuration checks, the grid, shared memory and the
// barrier, faults inside kernels, and launches from several host threads at once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <pthread.h>
#endif

#include "../system.h"
#include "fixture.h"

namespace {

// Shared by the tests that must know whether a kernel body ran; each sets it to 0 before its
// launches. They read it right after launch() without a synchronize, so they rely on this device
// having run the whole grid when the launch call returns.
std::atomic<int> threadsRun{0};

__global__ void countThreads() { ++threadsRun; }

// Each thread writes its index to the tile and then reads its neighbour's.
__global__ void rotateThroughSharedMemory(int32_t* out, bool withBarrier) {
  int32_t* tile = static_cast<int32_t*>(cpudevice::blockSharedMemory());
  const unsigned t = threadIdx.x;
  // The value names its writer: thread 5 of block 2 stores 2005. Block and thread cannot be
  // confused as long as a block has at most 1000 threads, which holds for the launches here.
  tile[t] = static_cast<int32_t>(blockIdx.x * 1000 + t);
  if (withBarrier) __syncthreads();
  // The index wraps, so the last thread reads tile[0]. That is the one word already written when
  // the threads run one after another without a barrier.
  out[blockIdx.x * blockDim.x + t] = tile[(t + 1) % blockDim.x];
}

// Numbers blocks and threads with x running fastest, then y, then z, and gives each thread its own
// output word, so a skipped, repeated or misnumbered thread shows up in the buffer.
__global__ void recordIndices(uint32_t* out) {
  const unsigned block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  const unsigned thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
  const unsigned perBlock = blockDim.x * blockDim.y * blockDim.z;
  // The shift binds before the or: block in the upper 16 bits, thread in the lower 16. Thread 5 of
  // block 3, with 24 threads a block, writes 0x00030005 at index 77. Block and thread must both
  // stay below 65536.
  out[block * perBlock + thread] = block << 16 | thread;
}

// Half of the block waits at a barrier that the other half leaves without reaching. The device
// must report this as a launch failure rather than hang.
__global__ void barrierInEvenThreadsOnly() {
  if (threadIdx.x % 2 == 0) __syncthreads();
}

// sharedWords is the size of the block's dynamic shared memory in words, so the index is the first
// word past its end.
__global__ void writePastSharedMemory(unsigned sharedWords) {
  if (threadIdx.x == 0) static_cast<int32_t*>(cpudevice::blockSharedMemory())[sharedWords] = 1;
}

// Traps only if the grid has a block of that number and its blocks have at least four threads; a
// smaller launch would run without a fault.
__global__ void trapInBlock(unsigned faultyBlock) {
  if (blockIdx.x == faultyBlock && threadIdx.x == 3) __trap();
}

// The arguments travel as untyped addresses, so nothing converts them to the kernel's parameter
// types: callers must pass exactly those types, hence literals such as 17u and size_t{0} at the
// calls.
template <class... Params, class... Args>
cudaError_t launch(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared, Args... values) {
  // The addresses point at this function's own parameters, which live until the launch call
  // returns. The closing nullptr keeps the array from having zero length for a kernel without
  // arguments.
  void* args[] = {&values..., nullptr};
  return cudaLaunchKernel(kernel, grid, block, args, shared);
}

// Each thread reads `reads` words and writes one.
__global__ void readAndWrite(const int32_t* in, int32_t* out, unsigned reads) {
  const unsigned t = blockIdx.x * blockDim.x + threadIdx.x;
  int32_t sum = 0;
  // Neighbouring threads read overlapping windows: thread t reads in[t] to in[t + reads - 1]. With
  // 512 threads and 3 reads the last word touched is in[513], so the input must be longer than the
  // output.
  for (unsigned i = 0; i < reads; ++i) sum += __ldg(in + t + i);
  __stcs(out + t, sum);
}

// Thread 0 reads the word at `in + offset` (a byte offset) and stores it at `out`.
__global__ void loadAt(const char* in, size_t offset, int32_t* out) {
  // The offset is added in bytes before the cast, which is what lets a test form a misaligned
  // address. One thread does the access, so a launch makes at most one load.
  if (threadIdx.x == 0) __stcs(out, __ldg(reinterpret_cast<const int32_t*>(in + offset)));
}

// A handshake between test and kernel: the kernel raises the first flag once it runs, the test
// raises the second to let it end. Being globals, both must be lowered before the kernel is
// launched.
std::atomic<bool> kernelStarted{false}, kernelMayFinish{false};

// Holds its block until the test lets it finish, then writes to its buffer.
__global__ void writeWhenAllowed(int32_t* out) {
  // The other threads leave at once, so a single thread spins and writes.
  if (threadIdx.x != 0) return;
  kernelStarted = true;
  while (!kernelMayFinish) std::this_thread::yield();
  __stcs(out, 7);
}

// Each block's thread 0 reports what its static shared word held before it wrote it.
__global__ void readStaticSharedBeforeWriting(uint32_t* seen) {
  __shared__ uint32_t word[1];
  if (threadIdx.x == 0) {
    __stcs(seen + blockIdx.x, word[0]);
    word[0] = 0x12345678u;
  }
}

#if !defined(_WIN32)  // Windows has no signals to block
// Reports whether the worker that runs it takes signals meant for the process.
__global__ void reportSignalMask(int32_t* blocked) {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  if (threadIdx.x == 0) {
    __stcs(blocked, (sigismember(&mask, SIGINT) && sigismember(&mask, SIGTERM) && sigismember(&mask, SIGQUIT) &&
                     sigismember(&mask, SIGUSR2) && sigismember(&mask, SIGPROF))
                        ? 1
                        : 0);
    __stcs(blocked + 1, sigismember(&mask, SIGSEGV) ? 1 : 0);
  }
}
#endif


// Each GPU thread keeps ten values in vector registers across two barriers, while every
// other thread of the block runs, and between them half the threads throw and catch an
// exception on their fiber's stack. (Windows keeps xmm6 to xmm15 across calls, so a switch
// must save them, and it checks every frame an exception passes against the thread's stack
// bounds, which a switch must carry.)
#if defined(__x86_64__)
#define IN_VECTOR_REGISTER "+x"
#else
#define IN_VECTOR_REGISTER "+w"
#endif
__global__ void keepRegistersAndCatchOnTheFiber(int32_t* kept) {
  const double t = threadIdx.x;
  double v0 = t + 0.5, v1 = t + 1.5, v2 = t + 2.5, v3 = t + 3.5, v4 = t + 4.5, v5 = t + 5.5, v6 = t + 6.5,
         v7 = t + 7.5, v8 = t + 8.5, v9 = t + 9.5;
  asm volatile(""
               : IN_VECTOR_REGISTER(v0), IN_VECTOR_REGISTER(v1), IN_VECTOR_REGISTER(v2), IN_VECTOR_REGISTER(v3),
                 IN_VECTOR_REGISTER(v4), IN_VECTOR_REGISTER(v5), IN_VECTOR_REGISTER(v6), IN_VECTOR_REGISTER(v7),
                 IN_VECTOR_REGISTER(v8), IN_VECTOR_REGISTER(v9));
  __syncthreads();
  int32_t caught = 0;
  try {
    if (threadIdx.x % 2 == 1) throw std::runtime_error("thrown on a fiber");
  } catch (const std::runtime_error&) {
    caught = 2;
  }
  __syncthreads();
  asm volatile(""
               : IN_VECTOR_REGISTER(v0), IN_VECTOR_REGISTER(v1), IN_VECTOR_REGISTER(v2), IN_VECTOR_REGISTER(v3),
                 IN_VECTOR_REGISTER(v4), IN_VECTOR_REGISTER(v5), IN_VECTOR_REGISTER(v6), IN_VECTOR_REGISTER(v7),
                 IN_VECTOR_REGISTER(v8), IN_VECTOR_REGISTER(v9));
  const double sum = v0 + v1 + v2 + v3 + v4 + v5 + v6 + v7 + v8 + v9;
  kept[blockIdx.x * blockDim.x + threadIdx.x] =
      caught + (v0 == t + 0.5 && v5 == t + 5.5 && v9 == t + 9.5 && sum == 10 * t + 50 ? 1 : 0);
}

// A kernel that throws out of its own code ends its launch with a launch failure.
__global__ void throwOutOfTheKernel() {
  if (threadIdx.x == 3) throw std::runtime_error("not caught in the kernel");
}

// A frame larger than a GPU thread's stack and its guard together: without probes its far
// end would land on the stack of the thread below.
constexpr size_t kLargeFrame = UNDER_ADDRESS_SANITIZER ? 320 * 1024 : 64 * 1024;
// Inlined, the large array would become part of the kernel's own frame and burden every thread;
// kept apart, it exists only on the stack of the thread that makes the call.
__device__ __attribute__((noinline)) int32_t useLargeFrame() {
  volatile char local[kLargeFrame];
  asm volatile("" : : "r"(local) : "memory");  // its address escapes, so the whole frame is real
  local[0] = 1;
  // Writing both ends touches the far end of the frame wherever the stack grows, without stepping
  // through the pages between.
  local[kLargeFrame - 1] = 2;
  return local[0] + local[kLargeFrame - 1];
}
__global__ void largeLocalArray(int32_t* out) {
  // volatile keeps the 42 in memory across both barriers, so the last comparison reads the stack
  // again instead of a value the compiler remembered.
  volatile int32_t mine = 42;
  __syncthreads();  // thread 0 waits here, its variable on its stack
  // Thread 1 makes the call while the others have passed the first barrier and have their
  // variables live on their stacks; the second barrier holds the check back until the call is
  // over.
  if (threadIdx.x == 1) __stcs(out, useLargeFrame());
  __syncthreads();
  if (threadIdx.x == 0 && mine != 42) __trap();
}

// A kernel with a host implementation: each GPU thread writes 1, the host code writes 2.
__global__ void markByThreads(int32_t* out) { __stcs(out + blockIdx.x * blockDim.x + threadIdx.x, 1); }
// Stands in for the whole grid at once: it checks the full range the threads would write, and only
// then fills it. On a fault it returns the error with nothing written.
cudaError_t markByHost(const cpudevice::HostLaunch& launch, int32_t* out) {
  // Widening one factor first makes the product 64 bits wide. Only the x extents count, as in the
  // thread version's index.
  const size_t words = size_t{launch.grid.x} * launch.block.x;
  if (cudaError_t fault = cpudevice::checkDeviceAccess(*launch.memory, out, 4 * words, 4)) return fault;
  std::fill(out, out + words, 2);
  return cudaSuccess;
}
// The variable exists so that the registration runs during static initialisation, before any test
// launches the kernel.
const bool markRegistered = cpudevice::registerHostKernel(markByThreads, markByHost);

using Launch = CpuDeviceTest;

TEST_F(Launch, AKernelsHostImplementationRunsInPlaceOfItsThreadsAfterTheSameChecks) {
  std::vector<int32_t> host(256);
  // The mark tells which implementation ran: 2 can come only from the host code, 1 only from the
  // threads.
  for (const auto& [engine, mark] : {std::pair{"host", 2}, std::pair{"threads", 1}}) {
    // configure() resets the device and with it the buffers, so each engine needs its own
    // allocation after this line.
    configure({{"CPUDEVICE_ENGINE", engine}});
    int32_t* out = nullptr;
    ASSERT_EQ(cudaMalloc(&out, 4 * 256), cudaSuccess);
    ASSERT_EQ(launch(markByThreads, dim3(4), dim3(64), 0, out), cudaSuccess) << engine;
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(host.data(), out, 4 * 256, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(host, std::vector<int32_t>(256, mark)) << engine;
    EXPECT_EQ(launch(markByThreads, dim3(0), dim3(64), 0, out), cudaErrorInvalidConfiguration) << engine;
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    // 8 blocks of 64 threads need 512 words, or 2048 bytes, but the buffer has 1024. The launch is
    // still accepted; the fault shows at the synchronize.
    EXPECT_EQ(launch(markByThreads, dim3(8), dim3(64), 0, out), cudaSuccess);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress) << engine << ": past the buffer, as on a GPU";
    EXPECT_EQ(cudaFree(out), cudaSuccess);
  }
}

TEST_F(Launch, StaticSharedMemoryHoldsGarbageAtEachBlocksStart) {
  uint32_t* seen = nullptr;
  ASSERT_EQ(cudaMalloc(&seen, 4 * 64), cudaSuccess);
  ASSERT_EQ(launch(readStaticSharedBeforeWriting, dim3(64), dim3(32), 0, seen), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<uint32_t> host(64);
  ASSERT_EQ(cudaMemcpy(host.data(), seen, 4 * 64, cudaMemcpyDeviceToHost), cudaSuccess);
  for (uint32_t word : host) EXPECT_EQ(word, 0xA5A5A5A5u) << "not what an earlier block left";
  EXPECT_EQ(cudaFree(seen), cudaSuccess);
}

#if !defined(_WIN32)
TEST_F(Launch, WorkersTakeOnlyTheFaultsOfTheirOwnCode) {
  int32_t* blocked = nullptr;
  ASSERT_EQ(cudaMalloc(&blocked, 8), cudaSuccess);
  ASSERT_EQ(launch(reportSignalMask, dim3(1), dim3(32), 0, blocked), cudaSuccess);
  int32_t host[2] = {};
  ASSERT_EQ(cudaMemcpy(host, blocked, 8, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(host[0], 1) << "asynchronous signals are blocked";
  EXPECT_EQ(host[1], 0) << "a fault in device code is still delivered";
  EXPECT_EQ(cudaFree(blocked), cudaSuccess);
}

#endif

TEST_F(Launch, AFrameLargerThanTheStackFaultsInsteadOfCorruptingAnotherThread) {
  GTEST_FLAG_SET(death_test_style, deathTestStyle());
  EXPECT_EXIT(
      {
        int32_t* out = nullptr;
        if (cudaMalloc(&out, 4) == cudaSuccess && launch(largeLocalArray, dim3(1), dim3(64), 0, out) == cudaSuccess)
          std::exit(cudaDeviceSynchronize() == cudaSuccess ? 0 : 3);
        std::exit(4);
      },
      endedByMemoryFault, "");
}

TEST_F(Launch, AGpuThreadKeepsItsRegistersAcrossSwitchesAndItsExceptionsOnItsFiber) {
  int32_t* kept = nullptr;
  ASSERT_EQ(cudaMalloc(&kept, 4 * 4 * 64), cudaSuccess);
  ASSERT_EQ(launch(keepRegistersAndCatchOnTheFiber, dim3(4), dim3(64), 0, kept), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<int32_t> host(4 * 64);
  ASSERT_EQ(cudaMemcpy(host.data(), kept, 4 * 4 * 64, cudaMemcpyDeviceToHost), cudaSuccess);
  for (int i = 0; i < 4 * 64; ++i) {
    EXPECT_EQ(host[i] & 1, 1) << "thread " << i << " lost its registers";
    EXPECT_EQ(host[i] >> 1, i % 2) << "thread " << i << ": only the odd ones throw, and each catches its own";
  }
  ASSERT_EQ(launch(throwOutOfTheKernel, dim3(2), dim3(32), 0), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaFree(kept), cudaSuccess);
}

TEST_F(Launch, DeviceAccessesOutsideAnAllocationOrMisalignedFaultAsOnAGpu) {
  int32_t* buffer = nullptr;
  ASSERT_EQ(cudaMalloc(&buffer, 64), cudaSuccess);
  const char* bytes = reinterpret_cast<const char*>(buffer);
  int32_t host[16] = {};
  // The buffer has 64 bytes, so offset 60 is its last word and 64 the first word outside. Offset
  // 62 is both misaligned and over the end, and the misalignment is what gets reported.
  const struct {
    const char* what;
    const char* in;
    size_t offset;
    cudaError_t expected;
  } cases[] = {
      {"aligned, inside", bytes, 60, cudaSuccess},
      {"two bytes off a word", bytes, 2, cudaErrorMisalignedAddress},
      {"the word after the end", bytes, 64, cudaErrorIllegalAddress},
      {"straddling the end", bytes, 62, cudaErrorMisalignedAddress},
      {"host memory", reinterpret_cast<const char*>(host), 0, cudaErrorIllegalAddress},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(launch(loadAt, dim3(1), dim3(32), 0, c.in, c.offset, buffer), cudaSuccess) << c.what;
    // Taking the fault here also clears it, so each case starts without an error from the one
    // before.
    EXPECT_EQ(cudaDeviceSynchronize(), c.expected) << c.what;
  }
  EXPECT_EQ(cudaFree(buffer), cudaSuccess);
  int32_t* freed = buffer;
  // Both pointers now refer to freed memory; the launch is accepted all the same, and the error
  // waits for the synchronize.
  EXPECT_EQ(launch(loadAt, dim3(1), dim3(32), 0, bytes, size_t{0}, freed), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorIllegalAddress) << "a freed buffer is no device memory";
}

TEST_F(Launch, AFreeWaitsForTheKernelThatUsesTheBufferAndLaterUseFails) {
  int32_t* buffer = nullptr;
  ASSERT_EQ(cudaMalloc(&buffer, 64), cudaSuccess);
  kernelStarted = kernelMayFinish = false;
  cudaError_t kernelStatus = cudaErrorUnknown;
  // The launch and its synchronize share one host thread because errors are kept per host thread;
  // the main thread would not see this kernel's fault.
  std::thread blurring([&] {
    kernelStatus = launch(writeWhenAllowed, dim3(1), dim3(64), 0, buffer);
    if (kernelStatus == cudaSuccess) kernelStatus = cudaDeviceSynchronize();
  });
  while (!kernelStarted) std::this_thread::yield();
  std::atomic<bool> freed{false};
  std::thread freeing([&] {
    EXPECT_EQ(cudaFree(buffer), cudaSuccess);
    freed = true;
  });
  // Time for a free that does not wait to return. A slow machine can only hide such a free, not
  // make a correct one fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Not an ASSERT: returning here would destroy two joinable threads, which terminates the
  // process.
  EXPECT_FALSE(freed) << "the free returned while a kernel still used the buffer";
  // Must come before the joins, since both threads depend on the kernel ending.
  kernelMayFinish = true;
  blurring.join();
  freeing.join();
  EXPECT_EQ(kernelStatus, cudaSuccess) << "the kernel ran to its end on live memory";
  int32_t word = 0;
  EXPECT_EQ(cudaMemcpy(&word, buffer, 4, cudaMemcpyDeviceToHost), cudaErrorInvalidValue) << "freed";
}

TEST_F(Launch, CountsTheDeviceMemoryTrafficOfEachLaunchAndCopy) {
  int32_t *in = nullptr, *out = nullptr;
  ASSERT_EQ(cudaMalloc(&in, 4 * 1024), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&out, 4 * 512), cudaSuccess);
  std::vector<int32_t> host(1024, 1);
  (void)cpudevice::takeTraffic();
  ASSERT_EQ(cudaMemcpy(in, host.data(), 4 * 1024, cudaMemcpyHostToDevice), cudaSuccess);
  // 512 threads run each time, so the launches read 512 * 4 = 2048 and 512 * 3 * 4 = 6144 bytes,
  // overlapping reads counted each time, and write 2048 bytes each.
  for (unsigned reads : {1u, 3u}) ASSERT_EQ(launch(readAndWrite, dim3(8), dim3(64), 0, (const int32_t*)in, out, reads), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(host.data(), out, 4 * 100, cudaMemcpyDeviceToHost), cudaSuccess);
  const cpudevice::Traffic t = cpudevice::takeTraffic();
  EXPECT_EQ(t.hostToDeviceBytes, 4096u);
  EXPECT_EQ(t.deviceToHostBytes, 400u);
  ASSERT_EQ(t.launches, 2u);
  EXPECT_EQ(t.recentLaunches[0].bytesRead, 512u * 4);
  EXPECT_EQ(t.recentLaunches[1].bytesRead, 512u * 3 * 4);
  EXPECT_EQ(t.recentLaunches[1].bytesWritten, 512u * 4);
  // The input is all ones and the second launch overwrote the first one's sums, so each word is 3.
  EXPECT_EQ(host[0], 3);
  EXPECT_EQ(cpudevice::takeTraffic().launches, 0u) << "taking resets";
  EXPECT_EQ(cudaFree(in), cudaSuccess);
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}

TEST_F(Launch, RefusesConfigurationsAGpuRefusesAndRunsNothing) {
  // Each entry breaks one limit: a zero extent, a block wider than 1024 or deeper than 64, a grid
  // beyond 65535 in y or z or beyond 2^31 - 1 in x, or shared memory over 48 KiB. The 32 x 32 x 2
  // block has legal extents but 2048 threads, over the 1024 a block may have.
  struct Case {
    dim3 grid, block;
    size_t shared;
  } refused[] = {
      {{0, 1, 1}, {64, 1, 1}, 0},    {{1, 0, 1}, {64, 1, 1}, 0},      {{1, 1, 0}, {64, 1, 1}, 0},
      {{1, 1, 1}, {0, 1, 1}, 0},     {{1, 1, 1}, {1025, 1, 1}, 0},    {{1, 1, 1}, {32, 32, 2}, 0},
      {{1, 1, 1}, {1, 1, 65}, 0},    {{1, 65536, 1}, {1, 1, 1}, 0},   {{1, 1, 65536}, {1, 1, 1}, 0},
      {{0x80000000u, 1, 1}, {1, 1, 1}, 0}, {{1, 1, 1}, {64, 1, 1}, 48 * 1024 + 1},
  };
  threadsRun = 0;
  for (const Case& c : refused) {
    EXPECT_EQ(launch(countThreads, c.grid, c.block, c.shared), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
    // A refused launch leaves nothing to wait for, and its error was taken by the line above.
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  EXPECT_EQ(threadsRun, 0);
  // The largest accepted extents.
  EXPECT_EQ(launch(countThreads, dim3(1, 65535, 1), dim3(1), 0), cudaSuccess);
  EXPECT_EQ(launch(countThreads, dim3(1, 1, 65535), dim3(1), 0), cudaSuccess);
  EXPECT_EQ(launch(countThreads, dim3(1), dim3(1024), 48 * 1024), cudaSuccess);
  EXPECT_EQ(launch(countThreads, dim3(1), dim3(1, 1, 64), 0), cudaSuccess);
  EXPECT_EQ(threadsRun, 2 * 65535 + 1024 + 64);
}

TEST_F(Launch, RunsEveryThreadOfEveryBlockOnceWithItsIndices) {
  const dim3 grid(3, 2, 2), block(4, 3, 2);
  const size_t total = 12 * 24;
  uint32_t* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, total * 4), cudaSuccess);
  // Leaves 0xFFFFFFFF in any word that no thread writes, a value that no block and thread of this
  // grid can produce.
  ASSERT_EQ(cudaMemset(out, 0xFF, total * 4), cudaSuccess);
  ASSERT_EQ(launch(recordIndices, grid, block, 0, out), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::vector<uint32_t> host(total);
  ASSERT_EQ(cudaMemcpy(host.data(), out, total * 4, cudaMemcpyDeviceToHost), cudaSuccess);
  for (uint32_t i = 0; i < total; ++i) EXPECT_EQ(host[i], (i / 24) << 16 | i % 24) << i;
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}

// Every worker start from the first'th on fails, as in a process short of threads for good
// (the device tries again now and then).
std::string workerStartsFailFrom(int first) {
  std::string plan;
  for (int k = first; k < first + 200; ++k) plan += (plan.empty() ? "" : ",") + ("workerStart:" + std::to_string(k)) + "=cudaErrorUnknown";
  return plan;
}

// With these faults on the workers' starts: a grid with a barrier and a host job, each
// checked whole, then the workers there are on stderr; the exit status says what failed.
[[noreturn]] void runOnWhateverWorkersStarted(const std::string& faults) {
  setenv("CPUDEVICE_WORKERS", "4", 1);
  setenv("CPUDEVICE_ENGINE", "threads", 1);
  setenv("CPUDEVICE_FAULTS", faults.c_str(), 1);
  cpudevice::reconfigure();
  const unsigned blocks = 50, threads = 96;
  int32_t* out = nullptr;
  std::vector<int32_t> host(blocks * threads);
  if (cudaMalloc(&out, host.size() * 4) != cudaSuccess ||
      launch(rotateThroughSharedMemory, dim3(blocks), dim3(threads), threads * 4, out, true) != cudaSuccess ||
      cudaDeviceSynchronize() != cudaSuccess ||
      cudaMemcpy(host.data(), out, host.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess)
    std::exit(3);
  for (unsigned b = 0; b < blocks; ++b)
    for (unsigned t = 0; t < threads; ++t)
      if (host[b * threads + t] != static_cast<int32_t>(b * 1000 + (t + 1) % threads)) std::exit(4);
  std::vector<std::atomic<int>> runs(1000);
  cpudevice::parallelFor(
      1000, [](const void* c, unsigned i) { ++(*static_cast<std::vector<std::atomic<int>>*>(const_cast<void*>(c)))[i]; },
      &runs);
  for (const auto& r : runs)
    if (r != 1) std::exit(5);
  std::fprintf(stderr, "workers=%d\n", threadsNamed("cpudevice"));
  std::exit(0);
}

// A process short of threads starts fewer workers, or none: grids, barriers and host jobs
// still run whole, on the workers there are and on their callers.
TEST_F(Launch, RunsWholeWithFewerWorkersThanConfiguredOrNone) {
  GTEST_FLAG_SET(death_test_style, deathTestStyle());  // a child each: the pool starts once a process
  EXPECT_EXIT(runOnWhateverWorkersStarted(workerStartsFailFrom(3)), ::testing::ExitedWithCode(0), "workers=2");
  EXPECT_EXIT(runOnWhateverWorkersStarted(workerStartsFailFrom(1)), ::testing::ExitedWithCode(0), "workers=0");
}

TEST_F(Launch, BarrierOrdersSharedMemoryWritesBeforeReads) {
  const unsigned blocks = 200, threads = 128;
  int32_t* out = nullptr;
  ASSERT_EQ(cudaMalloc(&out, blocks * threads * 4), cudaSuccess);
  std::vector<int32_t> host(blocks * threads);
  for (bool withBarrier : {true, false}) {
    ASSERT_EQ(launch(rotateThroughSharedMemory, dim3(blocks), dim3(threads), threads * 4, out, withBarrier),
              cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(host.data(), out, host.size() * 4, cudaMemcpyDeviceToHost), cudaSuccess);
    int wrong = 0;
    for (unsigned b = 0; b < blocks; ++b)
      for (unsigned t = 0; t < threads; ++t) wrong += host[b * threads + t] != int32_t(b * 1000 + (t + 1) % threads);
    if (withBarrier) {
      EXPECT_EQ(wrong, 0);
    } else {
      // Each thread but the last reads a word its neighbour has not written yet.
      EXPECT_EQ(wrong, int(blocks * (threads - 1)));
      EXPECT_EQ(host[0], int32_t(0xA5A5A5A5)) << "unwritten shared memory shows its marker";
    }
  }
  EXPECT_EQ(cudaFree(out), cudaSuccess);
}

TEST_F(Launch, FaultsInsideAKernelShowAtSynchronize) {
  // The unary plus turns each lambda into a plain function pointer; without it the two would have
  // different types and could not share one list.
  for (auto start : {+[] { return launch(barrierInEvenThreadsOnly, dim3(4), dim3(64), 0); },
                     +[] { return launch(trapInBlock, dim3(50), dim3(64), 0, 17u); }}) {
    EXPECT_EQ(start(), cudaSuccess);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "the launch itself was accepted";
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure) << "a failed call is the last error";
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess) << "reported once";
  }
  threadsRun = 0;
  EXPECT_EQ(launch(countThreads, dim3(8), dim3(64), 0), cudaSuccess);
  EXPECT_EQ(threadsRun, 8 * 64) << "the device works after a faulted kernel";
}

TEST_F(Launch, AWritePastItsDynamicSharedMemoryIsALaunchFailure) {
  if (UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "AddressSanitizer reports such a write itself";
  // 256 bytes are 64 words, so index 64 is the first one outside.
  EXPECT_EQ(launch(writePastSharedMemory, dim3(3), dim3(64), 256, 64u), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
}

TEST_F(Launch, InjectedLaunchFaultRefusesWithoutRunning) {
  // The number picks the call that fails: the first launch runs its 64 threads, the second is
  // refused, and the count stays at 64.
  configure({{"CPUDEVICE_FAULTS", "cudaLaunchKernel:2=cudaErrorInvalidConfiguration"}});
  threadsRun = 0;
  EXPECT_EQ(launch(countThreads, dim3(1), dim3(64), 0), cudaSuccess);
  EXPECT_EQ(launch(countThreads, dim3(1), dim3(64), 0), cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  EXPECT_EQ(threadsRun, 64);
}

// CUDA 13 builds device code from compute capability 7.5 up: on an older device a launch is
// refused with nothing run, as a GPU without a kernel image for it refuses it.
TEST_F(Launch, ADeviceBelowTheLowestBuiltArchitectureRunsNoKernel) {
  configure({{"CPUDEVICE_DEVICES", "1000x4@7.0,1000x4@7.5"}});
  threadsRun = 0;
  ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
  EXPECT_EQ(launch(countThreads, dim3(1), dim3(64), 0), cudaErrorNoKernelImageForDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorNoKernelImageForDevice);
  EXPECT_STREQ(cudaGetErrorString(cudaErrorNoKernelImageForDevice),
               "no kernel image is available for execution on the device");
  EXPECT_EQ(threadsRun, 0);
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(launch(countThreads, dim3(1), dim3(64), 0), cudaSuccess);
  // The counter was not reset between the devices, so 64 also shows that the refused launch added
  // nothing.
  EXPECT_EQ(threadsRun, 64);
}

// Host jobs from more callers than the job slots (the rest run on their callers): every
// index runs once, and a call returns only when all of its indices have run.
TEST_F(Launch, HostJobsRunEachIndexOnceWhateverTheCallers) {
  const int hostThreads = 12, rounds = 300;
  const unsigned counts[] = {2, 3, 15, 16, 17, 100, 1000};
  std::vector<int> failures(hostThreads, 0);
  std::vector<std::thread> running;
  for (int h = 0; h < hostThreads; ++h)
    running.emplace_back([&, h] {
      std::vector<std::atomic<int>> runs(1000);
      for (int r = 0; r < rounds; ++r) {
        // Shifting by the caller's number gives simultaneous callers different job sizes: in round
        // 0 caller 0 asks for 2 indices and caller 6 for 1000.
        const unsigned count = counts[(h + r) % 7];
        // Only the part about to be used is cleared. An index of the previous job that ran after
        // its call had returned could then show up as a wrong count.
        for (unsigned i = 0; i < count; ++i) runs[i] = 0;
        cpudevice::parallelFor(count, [](const void* c, unsigned i) {
          auto& k = *static_cast<std::vector<std::atomic<int>>*>(const_cast<void*>(c));
          if (i % 7 == 0) std::this_thread::yield();  // some indices run long
          ++k[i];
        }, &runs);
        // Each caller writes its own element of failures, and the main thread reads them after the
        // joins, so no lock is needed.
        for (unsigned i = 0; i < count; ++i) failures[h] += runs[i] != 1;
      }
    });
  for (std::thread& t : running) t.join();
  for (int h = 0; h < hostThreads; ++h) EXPECT_EQ(failures[h], 0) << "host thread " << h;
}

// Workers that end as soon as they are idle: rounds of jobs and grids from several threads
// at once, each round started after the workers have ended, so that the callers race to
// start them again; every one runs whole, and idle, no worker is left.
TEST_F(Launch, WorkersThatEndWhenIdleStartAgainForEachJobAndGrid) {
  configure({{"CPUDEVICE_IDLE_END_MS", "1"}});
  const int hostThreads = 6, rounds = 40;
  std::vector<int> failures(hostThreads, 0);
  std::atomic<int> arrived{0};
  // Starts below 0 so that round 0, too, waits for the main thread's release.
  std::atomic<int> round{-1};
  int endedBeforeRound = 0;
  std::vector<std::thread> running;
  for (int h = 0; h < hostThreads; ++h)
    running.emplace_back([&, h] {
      std::vector<std::atomic<int>> runs(64);
      uint32_t* out = nullptr;
      // A failed allocation is counted, but the thread stays in the loop: the main thread waits
      // for all six arrivals each round and would otherwise wait forever.
      if (cudaMalloc(&out, 288 * 4) != cudaSuccess) ++failures[h];
      std::vector<uint32_t> host(288);
      for (int r = 0; r < rounds; ++r) {
        ++arrived;
        while (round.load() < r) std::this_thread::yield();  // all start round r together
        // Even rounds run host jobs and odd rounds grids, so both ways of starting the workers
        // meet a pool that has ended.
        if (r % 2 == 0) {
          for (auto& run : runs) run = 0;
          cpudevice::parallelFor(64, [](const void* c, unsigned i) {
            ++(*static_cast<std::vector<std::atomic<int>>*>(const_cast<void*>(c)))[i];
          }, &runs);
          for (auto& run : runs) failures[h] += run != 1;
        } else if (!out || cudaMemset(out, 0xFF, host.size() * 4) != cudaSuccess ||
                   launch(recordIndices, dim3(3, 2, 2), dim3(4, 3, 2), 0, out) != cudaSuccess ||
                   cudaDeviceSynchronize() != cudaSuccess ||
                   cudaMemcpy(host.data(), out, host.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess) {
          ++failures[h];
        } else {
          for (uint32_t i = 0; i < 288; ++i) failures[h] += host[i] != ((i / 24) << 16 | i % 24);
        }
      }
      if (out) cudaFree(out);
    });
  for (int r = 0; r < rounds; ++r) {
    while (arrived.load() < hostThreads * (r + 1)) std::this_thread::yield();
    // The last round's work is done: the workers end within a few milliseconds.
    for (int wait = 0; wait < 200 && threadsNamed("cpudevice") != 0; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Counted before the release, while all callers are held back, so no new work can have started
    // workers in between.
    endedBeforeRound += threadsNamed("cpudevice") == 0;
    round = r;
  }
  for (std::thread& t : running) t.join();
  for (int h = 0; h < hostThreads; ++h) EXPECT_EQ(failures[h], 0) << "host thread " << h;
  // Ending depends on timing, and a busy machine may miss the 200 ms wait in some rounds; 20 of
  // the 40 are enough to show that restarts were exercised.
  EXPECT_GE(endedBeforeRound, rounds / 2) << "the workers had ended before most rounds";
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(threadsNamed("cpudevice"), 0) << "idle workers end";
}

// A restart after the idle end that can start no worker (a process short of threads at that
// moment) leaves the callers to run the work, and the workers come back at a later call
// once threads can be had again, rather than never.
TEST_F(Launch, WorkersThatCouldNotStartAgainComeBackOnceThreadsCanBeHad) {
  // An idle end long enough that the workers are still there to be counted after a job,
  // where counting threads is slow (Wine under load).
  configure({{"CPUDEVICE_IDLE_END_MS", "250"}, {"CPUDEVICE_WORKERS", "4"}});
  std::vector<std::atomic<int>> runs(256);
  auto runJob = [&] {
    for (auto& run : runs) run = 0;
    cpudevice::parallelFor(256, [](const void* c, unsigned i) {
      ++(*static_cast<std::vector<std::atomic<int>>*>(const_cast<void*>(c)))[i];
    }, &runs);
    int wrong = 0;
    for (auto& run : runs) wrong += run != 1;
    return wrong;
  };
  auto workersAfterIdleEnd = [] {
    for (int wait = 0; wait < 500 && threadsNamed("cpudevice") != 0; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return threadsNamed("cpudevice");
  };
  EXPECT_EQ(runJob(), 0);
  EXPECT_EQ(threadsNamed("cpudevice"), 4);
  ASSERT_EQ(workersAfterIdleEnd(), 0);
  // The restart's worker starts fail, as under a pids limit: the caller runs the job alone.
  setenv("CPUDEVICE_FAULTS", "workerStart:1=cudaErrorUnknown", 1);
  cpudevice::reconfigure();
  EXPECT_EQ(runJob(), 0);
  EXPECT_EQ(threadsNamed("cpudevice"), 0);
  // Threads can be had again: a later call brings the workers back.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_EQ(runJob(), 0);
  EXPECT_EQ(threadsNamed("cpudevice"), 4);
  unsetenv("CPUDEVICE_WORKERS");
}

TEST_F(Launch, HostThreadsLaunchAtOnceAndEachSeesOnlyItsOwnErrors) {
  const int hostThreads = 8, rounds = 20, blocks = 64, threads = 64;
  std::vector<int> failures(hostThreads, 0);
  std::vector<std::thread> running;
  for (int h = 0; h < hostThreads; ++h)
    running.emplace_back([&, h] {
      int32_t* out = nullptr;
      // The cast to void lets the failure be counted in the return statement of a lambda that
      // returns nothing.
      if (cudaMalloc(&out, blocks * threads * 4) != cudaSuccess) return void(++failures[h]);
      std::vector<int32_t> host(blocks * threads);
      for (int r = 0; r < rounds; ++r) {
        // Odd threads fault in rounds 0, 5, 10 and 15 while even ones never do, so a leaked error
        // would appear in a thread that caused none.
        const bool faulty = h % 2 == 1 && r % 5 == 0;
        if (faulty) {
          failures[h] += launch(trapInBlock, dim3(blocks), dim3(threads), 0, 1u) != cudaSuccess;
          failures[h] += cudaDeviceSynchronize() != cudaErrorLaunchFailure;
          // Reading the last error also clears it, so the next round's check for success starts
          // clean.
          failures[h] += cudaGetLastError() != cudaErrorLaunchFailure;
          continue;
        }
        failures[h] += launch(rotateThroughSharedMemory, dim3(blocks), dim3(threads), threads * 4, out, true) !=
                       cudaSuccess;
        // Checked while other host threads may be faulting: their errors must not reach this one.
        failures[h] += cudaGetLastError() != cudaSuccess;
        failures[h] += cudaDeviceSynchronize() != cudaSuccess;
        failures[h] += cudaMemcpy(host.data(), out, host.size() * 4, cudaMemcpyDeviceToHost) != cudaSuccess;
        for (int b = 0; b < blocks; ++b)
          for (int t = 0; t < threads; ++t) failures[h] += host[b * threads + t] != b * 1000 + (t + 1) % threads;
      }
      failures[h] += cudaFree(out) != cudaSuccess;
    });
  for (std::thread& t : running) t.join();
  for (int h = 0; h < hostThreads; ++h) EXPECT_EQ(failures[h], 0) << "host thread " << h;
}

}  // namespace
