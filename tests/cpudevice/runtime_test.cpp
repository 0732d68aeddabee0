// The CPU device's runtime calls: devices, per-thread state, memory checks, faults, trace.
#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../system.h"
#include "fixture.h"

namespace {

using Runtime = CpuDeviceTest;

TEST_F(Runtime, SimulatedDevicesReportTheirClockMultiprocessorsAndComputeCapability) {
  configure({{"CPUDEVICE_DEVICES", "1500000x16,1200000x30@6.0,1x1@12.1"}});
  int count = -1;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 3);
  cudaDeviceProp prop{};
  int clock = 0;
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 1), cudaSuccess);
  ASSERT_EQ(cudaDeviceGetAttribute(&clock, cudaDevAttrClockRate, 1), cudaSuccess);
  EXPECT_EQ(prop.multiProcessorCount, 30);
  EXPECT_EQ(clock, 1200000);
  // Major and minor are folded into one number, so 6.0 compares as 60 and 12.1 as 121; a parser
  // that took only one digit for the major part would fail on device 2.
  EXPECT_EQ(prop.major * 10 + prop.minor, 60);
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 0), cudaSuccess);
  EXPECT_EQ(prop.major * 10 + prop.minor, 75);  // the default
  ASSERT_EQ(cudaGetDeviceProperties(&prop, 2), cudaSuccess);
  EXPECT_EQ(prop.major * 10 + prop.minor, 121);
  EXPECT_EQ(cudaSetDevice(1), cudaSuccess);
  // Three devices make 0 to 2 the valid indices, so 3 is the first one past the end and -1 the
  // first one before the start.
  EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetDeviceProperties(&prop, -1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaDeviceGetAttribute(&clock, cudaDevAttrClockRate, 3), cudaErrorInvalidDevice);
}

TEST_F(Runtime, DefaultIsOneDeviceAndNoneIsNoDevice) {
  // Starting from -1 shows that the count was written by the call and not left over from the
  // declaration.
  int count = -1;
  ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  configure({{"CPUDEVICE_DEVICES", "none"}});
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
  // The count still held 1 from the call above, so a 0 here proves that the failing call writes
  // its output too.
  EXPECT_EQ(count, 0);
  EXPECT_EQ(cudaSetDevice(0), cudaErrorInvalidDevice);
}

// The failed call leaves its error in this thread's slot. Another thread must not see it, the
// first read here must return it, and a second read must find success.
TEST_F(Runtime, LastErrorBelongsToTheCallingThreadAndIsClearedByReading) {
  EXPECT_EQ(cudaSetDevice(7), cudaErrorInvalidDevice);
  cudaError_t otherThreadSaw = cudaErrorUnknown;
  // Joining at once orders the other thread's write before the check below, so the captured
  // variable needs no lock. It starts as cudaErrorUnknown, so a success there can only come from
  // the call.
  std::thread([&] { otherThreadSaw = cudaGetLastError(); }).join();
  EXPECT_EQ(otherThreadSaw, cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(Runtime, EveryRangeMustLieInsideOneLiveAllocation) {
  char* a = nullptr;
  char* b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 64), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 64), cudaSuccess);
  // Twice the size of an allocation, so that host + 64 is still inside the array and the
  // host-to-host case is refused for its address, not for overrunning the array.
  char host[128] = {};
  int32_t symbol[4] = {};
  // The calls run while the table is being initialised, and a braced list is evaluated in order.
  // That order matters: the interior free must come before the real one, and the second free and
  // the copy into freed memory after it. The bounds are exact: 8 + 56 fills the 64 bytes and 8 +
  // 57 is one too many, while the symbol copy of 12 bytes at offset 8 ends at 20 of 16.
  struct Case {
    const char* what;
    cudaError_t status;
    cudaError_t expected;
  } cases[] = {
      {"copy filling the allocation", cudaMemcpy(a, host, 64, cudaMemcpyHostToDevice), cudaSuccess},
      {"copy at its end, no bytes", cudaMemcpy(a + 64, host, 0, cudaMemcpyHostToDevice), cudaSuccess},
      {"copy one byte past the end", cudaMemcpy(a + 1, host, 64, cudaMemcpyHostToDevice), cudaErrorInvalidValue},
      {"copy from before the start", cudaMemcpy(host, a - 1, 8, cudaMemcpyDeviceToHost), cudaErrorInvalidValue},
      {"copy from host memory", cudaMemcpy(host, host + 64, 8, cudaMemcpyDeviceToHost), cudaErrorInvalidValue},
      {"copy across two allocations", cudaMemcpy(a + 32, b, 64, cudaMemcpyDeviceToDevice), cudaErrorInvalidValue},
      {"copy in an unknown direction", cudaMemcpy(a, host, 8, static_cast<cudaMemcpyKind>(9)),
       cudaErrorInvalidMemcpyDirection},
      {"clear inside", cudaMemset(a + 8, 0, 56), cudaSuccess},
      {"clear one byte past the end", cudaMemset(a + 8, 0, 57), cudaErrorInvalidValue},
      {"clear host memory", cudaMemset(host, 0, 8), cudaErrorInvalidValue},
      {"symbol copy filling it", cudaMemcpyToSymbol(symbol, host, 16), cudaSuccess},
      {"symbol copy past its end", cudaMemcpyToSymbol(symbol, host, 12, 8), cudaErrorInvalidSymbol},
      {"free an interior pointer", cudaFree(a + 1), cudaErrorInvalidDevicePointer},
      {"free a host pointer", cudaFree(host), cudaErrorInvalidDevicePointer},
      {"free", cudaFree(a), cudaSuccess},
      {"free twice", cudaFree(a), cudaErrorInvalidDevicePointer},
      {"copy into a freed allocation", cudaMemcpy(a, host, 8, cudaMemcpyHostToDevice), cudaErrorInvalidValue},
      {"allocation too large to make", cudaMalloc(&a, ~size_t{0} / 2), cudaErrorMemoryAllocation},
  };
  // By now the calls are done, so this loop only compares stored results, and a mismatch names its
  // case without stopping the rest.
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  // The table has already freed the first allocation, so only the second is left to release.
  EXPECT_EQ(cudaFree(b), cudaSuccess);
}

// As CUDA 13 takes a 2D copy: no pitch below the width or above the largest a GPU takes, the
// device side's whole span (first row's start to last row's end) inside one live
// allocation, only the rows' widths moved and counted.
TEST_F(Runtime, TwoDimensionalCopiesAreCheckedOverTheirWholeSpanAndMoveOnlyTheirRows) {
  char* a = nullptr;
  char* b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 64), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&b, 64), cudaSuccess);
  char host[256];
  // The 256 byte values are all different, so a row taken from the wrong place cannot pass for the
  // right one.
  for (int i = 0; i < 256; ++i) host[i] = static_cast<char>(i);
  // One more than the largest pitch accepted, 2^31 - 1. The case using it has a single row of 4
  // bytes, whose span would fit, so the pitch alone causes the refusal.
  const size_t big = size_t{1} << 31;
  // A span is pitch * (height - 1) + width: 16 * 3 + 4 = 52. Starting at byte 12 it ends at
  // exactly 64, starting at 13 it ends at 65 and is refused. The source case starts at 32 and
  // spans 32 + 4 = 36, ending at 68. With no rows there is no span to check, so even a host
  // pointer on the device side succeeds.
  struct Case {
    const char* what;
    cudaError_t status;
    cudaError_t expected;
  } cases[] = {
      {"rows of 4 of 16 bytes, spanning 52", cudaMemcpy2D(a, 16, host, 16, 4, 4, cudaMemcpyHostToDevice), cudaSuccess},
      {"the span ending at the allocation's end", cudaMemcpy2D(a + 12, 16, host, 16, 4, 4, cudaMemcpyHostToDevice),
       cudaSuccess},
      {"the span a byte past it", cudaMemcpy2D(a + 13, 16, host, 16, 4, 4, cudaMemcpyHostToDevice),
       cudaErrorInvalidValue},
      {"a source span across two allocations", cudaMemcpy2D(host, 32, a + 32, 32, 4, 2, cudaMemcpyDeviceToHost),
       cudaErrorInvalidValue},
      {"a width above the destination pitch", cudaMemcpy2D(a, 8, host, 16, 12, 2, cudaMemcpyHostToDevice),
       cudaErrorInvalidPitchValue},
      {"a width above the source pitch", cudaMemcpy2D(host, 16, a, 8, 12, 2, cudaMemcpyDeviceToHost),
       cudaErrorInvalidPitchValue},
      {"a pitch above 2^31 - 1", cudaMemcpy2D(a, big, host, 16, 4, 1, cudaMemcpyHostToDevice),
       cudaErrorInvalidPitchValue},
      {"an unknown direction", cudaMemcpy2D(a, 16, host, 16, 4, 2, static_cast<cudaMemcpyKind>(9)),
       cudaErrorInvalidMemcpyDirection},
      {"no rows", cudaMemcpy2D(host, 16, host, 16, 4, 0, cudaMemcpyDeviceToHost), cudaSuccess},
      {"host memory as the device side", cudaMemcpy2D(host, 16, host + 64, 16, 4, 2, cudaMemcpyDeviceToHost),
       cudaErrorInvalidValue},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;

  // What the first case left: rows 0, 16, 32, 48 of host's bytes at the same places.
  ASSERT_EQ(cudaMemset(b, 0x77, 64), cudaSuccess);
  (void)cpudevice::takeTraffic();
  // Only 4 of each 16 bytes are written, over a buffer filled with 0x77, so the gaps between rows
  // show whether the copy touched more than its widths. The traffic taken and dropped just before
  // keeps earlier copies out of the counts below.
  ASSERT_EQ(cudaMemcpy2D(b, 16, host, 16, 4, 4, cudaMemcpyHostToDevice), cudaSuccess);
  char back[64];
  // Reads 8 bytes per row, twice what was written, so that each row brings back its 4 copied bytes
  // and 4 of the gap. The destination pitch of 8 packs the rows without holes into the 64-byte
  // array's first 32 bytes.
  ASSERT_EQ(cudaMemcpy2D(back, 8, b, 16, 8, 4, cudaMemcpyDeviceToHost), cudaSuccess);
  const cpudevice::Traffic traffic = cpudevice::takeTraffic();
  // Bytes moved are width * height, not the span: 4 * 4 = 16 up and 8 * 4 = 32 down.
  EXPECT_EQ(traffic.hostToDeviceBytes, 16u);
  EXPECT_EQ(traffic.deviceToHostBytes, 32u);
  // For row 2, byte 1 is back[17] and must equal host[33]; byte 5 is back[21] and must still be
  // the 0x77 fill.
  for (int row = 0; row < 4; ++row)
    for (int i = 0; i < 8; ++i)
      EXPECT_EQ(back[8 * row + i], i < 4 ? host[16 * row + i] : 0x77) << "row " << row << ", byte " << i;
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaFree(b), cudaSuccess);
}

// As with the CUDA runtime: a reset destroys every allocation of the current device in the
// whole process, whichever thread made it, and leaves the other devices and every thread's
// device choice alone.
TEST_F(Runtime, ResetReleasesEveryBufferOfTheCurrentDeviceWhoeverMadeIt) {
  configure({{"CPUDEVICE_DEVICES", "1000x1,1000x1"}});
  void* mine = nullptr;
  void* theirs = nullptr;
  void* onDevice1 = nullptr;
  ASSERT_EQ(cudaMalloc(&mine, 16), cudaSuccess);
  // The new thread starts on device 0, so its first buffer lands there and only the second on
  // device 1. An ASSERT inside the lambda leaves just the lambda, not the test.
  std::thread([&] {
    ASSERT_EQ(cudaMalloc(&theirs, 16), cudaSuccess);
    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&onDevice1, 16), cudaSuccess);
  }).join();
  // This thread never chooses a device, so its reset applies to device 0, where both earlier
  // threads have made a buffer.
  std::thread([&] {
    EXPECT_EQ(cudaMemset(mine, 1, 16), cudaSuccess) << "any thread may use a live buffer";
    EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
  }).join();
  EXPECT_EQ(cudaMemset(mine, 0, 16), cudaErrorInvalidValue) << "released by another thread's reset";
  EXPECT_EQ(cudaMemset(theirs, 0, 16), cudaErrorInvalidValue) << "released by another thread's reset";
  EXPECT_EQ(cudaMemset(onDevice1, 0, 16), cudaSuccess) << "another device's buffer stays";
  // A reset acts on the caller's current device, so this thread must move to device 1 before it
  // can release the buffer there. No frees follow for the first three buffers, because the two
  // resets have already released them.
  ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
  EXPECT_EQ(cudaDeviceReset(), cudaSuccess);
  EXPECT_EQ(cudaMemset(onDevice1, 0, 16), cudaErrorInvalidValue);
  // Allocated without choosing a device again. The next thread resets device 0, so this buffer
  // survives only if the allocation went to device 1.
  void* p = nullptr;
  EXPECT_EQ(cudaMalloc(&p, 16), cudaSuccess);
  std::thread([] { EXPECT_EQ(cudaDeviceReset(), cudaSuccess); }).join();  // device 0's
  EXPECT_EQ(cudaMemset(p, 0, 16), cudaSuccess) << "made on device 1: the thread kept its choice through its reset";
  EXPECT_EQ(cudaFree(p), cudaSuccess);
}

// A malformed variable ends the process with a line that names it, at its first reading.
TEST_F(Runtime, MalformedConfigurationIsRefusedByName) {
  GTEST_FLAG_SET(death_test_style, deathTestStyle());
  // Some values are picked to catch a silent wrap: 4294967297 is 2^32 + 1 and would become 1 in 32
  // bits, and 4294967298 would become 2. Others carry a trailing space, a misplaced "@" part, a
  // misspelt call or error name, a call number of 0, or success as the fault to inject.
  const std::pair<const char*, const char*> cases[] = {
      {"CPUDEVICE_DEVICES", "1500000x16,1200000"},
      {"CPUDEVICE_DEVICES", "4294967297x16"},
      {"CPUDEVICE_DEVICES", "1000x99999999999999999999"},
      {"CPUDEVICE_DEVICES", "-5x16"},
      {"CPUDEVICE_DEVICES", "1000x16 "},
      {"CPUDEVICE_DEVICES", "1000x16@7"},
      {"CPUDEVICE_DEVICES", "1000x16@7.10"},
      {"CPUDEVICE_DEVICES", "1000x16@.5"},
      {"CPUDEVICE_DEVICES", "1000x16@7.-5"},
      {"CPUDEVICE_DEVICES", "1000@7.5x16"},
      {"CPUDEVICE_FAULTS", "cudaMallocc:1=2"},
      {"CPUDEVICE_FAULTS", "cudaMalloc:-1=2"},
      {"CPUDEVICE_FAULTS", "cudaMalloc:0=2"},
      {"CPUDEVICE_FAULTS", "cudaMalloc:99999999999999999999=2"},
      {"CPUDEVICE_FAULTS", "cudaMalloc:1=-2"},
      {"CPUDEVICE_FAULTS", "cudaMalloc:1=4294967298"},
      {"CPUDEVICE_FAULTS", "cudaMalloc:1=cudaSuccess"},
      {"CPUDEVICE_FAULTS", "cudaMalloc:1=cudaErrorNotAnError"},
      {"CPUDEVICE_WORKERS", "-4"},
      {"CPUDEVICE_WORKERS", "0"},
      {"CPUDEVICE_WORKERS", "four"},
      {"CPUDEVICE_WORKERS", "100000"},
      {"CPUDEVICE_WORKERS", ""},
      {"CPUDEVICE_ENGINE", "gpu"},
      {"CPUDEVICE_ENGINE", ""},
  };
  for (const auto& [variable, value] : cases) {
    // The empty-value cases run only where an environment variable can exist with an empty value.
    if (*value == '\0' && !kEmptyVariablesExist) continue;
    // The statement runs in a child process, so the changed environment never reaches this one. If
    // the value were accepted, the child would go on to exit with 0 and fail the expected code 2.
    // The expected text is matched as a regular expression, so a new case containing characters
    // such as "+" or "(" needs them escaped.
    EXPECT_EXIT(
        {
          setenv(variable, value, 1);
          cpudevice::reconfigure();
          std::exit(0);
        },
        ::testing::ExitedWithCode(2), std::string("cpudevice: cannot read ") + variable + "=\"" + value + "\"")
        << variable << "=" << value;
  }
}

#if !defined(_WIN32)  // links and FIFOs as POSIX has them; Windows' _O_EXCL refuses any name in use
// The trace goes to a new file of this user's: a file already there (another account's
// planted one), a link or a FIFO (which would hang the process) is refused, and nothing is
// written through it.
TEST_F(Runtime, TheTraceIsOnlyEverANewFile) {
  GTEST_FLAG_SET(death_test_style, deathTestStyle());
  // One name for this binary (a death test's child runs the test again, and must find the
  // same files), another for each build of it (they run at once).
  char self[4096] = {};
  // readlink does not end its result with a zero, so one byte of the zero-filled array is held
  // back to terminate the path.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  const std::string folder = ::testing::TempDir() + "cpudevice_trace_" + std::to_string(std::hash<std::string>{}(self));
  // Clears what an interrupted run, or the parent of a death test's child, left under the same
  // names. The folder has to be empty for rmdir, and mkdir below fails if it still exists.
  for (const char* name : {"/existing", "/target", "/link", "/fifo", "/fresh"}) std::remove((folder + name).c_str());
  rmdir(folder.c_str());
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string existing = folder + "/existing", target = folder + "/target", link = folder + "/link",
                    fifo = folder + "/fifo", fresh = folder + "/fresh";
  // The temporary stream closes at the end of the statement, so the text is on disk before any
  // child starts.
  std::ofstream(existing) << "kept\n";
  // The target does not exist yet, so opening the link for writing in the ordinary way would
  // create it; the access check further down looks for exactly that.
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {existing, link, fifo})
    EXPECT_EXIT(
        {
          setenv("CPUDEVICE_TRACE", path.c_str(), 1);
          cpudevice::reconfigure();
          std::exit(0);
        },
        ::testing::ExitedWithCode(2), "cpudevice: cannot read CPUDEVICE_TRACE=\"" + path + "\"")
        << path;
  // Exactly one line must remain: a truncated file fails the first read, and an appended one lets
  // the second succeed.
  std::ifstream kept(existing);
  std::string line;
  EXPECT_TRUE(std::getline(kept, line) && line == "kept" && !std::getline(kept, line));
  EXPECT_NE(access(target.c_str(), F_OK), 0) << "nothing made through the link";
  // The second configure drops the trace setting, and the file's presence and mode are checked
  // only after that.
  configure({{"CPUDEVICE_TRACE", fresh.c_str()}});
  configure({});
  struct stat made {};
  ASSERT_EQ(stat(fresh.c_str(), &made), 0);
  // The mask strips the file type bits, leaving the permissions: read and write for the owner,
  // nothing for group or others.
  EXPECT_EQ(made.st_mode & 0777, 0600u);
  for (const std::string& path : {existing, link, fifo, fresh}) std::remove(path.c_str());
  rmdir(folder.c_str());
}
#endif

// A fault is written as call, ":", which call of that name to fail, "=", and the error by name or
// by number. Calls are counted separately by name, so the three allocations do not use up the
// fault set for the first cudaSetDevice.
TEST_F(Runtime, InjectedFaultAnswersTheKthCallOnly) {
  configure({{"CPUDEVICE_FAULTS", "cudaMalloc:2=cudaErrorMemoryAllocation,cudaSetDevice:1=101"}});
  void* p[3] = {};
  EXPECT_EQ(cudaMalloc(&p[0], 8), cudaSuccess);
  EXPECT_EQ(cudaMalloc(&p[1], 8), cudaErrorMemoryAllocation);
  EXPECT_EQ(cudaMalloc(&p[2], 8), cudaSuccess);
  EXPECT_EQ(cudaSetDevice(0), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaSetDevice(0), cudaSuccess);
  // The successful cudaSetDevice in between did not clear the error, and the later failure is the
  // one reported, not the earlier allocation failure.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  // The second allocation was answered with a fault, so only the first and third pointers have
  // anything to free.
  EXPECT_EQ(cudaFree(p[0]), cudaSuccess);
  EXPECT_EQ(cudaFree(p[2]), cudaSuccess);
}

TEST_F(Runtime, SynchronizeCanReportAFaultOfTheKernelThatRan) {
  configure({{"CPUDEVICE_FAULTS", "cudaDeviceSynchronize:2=cudaErrorLaunchFailure"}});
  // One call on either side of the faulted one shows that the fault neither comes early nor
  // sticks.
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorLaunchFailure);
  EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
}

TEST_F(Runtime, TraceNamesEachCallWithItsArgumentsAndStatus) {
  const std::string path = ::testing::TempDir() + "cpudevice_trace.txt";
  // A trace is only written to a new file, so one left by an earlier run has to go first.
  std::remove(path.c_str());
  configure({{"CPUDEVICE_TRACE", path.c_str()}});
  int32_t* p = nullptr;
  int32_t host[4] = {};
  ASSERT_EQ(cudaMalloc(&p, 16), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(p + 1, host, 12, cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy2D(host, 8, p, 8, 4, 2, cudaMemcpyDeviceToHost), cudaSuccess);
  // 20 bytes do not fit in the allocation of 16. The refused call must still appear in the trace,
  // with its status 1, and leave the error that the next call reads.
  ASSERT_EQ(cudaMemset(p, 0, 20), cudaErrorInvalidValue);
  ASSERT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  ASSERT_EQ(cudaFree(p), cudaSuccess);
  // Ends tracing before the file is read back and removed.
  configure({});
  std::stringstream trace;
  trace << std::ifstream(path).rdbuf();
  std::remove(path.c_str());
  const std::string lines = trace.str();
  // An allocation appears as "A" and a serial number that the test does not assume, so it is read
  // from the first line: "ptr=A7 -> 0" would give "7", and the name "A7" is then expected
  // throughout. The 5 skips the length of "ptr=A".
  const size_t serialStart = lines.find("ptr=A") + 5;
  const std::string a = "A" + lines.substr(serialStart, lines.find(' ', serialStart) - serialStart);
  // Pointers are traced as allocation plus byte offset, so p + 1 on 4-byte integers is "+4", and
  // memory outside an allocation as "host". The 2D copy's byte count is width times height, 4 * 2
  // = 8. Comparing the whole text also catches extra or reordered lines.
  EXPECT_EQ(lines, "cudaMalloc bytes=16 ptr=" + a + " -> 0\n" +
                       "cudaMemcpy dst=" + a + "+4 src=host bytes=12 kind=HostToDevice -> 0\n" +
                       "cudaMemcpy2D dst=host dpitch=8 src=" + a + "+0 spitch=8 width=4 height=2 bytes=8" +
                       " kind=DeviceToHost -> 0\n" +
                       "cudaMemset dst=" + a + "+0 value=0 bytes=20 -> 1\n" +
                       "cudaGetLastError -> 1\n" +
                       "cudaFree ptr=" + a + "+0 -> 0\n");
}

TEST(ErrorString, NamesEveryErrorAndUnknownCodes) {
  EXPECT_STREQ(cudaGetErrorString(cudaSuccess), "no error");
  EXPECT_STREQ(cudaGetErrorString(cudaErrorMemoryAllocation), "device memory could not be allocated");
  // The cast makes a value that no enumerator names, to reach the fallback text.
  EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(12345)), "unrecognized error code");
}

}  // namespace
