// The fiber switch of the Windows x64 calling convention.
#include "../fiber.h"

#include <cstdint>
#include <cstring>

// Callee-saved in Win64: rbx, rbp, rdi, rsi, r12 to r15 and xmm6 to xmm15. A thread's stack
// bounds live in its TIB, and the system's exception dispatch and stack probes check frames
// against them, so each fiber carries its own: StackBase (gs:0x08), StackLimit (gs:0x10) and
// DeallocationStack (gs:0x1478); and its own ExceptionList (gs:0x00), which x64 Windows
// leaves unused but Wine keeps its own handlers' frames in, ordered by address, so that a
// thread's list must not be seen from a fiber whose stack lies above it. The xmm registers
// go with unaligned moves: a new fiber's frame and a suspended one's lie 8 bytes apart.
extern "C" void cpudevice_switch_fiber(void** from, void* to);
asm(R"(
  .text
  .p2align 4
  .globl cpudevice_switch_fiber
  .def cpudevice_switch_fiber; .scl 2; .type 32; .endef
cpudevice_switch_fiber:
  pushq %rbp
  pushq %rbx
  pushq %rdi
  pushq %rsi
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  subq $192, %rsp
  movups %xmm6, 0x00(%rsp)
  movups %xmm7, 0x10(%rsp)
  movups %xmm8, 0x20(%rsp)
  movups %xmm9, 0x30(%rsp)
  movups %xmm10, 0x40(%rsp)
  movups %xmm11, 0x50(%rsp)
  movups %xmm12, 0x60(%rsp)
  movups %xmm13, 0x70(%rsp)
  movups %xmm14, 0x80(%rsp)
  movups %xmm15, 0x90(%rsp)
  movq %gs:0x10, %rax
  movq %rax, 0xA0(%rsp)
  movq %gs:0x08, %rax
  movq %rax, 0xA8(%rsp)
  movq %gs:0x1478, %rax
  movq %rax, 0xB0(%rsp)
  movq %gs:0x00, %rax
  movq %rax, 0xB8(%rsp)
  movq %rsp, (%rcx)
  movq %rdx, %rsp
  movups 0x00(%rsp), %xmm6
  movups 0x10(%rsp), %xmm7
  movups 0x20(%rsp), %xmm8
  movups 0x30(%rsp), %xmm9
  movups 0x40(%rsp), %xmm10
  movups 0x50(%rsp), %xmm11
  movups 0x60(%rsp), %xmm12
  movups 0x70(%rsp), %xmm13
  movups 0x80(%rsp), %xmm14
  movups 0x90(%rsp), %xmm15
  movq 0xA0(%rsp), %rax
  movq %rax, %gs:0x10
  movq 0xA8(%rsp), %rax
  movq %rax, %gs:0x08
  movq 0xB0(%rsp), %rax
  movq %rax, %gs:0x1478
  movq 0xB8(%rsp), %rax
  movq %rax, %gs:0x00
  addq $192, %rsp
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rsi
  popq %rdi
  popq %rbx
  popq %rbp
  ret
)");

namespace cpudevice {

namespace {
// The frame a switch restores, from the stack pointer up.
struct SwitchFrame {
  unsigned char xmm[10][16];
  void* stackLimit;
  void* stackBase;
  void* deallocationStack;
  void* exceptionList;
  void* r15_r12_rsi_rdi_rbx_rbp[8];
  void* resume;  // the switch returns here
};
static_assert(sizeof(SwitchFrame) == 192 + 8 * 8 + 8);
}  // namespace

FiberContext makeFiber(char* stackBottom, size_t stackBytes, void (*entry)()) {
  char* top = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(stackBottom + stackBytes) & ~uintptr_t{15});
  // Above the entry's return address (never used: it never returns), the 32 bytes that the
  // convention gives every callee for its register arguments. The entry starts as a call's
  // target does, with the stack pointer 8 bytes below a multiple of 16.
  char* returnAddress = top - 32 - 8;
  std::memset(returnAddress, 0, 40);
  auto* frame = reinterpret_cast<SwitchFrame*>(returnAddress - sizeof(SwitchFrame));
  std::memset(frame, 0, sizeof *frame);
  frame->stackLimit = stackBottom;
  frame->stackBase = top;
  frame->deallocationStack = stackBottom;
  frame->exceptionList = reinterpret_cast<void*>(~uintptr_t{0});  // empty, as a new thread's
  frame->resume = reinterpret_cast<void*>(entry);
  return frame;
}

void switchFiber(FiberContext* from, FiberContext to) { cpudevice_switch_fiber(from, to); }

}  // namespace cpudevice
