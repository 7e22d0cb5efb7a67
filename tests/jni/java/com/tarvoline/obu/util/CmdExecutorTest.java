package com.tarvoline.obu.util;

import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.function.ToIntFunction;

/**
 * Drives the cmdexec library inside a real JVM: a table of named cases, each of which returns
 * null when it holds or one message that says what went wrong. Exits non-zero when any case
 * fails.
 *
 * Usage: java -cp ... com.tarvoline.obu.util.CmdExecutorTest path/to/libcmdexec.so
 * The working directory must be writable (a relative-path case puts a script there), and the
 * environment must carry CMDEXEC_TEST_INHERITED.
 */
public final class CmdExecutorTest {
    private static final int ENOENT = 2;
    private static final int EINVAL = 22;
    private static final String MISSING_PROGRAM = "/nonexistent/cmdexec-test/program";
    private static final String INHERITED_VARIABLE = "CMDEXEC_TEST_INHERITED";

    private static final CmdExecutor executor = new CmdExecutor();

    /** One of the two native methods, named for the failure messages. */
    private record Method(String name, ToIntFunction<String[]> call) {
        int run(String... command) {
            return call.applyAsInt(command);
        }
    }

    private static final Method EXECUTE = new Method("execute", executor::jniExecuteCommand);
    private static final Method PING = new Method("ping", executor::jniPingExecuteCommand);

    @FunctionalInterface
    private interface Check {
        /** Returns null when the case holds, else what went wrong. */
        String run() throws Exception;
    }

    private record Case(String name, Check check) {}

    public static void main(String[] args) throws Exception {
        if (args.length != 1) {
            System.err.println("usage: CmdExecutorTest path/to/libcmdexec.so");
            System.exit(2);
        }
        System.load(Path.of(args[0]).toAbsolutePath().toString());

        int failures = 0;
        for (Case c : cases()) {
            String failure;
            try {
                failure = c.check().run();
            } catch (Throwable e) {
                failure = "threw " + e;
            }
            System.out.println((failure == null ? "ok   " : "FAIL ") + c.name()
                    + (failure == null ? "" : ": " + failure));
            System.out.flush();
            if (failure != null)
                failures++;
        }
        System.out.println(failures + " failure(s)");
        System.exit(failures == 0 ? 0 : 1);
    }

    private static List<Case> cases() {
        List<Case> cases = new ArrayList<>();
        for (int code : new int[] {0, 1, 3}) {
            cases.add(new Case("execute: exit " + code + " gives 0",
                    () -> expect(0, EXECUTE.run(shell("exit " + code)))));
            cases.add(new Case("ping: exit " + code + " gives " + (code << 8),
                    () -> expect(code << 8, PING.run(shell("exit " + code)))));
        }
        cases.add(new Case("ping: a one-element array runs the program alone",
                () -> expect(1 << 8, PING.run("/bin/false"))));
        for (Method method : List.of(EXECUTE, PING)) {
            cases.add(new Case(method.name() + ": missing program gives ENOENT",
                    () -> expect(ENOENT, method.run(MISSING_PROGRAM))));
            cases.add(new Case(method.name() + ": null array gives EINVAL",
                    () -> expect(EINVAL, method.run((String[]) null))));
            cases.add(new Case(method.name() + ": empty array gives EINVAL",
                    () -> expect(EINVAL, method.run())));
            cases.add(new Case(method.name() + ": a null element gives EINVAL and starts nothing",
                    () -> nullElementStartsNothing(method)));
            cases.add(new Case(method.name() + ": more than 20 arguments are passed on",
                    () -> manyArguments(method)));
        }
        cases.add(new Case("ping: a bare program name is not searched along PATH",
                () -> expect(ENOENT, PING.run("true"))));
        cases.add(new Case("ping: a relative path is resolved against the working directory",
                CmdExecutorTest::relativePath));
        cases.add(new Case("ping: the program inherits the environment",
                CmdExecutorTest::inheritedEnvironment));
        cases.add(new Case("ping: the program inherits standard output",
                CmdExecutorTest::inheritedStdout));
        cases.add(new Case("8 threads at once each get their own child's status",
                CmdExecutorTest::concurrentCalls));
        cases.add(new Case("a java.lang.Process keeps its exit value across both methods",
                CmdExecutorTest::javaProcessKeepsExitValue));
        return cases;
    }

    private static String expect(int expected, int actual) {
        return actual == expected ? null : "returned " + actual + ", expected " + expected;
    }

    /** A /bin/sh command line; the extra arguments become $1, $2, ... of the script. */
    private static String[] shell(String script, String... arguments) {
        String[] command = new String[4 + arguments.length];
        command[0] = "/bin/sh";
        command[1] = "-c";
        command[2] = script;
        command[3] = "sh";
        System.arraycopy(arguments, 0, command, 4, arguments.length);
        return command;
    }

    private static String nullElementStartsNothing(Method method) throws Exception {
        Path marker = Files.createTempDirectory("cmdexec-test").resolve("started");
        try {
            // The null comes last, so that a vector cut short at it would still run the script.
            String[] command = shell(": > \"$1\"", marker.toString(), null);
            int result = method.run(command);
            Thread.sleep(100);
            if (Files.exists(marker))
                return "the program was started (returned " + result + ")";
            return expect(EINVAL, result);
        } finally {
            Files.deleteIfExists(marker);
            Files.delete(marker.getParent());
        }
    }

    /** 30 arguments after the script; ping reports their count, both leave a record of them. */
    private static String manyArguments(Method method) throws Exception {
        Path record = Files.createTempFile("cmdexec-test", ".args");
        try {
            String[] arguments = new String[31];
            arguments[0] = record.toString();
            for (int i = 1; i <= 30; i++)
                arguments[i] = "argument-" + i;
            int expected = method == PING ? 30 << 8 : 0;
            String failure = expect(expected, method.run(
                    shell("out=$1; shift; printf '%s\\n' \"$@\" > \"$out\"; exit $#", arguments)));
            if (failure != null)
                return failure;
            List<String> received = Files.readAllLines(record);
            List<String> sent = List.of(arguments).subList(1, 31);
            return received.equals(sent) ? null : "the program received " + received;
        } finally {
            Files.delete(record);
        }
    }

    private static String relativePath() throws Exception {
        Path script = Path.of("cmdexec-relative-" + ProcessHandle.current().pid() + ".sh");
        Files.writeString(script, "#!/bin/sh\nexit 5\n");
        try {
            Files.setPosixFilePermissions(script, PosixFilePermissions.fromString("rwx------"));
            return expect(5 << 8, PING.run("./" + script));
        } finally {
            Files.delete(script);
        }
    }

    private static String inheritedEnvironment() {
        String value = System.getenv(INHERITED_VARIABLE);
        if (value == null)
            return "the test environment lacks " + INHERITED_VARIABLE;
        return expect(0, PING.run(shell("[ \"$" + INHERITED_VARIABLE + "\" = \"$1\" ]", value)));
    }

    /** The child's descriptor 1 must be the JVM's own, and what it writes there shows up. */
    private static String inheritedStdout() throws Exception {
        String jvmStdout = Files.readSymbolicLink(Path.of("/proc/self/fd/1")).toString();
        System.out.flush();
        return expect(0, PING.run(shell(
                "[ \"$(readlink /proc/$$/fd/1)\" = \"$1\" ] && echo '     (this line comes from the child)'",
                jvmStdout)));
    }

    /**
     * Eight threads start together, each running its own exit code through ping and a slow
     * program through execute, whose marker file must exist when the call returns. A method
     * that waited for any child would hand a thread another thread's status, or return before
     * its own program finished.
     */
    private static String concurrentCalls() throws Exception {
        int threads = 8;
        int rounds = 5;
        Path markers = Files.createTempDirectory("cmdexec-test");
        CyclicBarrier start = new CyclicBarrier(threads);
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        try {
            List<Future<String>> outcomes = new ArrayList<>();
            for (int t = 1; t <= threads; t++) {
                int code = 10 + t;
                String delay = "0.0" + t;
                outcomes.add(pool.submit(() -> {
                    start.await();
                    for (int round = 0; round < rounds; round++) {
                        int status = PING.run(shell("exit " + code));
                        if (status != code << 8)
                            return "ping for exit " + code + " returned " + status;
                        Path marker = markers.resolve(code + "-" + round);
                        int result = EXECUTE.run(shell("sleep " + delay + "; : > \"$1\"", marker.toString()));
                        if (result != 0)
                            return "execute returned " + result;
                        if (!Files.exists(marker))
                            return "execute returned before its program (sleep " + delay + ") finished";
                    }
                    return null;
                }));
            }
            for (Future<String> outcome : outcomes) {
                String failure = outcome.get();
                if (failure != null)
                    return failure;
            }
            return null;
        } finally {
            pool.shutdownNow();
            try (var files = Files.list(markers)) {
                for (Path file : (Iterable<Path>) files::iterator)
                    Files.delete(file);
            }
            Files.delete(markers);
        }
    }

    /**
     * A child that the JVM started must stay the JVM's: neither method may reap it, not even
     * when its own program could not be started.
     */
    private static String javaProcessKeepsExitValue() throws Exception {
        Process process = new ProcessBuilder("/bin/sh", "-c", "sleep 2; exit 7").start();
        int[] results = {
            EXECUTE.run(shell("exit 0")),
            PING.run(shell("exit 0")),
            EXECUTE.run(MISSING_PROGRAM),
            PING.run(MISSING_PROGRAM),
        };
        boolean stillRunning = process.isAlive();
        int exitValue = process.waitFor();
        int[] expected = {0, 0, ENOENT, ENOENT};
        if (!Arrays.equals(results, expected) || !stillRunning || exitValue != 7)
            return "results " + Arrays.toString(results) + " (expected "
                    + Arrays.toString(expected) + "), the process "
                    + (stillRunning ? "was still running" : "had been waited for")
                    + ", its exit value " + exitValue + " (expected 7)";
        return null;
    }
}
