"""A seccomp filter for a child before exec: one system call made to fail as a system without
it fails, every other call allowed. x86-64 only."""
import ctypes
import struct

ARCH_X86_64 = 0xC000003E
LD, JEQ, JSET, RET = 0x20, 0x15, 0x45, 0x06
ALLOW = 0x7FFF0000


def op(code, k, jt=0, jf=0):
    """One BPF instruction."""
    return struct.pack("HBBI", code, jt, jf, k)


def fail_with(error):
    """The filter's answer that fails the call with `error`."""
    return op(RET, 0x00050000 | error)


def install(program):
    """Installs the filter `program` (instructions from op) on this process."""
    libc = ctypes.CDLL(None, use_errno=True)
    buffer = ctypes.create_string_buffer(program)
    fprog = struct.pack("HxxxxxxQ", len(program) // 8, ctypes.addressof(buffer))
    if libc.prctl(38, 1, 0, 0, 0) != 0:  # PR_SET_NO_NEW_PRIVS
        raise OSError(ctypes.get_errno(), "prctl")
    if libc.prctl(22, 2, ctypes.c_char_p(fprog), 0, 0) != 0:  # PR_SET_SECCOMP, FILTER
        raise OSError(ctypes.get_errno(), "seccomp")
