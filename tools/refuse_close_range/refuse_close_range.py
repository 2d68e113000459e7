#!/usr/bin/python3
"""Runs a program on a kernel that refuses close_range, as kernels before 5.9
and some containers' seccomp profiles do.

    refuse_close_range.py ERRNO PROGRAM [ARGUMENT ...]

installs a seccomp filter that fails every close_range call with ERRNO (a
name: ENOSYS, EPERM) and execs PROGRAM in this process; the filter holds for
it and for everything it starts. Every other system call goes through.
"""

import ctypes
import errno
import os
import platform
import struct
import sys

PR_SET_NO_NEW_PRIVS = 38
PR_SET_SECCOMP = 22
SECCOMP_MODE_FILTER = 2
SECCOMP_RET_ERRNO = 0x00050000
SECCOMP_RET_ALLOW = 0x7FFF0000
# The same number on every architecture since 5.9.
CLOSE_RANGE = 436
AUDIT_ARCH = {"x86_64": 0xC000003E, "aarch64": 0xC00000B7}

# Classic BPF over struct seccomp_data: nr at offset 0, arch at offset 4.
BPF_LD_W_ABS = 0x20
BPF_JEQ_K = 0x15
BPF_RET_K = 0x06


def instruction(code, k, jump_true=0, jump_false=0):
    return struct.pack("HBBI", code, jump_true, jump_false, k)


class SockFprog(ctypes.Structure):
    _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]


def main():
    refusal = getattr(errno, sys.argv[1])
    program = b"".join(
        [
            instruction(BPF_LD_W_ABS, 4),
            instruction(BPF_JEQ_K, AUDIT_ARCH[platform.machine()], 0, 3),
            instruction(BPF_LD_W_ABS, 0),
            instruction(BPF_JEQ_K, CLOSE_RANGE, 0, 1),
            instruction(BPF_RET_K, SECCOMP_RET_ERRNO | refusal),
            instruction(BPF_RET_K, SECCOMP_RET_ALLOW),
        ]
    )
    instructions = ctypes.create_string_buffer(program, len(program))
    fprog = SockFprog(len(program) // 8, ctypes.cast(instructions, ctypes.c_void_p))
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "no_new_privs")
    if libc.prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, ctypes.byref(fprog), 0, 0) != 0:
        raise OSError(ctypes.get_errno(), "seccomp")
    os.execvp(sys.argv[2], sys.argv[2:])


if __name__ == "__main__":
    main()
