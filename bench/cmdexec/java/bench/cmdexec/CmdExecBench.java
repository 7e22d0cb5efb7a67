package bench.cmdexec;

import com.tarvoline.obu.util.CmdExecutor;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;

/**
 * Spawn-and-wait of /bin/true: jniPingExecuteCommand beside ProcessBuilder + waitFor() in this
 * JVM and beside a plain C loop of posix_spawn + waitpid (a separate program), on one thread
 * and on 8. Each figure is the best of several runs, because the machine is shared.
 *
 * Usage: CmdExecBench path/to/libcmdexec.so path/to/cmdexec_spawn_loop [spawns [runs]]
 */
public final class CmdExecBench {
    private static final String PROGRAM = "/bin/true";
    private static final int[] THREAD_COUNTS = {1, 8};
    private static final double GOAL_OF_C = 0.9;
    private static final double GOAL_OF_PROCESS_BUILDER = 2.0;

    /** One way of starting PROGRAM and waiting for it; throws when it did not run cleanly. */
    @FunctionalInterface
    private interface Spawner {
        void spawnAndWait() throws Exception;
    }

    public static void main(String[] args) throws Exception {
        if (args.length < 2) {
            System.err.println("usage: CmdExecBench libcmdexec.so cmdexec_spawn_loop [spawns [runs]]");
            System.exit(2);
        }
        System.load(Path.of(args[0]).toAbsolutePath().toString());
        String spawnLoop = args[1];
        int spawns = args.length > 2 ? Integer.parseInt(args[2]) : 2000;
        int runs = args.length > 3 ? Integer.parseInt(args[3]) : 3;

        CmdExecutor executor = new CmdExecutor();
        String[] command = {PROGRAM};
        Spawner jni = () -> {
            int status = executor.jniPingExecuteCommand(command);
            if (status != 0)
                throw new IllegalStateException("jniPingExecuteCommand returned " + status);
        };
        ProcessBuilder builder = new ProcessBuilder(PROGRAM);
        Spawner processBuilder = () -> {
            int exit = builder.start().waitFor();
            if (exit != 0)
                throw new IllegalStateException(PROGRAM + " exited with " + exit);
        };

        // Warm up the JIT and the JDK's process machinery before anything is timed.
        measure(jni, 200, 1);
        measure(processBuilder, 200, 1);

        int n = THREAD_COUNTS.length;
        double[] bestC = new double[n], bestJni = new double[n], bestPb = new double[n];
        for (int run = 0; run < runs; run++) {
            for (int i = 0; i < n; i++) {
                bestC[i] = Math.max(bestC[i], plainCLoop(spawnLoop, spawns, THREAD_COUNTS[i]));
                bestJni[i] = Math.max(bestJni[i], measure(jni, spawns, THREAD_COUNTS[i]));
                bestPb[i] = Math.max(bestPb[i], measure(processBuilder, spawns, THREAD_COUNTS[i]));
            }
        }

        System.out.printf("spawn-and-wait of %s, %d spawns per run, best of %d runs (spawns/s)%n",
                PROGRAM, spawns, runs);
        System.out.printf("%7s  %12s  %21s  %14s  %7s  %20s%n", "threads", "plain C loop",
                "jniPingExecuteCommand", "ProcessBuilder", "jni / C", "jni / ProcessBuilder");
        boolean met = true;
        for (int i = 0; i < n; i++) {
            double ofC = bestJni[i] / bestC[i];
            double ofPb = bestJni[i] / bestPb[i];
            met &= ofC >= GOAL_OF_C && ofPb >= GOAL_OF_PROCESS_BUILDER;
            System.out.printf("%7d  %12.0f  %21.0f  %14.0f  %7.2f  %20.2f%n", THREAD_COUNTS[i],
                    bestC[i], bestJni[i], bestPb[i], ofC, ofPb);
        }
        System.out.printf("goals: jni / C >= %.2f and jni / ProcessBuilder >= %.2f on every row: %s%n",
                GOAL_OF_C, GOAL_OF_PROCESS_BUILDER, met ? "met" : "MISSED");
    }

    /** Runs `total` spawns shared among `threads` threads; returns spawns per second. */
    private static double measure(Spawner spawner, int total, int threads) throws Exception {
        CountDownLatch start = new CountDownLatch(1);
        List<Thread> workers = new ArrayList<>();
        List<Throwable> errors = Collections.synchronizedList(new ArrayList<>());
        for (int t = 0; t < threads; t++) {
            int share = total / threads + (t < total % threads ? 1 : 0);
            Thread worker = new Thread(() -> {
                try {
                    start.await();
                    for (int i = 0; i < share; i++)
                        spawner.spawnAndWait();
                } catch (Throwable e) {
                    errors.add(e);
                }
            });
            worker.start();
            workers.add(worker);
        }
        long begin = System.nanoTime();
        start.countDown();
        for (Thread worker : workers)
            worker.join();
        long elapsed = System.nanoTime() - begin;
        if (!errors.isEmpty())
            throw new IllegalStateException("spawning failed", errors.get(0));
        return total / (elapsed / 1e9);
    }

    /** Runs the plain C loop program and returns the spawns per second it reports. */
    private static double plainCLoop(String program, int total, int threads)
            throws IOException, InterruptedException {
        Process process = new ProcessBuilder(program, Integer.toString(total), Integer.toString(threads))
                .redirectError(ProcessBuilder.Redirect.INHERIT)
                .start();
        String output = new String(process.getInputStream().readAllBytes(), StandardCharsets.US_ASCII);
        int exit = process.waitFor();
        if (exit != 0)
            throw new IllegalStateException(program + " exited with " + exit);
        return Double.parseDouble(output.trim());
    }
}
