# SPDX-License-Identifier: Apache-2.0
# What the test NASes and the forging worker beside this file share of a
# RADIUS packet (RFC 2865, 2866, 2869): an attribute's bytes, the hidden
# User-Password, the authenticators. Each script imports it from its own
# folder (python3 puts that first on sys.path).
import hashlib
import hmac
import struct

MESSAGE_AUTHENTICATOR = 80


def attribute(kind, value):
    """The attribute as sent: its type, its length, VALUE."""
    return struct.pack("!BB", kind, len(value) + 2) + value


def attributes(packet):
    """Each attribute of PACKET as (offset, type, value), in their order, up
    to the first whose length cannot be."""
    at = 20
    while at + 2 <= len(packet) and packet[at + 1] >= 2:
        yield at, packet[at], packet[at + 2 : at + packet[at + 1]]
        at += packet[at + 1]


def hidden(password, secret, authenticator):
    """User-Password as a NAS sends it: padded to 16 bytes, each block XORed
    with MD5 of the secret and the block before (the Request Authenticator
    first)."""
    padded = password.ljust((len(password) + 15) // 16 * 16 or 16, b"\0")
    out, previous = b"", authenticator
    for i in range(0, len(padded), 16):
        key = hashlib.md5(secret + previous).digest()
        previous = bytes(a ^ b for a, b in zip(padded[i : i + 16], key))
        out += previous
    return out


def md5_authenticator(head, authenticator, attrs, secret):
    """MD5 over the packet with AUTHENTICATOR in its place, then the secret: a
    reply's Response Authenticator (AUTHENTICATOR the request's), an
    Accounting-Request's own (AUTHENTICATOR zero). HEAD is code, identifier
    and length."""
    return hashlib.md5(head + authenticator + attrs + secret).digest()


def answers(reply, secret, authenticator):
    """Whether REPLY's Response Authenticator is right for the request whose
    authenticator is AUTHENTICATOR."""
    return md5_authenticator(reply[:4], authenticator, reply[20:], secret) == reply[4:20]


def signature(secret, packet):
    """Message-Authenticator's value for PACKET as given: the attribute's own
    value zero, a reply's authenticator the request's."""
    return hmac.new(secret, packet, hashlib.md5).digest()


def signed_right(reply, at, secret, authenticator):
    """Whether REPLY's Message-Authenticator, the attribute at offset AT, is
    right (over the reply with the request's AUTHENTICATOR in place and the
    attribute's own value zero)."""
    zeroed = reply[:4] + authenticator + reply[20 : at + 2] + bytes(16) + reply[at + 18 :]
    return hmac.compare_digest(signature(secret, zeroed), reply[at + 2 : at + reply[at + 1]])
