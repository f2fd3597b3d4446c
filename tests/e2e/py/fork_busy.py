"""A process forks while one of its threads is busy inside the module: each
child initialises and finalises a module of its own without hanging (an
alarm ends a child that hangs), and the parent's thread keeps working.

usage: fork_busy.py MODULE LOCKING
LOCKING is "os" (CKF_OS_LOCKING_OK) or "app" (the application's mutexes).
"""
import ctypes as C
import os
import signal
import sys
import threading
import time

import p11c
from krcheck import Checks

U, P = p11c.U, p11c.P
CKF_OS_LOCKING_OK = 2
CHILDREN = 5


class CK_C_INITIALIZE_ARGS(C.Structure):
    _fields_ = [("CreateMutex", P), ("DestroyMutex", P), ("LockMutex", P), ("UnlockMutex", P),
                ("flags", U), ("pReserved", P)]


# Application mutexes: Python locks named by a number.
locks = {}
CREATE = C.CFUNCTYPE(U, C.POINTER(P))
ONE = C.CFUNCTYPE(U, P)


@CREATE
def app_create(out):
    key = len(locks) + 1
    locks[key] = threading.Lock()
    out[0] = key
    return 0


@ONE
def app_destroy(key):
    locks.pop(key, None)
    return 0


@ONE
def app_lock(key):
    locks[key].acquire()
    return 0


@ONE
def app_unlock(key):
    locks[key].release()
    return 0


def init_args(locking):
    args = CK_C_INITIALIZE_ARGS()
    if locking == "os":
        args.flags = CKF_OS_LOCKING_OK
    else:
        args.CreateMutex = C.cast(app_create, P)
        args.DestroyMutex = C.cast(app_destroy, P)
        args.LockMutex = C.cast(app_lock, P)
        args.UnlockMutex = C.cast(app_unlock, P)
    return args


def child(m, locking):
    """Exit status 0, or the number of the step that failed."""
    signal.alarm(20)
    args = init_args(locking)
    if m.C_Initialize(C.byref(args)) != 0:
        return 1
    count = U(0)
    if m.C_GetSlotList(0, None, C.byref(count)) != 0:
        return 2
    if m.C_Finalize(None) != 0:
        return 3
    return 0


def main():
    module, locking = sys.argv[1], sys.argv[2]
    c = Checks()
    m = p11c.Module(module)
    args = init_args(locking)
    c.eq(f"C_Initialize with {locking} locking", m.C_Initialize(C.byref(args)), 0)
    count = U(1)
    slots = (U * 1)()
    c.eq("one slot", (m.C_GetSlotList(0, slots, C.byref(count)), count.value), (0, 1))
    session = m.open_session(slots[0])

    stop = threading.Event()
    results = {"calls": 0, "failed": []}

    def busy():
        buf = (C.c_ubyte * 2048)()
        while not stop.is_set():
            rv = m.C_GenerateRandom(session, buf, len(buf))
            results["calls"] += 1
            if rv != 0:
                results["failed"].append(rv)

    thread = threading.Thread(target=busy)
    thread.start()
    time.sleep(0.2)
    statuses = []
    for _ in range(CHILDREN):
        pid = os.fork()
        if pid == 0:
            os._exit(child(m, locking))
        statuses.append(os.waitpid(pid, 0)[1])
        time.sleep(0.05)
    stop.set()
    thread.join()

    hung = [s for s in statuses if os.WIFSIGNALED(s)]
    c.eq(f"{CHILDREN} children forked under a busy thread: none hung", len(hung), 0)
    c.eq("every child initialised, listed and finalised",
         [os.WEXITSTATUS(s) for s in statuses if os.WIFEXITED(s)], [0] * CHILDREN)
    c.true("the parent's thread kept working", results["calls"] > CHILDREN and not results["failed"],
           f"-> {results['calls']} calls, failures {results['failed'][:3]}")
    buf = (C.c_ubyte * 32)()
    c.eq("the parent goes on: C_GenerateRandom", m.C_GenerateRandom(session, buf, len(buf)), 0)
    c.eq("the parent goes on: C_CloseSession", m.C_CloseSession(session), 0)
    c.eq("the parent goes on: C_Finalize", m.C_Finalize(None), 0)
    c.done()


main()
