// Typed views of a block's dynamic shared memory, all starting at its first byte.
// s_long and s_ulong keep 32-bit elements whatever the platform's long is.
#pragma once

#include <cstdint>

#ifdef __CUDACC__
#define SHARED_VIEW(type, name) extern __shared__ type name[]
#else
// The CPU device gives each worker one block buffer for its whole life, so a view is a
// per-worker pointer to it.
#define SHARED_VIEW(type, name) \
  inline thread_local type* const name = static_cast<type*>(cpudevice::blockSharedMemory())
#endif

SHARED_VIEW(int32_t, s_int);
SHARED_VIEW(uint32_t, s_uint);
SHARED_VIEW(char, s_char);
SHARED_VIEW(unsigned char, s_uchar);
SHARED_VIEW(int16_t, s_short);
SHARED_VIEW(uint16_t, s_ushort);
SHARED_VIEW(int32_t, s_long);
SHARED_VIEW(uint32_t, s_ulong);
SHARED_VIEW(bool, s_bool);
SHARED_VIEW(float, s_float);
SHARED_VIEW(double, s_double);

#undef SHARED_VIEW
