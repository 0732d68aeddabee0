package tesmoor.quarvel;

import java.io.IOException;
import java.io.InputStream;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.URL;
import java.nio.file.Path;

/**
 * Asks the CUDA build itself whether it can serve here: a private copy of it, loaded in a
 * class loader of its own that holds copies of this library's classes, answers its own
 * {@code CudaThread.initialize()}, with its GPU runtime finding the driver's library as it
 * does for any user of the build (the dynamic loader's paths and cache, WSL 2's folder). The
 * copy runs on a thread of its own, so that no device choice stays with the caller's thread,
 * and it and its class loader are dropped afterwards; the answer is the same in every class
 * loader, since nothing of the driver is loaded into this one.
 */
final class CudaProbe {
    private CudaProbe() {}

    /** What the copy answered. */
    enum Answer {
        /** It would choose a device. */
        SERVES,
        /** It found none it can use. */
        NO_DEVICE,
        /** It could not be asked here (native access denied to its class loader): decide without it. */
        NOT_ASKED
    }

    /**
     * Loads {@code library} in a fresh class loader and asks it.
     *
     * @throws UnsatisfiedLinkError if the file does not load here
     */
    static Answer ask(Path library) {
        Answer[] answer = {Answer.NOT_ASKED};
        RuntimeException[] failed = {null};
        Error[] error = {null};
        Runnable ask = () -> {
            try {
                Class<?> copy = Class.forName(NativeLibrary.class.getName(), true, new OwnClassesLoader());
                Method initialize = copy.getDeclaredMethod("initializeHere", String.class);
                initialize.setAccessible(true);
                answer[0] = (Boolean) initialize.invoke(null, library.toString()) ? Answer.SERVES : Answer.NO_DEVICE;
            } catch (InvocationTargetException e) {
                Throwable cause = e.getCause();
                if (cause instanceof IllegalCallerException) return;  // native access denied: NOT_ASKED
                if (cause instanceof Error) error[0] = (Error) cause;
                else failed[0] = new IllegalStateException(cause);
            } catch (ReflectiveOperationException e) {
                failed[0] = new IllegalStateException(e);
            }
        };
        Thread thread = new Thread(ask, "quarvel-cuda-probe");
        thread.setDaemon(true);
        try {
            thread.start();
        } catch (OutOfMemoryError e) {  // no thread to be had: the caller's own, then
            ask.run();
            thread = null;
        }
        if (thread != null) {
            boolean interrupted = false;
            while (true) {
                try {
                    thread.join();
                    break;
                } catch (InterruptedException e) {
                    interrupted = true;
                }
            }
            if (interrupted) Thread.currentThread().interrupt();
        }
        if (error[0] != null) throw error[0];
        if (failed[0] != null) throw failed[0];
        return answer[0];
    }

    /** Defines its own copy of each of this library's classes, from their class files; the rest from the platform. */
    private static final class OwnClassesLoader extends ClassLoader {
        private static final String OWN = "tesmoor.quarvel.";

        OwnClassesLoader() {
            super("quarvel-cuda-probe", ClassLoader.getPlatformClassLoader());
        }

        @Override
        protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
            if (!name.startsWith(OWN)) return super.loadClass(name, resolve);
            synchronized (getClassLoadingLock(name)) {
                Class<?> c = findLoadedClass(name);
                if (c == null) {
                    byte[] bytes;
                    try (InputStream in = CudaProbe.class.getResourceAsStream("/" + name.replace('.', '/') + ".class")) {
                        if (in == null) throw new ClassNotFoundException(name);
                        bytes = in.readAllBytes();
                    } catch (IOException e) {
                        throw new ClassNotFoundException(name, e);
                    }
                    c = defineClass(name, bytes, 0, bytes.length);
                }
                if (resolve) resolveClass(c);
                return c;
            }
        }

        @Override
        protected URL findResource(String name) {
            return CudaProbe.class.getResource("/" + name);
        }
    }
}
