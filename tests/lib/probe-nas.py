#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# A NAS sending one PAP Access-Request, signed with Message-Authenticator or
# not, with a Proxy-State or not (what a Blast-RADIUS attacker adds to a
# request on its way), and showing the answer as the NAS gets it: its code,
# its attributes' numbers in their order on the wire, and whether its
# Message-Authenticator is right. An answer whose Response Authenticator is
# wrong is no answer. Prints "none" when none came within TIMEOUT seconds,
# else "CODE TYPES MA", e.g. "Access-Accept 80,33 right" (MA: right, wrong
# or missing).
#
#   probe-nas.py SOURCE ADDRESS PORT SECRET USER PASSWORD signed|unsigned [PROXY_STATE [TIMEOUT]]
#
# SOURCE is the NAS's own address, the one the server knows it by.
import os
import socket
import struct
import sys

from radius_packet import MESSAGE_AUTHENTICATOR, answers, attribute, attributes, hidden, signature, signed_right

USER_NAME, USER_PASSWORD, PROXY_STATE = 1, 2, 33
codes = {2: "Access-Accept", 3: "Access-Reject", 11: "Access-Challenge"}


def request(identifier, secret, user, password, signed, proxy_state):
    authenticator = os.urandom(16)
    attrs = attribute(USER_NAME, user) + attribute(USER_PASSWORD, hidden(password, secret, authenticator))
    if proxy_state:
        attrs += attribute(PROXY_STATE, proxy_state)
    if signed:
        attrs += attribute(MESSAGE_AUTHENTICATOR, bytes(16))
    head = struct.pack("!BBH", 1, identifier, 20 + len(attrs))
    if signed:
        attrs = attrs[:-16] + signature(secret, head + authenticator + attrs)
    return head + authenticator + attrs, authenticator


def shown(reply, secret, authenticator):
    types, ma = [], "missing"
    for at, kind, _ in attributes(reply):
        types.append(str(kind))
        if kind == MESSAGE_AUTHENTICATOR:
            ma = "right" if signed_right(reply, at, secret, authenticator) else "wrong"
    return "%s %s %s" % (codes.get(reply[0], "code-%d" % reply[0]), ",".join(types) or "-", ma)


def main():
    source, address, port, secret, user, password, signing = sys.argv[1:8]
    proxy_state = sys.argv[8].encode() if len(sys.argv) > 8 else b""
    timeout = float(sys.argv[9]) if len(sys.argv) > 9 else 8.0
    secret = secret.encode()
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((source, 0))
    sock.settimeout(timeout)
    identifier = os.getpid() % 256
    packet, authenticator = request(identifier, secret, user.encode(), password.encode(), signing == "signed", proxy_state)
    sock.sendto(packet, (address, int(port)))
    try:
        while True:
            reply = sock.recv(4096)
            if len(reply) < 20 or reply[1] != identifier:
                continue
            if not answers(reply, secret, authenticator):
                continue
            print(shown(reply, secret, authenticator))
            return
    except socket.timeout:
        print("none")


main()
