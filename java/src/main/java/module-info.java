/**
 * quarvel_cuda: a key-colour-aware Gaussian blur over a region of a packed ARGB image, run on
 * the fastest NVIDIA GPU of the calling thread, or on a CPU device with the same results bit
 * for bit where there is none. {@link tesmoor.quarvel.BlurSession} is the API most callers
 * want; {@link tesmoor.quarvel.gpgpu} and {@link tesmoor.quarvel.filters} hold the raw
 * natives. The module loads native code: on JDK 24 and later grant it with
 * {@code --enable-native-access=tesmoor.quarvel} on the module path
 * ({@code ALL-UNNAMED} on the class path).
 */
module tesmoor.quarvel {
    requires transitive java.desktop;  // BufferedImage, in BlurSession's API

    exports tesmoor.quarvel;
    exports tesmoor.quarvel.filters;
    exports tesmoor.quarvel.gpgpu;
}
