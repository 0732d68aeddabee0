/**
 * The safe API, {@link tesmoor.quarvel.BlurSession}, and the loader of the native library,
 * {@link tesmoor.quarvel.NativeLibrary}.
 */
package tesmoor.quarvel;
