#!/usr/bin/env python3
"""scripts/run as a newcomer runs it, in a scratch copy of the files it
uses: what it builds before the start, the listen addresses it gives the
service (the operators' listener follows --addr), and the banner that says
where to ask. scripts/setup is replaced by a stand-in that records what it
was asked to build; the service is the built one."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402

SOURCE = os.environ.get("TXG_SOURCE_DIR", os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
BINARY = os.path.abspath(os.environ.get("TXG_BINARY", os.path.join(SOURCE, "build", "txgleaner")))
COIN_FILES = ("src/bitcoin/bitcoin.toml", "src/bucash/bucash.toml", "src/lite/lite.toml")


def free_ports(count):
    """count consecutive ports on 127.0.0.1, free a moment ago, below the
    range the kernel picks the source ports of outgoing connections from: the
    service binds them seconds later, after the node has built its chain over
    many connections, and a port of that range could be taken by then."""
    import random
    import socket
    low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
    while True:
        first = random.randrange(10000, low - count)
        socks = []
        try:
            for port in range(first, first + count):
                s = socket.socket()
                socks.append(s)
                s.bind(("127.0.0.1", port))
            return first
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status
    except urllib.error.HTTPError as e:
        return e.code
    except OSError:
        return None


class RunScriptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.root = root = tempfile.mkdtemp(prefix="txg-run-")
        cls.addClassCleanup(shutil.rmtree, root, ignore_errors=True)
        os.makedirs(os.path.join(root, "scripts"))
        for name in ("run", "query", "regtest_node.py"):
            shutil.copy2(os.path.join(SOURCE, "scripts", name), os.path.join(root, "scripts", name))
        cls.setup_log = os.path.join(root, "setup-args")
        with open(os.path.join(root, "scripts", "setup"), "w") as f:
            f.write('#!/bin/sh\necho "$@" >>"%s"\n' % cls.setup_log)
        os.chmod(os.path.join(root, "scripts", "setup"), 0o755)
        shutil.copy2(os.path.join(SOURCE, "txgleaner.toml"), root)
        for f in COIN_FILES:
            os.makedirs(os.path.dirname(os.path.join(root, f)), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE, f), os.path.join(root, f))
        os.makedirs(os.path.join(root, "clients"))
        os.symlink(os.path.join(SOURCE, "clients", "python"), os.path.join(root, "clients", "python"))
        # scripts/run starts <root>/build/txgleaner.
        os.symlink(os.path.dirname(BINARY), os.path.join(root, "build"))
        cls.rpc_port = free_ports(1)
        cls.addClassCleanup(cls.script, "--rpc-port", str(cls.rpc_port), "stop")

    @classmethod
    def script(cls, *args, **kw):
        env = {k: v for k, v in os.environ.items() if not k.startswith("TXG_")}
        return subprocess.run([os.path.join(cls.root, "scripts", "run"), *args], cwd=cls.root, env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300, **kw)

    def start(self, *args):
        """The script started with args, once its service's operators' listener answers."""
        out_path = os.path.join(self.root, "run-output")
        env = {k: v for k, v in os.environ.items() if not k.startswith("TXG_")}
        with open(out_path, "w") as out:
            proc = subprocess.Popen([os.path.join(self.root, "scripts", "run"), "--rpc-port", str(self.rpc_port),
                                     *args], cwd=self.root, env=env, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=subprocess.STDOUT)

        def stop():
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)  # the script has become the service
                proc.wait(30)
        self.addCleanup(stop)
        return proc, out_path

    def test_addr_moves_both_listeners_and_the_banner_shows_them(self):
        port = free_ports(3)
        admin = port + 2
        cases = [
            # (arguments, the operators' port)
            (["--addr", "127.0.0.1:%d" % port], port + 1),
            (["--addr", "127.0.0.1:%d" % port, "--admin-addr", "127.0.0.1:%d" % admin], admin),
        ]
        for args, admin_port in cases:
            with self.subTest(args=args):
                if os.path.exists(self.setup_log):
                    os.remove(self.setup_log)
                proc, out_path = self.start(*args)
                deadline = time.monotonic() + 240
                while get("http://127.0.0.1:%d/live" % admin_port) != 200:
                    self.assertIsNone(proc.poll(), harness_read(out_path)[-2000:] +
                                      harness_read(os.path.join(self.root, ".run", "txgleaner.log"))[-2000:])
                    self.assertLess(time.monotonic(), deadline, harness_read(out_path)[-3000:])
                    time.sleep(0.2)
                out = harness_read(out_path)
                banner = out[out.index("txgleaner is starting"):out.index("stops the regtest node.")]
                # Only what the run needs was built before the start.
                self.assertEqual(harness_read(self.setup_log), "release txgleaner txgdump\n")
                base = "http://127.0.0.1:%d" % admin_port
                self.assertIn("Operators (no signature): %s/health  %s/metrics  %s/live" % (base, base, base), banner)
                self.assertIn("txgleaner is starting on 127.0.0.1:%d " % port, banner)
                # The banner's query command reaches the service on the moved port.
                self.assertIn("scripts/query -f .run/custom/txgleaner.toml blockheight", banner)
                r = subprocess.run([os.path.join(self.root, "scripts", "query"), "-f", ".run/custom/txgleaner.toml",
                                    "--coin", "LTC", "blockheight"], cwd=self.root,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=60)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn('"errcode":0', r.stdout)
                proc.send_signal(signal.SIGINT)
                self.assertEqual(proc.wait(30), 0)

    def test_refused_addresses(self):
        for args, fragment in (
                (["--addr", "127.0.0.1:65535"], "choose the operators' listener with --admin-addr"),
                (["--addr", "127.0.0.1:9000", "--admin-addr", "127.0.0.1:9000"], "an address of its own"),
                (["--admin-addr", "nowhere"], "the operators' address must be HOST:PORT"),
        ):
            r = self.script("--rpc-port", str(self.rpc_port), *args)
            self.assertEqual(r.returncode, 2, r.stdout)
            self.assertIn(fragment, r.stdout)


def harness_read(path):
    try:
        with open(path) as f:
            return f.read()
    except OSError:
        return ""


if __name__ == "__main__":
    unittest.main()
