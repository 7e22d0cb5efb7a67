package selfupdate;

import com.tarvoline.obu.util.CmdExecutor;
import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermission;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.stream.Stream;

/**
 * An application that updates itself, as an installed Java program does: it starts the updater
 * through cmdexec without waiting for it, waits only until the updater has taken the update in
 * hand (update.status exists), writes down that status and how its installation looks at that
 * moment, and exits. The updater waits for this process to end (or not, for a staged update),
 * applies the update and replaces itself with INSTALL_DIR/bin/relaunch.sh.
 *
 * Both native methods wait for the child they start, and the updater waits for this process,
 * so the updater is started detached, in one of two ways:
 *   shell   through "/bin/sh -c '"$0" "$@" &'", whose shell ends as soon as the updater runs;
 *   thread  from a daemon thread, which is left waiting when the application calls System.exit.
 *
 * Usage: java -cp app.jar:cmdexec.jar selfupdate.SelfUpdatingApp UPDATER PATCH_DIR INSTALL_DIR
 *            APPLY_TO_DIR WAIT_PID shell|thread CALLBACK_DIR RECORD_DIR [RELAUNCH_ARGUMENT...]
 * "{pid}" in WAIT_PID stands for this process's id. RECORD_DIR receives app.status, the status
 * text seen, and app.view, one line per entry of the installation, "path kind mode size",
 * sorted; the staged copy (INSTALL_DIR/updated) is left out, since a staged update fills it while
 * the application still runs. The library is INSTALL_DIR/lib/libcmdexec.so. Exits 0 once both
 * are written, 1 when the updater could not be started.
 */
public final class SelfUpdatingApp {
    private static final String STAGED_COPY = "updated";

    public static void main(String[] args) throws Exception {
        if (args.length < 8) {
            System.err.println("usage: SelfUpdatingApp UPDATER PATCH_DIR INSTALL_DIR APPLY_TO_DIR"
                    + " WAIT_PID shell|thread CALLBACK_DIR RECORD_DIR [RELAUNCH_ARGUMENT...]");
            System.exit(2);
        }
        Path installDir = Path.of(args[2]);
        System.load(installDir.resolve("lib/libcmdexec.so").toString());

        List<String> updater = new ArrayList<>(List.of(args[0], args[1], args[2], args[3],
                args[4].replace("{pid}", Long.toString(ProcessHandle.current().pid())), args[6],
                installDir.resolve("bin/relaunch.sh").toString()));
        updater.addAll(List.of(args).subList(8, args.length));

        AtomicInteger startFailure = startDetached(args[5], updater.toArray(new String[0]));
        Path status = Path.of(args[1], "update.status");
        while (!Files.exists(status)) {
            if (startFailure.get() != 0) {
                System.err.println("the updater could not be started: error " + startFailure.get());
                System.exit(1);
            }
            Thread.sleep(5);
        }
        Path records = Path.of(args[7]);
        Files.copy(status, records.resolve("app.status"));
        Files.write(records.resolve("app.view"), view(installDir));
        System.exit(0);
    }

    /**
     * Starts the updater so that no thread of this application waits for it to end. Returns
     * where the error number of a failed start appears as soon as it is known; 0 until then.
     */
    private static AtomicInteger startDetached(String how, String[] updater) {
        CmdExecutor executor = new CmdExecutor();
        AtomicInteger failure = new AtomicInteger();
        switch (how) {
            case "shell" -> {
                String[] command = new String[updater.length + 3];
                command[0] = "/bin/sh";
                command[1] = "-c";
                command[2] = "\"$0\" \"$@\" &";
                System.arraycopy(updater, 0, command, 3, updater.length);
                failure.set(executor.jniExecuteCommand(command));
            }
            case "thread" -> {
                // The call returns only when the updater (or the program it became) has ended,
                // long after this application: it only reports a start that failed.
                Thread starter = new Thread(() -> failure.set(executor.jniExecuteCommand(updater)));
                starter.setDaemon(true);
                starter.start();
            }
            default -> throw new IllegalArgumentException("shell or thread, not " + how);
        }
        return failure;
    }

    /**
     * "path kind mode size" for every entry below the installation but the staged copy, sorted.
     * The staged copy is not even entered: a staged update may be filling or removing it.
     */
    private static List<String> view(Path installDir) throws IOException {
        List<String> lines = new ArrayList<>();
        try (Stream<Path> top = Files.list(installDir)) {
            for (Path child : top.toList()) {
                if (child.getFileName().toString().equals(STAGED_COPY))
                    continue;
                try (Stream<Path> entries = Files.walk(child)) {
                    for (Path entry : entries.toList())
                        lines.add(installDir.relativize(entry) + " " + describe(entry));
                }
            }
        }
        lines.sort(null);
        return lines;
    }

    private static String describe(Path entry) throws IOException {
        int mode = 0;
        for (PosixFilePermission permission :
                Files.getPosixFilePermissions(entry, LinkOption.NOFOLLOW_LINKS))
            mode |= 0400 >> permission.ordinal();
        boolean directory = Files.isDirectory(entry, LinkOption.NOFOLLOW_LINKS);
        return (directory ? "dir" : "file") + " " + Integer.toOctalString(mode) + " "
                + (directory ? 0 : Files.size(entry));
    }
}
