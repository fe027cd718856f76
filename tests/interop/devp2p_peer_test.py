#!/usr/bin/env python3
"""A real ruvonode process on loopback against an independent devp2p peer
(devp2p_peer.py): RLPx as initiator and responder, the base protocol,
Whisper and Ruvo envelopes, and discovery v4.

Usage: devp2p_peer_test.py <path to ruvonode> [unittest arguments]
"""
import json
import os
import re
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devp2p_peer as p  # noqa: E402

NODE = None  # set from argv
NODE_KEY = bytes.fromhex("5bd07bad19e387828c30be454c69323df82ad5cb58b58554a6b7e65534d09b24")
NODE_PUB = p.public_key(NODE_KEY)
CLIENT_ID = b"ethmill-p2p/0.2.0"
WAIT = 5.0  # bound of every single wait; the node answers in milliseconds
ANSI = re.compile(r"\x1b\[[0-9;]*m")


def bits(f):
    return struct.unpack(">Q", struct.pack(">d", f))[0]


def candidate_port():
    """A port the system handed out on 127.0.0.1 a moment ago, for a node
    that must bind one number for both TCP and UDP (the node announces both
    in its discovery packets); the node may still find it taken, and is then
    started again on another."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as u:
        u.bind(("127.0.0.1", 0))
        return u.getsockname()[1]


def socket_inodes(pid):
    inodes = set()
    fd_dir = "/proc/%d/fd" % pid
    for fd in os.listdir(fd_dir):
        try:
            target = os.readlink(os.path.join(fd_dir, fd))
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    return inodes


def listening_ports(pid, ip="127.0.0.1"):
    """TCP ports the process listens on at ip, read from /proc."""
    inodes = socket_inodes(pid)
    want = socket.inet_aton(ip)[::-1].hex().upper()  # the kernel prints host order
    ports = []
    with open("/proc/%d/net/tcp" % pid) as table:
        next(table)
        for line in table:
            cols = line.split()
            local_ip, local_port = cols[1].split(":")
            if cols[3] == "0A" and cols[9] in inodes and local_ip == want:
                ports.append(int(local_port, 16))
    return ports


def udp_ports(pid):
    """UDP ports the process has bound, read from /proc."""
    inodes = socket_inodes(pid)
    with open("/proc/%d/net/udp" % pid) as table:
        next(table)
        return [int(cols[1].split(":")[1], 16) for cols in map(str.split, table) if cols[9] in inodes]


class Node:
    """One ruvonode process with the fixed key on ports it got from the
    system: TCP port 0 read back from its listener line, RPC port 0 read back
    from its sockets; with discovery, one number for TCP and UDP, tried again
    on another number when it was taken meanwhile."""

    LISTENER = re.compile(r"RLPx listener up.*?enode://[0-9a-f]+@[0-9.]+:(\d+)")
    TAKEN = re.compile(r"(TCP|UDP) port \d+: \(98\) Address already in use")

    def __init__(self, *args, rpc=False, discovery=False):
        for _ in range(20):
            port = candidate_port() if discovery else 0
            self.log = tempfile.TemporaryFile()
            cmd = [NODE, "--log-level:TRACE", "--nodekey:" + NODE_KEY.hex(), "--tcp-port:%d" % port,
                   "--udp-port:%d" % port, "--discovery:" + ("on" if discovery else "off")]
            if rpc:
                cmd += ["--rpc", "--rpc-port:0"]
            self.proc = subprocess.Popen(cmd + list(args), stdout=self.log, stderr=subprocess.STDOUT)
            try:
                self.wait_log("RLPx listener up")
                # The discovery socket is bound just after the listener.
                deadline = time.monotonic() + WAIT
                while discovery and port not in udp_ports(self.proc.pid):
                    if self.proc.poll() is not None or time.monotonic() > deadline:
                        raise AssertionError("no discovery socket:\n%s" % self.text()[-4000:])
                    time.sleep(0.01)
                break
            except (AssertionError, OSError):
                if not self.TAKEN.search(self.text()):
                    raise
                self.proc.wait(WAIT)  # it reported the taken port and ends
                self.log.close()
        else:
            raise AssertionError("no free port for the node in 20 tries")
        self.port = int(self.LISTENER.search(self.text()).group(1))
        self.rpc_port = None
        if rpc:
            self.wait_rpc()

    def text(self):
        # pread leaves the file offset alone: the node writes through the same
        # open file, so a seek here would move its next line over earlier ones.
        fd = self.log.fileno()
        data = os.pread(fd, os.fstat(fd).st_size, 0)
        return ANSI.sub("", data.decode(errors="replace"))

    def wait_log(self, needle, timeout=WAIT):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if needle in self.text():
                return
            if self.proc.poll() is not None:
                break
            time.sleep(0.02)
        raise AssertionError("no %r in the node's log:\n%s" % (needle, self.text()[-4000:]))

    def wait_rpc(self):
        """Reads the RPC server's port once the process listens on it."""
        deadline = time.monotonic() + WAIT
        while True:
            ports = [q for q in listening_ports(self.proc.pid) if q != self.port]
            if ports:
                self.rpc_port = ports[0]
                return
            if time.monotonic() > deadline or self.proc.poll() is not None:
                raise AssertionError("no RPC listener:\n%s" % self.text()[-4000:])
            time.sleep(0.02)

    def call(self, method, *params):
        req = urllib.request.Request("http://127.0.0.1:%d" % self.rpc_port, method="POST",
                                     headers={"Content-Type": "application/json"},
                                     data=json.dumps({"jsonrpc": "2.0", "id": 1, "method": method,
                                                      "params": list(params)}).encode())
        with urllib.request.urlopen(req, timeout=WAIT) as r:
            reply = json.loads(r.read())
        if "error" in reply and reply["error"]:
            raise AssertionError("%s failed: %s" % (method, reply["error"]))
        return reply["result"]

    def stop(self):
        """Ends the node; fails when it had ended by itself or a sanitizer spoke."""
        ended = self.proc.poll()
        if ended is None:
            self.proc.terminate()
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        text = self.text()
        self.log.close()
        if ended is not None or "Sanitizer" in text or "runtime error:" in text:
            raise AssertionError("the node ended with %s:\n%s" % (ended, text[-4000:]))


class NodeCase(unittest.TestCase):
    def start(self, *args, **kw):
        node = Node(*args, **kw)
        self.addCleanup(node.stop)
        self.node = node
        return node

    def dial(self, node, priv=None, legacy=False, version=4, extra=(), padding=None):
        """Initiator side of the handshake; (session, handshake, ack was EIP-8)."""
        priv = priv or p.new_private_key()
        sock = socket.create_connection(("127.0.0.1", node.port), timeout=WAIT)
        self.addCleanup(sock.close)
        h = p.Handshake(True, priv)
        sock.sendall(p.make_auth(h, NODE_PUB, legacy=legacy, version=version, extra=extra, padding=padding))
        eip8, _ = p.read_ack(h, sock)
        return p.Session(sock, h.frames()), h, eip8

    def exchange_hello(self, session, priv, caps, extra=()):
        session.send(0, p.hello_payload(priv, caps) + list(extra))
        return self.check_node_hello(session.recv_until(0, WAIT))

    def check_node_hello(self, payload):
        hello = p.rlp_decode(payload)  # strict: canonical forms only
        self.assertEqual(len(hello), 5)
        version, client, caps, port, node_id = hello
        self.assertEqual(p.rlp_int(version), 4)
        self.assertEqual(client, CLIENT_ID)
        self.assertEqual(node_id, NODE_PUB)
        self.assertEqual(p.rlp_int(port), self.node.port)
        return [(name.decode(), p.rlp_int(v)) for name, v in caps]


def read_vectors():
    """{name: bytes} of the public handshake and discovery vectors."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "data", "handshake-and-discovery.txt")
    values, name = {}, None
    for line in open(path):
        line = line.split("#")[0].strip()
        if not line:
            continue
        if line.startswith("["):
            name = line.strip("[]")
            values[name] = ""
        elif "=" in line:
            name, _, rest = line.partition("=")
            name = name.strip()
            values[name] = rest.strip()
        else:
            values[name] += line
    return {k: bytes.fromhex(v) for k, v in values.items() if k != "discovery"}


class BytesSock:
    """Reads of a byte string, as a socket would hand them out."""

    def __init__(self, data):
        self.data = data

    def settimeout(self, _):
        pass

    def recv(self, n):
        out, self.data = self.data[:n], self.data[n:]
        return out


class PeerAgainstPublicVectors(unittest.TestCase):
    """Our peer reads the published handshake and discovery vectors, so what
    it tells about the node rests on the documents, not on itself."""

    V = read_vectors()

    def handshake(self, initiator):
        v = self.V
        h = p.Handshake(initiator, v["static_key_a"] if initiator else v["static_key_b"])
        h.eph = v["ephemeral_key_a"] if initiator else v["ephemeral_key_b"]
        h.nonce = v["nonce_a"] if initiator else v["nonce_b"]
        return h

    def test_auth_and_ack_forms_and_secrets(self):
        v = self.V
        for name, eip8, version in (("auth1", False, None), ("auth2", True, 4), ("auth3", True, 56)):
            h = self.handshake(False)
            self.assertEqual(p.read_auth(h, BytesSock(v[name]))[0], eip8, name)
            self.assertEqual((h.remote_pub, h.remote_nonce, h.remote_version),
                             (p.public_key(v["static_key_a"]), v["nonce_a"], version), name)
            self.assertEqual(h.remote_eph, p.public_key(v["ephemeral_key_a"]), name)
        for name, eip8, version in (("ack1", False, None), ("ack2", True, 4), ("ack3", True, 57)):
            h = self.handshake(True)
            self.assertEqual(p.read_ack(h, BytesSock(v[name]))[0], eip8, name)
            self.assertEqual((h.remote_eph, h.remote_nonce, h.remote_version),
                             (p.public_key(v["ephemeral_key_b"]), v["nonce_b"], version), name)
        h = self.handshake(False)
        p.read_auth(h, BytesSock(v["auth2"]))
        h.ack = v["ack2"]
        aes, mac, _, ingress = h.secrets()
        self.assertEqual((aes, mac), (v["aes_secret"], v["mac_secret"]))
        self.assertEqual(ingress.copy().update(b"foo").digest(), v["ingress_mac_foo"])

    def test_discovery_packets_and_hello(self):
        key = p.public_key(self.V["key"])
        for name in ("ping_v4_extra_elements", "ping_v555_extra_elements_and_trailing_data",
                     "pong_extra_elements_and_trailing_data", "findnode_extra_elements_and_trailing_data",
                     "neighbours_extra_elements_and_trailing_data"):
            _, sender, ptype, item = p.disc_unpack(self.V[name])
            self.assertEqual(sender, key, name)
            self.assertIsInstance(item, list, name)
        hello = p.rlp_decode(self.V["hello"])
        self.assertEqual((p.rlp_int(hello[0]), len(hello[4]), len(hello)), (55, 64, 8))


class RlpxInitiator(NodeCase):
    def test_eip8_handshake_hello_ping_and_disconnect(self):
        node = self.start()
        priv = p.new_private_key()
        # An auth of a later version with an element beyond the four known
        # ones, as a newer peer may send: the ack still carries version 4.
        s, h, eip8 = self.dial(node, priv, version=56, extra=[b"future"])
        self.assertTrue(eip8, "an EIP-8 auth is answered with an EIP-8 ack")
        self.assertEqual(h.remote_version, 4)
        self.assertTrue(217 <= len(h.ack) <= 472, len(h.ack))
        self.assertEqual(struct.unpack(">H", h.ack[:2])[0], len(h.ack) - 2)

        # A hello with a field after the five known ones.
        caps = self.exchange_hello(s, priv, [("eth", 63), ("shh", 6), ("ruvo", 0), ("bzz", 1)], extra=[b"more"])
        self.assertEqual(caps, [("ruvo", 0)])
        # Ruvo is the one shared capability: its status is message 16.
        status = p.rlp_decode(s.recv_until(16, WAIT))
        self.assertEqual(status[0], b"")  # version 0
        self.assertEqual(status[2], b"\xff" * 64)
        s.send(16, [0, 0, b"\xff" * 64, 0, 0, []])

        s.send_raw(b"\x02\xc0")  # ping
        frames, closed = s.drain(1.0)
        self.assertFalse(closed)
        pongs = [f for f in frames if f[0] == 3]
        self.assertEqual(pongs, [(3, b"\xc0")], frames)

        s.send_raw(b"\x01\xc1\x08")  # disconnect [ClientQuitting]
        frames, closed = s.drain(3.0)
        self.assertTrue(closed, "the node closes after a disconnect")
        self.assertNotIn(1, [f[0] for f in frames])
        node.wait_log("disconnect message received")

    def test_frame_headers_and_sizes_of_the_node(self):
        node = self.start("--whisper")
        priv = p.new_private_key()
        s, _, _ = self.dial(node, priv)
        s.send(0, p.hello_payload(priv, [("shh", 6)]))
        sizes = []
        for _ in range(2):  # hello, then the Whisper status
            header, body = s.codec.read(s.sock, WAIT)
            self.assertEqual(header[3:6], b"\xc2\x80\x80")
            self.assertEqual(header[6:], b"\x00" * 10)
            sizes.append(len(body))
        self.assertEqual(sizes[1], 1 + 79)  # id 16 is one byte

    def test_handshake_and_frames_split_and_joined_across_writes(self):
        node = self.start()
        priv = p.new_private_key()
        sock = socket.create_connection(("127.0.0.1", node.port), timeout=WAIT)
        self.addCleanup(sock.close)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

        def trickle(data, step):
            for i in range(0, len(data), step):
                sock.sendall(data[i:i + step])
                time.sleep(0.001)

        h = p.Handshake(True, priv)
        trickle(p.make_auth(h, NODE_PUB), 37)
        p.read_ack(h, sock)
        s = p.Session(sock, h.frames())
        # hello and ping in one write, itself cut in pieces that cross the frames
        hello = s.codec.seal(p.rlp(0) + p.rlp(p.hello_payload(priv, [("ruvo", 0)])))
        trickle(hello + s.codec.seal(b"\x02\xc0"), 23)
        self.check_node_hello(s.recv_until(0, WAIT))
        self.assertEqual(s.recv_until(3, WAIT), b"\xc0")

    def test_published_hello_of_a_later_version_is_read(self):
        # Version 55, three list elements more, a capability of another name:
        # read, then refused for sharing no capability, not for its form.
        node = self.start()
        s, _, _ = self.dial(node)
        s.send_raw(p.rlp(0) + PeerAgainstPublicVectors.V["hello"])
        self.check_node_hello(s.recv_until(0, WAIT))
        _, closed = s.drain(3.0)
        self.assertTrue(closed)
        node.wait_log("Disconnecting useless peer")
        self.assertNotIn("Rlp error", node.text())

    def test_eip8_auth_of_the_legacy_length(self):
        # 23 bytes of padding make the EIP-8 auth exactly as long as a legacy one.
        node = self.start()
        priv = p.new_private_key()
        s, h, eip8 = self.dial(node, priv, padding=os.urandom(23))
        self.assertEqual(len(h.auth), 307)
        self.assertTrue(eip8, "answered in the form of the auth")
        self.assertEqual(self.exchange_hello(s, priv, [("ruvo", 0)]), [("ruvo", 0)])

    def test_undecodable_message_gets_the_nodes_disconnect(self):
        node = self.start()
        priv = p.new_private_key()
        s, _, _ = self.dial(node, priv)
        self.exchange_hello(s, priv, [("ruvo", 0)])
        s.recv_until(16, WAIT)
        s.send(16, [0, 0, b"\xff" * 64, 0, 0, []])
        node.wait_log("Ruvo peer initialized")
        s.send(18, [b"a list where the requirement goes"])  # Ruvo powRequirement
        frames, closed = s.drain(4.0)
        self.assertTrue(closed)
        self.assertIn((1, b"\xc1\x02"), frames, "disconnect [BreachOfProtocol]")

    def test_legacy_auth_gets_a_legacy_ack(self):
        node = self.start()
        priv = p.new_private_key()
        s, h, eip8 = self.dial(node, priv, legacy=True)
        self.assertFalse(eip8)
        self.assertEqual(len(h.auth), 307)
        self.assertEqual(len(h.ack), 210)
        self.assertEqual(self.exchange_hello(s, priv, [("ruvo", 0)]), [("ruvo", 0)])


class RlpxResponder(NodeCase):
    def accept_from_node(self, legacy_ack):
        priv = p.new_private_key()
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        url = "enode://%s@127.0.0.1:%d" % (p.public_key(priv).hex(), listener.getsockname()[1])
        node = self.start("--staticnodes:" + url)
        listener.settimeout(WAIT)
        sock, _ = listener.accept()
        self.addCleanup(sock.close)
        h = p.Handshake(False, priv)
        eip8, _ = p.read_auth(h, sock)
        self.assertTrue(eip8, "the node dials with an EIP-8 auth")
        self.assertEqual(h.remote_pub, NODE_PUB)
        self.assertEqual(h.remote_version, 4)
        self.assertTrue(308 <= len(h.auth) <= 539, len(h.auth))
        self.assertEqual(struct.unpack(">H", h.auth[:2])[0], len(h.auth) - 2)
        sock.sendall(p.make_ack(h, legacy=legacy_ack, version=5, extra=[[1, 2]]))
        s = p.Session(sock, h.frames())
        s.send(0, p.hello_payload(priv, [("ruvo", 0), ("shh", 6)], port=listener.getsockname()[1]))
        self.assertEqual(self.check_node_hello(s.recv_until(0, WAIT)), [("ruvo", 0)])
        status = p.rlp_decode(s.recv_until(16, WAIT))
        self.assertEqual(len(status), 6)
        s.send(16, [0, 0, b"\xff" * 64, 0, 0, []])
        s.send_raw(b"\x02\xc0")
        self.assertEqual(s.recv_until(3, WAIT), b"\xc0")
        node.wait_log("Peer fully connected")

    def test_node_dials_and_takes_an_eip8_ack(self):
        self.accept_from_node(legacy_ack=False)

    def test_node_dials_and_takes_a_legacy_ack(self):
        self.accept_from_node(legacy_ack=True)


class Envelopes(NodeCase):
    """Envelopes between the node and Whisper peers (shh 6 only) and Ruvo peers (ruvo 0 only)."""

    SYM_KEY = bytes(range(32))
    TOPIC = bytes.fromhex("2a2b2c2d")

    def whisper_peer(self, node, bloom=b"\xff" * 64, status_extra=()):
        priv = p.new_private_key()
        s, _, _ = self.dial(node, priv)
        # "ruvo" in another version is not shared, so shh alone takes ids 16 on.
        caps = self.exchange_hello(s, priv, [("shh", 6), ("eth", 63), ("ruvo", 1)])
        self.assertEqual(caps, [("ruvo", 0), ("shh", 6)])
        # Our status goes out as soon as the hellos are through, before the node's arrives.
        s.send(16, [6, 0, bloom, 0] + list(status_extra))
        status = s.recv_until(16, WAIT)
        self.assertEqual(status, bytes.fromhex("f84d0688%016x" % bits(0.002)) + b"\xb8\x40" + b"\xff" * 64 + b"\x80")
        return s

    def ruvo_peer(self, node):
        priv = p.new_private_key()
        s, _, _ = self.dial(node, priv)
        self.exchange_hello(s, priv, [("ruvo", 0)])
        s.send(16, [0, 0, b"\xff" * 64, 0, 0, []])
        self.assertEqual(len(p.rlp_decode(s.recv_until(16, WAIT))), 6)
        return s

    def envelope(self, payload, ttl=20, target=0.01, **keys):
        expiry = int(time.time()) + ttl
        data = p.encode_payload(payload, **(keys or {"sym_key": self.SYM_KEY}))
        return [expiry, ttl, self.TOPIC, data, p.mine_envelope(expiry, ttl, self.TOPIC, data, target)]

    def test_signed_payloads_to_public_keys_both_ways(self):
        node = self.start(rpc=True)
        peer = self.ruvo_peer(node)
        node.wait_log("Ruvo peer initialized")
        ours = p.new_private_key()
        pair = node.call("shh_newKeyPair")
        theirs_text = node.call("shh_getPublicKey", pair)
        theirs = bytes.fromhex(theirs_text[4:])
        filter_id = node.call("shh_newMessageFilter", {"privateKeyID": pair, "topics": ["0x" + self.TOPIC.hex()]})

        # Ours to the node's key pair, signed: the filter opens it and names us.
        env = self.envelope(b"sealed for the node", dst=theirs, src=ours)
        peer.send(17, [env])
        deadline = time.monotonic() + WAIT
        while not (msgs := node.call("shh_getFilterMessages", filter_id)) and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertEqual([(m["payload"], m["sig"], m["recipientPublicKey"]) for m in msgs],
                         [("0x" + b"sealed for the node".hex(), "0x04" + p.public_key(ours).hex(), theirs_text)])

        # The node's to our key, signed with its pair: we open it and recover the signer.
        node.call("shh_post", {"pubKey": "0x04" + p.public_key(ours).hex(), "sig": pair, "ttl": 30,
                               "topic": "0x" + self.TOPIC.hex(), "payload": "0x" + b"sealed for you".hex(),
                               "powTime": 1.0, "powTarget": 0.2})
        deadline = time.monotonic() + WAIT
        while True:
            envs = p.rlp_decode(peer.recv_until(17, max(0.01, deadline - time.monotonic())))
            opened = [p.decode_payload(e[3], priv=ours) for e in envs if e[3] != env[3]]
            if opened:
                break
        payload, padding, signer = opened[0]
        self.assertEqual((payload, signer), (b"sealed for you", theirs))
        self.assertEqual((1 + 1 + len(payload) + len(padding) + 65) % 256, 0)

    def test_both_capabilities_take_consecutive_id_blocks(self):
        node = self.start("--whisper")
        priv = p.new_private_key()
        s, _, _ = self.dial(node, priv)
        self.assertEqual(self.exchange_hello(s, priv, [("shh", 6), ("ruvo", 0)]), [("ruvo", 0), ("shh", 6)])
        # ruvo (128 messages) from 16, then shh from 144, whatever order we named them in
        s.send(16, [0, 0, b"\xff" * 64, 0, 0, []])
        s.send(144, [6, 0, b"\xff" * 64, 0])
        seen = []
        self.assertEqual(len(p.rlp_decode(s.recv_until(16, WAIT, seen))), 6)
        whisper = [f for f in seen if f[0] == 144] or [(144, s.recv_until(144, WAIT))]
        self.assertEqual(p.rlp_int(p.rlp_decode(whisper[0][1])[0]), 6)
        node.wait_log("Ruvo peer initialized")
        node.wait_log("Whisper peer initialized")

    def test_relay_follows_the_peers_topic_bloom(self):
        node = self.start("--whisper")
        other = bytes.fromhex("01020380")
        # A status with fields after the four of version 6, as extended
        # Whisper peers send.
        sender = self.whisper_peer(node, status_extra=[1, [[1000, 10, 10]]])
        narrow = self.whisper_peer(node, bloom=p.topic_bloom(self.TOPIC))
        picky = self.whisper_peer(node)
        picky.send(18, bits(1e9))  # powRequirement, far above what we mine
        picky.send_raw(b"\x02\xc0")  # a peer's messages are handled in order: after the pong
        picky.recv_until(3, WAIT)  # the requirement holds
        node.wait_log("Whisper peer initialized")
        self.assertEqual(p.topic_bloom(bytes.fromhex("12345678"))[2], 0x04)
        skipped, wanted = self.envelope(b"other topic"), self.envelope(b"my topic")
        skipped[2] = other
        skipped[4] = p.mine_envelope(skipped[0], skipped[1], other, skipped[3], 0.01)
        sender.send(17, [skipped, wanted])
        envs = p.rlp_decode(narrow.recv_until(17, WAIT))
        self.assertEqual([e[3] for e in envs], [wanted[3]])
        frames, _ = picky.drain(0.7)
        self.assertNotIn(17, [f[0] for f in frames], "relayed below the peer's requirement")

    def wait_envelope(self, s, msg_id, data, timeout=WAIT):
        """The envelope with this data from the next messages packets on s."""
        deadline = time.monotonic() + timeout
        while True:
            envs = p.rlp_decode(s.recv_until(msg_id, max(0.01, deadline - time.monotonic())))
            for e in envs:
                if e[3] == data:
                    return e

    def test_bridge_relays_envelopes_both_ways_and_filters_see_ruvo_only(self):
        node = self.start("--whisper-bridge", "--ruvo-pow:0.002", rpc=True)
        a, b = self.whisper_peer(node), self.ruvo_peer(node)
        node.wait_log("Whisper peer initialized")
        key_id = node.call("shh_addSymKey", "0x" + self.SYM_KEY.hex())
        filter_id = node.call("shh_newMessageFilter", {"symKeyID": key_id, "topics": ["0x" + self.TOPIC.hex()]})

        # Whisper arrival: queued (shared queue) and relayed to the Ruvo peer
        # byte for byte, not echoed to its sender, not offered to local filters.
        e1 = self.envelope(b"over whisper")
        a.send(17, [e1])
        got = self.wait_envelope(b, 17, e1[3])
        self.assertEqual(p.rlp(got), p.rlp(e1))
        frames, _ = a.drain(0.7)
        self.assertFalse([f for f in frames if f[0] == 17 and e1[3] in f[1]], "echoed to its sender")
        self.assertEqual(node.call("shh_getFilterMessages", filter_id), [])

        # Ruvo arrival: the filter decrypts our payload; A gets it over Whisper.
        e2 = self.envelope(b"over ruvo")
        b.send(17, [e2])
        self.assertEqual(p.rlp(self.wait_envelope(a, 17, e2[3])), p.rlp(e2))
        msgs = node.call("shh_getFilterMessages", filter_id)
        self.assertEqual([m["payload"] for m in msgs], ["0x" + b"over ruvo".hex()])
        self.assertEqual(msgs[0]["topic"], "0x" + self.TOPIC.hex())
        self.assertAlmostEqual(msgs[0]["pow"], p.envelope_pow(e2), delta=1e-9)

        # A local post: its envelope, proof of work and payload as we read them.
        node.call("shh_post", {"symKeyID": key_id, "ttl": 30, "topic": "0x" + self.TOPIC.hex(),
                               "payload": "0x" + b"from the node".hex(), "powTime": 1.0, "powTarget": 0.5})
        deadline = time.monotonic() + WAIT
        while True:
            envs = p.rlp_decode(a.recv_until(17, max(0.01, deadline - time.monotonic())))
            mine = [e for e in envs if e[3] not in (e1[3], e2[3])]
            if mine:
                break
        expiry, ttl, topic, data, nonce = mine[0]
        env = (p.rlp_int(expiry), p.rlp_int(ttl), topic, data, p.rlp_int(nonce))
        self.assertEqual((env[1], env[2]), (30, self.TOPIC))
        self.assertGreaterEqual(p.envelope_pow(env), 0.5)
        self.assertEqual(len(data) % 256, 28)  # padded plain form plus tag and IV
        payload, _, signer = p.decode_payload(data, self.SYM_KEY)
        self.assertEqual((payload, signer), (b"from the node", None))


class DiscoveryV4(NodeCase):
    maxDiff = None
    def test_ping_pong_bond_find_node_and_neighbours(self):
        boot_priv, a_priv, c_priv = p.new_private_key(), p.new_private_key(), p.new_private_key()
        boot, a, c = (socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(3))
        for s in (boot, a, c):
            self.addCleanup(s.close)
            s.bind(("127.0.0.1", 0))
        boot_port, a_port, c_port = (s.getsockname()[1] for s in (boot, a, c))
        url = "enode://%s@127.0.0.1:%d" % (p.public_key(boot_priv).hex(), boot_port)
        node = self.start("--bootnodes:" + url, discovery=True)

        answered = set()  # sockets whose endpoint the node has asked us to prove
        find_nodes = []  # (socket, target) of the node's lookups

        def recv(sock, ptype, priv):
            """The next packet of ptype; pings of the node on the way are
            answered, as a bonded peer must."""
            deadline = time.monotonic() + WAIT
            while True:
                sock.settimeout(max(0.01, deadline - time.monotonic()))
                data, addr = sock.recvfrom(2048)
                self.assertEqual(addr, ("127.0.0.1", node.port))
                h, sender, t, item = p.disc_unpack(data)
                self.assertEqual(sender, NODE_PUB)
                self.assertGreaterEqual(p.rlp_int(item[-1]), int(time.time()))  # expiration
                if t == 1 and ptype != 1:
                    sock.sendto(p.disc_pack(priv, 2, [p.endpoint("127.0.0.1", node.port, node.port), h,
                                                      int(time.time()) + 60]), ("127.0.0.1", node.port))
                    answered.add(sock)
                if t == 3 and ptype != 3:
                    find_nodes.append((sock, item[0]))
                if t == ptype:
                    return h, item

        def ping(sock, priv, port, version=4, extra=(), claimed=None):
            payload = [version, p.endpoint("127.0.0.1", claimed or port, claimed or port),
                       p.endpoint("127.0.0.1", node.port, node.port), int(time.time()) + 60] + list(extra)
            packet = p.disc_pack(priv, 1, payload)
            sock.sendto(packet, ("127.0.0.1", node.port))
            _, pong = recv(sock, 2, priv)
            self.assertEqual(pong[1], packet[:32])
            self.assertEqual(p.rlp(pong[0]), p.rlp(p.endpoint("127.0.0.1", port, claimed or port)))

        # The node bonds with its boot node: it pings, we answer and ping back.
        h, node_ping = recv(boot, 1, boot_priv)
        self.assertEqual(node_ping[0], b"\x04")
        # Its own endpoint as configured, listening on every interface.
        self.assertEqual(p.rlp(node_ping[1]), p.rlp(p.endpoint("0.0.0.0", node.port, node.port)))
        self.assertEqual(p.rlp(node_ping[2]), p.rlp(p.endpoint("127.0.0.1", boot_port, boot_port)))
        boot.sendto(p.disc_pack(boot_priv, 2, [p.endpoint("127.0.0.1", node.port, node.port), h,
                                               int(time.time()) + 60]), ("127.0.0.1", node.port))
        ping(boot, boot_priv, boot_port)

        # Bonded, the node looks up a random target through its boot node; our
        # neighbours answer names a third node, which the node then pings.
        if not find_nodes:
            find_nodes.append((boot, recv(boot, 3, boot_priv)[1][0]))
        self.assertEqual({(sock, len(target)) for sock, target in find_nodes}, {(boot, 64)})
        boot.sendto(p.disc_pack(boot_priv, 4, [[[socket.inet_aton("127.0.0.1"), c_port, c_port,
                                                  p.public_key(c_priv)]], int(time.time()) + 60]),
                    ("127.0.0.1", node.port))
        _, c_ping = recv(c, 1, c_priv)
        self.assertEqual(p.rlp(c_ping[2]), p.rlp(p.endpoint("127.0.0.1", c_port, c_port)))

        # A second peer pings, proves its endpoint when the node pings it
        # back, and asks for neighbours.
        # A ping of a later version with more elements (a record sequence
        # number and something unknown) is read for what it shares with 4.
        # Its pong goes where the ping came from and names that UDP port, with
        # the TCP port the ping announced.
        ping(a, a_priv, a_port, version=555, extra=[7, [b"unknown"]], claimed=9)
        if a not in answered:
            h_a, _ = recv(a, 1, a_priv)
            a.sendto(p.disc_pack(a_priv, 2, [p.endpoint("127.0.0.1", node.port, node.port), h_a,
                                             int(time.time()) + 60]), ("127.0.0.1", node.port))
        loopback = socket.inet_aton("127.0.0.1")
        table = {p.public_key(boot_priv): (loopback, boot_port, boot_port),
                 p.public_key(a_priv): (loopback, a_port, 9)}

        def find_node(target):
            a.sendto(p.disc_pack(a_priv, 3, [target, int(time.time()) + 60, b"more"]), ("127.0.0.1", node.port))
            _, neighbours = recv(a, 4, a_priv)
            keys = [bytes(n[3]) for n in neighbours[0]]
            ids = [int.from_bytes(p.keccak(k), "big") for k in keys]
            self.assertEqual(ids, sorted(ids), "entries in ascending node id")
            return {bytes(n[3]): (n[0], p.rlp_int(n[1]), p.rlp_int(n[2])) for n in neighbours[0]}

        # The target is a public key: the closest nodes to its hash, both known ones...
        self.assertEqual(find_node(p.public_key(p.new_private_key())), table)
        # ...but never the node whose key is the target itself.
        del table[p.public_key(a_priv)]
        self.assertEqual(find_node(p.public_key(a_priv)), table)
        node.wait_log("Bonding completed successfully")

    def prove(self, node, sock, priv):
        """Pings the node and answers its ping back, as a new peer bonds."""
        to = ("127.0.0.1", node.port)
        port = sock.getsockname()[1]
        packet = p.disc_pack(priv, 1, [4, p.endpoint("127.0.0.1", port, port),
                                       p.endpoint("127.0.0.1", node.port, node.port), int(time.time()) + 60])
        sock.sendto(packet, to)
        seen, deadline = set(), time.monotonic() + WAIT
        while seen != {1, 2}:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            h, _, t, item = p.disc_unpack(sock.recvfrom(2048)[0])
            if t == 2:
                self.assertEqual(item[1], packet[:32])
            elif t == 1:
                sock.sendto(p.disc_pack(priv, 2, [p.endpoint("127.0.0.1", node.port, node.port), h,
                                                  int(time.time()) + 60]), to)
            seen.add(t)

    def test_expired_ping_is_dropped_and_neighbours_fit_a_datagram(self):
        node = self.start(discovery=True)
        peers = []
        for _ in range(15):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.addCleanup(sock.close)
            sock.bind(("127.0.0.1", 0))
            peers.append((sock, p.new_private_key()))
        sock, priv = peers[0]
        sock.sendto(p.disc_pack(priv, 1, [4, p.endpoint("127.0.0.1", 1, 1), p.endpoint("127.0.0.1", 2, 2),
                                          int(time.time()) - 10]), ("127.0.0.1", node.port))
        node.wait_log("Received msg already expired")
        # The published packets of later versions (extra elements, trailing
        # data, IPv6 endpoints) pass every check but their long-gone expiry.
        # Each comes from an address of its own: a new address may send only
        # a few datagrams at once.
        for i, name in enumerate(("ping_v4_extra_elements", "ping_v555_extra_elements_and_trailing_data",
                                  "pong_extra_elements_and_trailing_data", "findnode_extra_elements_and_trailing_data",
                                  "neighbours_extra_elements_and_trailing_data")):
            peers[1 + i][0].sendto(PeerAgainstPublicVectors.V[name], ("127.0.0.1", node.port))
        for ptype in ("cmdPing", "cmdPong", "cmdFindNode", "cmdNeighbours"):
            node.wait_log("cmdId=" + ptype)
        self.assertNotIn("Receive failed", node.text())
        for s_, k in peers:
            self.prove(node, s_, k)

        # 15 known nodes: one packet of 12 entries and one of 3, each within
        # the 1280 bytes a discovery datagram may have.
        sock.sendto(p.disc_pack(priv, 3, [p.public_key(p.new_private_key()), int(time.time()) + 60]),
                    ("127.0.0.1", node.port))
        entries, sizes, deadline = [], [], time.monotonic() + WAIT
        while len(entries) < 15:
            sock.settimeout(max(0.01, deadline - time.monotonic()))
            data = sock.recvfrom(2048)[0]
            _, _, t, item = p.disc_unpack(data)
            if t == 4:
                entries += item[0]
                sizes.append((len(item[0]), len(data) <= 1280))
        self.assertEqual(sizes, [(12, True), (3, True)])
        self.assertEqual({bytes(e[3]) for e in entries}, {p.public_key(k) for _, k in peers})


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    NODE = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
