/**
 * The raw natives for the calling thread's GPU: its device choice and release
 * ({@link tesmoor.quarvel.gpgpu.CudaThread}) and device buffers held as addresses
 * ({@link tesmoor.quarvel.gpgpu.CudaMem}). A failing runtime call ends the process.
 */
package tesmoor.quarvel.gpgpu;
