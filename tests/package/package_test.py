#!/usr/bin/env python3
"""The Debian package built from this build tree: its contents, control data
and lintian's verdict; the systemd unit (systemd-analyze); the documents it
ships; and the unpacked programs run the way an installed machine runs them:
the service in the unpacked configuration directory against a real regtest
node, asked by the unpacked txgleaner-query, its operators' listener, its
console, and its log rotated by the packaged logrotate rule.

Environment: TXG_BUILD_DIR (the build tree with CPackConfig.cmake) and
TXG_BINARY (the built service). Exits 77 (skipped) without cpack, dpkg-deb
or dpkg-shlibdeps.
"""

import glob
import gzip
import json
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
import urllib.request

BUILD_DIR = os.environ.get("TXG_BUILD_DIR", "build")
BINARY = os.environ.get("TXG_BINARY", os.path.join(BUILD_DIR, "txgleaner"))
SOURCE_DIR = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SKIP = 77
CONF = "etc/txgleaner"
DOC = "usr/share/doc/txgleaner"
COIN_FILES = ("src/bitcoin/bitcoin.toml", "src/bucash/bucash.toml", "src/lite/lite.toml")
# The most the unit may expose by systemd-analyze security's measure.
MAX_EXPOSURE = 2.0

sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "e2e"))
sys.path.insert(0, os.path.join(SOURCE_DIR, "scripts"))
from harness import wait_for  # noqa: E402  (tests/e2e)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def read(path):
    with open(path) as f:
        return f.read()


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


# Directories the unit's sandbox replaces or hides, as systemd.exec(5) names
# them: PrivateTmp the two temporary directories, ProtectHome the homes of
# the users and of the superuser, and the users' runtime directories. What
# the sandboxed service reads and writes must live outside them.
PRIVATE_TMP = ("tmp", "var/tmp")
PROTECT_HOME = ("home", "root", "run/user")
SANDBOX_HIDDEN = tuple(f"/{d}/" for d in PRIVATE_TMP + PROTECT_HOME)


def scratch_dir(prefix):
    """A scratch directory inside the build tree, or, when the build tree is
    somewhere the sandbox hides (a checkout in a temporary directory), under
    /var/lib/txg-package-tests when this user may create it there."""
    parent = os.path.join(os.path.abspath(BUILD_DIR), "tests", "package")
    if (parent + "/").startswith(SANDBOX_HIDDEN) and os.geteuid() == 0:
        parent = "/var/lib/txg-package-tests"
    os.makedirs(parent, exist_ok=True)
    path = tempfile.mkdtemp(prefix=prefix, dir=parent)
    os.chmod(path, 0o755)
    return path


def http_get(url):
    """(status, body) of a GET; an HTTP error status is a reply too."""
    try:
        with urllib.request.urlopen(url, timeout=10) as r:
            return r.status, r.read()
    except urllib.error.HTTPError as e:
        return e.code, e.read()


class Package:
    """The package built once for every test, and its unpacked files."""
    tmp = deb = root = None

    @classmethod
    def build(cls):
        cls.tmp = scratch_dir("txg-package-")
        run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"),
             "-B", os.path.join(cls.tmp, "out")])
        debs = glob.glob(os.path.join(cls.tmp, "out", "txgleaner_*.deb"))
        assert len(debs) == 1, debs
        cls.deb = debs[0]
        cls.root = os.path.join(cls.tmp, "root")
        run(["dpkg-deb", "-x", cls.deb, cls.root])


def setUpModule():
    Package.build()


def tearDownModule():
    shutil.rmtree(Package.tmp, ignore_errors=True)


class PackageTest(unittest.TestCase):
    def test_contents_and_control(self):
        deb = Package.deb
        listing = run(["dpkg-deb", "-c", deb]).stdout
        files = {line.split()[-1].lstrip(".") for line in listing.splitlines() if not line.startswith("d")}
        for path in ("/usr/bin/txgleaner", "/usr/bin/txgdump", "/usr/bin/txgleaner-query",
                     "/usr/share/txgleaner/python/txgleaner_client/__init__.py",
                     "/usr/lib/systemd/system/txgleaner.service", "/" + CONF + "/txgleaner.toml",
                     *("/%s/%s" % (CONF, f) for f in COIN_FILES),
                     *("/%s/%s" % (DOC, f) for f in ("copyright", "changelog.gz", "operations.md",
                                                     "api.md", "README.md", "HACKING.md")),
                     *("/usr/share/man/man1/%s.1.gz" % p for p in ("txgleaner", "txgdump", "txgleaner-query")),
                     "/%s/examples/bitcoin.conf" % DOC,
                     "/%s/examples/bitcoin-cash.conf" % DOC,
                     "/%s/examples/litecoin.conf" % DOC):
            self.assertIn(path, files)
        self.assertFalse([line for line in listing.splitlines() if "__pycache__" in line or ".pyc" in line])
        # The libraries come from dpkg-shlibdeps, versioned; adduser is for postinst.
        # LevelDB is the project's own static build, which brings in snappy; a
        # build configured with TXG_SYSTEM_LEVELDB depends on Debian's instead.
        depends = run(["dpkg-deb", "-f", deb, "Depends"]).stdout
        with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
            cache = f.read()
        system_leveldb = "TXG_SYSTEM_LEVELDB:BOOL=ON" in cache
        leveldb = "libleveldb" if system_leveldb else "libsnappy1v5"
        # The service's allocator (TXG_JEMALLOC; the sanitizer builds keep theirs).
        jemalloc = ["libjemalloc2"] if "JEMALLOC_FOUND:INTERNAL=1" in cache else []
        for lib in ("libc6 (>=", leveldb, "libssl", "libstdc++6 (>=", "adduser", *jemalloc):
            self.assertIn(lib, depends)
        if not system_leveldb:
            self.assertNotIn("libleveldb", depends)
        # The long description: every line after the summary, each indented by one blank.
        description = run(["dpkg-deb", "-f", deb, "Description"]).stdout.splitlines()
        self.assertGreater(len(description), 3, description)
        self.assertTrue(all(line.startswith(" ") for line in description[1:]), description)
        self.assertNotIn("localhost", run(["dpkg-deb", "-f", deb, "Maintainer"]).stdout)
        # Every file under /etc is a conffile, and the maintainer scripts are there.
        control = os.path.join(Package.tmp, "control")
        run(["dpkg-deb", "-e", deb, control])
        with open(os.path.join(control, "conffiles")) as f:
            self.assertEqual(sorted(f.read().split()), sorted(p for p in files if p.startswith("/etc/")))
        for script in ("postinst", "prerm", "postrm"):
            self.assertTrue(os.access(os.path.join(control, script), os.X_OK), script)
        # The changelog names this version.
        with gzip.open(os.path.join(Package.root, DOC, "changelog.gz"), "rt") as f:
            version = run(["dpkg-deb", "-f", deb, "Version"]).stdout.strip()
            self.assertTrue(f.readline().startswith("txgleaner (%s) " % version))

    def test_lintian(self):
        lintian = shutil.which("lintian")
        if lintian is None:
            self.skipTest("lintian is missing (Debian package lintian)")
        r = subprocess.run([lintian, "--tag-display-limit", "0", Package.deb],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        # Neither errors nor warnings (informational tags are allowed).
        tags = [line for line in r.stdout.splitlines() if re.match(r"[EW]: ", line)]
        self.assertEqual(tags, [], r.stdout)

    def test_packaged_configuration(self):
        conf = read(os.path.join(Package.root, CONF, "txgleaner.toml"))
        # The operators' listener on loopback.
        self.assertRegex(conf, r'(?m)^\[admin\]\n(#.*\n)*BindAddr = "127\.0\.0\.1:\d+"$')
        # Every coin's console quiet, within its [sync] table.
        for f in COIN_FILES:
            text = read(os.path.join(Package.root, CONF, f))
            self.assertRegex(text, r'(?ms)^\[sync\]$(?:(?!^\[).)*^Console = "quiet"$', f)

    def test_log_rotation_is_rename_and_sighup(self):
        rule = read(os.path.join(Package.root, "etc/logrotate.d/txgleaner"))
        body = "\n".join(line for line in rule.splitlines() if not line.startswith("#"))
        self.assertNotIn("copytruncate", body)
        self.assertIn("create 0640 txgleaner txgleaner", body)
        self.assertRegex(body, r"postrotate\s+systemctl kill -s HUP txgleaner\.service \|\| true\s+endscript")
        # The README's example is the same rule, the one way of the project.
        readme = read(os.path.join(SOURCE_DIR, "README.md"))
        self.assertNotIn("pkill", readme)
        self.assertNotIn("create 0644", readme)
        self.assertIn("create 0640 txgleaner txgleaner", readme)
        self.assertIn("systemctl kill -s HUP txgleaner.service || true", readme)
        for doc in ("README.md", "docs/operations.md"):
            self.assertNotIn("copytruncate", read(os.path.join(SOURCE_DIR, doc)), doc)

    def test_unit_verifies(self):
        analyze = shutil.which("systemd-analyze")
        if analyze is None:
            self.skipTest("systemd-analyze is missing (Debian package systemd)")
        # verify checks that ExecStart's program exists: point it at the unpacked one.
        unit = read(os.path.join(Package.root, "usr/lib/systemd/system/txgleaner.service"))
        unit, n = re.subn(r"(?m)^ExecStart=/usr/bin/", "ExecStart=%s/usr/bin/" % Package.root, unit)
        self.assertEqual(n, 1)
        path = os.path.join(Package.tmp, "unit", "txgleaner.service")
        os.makedirs(os.path.dirname(path))
        with open(path, "w") as f:
            f.write(unit)
        r = subprocess.run([analyze, "verify", path], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        # An unknown or malformed setting is only a warning naming the file.
        self.assertNotIn("txgleaner.service", r.stdout)

        r = subprocess.run([analyze, "security", "--offline=true", path],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        m = re.search(r"Overall exposure level for txgleaner\.service: (\d+\.\d+)", r.stdout)
        self.assertIsNotNone(m, r.stdout)
        self.assertLessEqual(float(m.group(1)), MAX_EXPOSURE, r.stdout)

    def assertHas(self, text, fragment, where):
        self.assertTrue(fragment in text, "%s lacks %r" % (where, fragment))

    def assertHasNot(self, text, fragment, where):
        self.assertFalse(fragment in text, "%s still has %r" % (where, fragment))

    def test_documents(self):
        """Statements of the guides that once were wrong, checked against what is true."""
        ops = read(os.path.join(SOURCE_DIR, "docs/operations.md"))
        api = read(os.path.join(SOURCE_DIR, "docs/api.md"))
        readme = read(os.path.join(SOURCE_DIR, "README.md"))
        presets = json.loads(read(os.path.join(SOURCE_DIR, "CMakePresets.json")))
        # The build the figures were measured with, named as the preset makes it.
        release = next(p for p in presets["configurePresets"] if p["name"] == "release")
        self.assertHasNot(ops, "Release build (RelWithDebInfo)", "operations.md")
        self.assertRegex(ops, r"the `release` preset\s+\(%s" % release["cacheVariables"]["CMAKE_BUILD_TYPE"])
        # The samples named as examples/ are installed there, from packaging/.
        samples = set(re.findall(r"examples/([\w-]+\.(?:cfg|conf))", ops))
        self.assertTrue({"nginx.conf", "haproxy.cfg"} <= samples, samples)
        for sample in samples:
            self.assertTrue(os.path.exists(os.path.join(Package.root, DOC, "examples", sample)), sample)
            self.assertTrue(glob.glob(os.path.join(SOURCE_DIR, "packaging", "*", sample)), sample)
        self.assertHas(ops, "`packaging/proxy/` in the sources", "operations.md")
        # Step 4: the installed query command, as a user that can read the file.
        self.assertHas(ops, "`sudo -u txgleaner txgleaner-query -f /etc/txgleaner/txgleaner.toml --coin BTC "
                       "blockheight --mirrored`", "operations.md")
        # SignatureMaxAge checks a timestamp's age: not "not checked" without it.
        self.assertHasNot(api, "Not checked for freshness.", "api.md")
        self.assertHas(api, "Checked for freshness only when the service sets `httpserver.SignatureMaxAge`",
                       "api.md")
        # The README says which shipped files have [admin]: both do.
        self.assertHas(readme, "the\nDebian package's `/etc/txgleaner/txgleaner.toml` both use", "README.md")
        for path in (os.path.join(SOURCE_DIR, "txgleaner.toml"), os.path.join(Package.root, CONF, "txgleaner.toml")):
            self.assertRegex(read(path), r"(?m)^\[admin\]$", path)
        # One blockid rate: tens of thousands a second in both tables.
        self.assertHasNot(ops, "1,531", "operations.md")
        measured = re.search(r"blockid of a 501-transaction block ([\d,]+) \(p99", ops)
        scale = re.search(r"\| 10M: transid, address \(118 tx\), blockid \(501 tx\) / minimal server[^|]*\| "
                          r"[\d.]+, [\d.]+, [\d.]+ \([\d,]+, [\d,]+, ([\d,]+)/s\)", ops)
        self.assertTrue(measured and scale, "a blockid row is missing")
        for figure in (measured.group(1), *scale.groups()):
            self.assertGreaterEqual(int(figure.replace(",", "")), 10000, figure)
        # Synchronisation times from the 10M curve's late rate, not the 20k chain's.
        self.assertHasNot(ops, "At the rates measured here", "operations.md")
        rate = int(re.search(r"At ([\d,]+) tx/s:", ops).group(1).replace(",", ""))
        per_million = re.search(r"\| 10M sync, idle machine[^|]*\| [\d,]+ tx/s; per million ([\d, ]+) \|",
                                ops).group(1).split()
        self.assertLessEqual(rate, max(int(x.replace(",", "")) for x in per_million[-3:]))
        for chain, count in (("Bitcoin (BTC)", 1.0e9), ("Litecoin (LTC)", 200e6), ("Bitcoin Cash (BCC)", 345e6)):
            hours = float(re.search(r"\| %s \| [^|]+ \| about ([\d.]+) hours \|" % re.escape(chain), ops).group(1))
            self.assertAlmostEqual(hours, count / rate / 3600, delta=0.5, msg=chain)


class InstalledServiceTest(unittest.TestCase):
    """The unpacked service, started as the unit starts it, with the
    unpacked configuration (paths, key, ports and node password moved into
    a scratch directory, everything else as shipped), mirroring a real
    regtest node."""

    @classmethod
    def setUpClass(cls):
        import expected  # tests/e2e
        import regtest_node  # scripts
        if shutil.which(regtest_node.LITECOIND) is None and not os.path.exists(regtest_node.LITECOIND):
            raise unittest.SkipTest("litecoind is missing (Debian package litecoind)")
        cls.tmp = scratch_dir("txg-installed-")
        cls.addClassCleanup(shutil.rmtree, cls.tmp, ignore_errors=True)
        cls.node, _ = expected.start_chain_node(cls, txs=10, per_block=5)
        cls.count = cls.node.rpc("getblockcount")

        cls.work = work = os.path.join(cls.tmp, "work")
        shutil.copytree(os.path.join(Package.root, CONF), work)
        cls.port, cls.admin_port = free_port(), free_port()
        cls.key = "0123456789abcdef"
        cls.scratch = {"/var/lib/txgleaner": os.path.join(cls.tmp, "data"),
                       "/var/log/txgleaner": os.path.join(cls.tmp, "log")}
        for d in cls.scratch.values():
            os.makedirs(d)
        edits = {"txgleaner.toml": [(r'(?m)^SignatureKey = ""$', 'SignatureKey = "%s"' % cls.key),
                                    (r'(?m)^HttpBindAddr = "127.0.0.1:8080"$', 'HttpBindAddr = "127.0.0.1:%d"' % cls.port),
                                    (r'(?m)^BindAddr = "127.0.0.1:8081"$', 'BindAddr = "127.0.0.1:%d"' % cls.admin_port)]}
        for f in COIN_FILES:
            edits[f] = [(r"(?m)^(Rpcport|Liteport) = \d+$", r"\g<1> = %d" % cls.node.rpcport),
                        (r'(?m)^(Rpcuser|Literpcuser) = "txgleaner"$', r'\g<1> = "%s"' % expected.USER),
                        (r'(?m)^(Rpcpassword|Literpcpassword) = ""$', r'\g<1> = "%s"' % expected.PASSWORD)]
        for name, subs in edits.items():
            path = os.path.join(work, name)
            text = read(path)
            for pattern, replacement in subs:
                text, n = re.subn(pattern, replacement, text)
                assert n == 1, "%s: %s" % (name, pattern)
            assert '"/var/lib/txgleaner"' in text, name
            for old, new in cls.scratch.items():
                text = text.replace('"%s' % old, '"%s' % new)
            assert not re.search(r'"/var/(lib|log)/txgleaner\b', text), name
            with open(path, "w") as f:
                f.write(text)

        cls.out_path = os.path.join(cls.tmp, "stdout.txt")
        cls.err_path = os.path.join(cls.tmp, "stderr.txt")
        with open(cls.out_path, "wb") as out, open(cls.err_path, "wb") as err:
            cls.proc = subprocess.Popen(cls.command(), cwd=work, stdin=subprocess.DEVNULL, stdout=out, stderr=err)
        cls.addClassCleanup(cls.stop)

        def listening():
            assert cls.proc.poll() is None, read(cls.out_path)[-2000:] + read(cls.err_path)[-2000:]
            try:
                socket.create_connection(("127.0.0.1", cls.admin_port), timeout=1).close()
                return True
            except OSError:
                return False
        wait_for(listening, 30, "the service's listeners")
        wait_for(lambda: http_get("http://127.0.0.1:%d/health" % cls.admin_port)[0] == 200, 60,
                 "every coin in sync")

    # The owner logrotate gives the new log file (None: the one running it).
    log_owner = None

    @classmethod
    def command(cls):
        """As the unit runs it: in the configuration directory, -f naming the file."""
        return [os.path.join(Package.root, "usr/bin/txgleaner"), "-f", os.path.join(cls.work, "txgleaner.toml")]

    @classmethod
    def stop(cls):
        if cls.proc.poll() is None:
            os.kill(cls.proc.pid, signal.SIGTERM)
            cls.proc.wait(30)

    def query(self, *args):
        # Run from elsewhere, with nothing of the checkout on the module path.
        env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "TXG_URL", "TXG_KEY")}
        return subprocess.run([os.path.join(Package.root, "usr/bin/txgleaner-query"),
                               "-f", os.path.join(self.work, "txgleaner.toml"), *args],
                              cwd=self.tmp, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def test_start_up_lines(self):
        self.assertEqual(run([os.path.join(Package.root, "usr/bin/txgleaner"), "-version"]).stdout,
                         run([BINARY, "-version"]).stdout)
        lines = read(self.out_path).splitlines()
        self.assertEqual(lines[0], "{Title:txgleaner Log:{Loglevel:INFO Logpath:%s/txgleaner.log} "
                         "DB:{DbPath:%s} HttpServer:{HttpBindAddr:127.0.0.1:%d} CoinType:{Type:[BTC BCC LTC]}}"
                         % (self.scratch["/var/log/txgleaner"], self.scratch["/var/lib/txgleaner"], self.port))
        coin_dumps = [line for line in lines if line.startswith("{Title:") and "Sleeptime:" in line]
        self.assertEqual(len(coin_dumps), 3, lines)
        for dump in coin_dumps:
            self.assertIn("Sleeptime:{Blockinterval:1 ", dump)
        for d in ("bitcoindb", "bitcoincashdb", "litecoin.db"):
            self.assertTrue(os.path.isdir(os.path.join(self.scratch["/var/lib/txgleaner"], d)), d)

    def test_query_command(self):
        for coin in ("BTC", "BCC", "LTC"):
            r = self.query("--coin", coin, "blockheight", "--mirrored")
            self.assertEqual(r.returncode, 0, r.stderr)
            reply = json.loads(r.stdout)
            self.assertEqual((reply["errcode"], reply["blocknum"], reply["mirroredheight"]),
                             (0, self.count, self.count - 1), r.stdout)
        block = json.loads(self.query("--coin", "LTC", "blockid", str(self.count - 1)).stdout)
        r = self.query("--coin", "LTC", "transid", block["txids"][0])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(json.loads(r.stdout)["trans"]["txid"], block["txids"][0])
        # An error reply is exit status 1 (the signature was accepted: not code 3).
        r = self.query("--coin", "LTC", "transid", "00" * 32)
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertNotEqual(json.loads(r.stdout)["errcode"], 3)

    def test_operators_listener(self):
        status, body = http_get("http://127.0.0.1:%d/health" % self.admin_port)
        self.assertEqual(status, 200, body)
        doc = json.loads(body)
        self.assertEqual(sorted(doc["coins"]), ["BCC", "BTC", "LTC"])
        self.assertTrue(doc["ready"])
        self.assertEqual(http_get("http://127.0.0.1:%d/live" % self.admin_port), (200, b"ok\n"))
        status, body = http_get("http://127.0.0.1:%d/metrics" % self.admin_port)
        self.assertEqual(status, 200)
        self.assertIn(b'txgleaner_mirrored_height{coin="LTC"} %d' % (self.count - 1), body)
        # The process figures come from /proc/self, which the sandbox keeps.
        for metric in (b"process_resident_memory_bytes", b"process_open_fds"):
            self.assertRegex(body, rb"(?m)^%s [1-9]" % metric)

    def test_console_is_quiet(self):
        # Every coin mirrored the whole chain with no line for each pass or block.
        out = read(self.out_path)
        self.assertNotIn("current  block count:", out)
        self.assertNotIn("Blockheigt:", out)
        self.assertNotIn("TxidCount:", out)

    def test_log_rotated_by_the_packaged_rule(self):
        logrotate = shutil.which("logrotate") or "/usr/sbin/logrotate"
        if not os.path.exists(logrotate):
            self.skipTest("logrotate is missing (Debian package logrotate)")
        log_dir = self.scratch["/var/log/txgleaner"]
        # The packaged rule for the scratch directory, as this user, and the
        # signal sent to this process instead of through systemd.
        rule = read(os.path.join(Package.root, "etc/logrotate.d/txgleaner"))
        rule = rule.replace("/var/log/txgleaner/", log_dir + "/")
        rule = re.sub(r"(?m)^\s*su .*\n", "", rule)
        rule, n = re.subn(r"(?m)^(\s*create 0640) txgleaner txgleaner$", r"\1 " + (self.log_owner or ""), rule)
        self.assertEqual(n, 1, rule)
        rule, n = re.subn(r"systemctl kill -s HUP txgleaner\.service",
                          "kill -HUP %d" % self.proc.pid, rule)
        self.assertEqual(n, 1, rule)
        conf = os.path.join(self.tmp, "logrotate.conf")
        with open(conf, "w") as f:
            f.write(rule)
        log = os.path.join(log_dir, "txgleaner.log")
        # A refused request writes its lines to the log (INFO).
        self.query("--key", "wrong", "blockheight")
        wait_for(lambda: "check signature err" in read(log), 10, "the refusal in the log")
        r = subprocess.run([logrotate, "-f", "-s", os.path.join(self.tmp, "logrotate.state"), conf],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual(r.returncode, 0, r.stdout)
        rotated = os.path.join(log_dir, "txgleaner.log.1")
        self.assertIn("check signature err", read(rotated))
        self.assertEqual(os.stat(log).st_mode & 0o777, 0o640)
        # After the signal the service writes to the new file, not the renamed one.
        before = read(rotated)
        deadline = time.monotonic() + 10
        while "check signature err" not in read(log):
            self.assertLess(time.monotonic(), deadline, "the service did not reopen its log")
            self.query("--key", "wrong", "blockheight")
            time.sleep(0.2)
        self.assertEqual(read(rotated), before)


class SandboxedServiceTest(InstalledServiceTest):
    """The same, with the sandbox of the packaged unit around the service
    (tests/package/sandbox.py, the unit's settings set up without systemd),
    as an unprivileged user that owns only the index and log directories,
    as the package's postinst leaves them: every sandbox setting of the
    unit tried against the service doing its work."""
    UID = GID = 65534  # nobody, nogroup: stand in for the package's txgleaner user
    log_owner = "nobody nogroup"

    @classmethod
    def setUpClass(cls):
        if os.geteuid() != 0:
            raise unittest.SkipTest("the sandbox is set up as root")
        debian_python = "/usr/bin/python3"
        if subprocess.run([debian_python, "-c", "import seccomp"], stderr=subprocess.DEVNULL).returncode != 0:
            raise unittest.SkipTest("python3-seccomp is missing (Debian package python3-seccomp)")
        if shutil.which("systemd-analyze") is None:
            raise unittest.SkipTest("systemd-analyze is missing (Debian package systemd)")
        super().setUpClass()

    @classmethod
    def command(cls):
        # The package's ownership (postinst): the configuration root:<group>
        # 0750/0640, the index and log directories the user's, 0750.
        for d in cls.scratch.values():
            os.chown(d, cls.UID, cls.GID)
            os.chmod(d, 0o750)
        for top, dirs, files in os.walk(cls.work):
            os.chown(top, 0, cls.GID)
            os.chmod(top, 0o750)
            for f in files:
                os.chown(os.path.join(top, f), 0, cls.GID)
                os.chmod(os.path.join(top, f), 0o640)
        unit = read(os.path.join(Package.root, "usr/lib/systemd/system/txgleaner.service"))
        conf = os.path.join(cls.work, "txgleaner.toml")
        for pattern, replacement in (
                (r"(?m)^ExecStart=/usr/bin/txgleaner -f /etc/txgleaner/txgleaner\.toml$",
                 "ExecStart=%s/usr/bin/txgleaner -f %s" % (Package.root, conf)),
                (r"(?m)^WorkingDirectory=/etc/txgleaner$", "WorkingDirectory=" + cls.work),
                (r"(?m)^ReadWritePaths=/var/lib/txgleaner /var/log/txgleaner$",
                 "ReadWritePaths=%s %s" % (cls.scratch["/var/lib/txgleaner"], cls.scratch["/var/log/txgleaner"]))):
            unit, n = re.subn(pattern, replacement, unit)
            assert n == 1, pattern
        path = os.path.join(cls.tmp, "txgleaner.service")
        with open(path, "w") as f:
            f.write(unit)
        return ["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox.py"),
                path, str(cls.UID), str(cls.GID)]

    def test_the_sandbox_is_in_force(self):
        """The same sandbox around a probe in place of the service: what the
        settings forbid fails, what the service needs works."""
        probe = os.path.join(self.tmp, "probe.py")
        with open(probe, "w") as f:
            f.write(PROBE)
        unit = read(os.path.join(self.tmp, "txgleaner.service"))
        unit = re.sub(r"(?m)^ExecStart=.*$", "ExecStart=/usr/bin/python3 -I %s %s %s" % (
            probe, self.scratch["/var/lib/txgleaner"], self.proc.pid), unit)
        path = os.path.join(self.tmp, "probe.service")
        with open(path, "w") as f:
            f.write(unit)
        r = subprocess.run(["/usr/bin/python3", os.path.join(os.path.dirname(os.path.abspath(__file__)), "sandbox.py"),
                            path, str(self.UID), str(self.GID)], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           text=True, timeout=60)
        self.assertEqual(r.returncode, 0, r.stderr)
        got = json.loads(r.stdout)
        self.assertEqual(got, {
            "uid": [self.UID] * 4, "NoNewPrivs": "1", "Seccomp": "2", "CapBnd": "0000000000000000",
            "CapEff": "0000000000000000",
            "write /usr": "EROFS", "write /etc": "EROFS", "write the index directory": "ok",
            "tmp empty": True, "devices": ["full", "null", "random", "shm", "tty", "urandom", "zero"],
            "the service's process seen": False, "/proc/meminfo": "ENOENT", "/home": [],
            "AF_INET": "ok", "AF_UNIX": "ok", "AF_PACKET": "EPERM", "AF_NETLINK": "EPERM",
            "W+X memory": "EPERM", "unshare": "EPERM", "setuid": "EPERM", "sethostname": "EPERM",
            "clock_settime": "EPERM", "setrlimit": "ok", "umask": "0o27",
        }, r.stderr)


# Reports what the sandbox lets it do, as JSON: argv[1] is a directory it
# may write, argv[2] the pid of another process of the same user.
PROBE = r"""
import ctypes, errno, json, mmap, os, resource, socket, sys
out = {}
def outcome(f):
    try:
        f()
        return "ok"
    except OSError as e:
        return errno.errorcode[e.errno]
def status(key):
    for line in open("/proc/self/status"):
        if line.startswith(key + ":"):
            return line.split()[1]
def write(path):
    with open(os.path.join(path, ".probe"), "w") as f:
        f.write("x")
    os.remove(os.path.join(path, ".probe"))
libc = ctypes.CDLL(None, use_errno=True)
def call(name, *args):
    def f():
        if getattr(libc, name)(*args) != 0:
            raise OSError(ctypes.get_errno(), name)
    return f
out["uid"] = list(os.getresuid()) + [os.getgid()]
for key in ("NoNewPrivs", "Seccomp", "CapBnd", "CapEff"):
    out[key] = status(key)
out["write /usr"] = outcome(lambda: write("/usr"))
out["write /etc"] = outcome(lambda: write("/etc"))
out["write the index directory"] = outcome(lambda: write(sys.argv[1]))
out["tmp empty"] = os.listdir("/tmp") == [] and os.listdir("/var/tmp") == []
out["devices"] = sorted(d for d in os.listdir("/dev") if d not in ("fd", "stdin", "stdout", "stderr"))
out["the service's process seen"] = os.path.exists("/proc/" + sys.argv[2])
out["/proc/meminfo"] = outcome(lambda: open("/proc/meminfo").close())
out["/home"] = os.listdir("/home") if os.access("/home", os.R_OK) else []
out["AF_INET"] = outcome(lambda: socket.socket(socket.AF_INET).close())
out["AF_UNIX"] = outcome(lambda: socket.socket(socket.AF_UNIX).close())
out["AF_PACKET"] = outcome(lambda: socket.socket(socket.AF_PACKET, socket.SOCK_RAW).close())
out["AF_NETLINK"] = outcome(lambda: socket.socket(socket.AF_NETLINK, socket.SOCK_RAW).close())
out["W+X memory"] = outcome(lambda: mmap.mmap(-1, 4096, prot=mmap.PROT_WRITE | mmap.PROT_EXEC).close())
out["unshare"] = outcome(call("unshare", 0x20000))
out["setuid"] = outcome(call("setuid", 0))
out["sethostname"] = outcome(call("sethostname", b"x", 1))
out["clock_settime"] = outcome(call("clock_settime", 0, ctypes.create_string_buffer(16)))
out["setrlimit"] = outcome(lambda: resource.setrlimit(resource.RLIMIT_NOFILE, resource.getrlimit(resource.RLIMIT_NOFILE)))
mask = os.umask(0)
out["umask"] = oct(mask)
print(json.dumps(out))
"""


if __name__ == "__main__":
    missing = [t for t in ("cpack", "dpkg-deb", "dpkg-shlibdeps") if shutil.which(t) is None]
    if missing:
        print("skipped: %s missing (Debian packages cmake, dpkg, dpkg-dev)" % ", ".join(missing))
        sys.exit(SKIP)
    unittest.main()
