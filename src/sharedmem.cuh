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
extern __shared__ int32_t s_long[];
extern __shared__ uint32_t s_ulong[];
extern __shared__ bool s_bool[];
extern __shared__ float s_float[];
extern __shared__ double s_double[];

#else

// The CPU device gives each worker one buffer for the blocks it runs; a view is that
// buffer, typed.
#define s_int (reinterpret_cast<int32_t*>(cpudevice::blockShared))
#define s_uint (reinterpret_cast<uint32_t*>(cpudevice::blockShared))
#define s_char (reinterpret_cast<char*>(cpudevice::blockShared))
#define s_uchar (reinterpret_cast<unsigned char*>(cpudevice::blockShared))
#define s_short (reinterpret_cast<int16_t*>(cpudevice::blockShared))
#define s_ushort (reinterpret_cast<uint16_t*>(cpudevice::blockShared))
#define s_long (reinterpret_cast<int32_t*>(cpudevice::blockShared))
#define s_ulong (reinterpret_cast<uint32_t*>(cpudevice::blockShared))
#define s_bool (reinterpret_cast<bool*>(cpudevice::blockShared))
#define s_float (reinterpret_cast<float*>(cpudevice::blockShared))
#define s_double (reinterpret_cast<double*>(cpudevice::blockShared))

#endif
