#include "../fiber.h"

#include <cstdint>

#if defined(__x86_64__)

// Fibers share their thread's floating-point environment, so a switch saves only the
// callee-saved registers (Boost.Context's also saves and reloads the control words, which
// costs more than the rest of the switch).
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

#elif defined(__aarch64__)

// The callee-saved registers of the AArch64 procedure call standard: x19 to x28, the frame
// pointer and the link register, and the low halves of v8 to v15.
extern "C" void cpudevice_switch_fiber(void** from, void* to);
asm(R"(
  .pushsection .text
  .p2align 4
  .globl cpudevice_switch_fiber
  .hidden cpudevice_switch_fiber
  .type cpudevice_switch_fiber, %function
cpudevice_switch_fiber:
  sub sp, sp, #160
  stp x19, x20, [sp, #0]
  stp x21, x22, [sp, #16]
  stp x23, x24, [sp, #32]
  stp x25, x26, [sp, #48]
  stp x27, x28, [sp, #64]
  stp x29, x30, [sp, #80]
  stp d8, d9, [sp, #96]
  stp d10, d11, [sp, #112]
  stp d12, d13, [sp, #128]
  stp d14, d15, [sp, #144]
  mov x9, sp
  str x9, [x0]
  mov sp, x1
  ldp x19, x20, [sp, #0]
  ldp x21, x22, [sp, #16]
  ldp x23, x24, [sp, #32]
  ldp x25, x26, [sp, #48]
  ldp x27, x28, [sp, #64]
  ldp x29, x30, [sp, #80]
  ldp d8, d9, [sp, #96]
  ldp d10, d11, [sp, #112]
  ldp d12, d13, [sp, #128]
  ldp d14, d15, [sp, #144]
  add sp, sp, #160
  ret
  .size cpudevice_switch_fiber, .-cpudevice_switch_fiber
  .popsection
)");

namespace cpudevice {

FiberContext makeFiber(char* stackBottom, size_t stackBytes, void (*entry)()) {
  auto** sp = reinterpret_cast<void**>(reinterpret_cast<uintptr_t>(stackBottom + stackBytes) & ~uintptr_t{15});
  sp -= 20;                                   // the frame a switch restores, all zero
  for (int i = 0; i < 20; ++i) sp[i] = nullptr;
  sp[11] = reinterpret_cast<void*>(entry);    // x30: where the first switch returns to
  return sp;
}

void switchFiber(FiberContext* from, FiberContext to) { cpudevice_switch_fiber(from, to); }

}  // namespace cpudevice

#else
#error "the CPU device switches fibers on x86-64 and AArch64 only"
#endif
