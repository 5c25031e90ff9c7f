#!/usr/bin/env python3
"""The service as an operator runs it: SIGTERM and SIGINT stop it in order
(no new connection, the request under way answered, exit status 0), a second
signal ends it at once, a node that stops answering does not hold the stop
up, SIGHUP reopens the service log after a rotation, and SignatureMaxAge
refuses stale timestamps."""

import os
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts"))
import expected  # noqa: E402
import harness  # noqa: E402

R3 = '{"errcode":3,"msg":"无权限"}'.encode("utf-8")
R9 = b'{"errcode":9,"msg":"init driver error"}'
HEIGHT = "/v1/txdepot/blockheight"


def read_reply(sock):
    """Reads one reply with a Content-Length from a raw socket: (status line, body)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            raise AssertionError("connection closed before a reply: %r" % data)
        data += chunk
    head, body = data.split(b"\r\n\r\n", 1)
    length = next(int(line.split(b":", 1)[1]) for line in head.split(b"\r\n") if line.lower().startswith(b"content-length:"))
    while len(body) < length:
        body += sock.recv(65536)
    return head.split(b"\r\n", 1)[0], body


def begin_request(port, length):
    """A connection whose request is under way: its head is read (the server
    has asked for the body) and its body not sent."""
    sock = socket.create_connection(("127.0.0.1", port))
    sock.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: %d\r\n\r\n"
                  % (HEIGHT, length)).encode())
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(4096)
        if not chunk:
            raise AssertionError("closed before 100 Continue")
        data += chunk
    assert data.startswith(b"HTTP/1.1 100 Continue\r\n"), data
    return sock


class StopTest(unittest.TestCase):
    def start(self, coins=(), **kw):
        svc = harness.Service(coins=list(coins), **kw).start().wait_listening()
        self.addCleanup(svc.cleanup)
        return svc

    def test_stop_signals_end_in_order(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            svc = self.start()
            body = harness.signed_body(HEIGHT, "BTC")
            request = ("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (HEIGHT, len(body))).encode() + body
            idle = socket.create_connection(("127.0.0.1", svc.port))
            idle.sendall(request)
            self.assertEqual(read_reply(idle)[1], R9)
            under_way = begin_request(svc.port, len(body))
            os.kill(svc.proc.pid, sig)
            # The idle keep-alive connection is closed, new ones are refused,
            # and the request under way is still answered.
            self.assertEqual(idle.recv(1), b"", sig)
            harness.wait_for(lambda: self.refused(svc.port), 10, "the listener to close")
            under_way.sendall(body)
            self.assertEqual(read_reply(under_way)[1], R9, sig)
            self.assertEqual(svc.proc.wait(timeout=10), 0, sig)
            self.assertIn("[DEBUG] ", svc.log())
            self.assertIn("%s: stopping" % sig.name, svc.log())
            idle.close()
            under_way.close()

    def test_second_signal_ends_at_once(self):
        svc = self.start()
        stuck = begin_request(svc.port, 10)  # the body never comes: the stop waits for it
        os.kill(svc.proc.pid, signal.SIGTERM)
        harness.wait_for(lambda: "SIGTERM: stopping" in svc.log(), 10, "the stop to begin")
        os.kill(svc.proc.pid, signal.SIGTERM)
        self.assertEqual(svc.proc.wait(timeout=3), -signal.SIGTERM)
        stuck.close()

    def test_a_silent_node_does_not_hold_up_the_stop(self):
        # A node that takes requests and never answers: the synchronisation
        # waits on it, and so does a height query.
        node = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(node.close)
        accepted = []

        def accept():
            while True:
                try:
                    conn, _ = node.accept()
                except OSError:
                    return
                accepted.append(conn)

        threading.Thread(target=accept, daemon=True).start()
        indexes = tempfile.mkdtemp(prefix="txg-idx-")
        self.addCleanup(shutil.rmtree, indexes, ignore_errors=True)
        files = {expected.COIN_DIRS["BTC"]: expected.coin_file("BTC", "127.0.0.1", node.getsockname()[1], indexes)}
        svc = self.start(coins=["BTC"], coin_files=files)
        body = harness.signed_body(HEIGHT, "BTC")
        query = socket.create_connection(("127.0.0.1", svc.port))
        self.addCleanup(query.close)
        query.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Length: %d\r\n\r\n" % (HEIGHT, len(body))).encode()
                      + body)
        harness.wait_for(lambda: len(accepted) >= 2, 10, "the pass's and the query's node calls")
        os.kill(svc.proc.pid, signal.SIGTERM)
        # The five seconds of grace for the query, then no wait on the node.
        self.assertEqual(svc.proc.wait(timeout=15), 0)
        for conn in accepted:
            conn.close()

    @staticmethod
    def refused(port):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return False
        except ConnectionRefusedError:
            return True


class LogRotationTest(unittest.TestCase):
    def test_sighup_reopens_the_log(self):
        svc = harness.Service(coins=[]).start().wait_listening()
        self.addCleanup(svc.cleanup)
        svc.post_signed("/v1/txdepot/transid", "BTC")
        svc.wait_log("sendstr:")
        os.rename(os.path.join(svc.tmp, "service.log"), os.path.join(svc.tmp, "service.log.1"))
        svc.post_signed("/v1/txdepot/address", "BTC")
        svc.wait_log("path:/v1/txdepot/address", name="service.log.1")
        os.kill(svc.proc.pid, signal.SIGHUP)
        harness.wait_for(lambda: os.path.exists(os.path.join(svc.tmp, "service.log")), 10, "a new log file")
        svc.post_signed("/v1/txdepot/blockid", "BTC")
        new = svc.wait_log("path:/v1/txdepot/blockid")
        old = svc.log("service.log.1")
        self.assertIn("path:/v1/txdepot/blockid", new)
        self.assertNotIn("/v1/txdepot/transid", new)
        self.assertIn("path:/v1/txdepot/transid", old)
        self.assertIn("path:/v1/txdepot/address", old)
        self.assertNotIn("/v1/txdepot/blockid", old)
        self.assertEqual(svc.proc.poll(), None)  # SIGHUP does not end it


class SignatureMaxAgeTest(unittest.TestCase):
    def test_stale_timestamps_are_refused(self):
        port = harness.free_port()
        config = harness.config_text("127.0.0.1:%d" % port).replace(
            "[httpserver]\n", "[httpserver]\nSignatureMaxAge = 300\n")
        svc = harness.Service(config=config)
        svc.port = port
        svc.start().wait_listening()
        self.addCleanup(svc.cleanup)
        now = int(time.time())
        for timestamp, reply in ((str(now), R9), (str(now - 10), R9), (str(now - 3600), R3),
                                 ("1700000000", R3), ("t", R3)):
            r = svc.post_signed(HEIGHT, "BTC", timestamp=timestamp)
            self.assertEqual((r.status, r.body), (200, reply), timestamp)


if __name__ == "__main__":
    unittest.main()
