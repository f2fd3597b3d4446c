"""PyKCS11: a session object (CKA_TOKEN false) is seen from every session of
the application while the session that made it is open, and goes when that
session closes; token objects stay. A handle the token gives out again after
a destruction belongs to its new object only.

usage: session_objects.py MODULE USER_PIN CERT_DER
"""
import functools
import sys

from PyKCS11 import *  # noqa: F401,F403 - the CK* constants
import krcheck
from krcheck import Checks, load, the_slot

module, user_pin, cert_path = sys.argv[1:4]
cert = open(cert_path, "rb").read()
c = Checks()
lib = load(module)
slot = the_slot(lib)


certificate = functools.partial(krcheck.certificate, cert)
labels = krcheck.certificate_labels


a = lib.openSession(slot, CKF_RW_SESSION)
b = lib.openSession(slot, CKF_RW_SESSION)
a.login(user_pin)
a.createObject(certificate("a-session", False))
a.createObject(certificate("a-token", True))
b.createObject(certificate("b-session", False))
c.eq("every session sees the other's session objects", (labels(a), labels(b)),
     (["a-session", "a-token", "b-session"], ["a-session", "a-token", "b-session"]))

print("-- a freed handle taken over by another object")
doomed = a.createObject(certificate("a-doomed", False))
c.rv("session B destroys session A's object", CKR_OK, b.destroyObject, doomed)
newcomer = b.createObject(certificate("b-newcomer", True))
c.eq("the token gives the freed handle to B's token object", newcomer.value(), doomed.value())

print("-- session A closes")
a.closeSession()
c.eq("session B no longer finds A's session object, keeps the rest", labels(b),
     ["a-token", "b-newcomer", "b-session"])
c.eq("the object that took over A's old handle is untouched",
     b.getAttributeValue(newcomer, [CKA_LABEL])[0], "b-newcomer")

print("-- session B closes")
b.closeSession()
fresh = lib.openSession(slot, CKF_RW_SESSION)
c.eq("a new session finds only the token objects", labels(fresh), ["a-token", "b-newcomer"])
for o in fresh.findObjects([(CKA_CLASS, CKO_CERTIFICATE)]):
    fresh.destroyObject(o)
fresh.closeSession()
c.done()
