package tesmoor.quarvel;

import java.util.ArrayList;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/** The places the loader tried and why each was refused, in order: its reasons and its error. */
final class Attempts {
    private static final Pattern GLIBC_NEEDED = Pattern.compile("GLIBC_([0-9.]+)' not found");

    private final List<String> refused = new ArrayList<>();

    void add(String attempt) {
        refused.add(attempt);
    }

    /** A mark to say later what was refused since ({@link #since(int)}). */
    int mark() {
        return refused.size();
    }

    /** The attempts since the mark, in one line; empty if none. */
    String since(int mark) {
        return String.join("; ", refused.subList(mark, refused.size()));
    }

    /** ", after ..." and the attempts since the mark, for a reason; empty if none. */
    String after(int mark) {
        return mark == refused.size() ? "" : ", after " + since(mark);
    }

    /** The error that lists every attempt. */
    UnsatisfiedLinkError failure() {
        StringBuilder message = new StringBuilder("quarvel_cuda " + NativeLibrary.version() + " could not be loaded on "
                + System.getProperty("os.name") + " " + System.getProperty("os.arch") + "; tried:");
        for (String attempt : refused) message.append("\n  ").append(attempt);
        return new UnsatisfiedLinkError(message.toString());
    }

    /** Why a load failed, in words a user can act on. */
    static String why(Throwable e) {
        String message = String.valueOf(e.getMessage());
        if (e instanceof IllegalCallerException) {
            Module module = NativeLibrary.class.getModule();
            return "native access is denied to " + (module.isNamed() ? "module " + module.getName() : "the class path")
                    + " (" + message + "); allow it with --enable-native-access="
                    + (module.isNamed() ? module.getName() : "ALL-UNNAMED");
        }
        Matcher glibc = GLIBC_NEEDED.matcher(message);
        return glibc.find() ? "requires glibc " + glibc.group(1) + " or newer (" + message + ")" : message;
    }
}
