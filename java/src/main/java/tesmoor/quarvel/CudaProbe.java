package tesmoor.quarvel;

import java.io.IOException;
import java.io.InputStream;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.URL;
import java.nio.file.Path;
import java.nio.file.Paths;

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
        Throwable[] thrown = {null};  // an Error, or a RuntimeException
        Runnable ask = () -> {
            try {
                // Its copy of CudaThread loads its copy of the loader, which loads the library
                // for that class loader (probedFile()).
                Class<?> copy = Class.forName("tesmoor.quarvel.gpgpu.CudaThread", true, new OwnClassesLoader(library));
                Method initialize = copy.getMethod("initialize");
                answer[0] = (Boolean) initialize.invoke(null) ? Answer.SERVES : Answer.NO_DEVICE;
            } catch (ExceptionInInitializerError e) {
                // native access denied to the copy's class loader: NOT_ASKED
                if (!(e.getCause() instanceof IllegalCallerException)) thrown[0] = e;
            } catch (ReflectiveOperationException e) {
                thrown[0] = new IllegalStateException(e instanceof InvocationTargetException ? e.getCause() : e);
            } catch (Error e) {  // UnsatisfiedLinkError above all: the file does not load here
                thrown[0] = e;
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
        if (thrown[0] instanceof Error) throw (Error) thrown[0];
        if (thrown[0] != null) throw (RuntimeException) thrown[0];
        return answer[0];
    }

    /**
     * In a probe's class loader, on its copy of this class: the copy of the CUDA build that it
     * is to load; elsewhere null.
     */
    static Path probedFile() {
        // The copy's class of that loader is not the one that made it: what it is to load
        // comes in the loader's name.
        ClassLoader loader = CudaProbe.class.getClassLoader();
        String name = loader == null ? null : loader.getName();
        return name != null && name.startsWith(OwnClassesLoader.NAME) ? Paths.get(name.substring(OwnClassesLoader.NAME.length()))
                : null;
    }

    /** Defines its own copy of each of this library's classes, from their class files; the rest from the platform. */
    private static final class OwnClassesLoader extends ClassLoader {
        private static final String OWN = "tesmoor.quarvel.";
        static final String NAME = "quarvel-cuda-probe:";

        OwnClassesLoader(Path library) {
            super(NAME + library, ClassLoader.getPlatformClassLoader());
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
