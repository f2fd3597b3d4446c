"""Small check harness shared by the end-to-end Python helpers.

Each helper is run by a tests/e2e/*.sh script under krtoken-emu with the
module's path as its first argument; it prints one line per check and exits
1 when any check failed.
"""
import sys

import PyKCS11
from PyKCS11 import CKR_OK, PyKCS11Error


def rv_name(rv):
    name = PyKCS11.CKR.get(rv)
    return f"{name} (0x{rv:x})" if isinstance(name, str) else f"0x{rv:x}"


class Checks:
    def __init__(self):
        self.failures = 0

    def ok(self, what):
        print(f"ok: {what}")

    def fail(self, what):
        print(f"FAIL: {what}")
        self.failures += 1

    def true(self, what, cond, detail=""):
        if cond:
            self.ok(what)
        else:
            self.fail(f"{what} {detail}".rstrip())
        return cond

    def eq(self, what, got, want):
        return self.true(what, got == want, f"-> got {got!r}, expected {want!r}")

    def rv(self, what, want, fn, *args):
        """Calls fn(*args); it must answer the CK_RV want (CKR_OK: no error).
        A want of True or False is a result fn must return without an error
        (PyKCS11's verify). Returns fn's result on success, None otherwise."""
        try:
            result = fn(*args)
            got = CKR_OK
        except PyKCS11Error as e:
            result, got = None, e.value
        if isinstance(want, bool):
            self.true(what, got == CKR_OK and result is want,
                      f"-> {rv_name(got) if got else result}, expected {want}")
            return result
        self.true(what, got == want, f"-> {rv_name(got)}, expected {rv_name(want)}")
        return result

    def done(self):
        sys.exit(1 if self.failures else 0)


def load(path):
    lib = PyKCS11.PyKCS11Lib()
    lib.load(path)
    return lib


def the_slot(lib):
    slots = lib.getSlotList()
    if len(slots) != 1:
        print(f"FAIL: expected one slot, found {slots}")
        sys.exit(1)
    return slots[0]


def text(field):
    """A blank-padded PKCS#11 text field as PyKCS11 returns it, unpadded."""
    return field.rstrip(" ") if isinstance(field, str) else bytes(field).decode().rstrip(" ")


def raw_get(session, obj, attr):
    """One attribute through C_GetAttributeValue itself: (rv, bytes or None)."""
    template = PyKCS11.LowLevel.ckattrlist(1)
    template[0].SetType(attr)
    rv = session.lib.C_GetAttributeValue(session.session, obj, template)
    if rv != CKR_OK:
        return rv, None
    rv = session.lib.C_GetAttributeValue(session.session, obj, template)
    return rv, bytes(template[0].GetBin()) if rv == CKR_OK else None


def certificate(value, label, token):
    """A template for an X.509 certificate object."""
    return [(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE),
            (PyKCS11.CKA_CERTIFICATE_TYPE, PyKCS11.CKC_X_509), (PyKCS11.CKA_TOKEN, token),
            (PyKCS11.CKA_LABEL, label), (PyKCS11.CKA_VALUE, value)]


def certificate_labels(session):
    """The sorted labels of the certificates the session finds."""
    found = session.findObjects([(PyKCS11.CKA_CLASS, PyKCS11.CKO_CERTIFICATE)])
    return sorted(session.getAttributeValue(o, [PyKCS11.CKA_LABEL])[0] for o in found)
