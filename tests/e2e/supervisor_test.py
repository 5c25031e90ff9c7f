#!/usr/bin/env python3
"""What the real service tells systemd, heard on a datagram socket that the
test binds and names in NOTIFY_SOCKET, against a real regtest node: READY=1
once the listeners are up, STATUS= with each coin's state and heights, and
WATCHDOG=1 at half of WATCHDOG_USEC only while no driver has stopped (a fork
deeper than MaxReorgDepth, an index another process holds); STOPPING=1 at
the stop. The shipped unit asks for all of it."""

import os
import re
import shutil
import signal
import socket
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
import expected  # noqa: E402
import harness  # noqa: E402
from admin_test import http_get, wait_for  # noqa: E402


class Manager:
    """The service manager's end of the notification socket."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="txg-notify-")
        self.path = os.path.join(self.dir, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.messages = []  # every message heard, in order
        self.status = None  # the last STATUS= heard

    def env(self, watchdog_usec=1000000):
        return {"NOTIFY_SOCKET": self.path, "WATCHDOG_USEC": str(watchdog_usec), "WATCHDOG_PID": None}

    def next(self, timeout):
        """The next message as a list of assignments, or None after `timeout` seconds."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return None
        message = [a for a in data.decode("utf-8").split("\n") if a]
        self.messages.append(message)
        if status(message) is not None:
            self.status = status(message)
        return message

    def until_status(self, predicate, timeout, what):
        """Waits until the service's status, as last sent, satisfies `predicate`."""
        if self.status is not None and predicate(self.status):
            return self.status
        return status(self.until(lambda m: status(m) is not None and predicate(status(m)), timeout, what))

    def until(self, predicate, timeout, what):
        """Reads messages until one satisfies `predicate`; returns it."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            message = self.next(max(0.01, deadline - time.monotonic()))
            if message is not None and predicate(message):
                return message
        raise AssertionError("no message %s within %ss; heard %r" % (what, timeout, self.messages[-5:]))

    def pings_within(self, seconds):
        """How many WATCHDOG=1 arrive in the next `seconds`."""
        deadline = time.monotonic() + seconds
        count = 0
        while time.monotonic() < deadline:
            message = self.next(max(0.01, deadline - time.monotonic()))
            if message is not None and "WATCHDOG=1" in message:
                count += 1
        return count

    def close(self):
        self.sock.close()
        shutil.rmtree(self.dir, ignore_errors=True)


def status(message):
    for a in message:
        if a.startswith("STATUS="):
            return a[len("STATUS="):]
    return None


def service(coins, node_port, dbpaths, admin=True, **sync):
    """A service of `coins` ({coin: dbpath}) on the node, with [sync] `sync`."""
    files = {}
    for coin in coins:
        text = expected.coin_file(coin, "127.0.0.1", node_port, dbpaths[coin], user=expected.USER,
                                  password=expected.PASSWORD)
        if sync:
            text += "[sync]\n" + "".join("%s = %s\n" % (k, v) for k, v in sync.items())
        files[expected.COIN_DIRS[coin]] = text
    svc = harness.Service(coins=list(coins), coin_files=files, loglevel="ERROR")
    if admin:
        svc.admin_port = harness.free_port()
        with open(os.path.join(svc.tmp, "txgleaner.toml"), "a", encoding="utf-8") as f:
            f.write('[admin]\nBindAddr = "127.0.0.1:%d"\n' % svc.admin_port)
    return svc


def accepts(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


class NotifyTest(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.node, cls.summary = expected.start_chain_node(cls, txs=0, per_block=20)
        cls.dirs = tempfile.mkdtemp(prefix="txg-idx-")
        cls.addClassCleanup(shutil.rmtree, cls.dirs, ignore_errors=True)

    def manager(self):
        manager = Manager()
        self.addCleanup(manager.close)
        return manager

    def test_the_unit_waits_for_ready_and_watches(self):
        with open(os.path.join(SOURCE_DIR, "packaging", "txgleaner.service.in"), encoding="utf-8") as f:
            unit = f.read()
        self.assertRegex(unit, r"(?m)^Type=notify$")
        self.assertRegex(unit, r"(?m)^WatchdogSec=\d+")
        self.assertRegex(unit, r"(?m)^Restart=on-failure$")

    def test_ready_status_and_watchdog_until_a_deep_fork_stops_the_driver(self):
        count = self.node.rpc("getblockcount")
        manager = self.manager()
        svc = service(["BTC"], self.node.rpcport, {"BTC": os.path.join(self.dirs, "fork")}, MaxReorgDepth=2)
        self.addCleanup(svc.cleanup)
        svc.start(env=manager.env(1000000))
        ready = manager.until(lambda m: "READY=1" in m, 20, "READY=1")
        # Both listeners are up by then.
        self.assertTrue(accepts(svc.port) and accepts(svc.admin_port))
        self.assertRegex(status(ready), r"^BTC: [a-z ]+, mirrored (\d+|\?), node (\d+|\?)$")
        manager.until_status(lambda s: s == "BTC: in sync, mirrored %d, node %d" % (count - 1, count), 60,
                             "BTC in sync")
        self.assertGreaterEqual(manager.pings_within(2.6), 4)  # every 0.5 s

        # Three mirrored blocks replaced: deeper than MaxReorgDepth 2.
        self.node.rpc("invalidateblock", self.node.rpc("getblockhash", count - 3))
        self.node.rpc("generatetoaddress", 5, self.summary["mining_address"])
        stopped = manager.until(lambda m: (status(m) or "").startswith("BTC: stopped"), 30, "BTC stopped")
        self.assertIn("more than MaxReorgDepth 2 blocks", status(stopped))
        self.assertNotIn("WATCHDOG=1", stopped)
        self.assertEqual(manager.pings_within(2), 0)
        # The process itself still runs and answers: only the watchdog says so.
        self.assertEqual(svc.proc.poll(), None)
        self.assertEqual(http_get(svc.admin_port, "/live")[0], 200)

        os.kill(svc.proc.pid, signal.SIGTERM)
        manager.until(lambda m: "STOPPING=1" in m, 20, "STOPPING=1")
        self.assertEqual(svc.proc.wait(30), 0)

    def test_an_index_held_by_another_process_stops_its_driver_and_the_watchdog_not_the_others(self):
        shared = os.path.join(self.dirs, "held")
        holder = service(["BTC"], self.node.rpcport, {"BTC": shared}, admin=False)
        self.addCleanup(holder.cleanup)
        holder.start().wait_listening()
        manager = self.manager()
        svc = service(["BTC", "LTC"], self.node.rpcport, {"BTC": shared, "LTC": os.path.join(self.dirs, "ltc")})
        self.addCleanup(svc.cleanup)
        svc.start(env=manager.env(600000))
        ready = manager.until(lambda m: "READY=1" in m, 20, "READY=1")
        self.assertRegex(status(ready), r"^BTC: stopped, mirrored \?, node \? \(the index could not be opened: .*\); "
                                        r"LTC: ")
        self.assertNotIn("WATCHDOG=1", ready)
        self.assertEqual(manager.pings_within(2), 0)
        # The other coin goes on.
        count = self.node.rpc("getblockcount")
        expected.wait_mirrored(svc, "LTC", count - 1)
        manager.until_status(lambda s: re.search(r"; LTC: in sync, mirrored %d, node %d$" % (count - 1, count), s),
                             30, "LTC in sync")
        self.assertEqual(manager.pings_within(1), 0)

    def test_without_a_manager_the_service_runs_as_before(self):
        svc = service(["BTC"], self.node.rpcport, {"BTC": os.path.join(self.dirs, "plain")})
        self.addCleanup(svc.cleanup)
        svc.start(env={"NOTIFY_SOCKET": None, "WATCHDOG_USEC": None}).wait_listening()
        wait_for(lambda: accepts(svc.admin_port), 10, "the admin listener")
        svc.stop()
        self.assertEqual(svc.proc.returncode, 0)


class SignalMaskTest(unittest.TestCase):
    """SIGTERM, SIGINT and SIGHUP are taken by the one thread that waits for
    them: every other thread blocks them, so none of them can end the process
    at once with the signal's default action."""

    def test_every_other_thread_blocks_the_stop_signals(self):
        files = expected.coin_files(["BTC", "LTC"], "127.0.0.1", harness.free_port(), "./data")
        svc = harness.Service(coins=["BTC", "LTC"], coin_files=files)
        self.addCleanup(svc.cleanup)
        svc.start().wait_listening()
        time.sleep(0.5)  # the drivers' threads have started
        wanted = (1 << (signal.SIGHUP - 1)) | (1 << (signal.SIGINT - 1)) | (1 << (signal.SIGTERM - 1))
        unblocked = []
        tasks = os.listdir("/proc/%d/task" % svc.proc.pid)
        for tid in tasks:
            if int(tid) == svc.proc.pid:
                continue  # the main thread waits for them (sigwait lifts its mask meanwhile)
            try:
                with open("/proc/%d/task/%s/status" % (svc.proc.pid, tid), encoding="utf-8") as f:
                    mask = int(re.search(r"(?m)^SigBlk:\s*([0-9a-f]+)$", f.read()).group(1), 16)
            except FileNotFoundError:
                continue  # ended meanwhile
            if mask & wanted != wanted:
                unblocked.append(tid)
        self.assertGreater(len(tasks), 5)
        self.assertEqual(unblocked, [])
        svc.stop()
        self.assertEqual(svc.proc.returncode, 0)


if __name__ == "__main__":
    unittest.main()
