package com.tarvoline.obu.util;

/**
 * The Java side of the cmdexec library: the two native methods it implements. The program
 * that uses them loads libcmdexec.so for its architecture (System.load or System.loadLibrary)
 * before the first call.
 */
public class CmdExecutor {
    /**
     * Starts command[0] with the arguments command[0..] and waits until it terminates.
     * Returns 0 when it was started, else the error number of the failed start.
     */
    public native int jniExecuteCommand(String[] command);

    /**
     * Starts command[0] with the arguments command[0..] and waits until it terminates or
     * stops. Returns its raw wait status (exit code in bits 8 to 15), or the error number of
     * the failed start.
     */
    public native int jniPingExecuteCommand(String[] command);
}
