#include "fiber.h"

#include <cstdint>

#if defined(__x86_64__)

// Fibers share their thread's floating-point environment, so a switch saves only the
// callee-saved registers; Boost.Context's also saves and reloads the x87 and SSE control
// words, which costs more than the rest of the switch.
extern "C" void cpudevice_switch_fiber(void** from, void* to);
asm(R"(
  .pushsection .text
  .p2align 4
  .globl cpudevice_switch_fiber
  .hidden cpudevice_switch_fiber
  .type cpudevice_switch_fiber, @function
cpudevice_switch_fiber:
  pushq %rbp
  pushq %rbx
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  movq %rsp, (%rdi)
  movq %rsi, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rbx
  popq %rbp
  ret
  .size cpudevice_switch_fiber, .-cpudevice_switch_fiber
  .popsection
)");

namespace cpudevice {

FiberContext makeFiber(char* stackBottom, size_t stackBytes, void (*entry)()) {
  auto** sp = reinterpret_cast<void**>(reinterpret_cast<uintptr_t>(stackBottom + stackBytes) & ~uintptr_t{15});
  *--sp = nullptr;                           // the entry's return address: it never returns
  *--sp = reinterpret_cast<void*>(entry);    // where the first switch returns to
  for (int i = 0; i < 6; ++i) *--sp = nullptr;  // rbp, rbx, r12 to r15
  return sp;
}

void switchFiber(FiberContext* from, FiberContext to) { cpudevice_switch_fiber(from, to); }

}  // namespace cpudevice

#else

#include <boost/context/detail/fcontext.hpp>

namespace cpudevice {
namespace ctx = boost::context::detail;
namespace {

// A jump hands the target the context it came from and where to store it.
void storeFrom(ctx::transfer_t from) { *static_cast<FiberContext*>(from.data) = from.fctx; }

thread_local void (*startingEntry)();

void startFiber(ctx::transfer_t from) {
  storeFrom(from);
  startingEntry();
}

}  // namespace

FiberContext makeFiber(char* stackBottom, size_t stackBytes, void (*entry)()) {
  startingEntry = entry;  // every fiber of this build starts the same entry
  return ctx::make_fcontext(stackBottom + stackBytes, stackBytes, startFiber);
}

void switchFiber(FiberContext* from, FiberContext to) { storeFrom(ctx::jump_fcontext(to, from)); }

}  // namespace cpudevice

#endif
