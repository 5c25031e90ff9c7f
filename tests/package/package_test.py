#!/usr/bin/env python3
"""The Debian package built from this build tree: its contents and control
data, and the unpacked binary started in the unpacked configuration
directory the way the systemd unit starts it.

Environment: TXG_BUILD_DIR (the build tree with CPackConfig.cmake) and
TXG_BINARY (the built service). Exits 77 (skipped) without cpack, dpkg-deb
or dpkg-shlibdeps.
"""

import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

BUILD_DIR = os.environ.get("TXG_BUILD_DIR", "build")
BINARY = os.environ.get("TXG_BINARY", os.path.join(BUILD_DIR, "txgleaner"))
SKIP = 77
CONF = "etc/txgleaner"
COIN_FILES = ("src/bitcoin/bitcoin.toml", "src/bucash/bucash.toml", "src/lite/lite.toml")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read(path):
    with open(path) as f:
        return f.read()


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


class PackageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="txg-package-")
        run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
             "-B", os.path.join(cls.tmp, "out")])
        debs = glob.glob(os.path.join(cls.tmp, "out", "txgleaner_*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.root = os.path.join(cls.tmp, "root")
        run(["dpkg-deb", "-x", cls.deb, cls.root])

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def test_contents_and_control(self):
        listing = run(["dpkg-deb", "-c", self.deb]).stdout
        files = {line.split()[-1].lstrip(".") for line in listing.splitlines() if not line.startswith("d")}
        for path in ("/usr/bin/txgleaner", "/usr/bin/txgdump", "/usr/bin/txgleaner-query",
                     "/usr/lib/systemd/system/txgleaner.service", "/" + CONF + "/txgleaner.toml",
                     *("/%s/%s" % (CONF, f) for f in COIN_FILES),
                     "/usr/share/doc/txgleaner/operations.md",
                     "/usr/share/doc/txgleaner/examples/bitcoin.conf",
                     "/usr/share/doc/txgleaner/examples/bitcoin-cash.conf",
                     "/usr/share/doc/txgleaner/examples/litecoin.conf"):
            self.assertIn(path, files)
        # The libraries come from dpkg-shlibdeps, versioned; adduser is for postinst.
        # LevelDB is the project's own static build, which brings in snappy; a
        # build configured with TXG_SYSTEM_LEVELDB depends on Debian's instead.
        depends = run(["dpkg-deb", "-f", self.deb, "Depends"]).stdout
        system_leveldb = "TXG_SYSTEM_LEVELDB:BOOL=ON" in open(
            os.path.join(BUILD_DIR, "CMakeCache.txt")).read()
        leveldb = "libleveldb" if system_leveldb else "libsnappy1v5"
        for lib in ("libc6 (>=", leveldb, "libssl", "libstdc++6 (>=", "adduser"):
            self.assertIn(lib, depends)
        if not system_leveldb:
            self.assertNotIn("libleveldb", depends)
        # Every file under /etc is a conffile, and the maintainer scripts are there.
        control = os.path.join(self.tmp, "control")
        run(["dpkg-deb", "-e", self.deb, control])
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(sorted(f.read().split()), sorted(p for p in files if p.startswith("/etc/")))
        for script in ("postinst", "prerm", "postrm"):
            self.assertTrue(os.access(os.path.join(control, script), os.X_OK), script)

    def test_unpacked_binary_runs_with_the_samples(self):
        binary = os.path.join(self.root, "usr/bin/txgleaner")
        version = run([binary, "-version"])
        self.assertEqual(version.stdout, run([BINARY, "-version"]).stdout)
        self.assertRegex(version.stdout, r"^txgleaner \d+\.\d+\.\d+\S*\n$")

        # The samples with the machine's paths, key and ports moved into the
        # scratch directory; everything else as shipped.
        work = os.path.join(self.tmp, "work")
        shutil.copytree(os.path.join(self.root, CONF), work)
        port, node_port = free_port(), free_port()
        scratch = {"/var/lib/txgleaner": os.path.join(self.tmp, "data"),
                   "/var/log/txgleaner": os.path.join(self.tmp, "log")}
        os.makedirs(scratch["/var/log/txgleaner"])
        edits = {"txgleaner.toml": [(r'(?m)^SignatureKey = ""$', 'SignatureKey = "0123456789abcdef"'),
                                    (r'(?m)^HttpBindAddr = "127.0.0.1:8080"$', 'HttpBindAddr = "127.0.0.1:%d"' % port)]}
        for f in COIN_FILES:
            edits[f] = [(r"(?m)^(Rpcport|Liteport) = \d+$", r"\g<1> = %d" % node_port)]
        for name, subs in edits.items():
            path = os.path.join(work, name)
            text = read(path)
            for pattern, replacement in subs:
                text, n = re.subn(pattern, replacement, text)
                self.assertEqual(n, 1, "%s: %s" % (name, pattern))
            self.assertIn('"/var/lib/txgleaner"', text, name)
            for old, new in scratch.items():
                text = text.replace('"%s' % old, '"%s' % new)
            self.assertNotIn('"/var/', text, name)
            with open(path, "w") as f:
                f.write(text)

        # As the unit runs it: in the configuration directory, -f naming the file.
        out_path = os.path.join(self.tmp, "stdout.txt")
        with open(out_path, "wb") as out:
            proc = subprocess.Popen([binary, "-f", os.path.join(work, "txgleaner.toml")], cwd=work,
                                    stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 20
            while True:
                self.assertIsNone(proc.poll(), read(out_path))
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    self.assertLess(time.monotonic(), deadline, "the service did not listen")
                    time.sleep(0.05)
            lines = read(out_path).splitlines()
            self.assertEqual(lines[0], "{Title:txgleaner Log:{Loglevel:INFO Logpath:%s/txgleaner.log} "
                             "DB:{DbPath:%s} HttpServer:{HttpBindAddr:127.0.0.1:%d} CoinType:{Type:[BTC BCC LTC]}}"
                             % (scratch["/var/log/txgleaner"], scratch["/var/lib/txgleaner"], port))
            coin_dumps = [line for line in lines if line.startswith("{Title:") and "Sleeptime:" in line]
            self.assertEqual(len(coin_dumps), 3, lines)
            for dump in coin_dumps:
                self.assertIn("Sleeptime:{Blockinterval:1 ", dump)
            for d in ("bitcoindb", "bitcoincashdb", "litecoin.db"):
                self.assertTrue(os.path.isdir(os.path.join(scratch["/var/lib/txgleaner"], d)), d)
        finally:
            os.kill(proc.pid, signal.SIGTERM)
            proc.wait(30)

    def test_unit_verifies(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is missing (Debian package systemd)")
        # verify checks that ExecStart's program exists: point it at the unpacked one.
        unit = read(os.path.join(self.root, "usr/lib/systemd/system/txgleaner.service"))
        unit, n = re.subn(r"(?m)^ExecStart=/usr/bin/", "ExecStart=%s/usr/bin/" % self.root, unit)
        self.assertEqual(n, 1)
        path = os.path.join(self.tmp, "unit", "txgleaner.service")
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write(unit)
        r = subprocess.run([analyze, "verify", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        # An unknown or malformed setting is only a warning naming the file.
        self.assertNotIn("txgleaner.service", r.stdout)


if __name__ == "__main__":
    missing = [t for t in ("cpack", "dpkg-deb", "dpkg-shlibdeps") if shutil.which(t) is None]
    if missing:
        print("skipped: %s missing (Debian packages cmake, dpkg, dpkg-dev)" % ", ".join(missing))
        sys.exit(SKIP)
    unittest.main()
