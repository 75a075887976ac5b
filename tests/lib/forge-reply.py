#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# A worker as an attacker on the front-to-worker path would play it: answers
# each Access-Request it gets with an Access-Accept whose Response
# Authenticator is right (what a Blast-RADIUS collision buys the attacker)
# and whose Message-Authenticator is, per request in turn, right ("signed"),
# absent ("missing") or wrong ("wrong"). Prints "MODE Id N" for each answer.
#
#   forge-reply.py ADDRESS PORT SECRET MODE...
import socket
import struct
import sys

from radius_packet import MESSAGE_AUTHENTICATOR, attribute, attributes, md5_authenticator, signature

ACCESS_REQUEST, ACCESS_ACCEPT, STATUS_SERVER = 1, 2, 12
PROXY_STATE = 33


def reply(request, secret, mode):
    identifier, authenticator = request[1], request[4:20]
    # Proxy-State comes back as it went, as a server answers.
    attrs = b"".join(attribute(kind, value) for _, kind, value in attributes(request) if kind == PROXY_STATE)
    if mode != "missing":
        attrs += attribute(MESSAGE_AUTHENTICATOR, bytes(16))
    head = struct.pack("!BBH", ACCESS_ACCEPT, identifier, 20 + len(attrs))
    if mode != "missing":
        # Over the packet with the Request Authenticator in place and the
        # attribute's own value zero.
        mac = signature(secret, head + authenticator + attrs)
        if mode == "wrong":
            mac = bytes(b ^ 0xFF for b in mac)
        attrs = attrs[:-16] + mac
    response = md5_authenticator(head, authenticator, attrs, secret)
    return head + response + attrs


def main():
    address, port, secret, modes = sys.argv[1], int(sys.argv[2]), sys.argv[3].encode(), sys.argv[4:]
    family = socket.AF_INET6 if ":" in address else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_DGRAM)
    sock.bind((address, port))
    print("listening", flush=True)
    answered = {}
    while True:
        request, peer = sock.recvfrom(4096)
        if len(request) < 20:
            continue
        if request[0] == STATUS_SERVER:
            sock.sendto(reply(request, secret, "signed"), peer)
            continue
        if request[0] != ACCESS_REQUEST:
            continue
        # A retransmission gets the answer it got the first time.
        key = (peer, request[1], request[4:20])
        if key not in answered:
            if not modes:
                continue
            answered[key] = modes.pop(0)
            print(f"{answered[key]} Id {request[1]}", flush=True)
        sock.sendto(reply(request, secret, answered[key]), peer)


main()
