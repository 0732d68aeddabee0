// Typed views of a block's dynamic shared memory, all starting at its first byte.
// s_long and s_ulong keep 32-bit elements whatever the platform's long is.
#pragma once

#include <cstdint>

#ifdef __CUDACC__

extern __shared__ int32_t s_int[];
extern __shared__ uint32_t s_uint[];
extern __shared__ char s_char[];
extern __shared__ unsigned char s_uchar[];
extern __shared__ int16_t s_short[];
extern __shared__ uint16_t s_ushort[];
// On a 16-byte boundary, which the block's dynamic shared memory starts on, so that the
// kernel may read it four words at a time.
extern __shared__ __align__(16) int32_t s_long[];
extern __shared__ uint32_t s_ulong[];
extern __shared__ bool s_bool[];
extern __shared__ float s_float[];
extern __shared__ double s_double[];

#else

// The CPU device gives each worker one buffer for the blocks it runs; a view is that
// buffer, typed.
#define s_int (static_cast<int32_t*>(cpudevice::blockSharedMemory()))
#define s_uint (static_cast<uint32_t*>(cpudevice::blockSharedMemory()))
#define s_char (static_cast<char*>(cpudevice::blockSharedMemory()))
#define s_uchar (static_cast<unsigned char*>(cpudevice::blockSharedMemory()))
#define s_short (static_cast<int16_t*>(cpudevice::blockSharedMemory()))
#define s_ushort (static_cast<uint16_t*>(cpudevice::blockSharedMemory()))
#define s_long (static_cast<int32_t*>(cpudevice::blockSharedMemory()))
#define s_ulong (static_cast<uint32_t*>(cpudevice::blockSharedMemory()))
#define s_bool (static_cast<bool*>(cpudevice::blockSharedMemory()))
#define s_float (static_cast<float*>(cpudevice::blockSharedMemory()))
#define s_double (static_cast<double*>(cpudevice::blockSharedMemory()))

#endif
