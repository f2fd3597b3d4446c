"""PyKCS11 under a runner that spoils the reply to the first destroy (command
18): the token carries the destroy out, the caller gets CKR_DEVICE_ERROR, and
the identifier goes to the next object. Closing the session that made the
first object must leave that newcomer alone, whichever session made it.

usage: stale_entry.py MODULE CERT_DER
"""
import functools
import sys

from PyKCS11 import *  # noqa: F401,F403 - the CK* constants
import krcheck
from krcheck import Checks, load, the_slot

module, cert_path = sys.argv[1:3]
cert = open(cert_path, "rb").read()
c = Checks()
lib = load(module)
slot = the_slot(lib)


certificate = functools.partial(krcheck.certificate, cert)
labels = krcheck.certificate_labels


a = lib.openSession(slot, CKF_RW_SESSION)
b = lib.openSession(slot, CKF_RW_SESSION)
victim = a.createObject(certificate("a-session", False))
c.rv("A's destroy is carried out but its reply is spoiled", CKR_DEVICE_ERROR,
     a.destroyObject, victim)
c.eq("the token no longer holds A's object", labels(a), [])
newcomer = b.createObject(certificate("b-token", True))
c.eq("B's token certificate takes the freed handle", newcomer.value(), victim.value())

a.closeSession()
c.eq("closing A leaves B's certificate alone",
     c.rv("B reads its certificate's label", CKR_OK, b.getAttributeValue, newcomer, [CKA_LABEL]),
     ["b-token"])
b.closeSession()

fresh = lib.openSession(slot, CKF_RW_SESSION)
c.eq("the token still holds B's certificate once every session closed", labels(fresh),
     ["b-token"])
for o in fresh.findObjects([(CKA_CLASS, CKO_CERTIFICATE)]):
    fresh.destroyObject(o)
fresh.closeSession()
c.done()
