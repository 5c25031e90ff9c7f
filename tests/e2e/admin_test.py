#!/usr/bin/env python3
"""The operators' listener of the real service against a real regtest node:
/live, /health and /metrics over HTTP, a scrape checked by `promtool check
metrics`, and a real Prometheus server that scrapes the listener and answers
the series back through its HTTP API."""

import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(HERE)), "scripts"))
import expected  # noqa: E402
import harness  # noqa: E402
from harness import wait_for  # noqa: E402

PROMETHEUS = "/usr/bin/prometheus"
PROMTOOL = "/usr/bin/promtool"
RULES_DIR = os.path.join(os.path.dirname(os.path.dirname(HERE)), "packaging", "prometheus")
RULES = os.path.join(RULES_DIR, "txgleaner.rules.yml")


def http_get(port, target, timeout=10):
    """(status, headers dict with lower-case names, body) of one GET."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request("GET", target)
        resp = conn.getresponse()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, resp.read()
    finally:
        conn.close()


def start_service(node_port):
    """The BTC driver on `node_port` with the operators' listener on a free
    loopback port (svc.admin_port)."""
    files = expected.coin_files(["BTC"], "127.0.0.1", node_port, "./data", user=expected.USER,
                                password=expected.PASSWORD)
    svc = harness.Service(coins=["BTC"], coin_files=files)
    svc.admin_port = harness.free_port()
    with open(os.path.join(svc.tmp, "txgleaner.toml"), "a", encoding="utf-8") as f:
        f.write('[admin]\nBindAddr = "127.0.0.1:%d"\n' % svc.admin_port)
    svc.start().wait_listening()
    wait_for(lambda: _answers(svc.admin_port), 10, "the admin listener")
    return svc


def _answers(port):
    try:
        return http_get(port, "/live", timeout=2)[0] == 200
    except OSError:
        return False


def health(svc):
    status, _, body = http_get(svc.admin_port, "/health")
    return status, json.loads(body)


def metric_lines(svc):
    return http_get(svc.admin_port, "/metrics")[2].decode("utf-8").split("\n")


class PrometheusServer:
    """A Prometheus server on loopback scraping one target every second."""

    def __init__(self, target_port):
        self.dir = tempfile.mkdtemp(prefix="txg-prom-")
        self.port = harness.free_port()
        config = os.path.join(self.dir, "prometheus.yml")
        with open(config, "w", encoding="utf-8") as f:
            f.write("global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\n  evaluation_interval: 1s\n"
                    "rule_files: ['%s']\n"
                    "scrape_configs:\n  - job_name: txgleaner\n    static_configs:\n"
                    "      - targets: ['127.0.0.1:%d']\n" % (RULES, target_port))
        self.log = open(os.path.join(self.dir, "prometheus.log"), "wb")
        self.proc = subprocess.Popen(
            [PROMETHEUS, "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(self.dir, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port],
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log)
        wait_for(self._ready, 60, "Prometheus to be ready")

    def _ready(self):
        if self.proc.poll() is not None:
            raise AssertionError("prometheus exited with %d" % self.proc.returncode)
        try:
            return http_get(self.port, "/-/ready", timeout=2)[0] == 200
        except OSError:
            return False

    def query(self, expr):
        """The instant vector of `expr`: [(labels, value as text)]."""
        status, _, body = http_get(self.port, "/api/v1/query?query=" + urllib.parse.quote(expr))
        doc = json.loads(body)
        if status != 200 or doc.get("status") != "success":
            raise AssertionError("query %r: %d %r" % (expr, status, body))
        return [(r["metric"], r["value"][1]) for r in doc["data"]["result"]]

    def wait_value(self, expr, want, timeout=30):
        """Waits until `expr` has one sample whose value is `want`; returns its labels."""
        last = []

        def matches():
            nonlocal last
            last = self.query(expr)
            return last[0][0] if len(last) == 1 and last[0][1] == want else None

        try:
            return wait_for(matches, timeout, "%s == %s" % (expr, want))
        except AssertionError:
            raise AssertionError("%s: %r, wanted one sample of %s" % (expr, last, want)) from None

    def rules(self):
        """{rule name: (health, last error)} of the loaded rules."""
        status, _, body = http_get(self.port, "/api/v1/rules")
        doc = json.loads(body)
        if status != 200 or doc.get("status") != "success":
            raise AssertionError("rules: %d %r" % (status, body))
        return {r["name"]: (r["health"], r.get("lastError", "")) for g in doc["data"]["groups"] for r in g["rules"]}

    def stop(self):
        harness.terminate(self.proc, timeout=20)
        self.log.close()
        shutil.rmtree(self.dir, ignore_errors=True)


class AdminTest(unittest.TestCase):
    """One node with a short chain, mirrored by one BTC service whose
    operators' listener a Prometheus server scrapes."""

    @classmethod
    def setUpClass(cls):
        cls.node, cls.summary = expected.start_chain_node(cls, txs=40, per_block=20)
        cls.count = cls.node.rpc("getblockcount")
        cls.svc = start_service(cls.node.rpcport)
        cls.addClassCleanup(cls.svc.cleanup)
        expected.wait_mirrored(cls.svc, "BTC", cls.count - 1)
        cls.prometheus = PrometheusServer(cls.svc.admin_port)
        cls.addClassCleanup(cls.prometheus.stop)

    def test_live_and_unknown_paths(self):
        cases = [("GET", "/live", 200, b"ok\n"), ("GET", "/nothing", 404, b"not found\n"),
                 ("POST", "/metrics", 405, b"method not allowed\n")]
        for method, target, status, body in cases:
            conn = http.client.HTTPConnection("127.0.0.1", self.svc.admin_port, timeout=10)
            try:
                conn.request(method, target)
                resp = conn.getresponse()
                self.assertEqual((resp.status, resp.read()), (status, body), (method, target))
            finally:
                conn.close()

    def test_live_answers_behind_silent_connections(self):
        # 16 connections that send nothing fill the listener; each probe
        # closes the one silent longest instead of waiting for their time-out,
        # also when the silent ones are opened again.
        silent = []
        try:
            for _ in range(2):
                silent += [socket.create_connection(("127.0.0.1", self.svc.admin_port)) for _ in range(16)]
                time.sleep(0.1)
                self.assertEqual(http_get(self.svc.admin_port, "/live", timeout=5)[0], 200)
            # The first-byte time-out (2 s) closes what is left.
            for s in silent:
                s.settimeout(8)
                self.assertEqual(s.recv(1), b"")
        finally:
            for s in silent:
                s.close()

    def test_health_names_the_coin_and_the_build(self):
        status, doc = health(self.svc)
        self.assertEqual(sorted(doc), ["coins", "ready", "uptime_seconds", "version"])
        self.assertEqual(sorted(doc["coins"]), ["BTC"])
        self.assertEqual(sorted(doc["coins"]["BTC"]),
                         ["error", "lag", "last_error", "last_error_time", "last_pass_time", "mempool",
                          "mirrored_height", "node_count", "outputs_height", "outputs_lag", "reason", "state"])
        self.assertIn(doc["coins"]["BTC"]["state"], ["waiting for the node", "synchronising", "in sync", "stopped"])
        self.assertEqual(status, 200 if doc["ready"] else 503)
        self.assertRegex(doc["version"], r"^\d+\.\d+\.\d+")
        build_info = [l for l in metric_lines(self.svc) if l.startswith("txgleaner_build_info{")]
        self.assertEqual(build_info, ['txgleaner_build_info{version="%s"} 1' % doc["version"]])

    def test_scrape_passes_promtool(self):
        status, headers, body = http_get(self.svc.admin_port, "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["content-type"], "text/plain; version=0.0.4; charset=utf-8")
        checked = subprocess.run([PROMTOOL, "check", "metrics"], input=body, capture_output=True)
        self.assertEqual((checked.returncode, checked.stdout, checked.stderr), (0, b"", b""), body.decode())
        lines = body.decode().split("\n")
        for family in ("txgleaner_uptime_seconds", "process_resident_memory_bytes", "process_open_fds",
                       "txgleaner_sync_state"):
            self.assertTrue(any(l.startswith(family) for l in lines), family)

    def test_prometheus_reads_the_build_back(self):
        version = health(self.svc)[1]["version"]
        labels = self.prometheus.wait_value('txgleaner_build_info{job="txgleaner"}', "1")
        self.assertEqual(labels["version"], version)
        self.prometheus.wait_value('up{job="txgleaner"}', "1")
        self.prometheus.wait_value('txgleaner_sync_state{coin="BTC"} == 1', "1")
        resident = self.prometheus.query("process_resident_memory_bytes")
        self.assertEqual(len(resident), 1)
        self.assertGreater(float(resident[0][1]), 1 << 20)

    def test_prometheus_reads_the_mirrored_height_back(self):
        self.prometheus.wait_value('txgleaner_mirrored_height{coin="BTC"}', str(self.count - 1))
        self.prometheus.wait_value('txgleaner_node_blocks{coin="BTC"}', str(self.count))

    def test_prometheus_counts_requests(self):
        self.svc.post_signed(expected.ROUTE + "blockheight", "BTC")
        self.svc.post_signed(expected.ROUTE + "blockheight", "DOGE")
        counted = lambda: any(l.startswith("txgleaner_requests_total{") for l in metric_lines(self.svc))
        wait_for(counted, 5, "the request to be counted")  # reported once the reply is handed over
        got = wait_for(lambda: self.prometheus.query(
            'txgleaner_requests_total{route="/v1/txdepot/blockheight",coin="BTC",errcode="0"}'), 30,
            "the request counter")
        self.assertGreaterEqual(float(got[0][1]), 1)
        # A coin that is not configured is counted as "other", never under its own name.
        self.prometheus.wait_value(
            'txgleaner_requests_total{route="/v1/txdepot/blockheight",coin="other",errcode="9"}', "1")

    def test_freshness_and_failure_counters(self):
        lines = metric_lines(self.svc)
        # Every node method has its failure counter from the start, so that
        # rate() sees the first failure.
        for method in ("getblock", "getblockcount", "getblockhash", "getrawtransaction", "getwalletinfo"):
            prefix = 'txgleaner_node_call_failures_total{coin="BTC",method="%s"} ' % method
            self.assertEqual(len([l for l in lines if l.startswith(prefix)]), 1, (method, lines))
        block_time = self.node.rpc("getblock", self.node.rpc("getblockhash", self.count - 1))["time"]
        self.prometheus.wait_value('txgleaner_mirrored_block_timestamp_seconds{coin="BTC"}', str(block_time))
        passed = wait_for(lambda: self.prometheus.query('txgleaner_last_pass_timestamp_seconds{coin="BTC"}'), 30,
                          "the last pass time")
        self.assertLess(abs(float(passed[0][1]) - time.time()), 60, passed)

    def test_alert_rules_pass_promtool_and_load_in_prometheus(self):
        for command in ([PROMTOOL, "check", "rules", RULES], [PROMTOOL, "test", "rules", "txgleaner.rules_test.yml"]):
            checked = subprocess.run(command, capture_output=True, cwd=RULES_DIR)
            self.assertEqual(checked.returncode, 0, (command, checked.stdout, checked.stderr))
        names = {"TxgleanerDown", "TxgleanerDriverStopped", "TxgleanerAheadOfNode", "TxgleanerLagging",
                 "TxgleanerNoPass", "TxgleanerChainStale", "TxgleanerNodeFailures", "TxgleanerReorganisation",
                 "TxgleanerServerErrors"}
        evaluated = lambda: (lambda r: r if set(r) == names and all(h != "unknown" for h, _ in r.values()) else None)(
            self.prometheus.rules())
        rules = wait_for(evaluated, 30, "the rules to be evaluated")
        self.assertEqual({n: h for n, (h, _) in rules.items()}, {n: "ok" for n in names}, rules)
        # A mirrored, answering coin raises none of them.
        self.assertEqual(self.prometheus.query('ALERTS{alertstate="firing"}'), [])

    def test_health_is_503_while_behind_then_200_in_sync(self):
        # A relay that slows every call to the node keeps the sync behind long
        # enough to be seen.
        proxy = harness.NodeRelay(self.node.rpcport, delay=0.02)
        self.addCleanup(proxy.close)
        behind = start_service(proxy.port)
        self.addCleanup(behind.cleanup)
        status, doc = health(behind)
        self.assertEqual((status, doc["ready"]), (503, False), doc)
        self.assertNotEqual(doc["coins"]["BTC"]["state"], "in sync", doc)
        proxy.delay = 0
        expected.wait_mirrored(behind, "BTC", self.count - 1)
        status, doc = wait_for(lambda: (lambda r: r if r[0] == 200 else None)(health(behind)), 30, "/health 200")
        btc = doc["coins"]["BTC"]
        self.assertEqual((doc["ready"], btc["state"], btc["mirrored_height"], btc["node_count"], btc["lag"]),
                         (True, "in sync", self.count - 1, self.count, 1), doc)


class AdminStartTest(unittest.TestCase):
    """Start-up with the [admin] table, no coins and no node."""

    def run_with(self, admin_table):
        svc = harness.Service(coins=[])
        self.addCleanup(svc.cleanup)
        with open(os.path.join(svc.tmp, "txgleaner.toml"), "a", encoding="utf-8") as f:
            f.write(admin_table)
        return svc

    def test_an_address_it_cannot_take_stops_the_start(self):
        cases = [(":%d" % harness.free_port(), "missing host (name one, such as 127.0.0.1)"),
                 ("127.0.0.1:99999", "invalid port"),
                 ("127.0.0.1", "missing port")]
        for addr, why in cases:
            svc = self.run_with('[admin]\nBindAddr = "%s"\n' % addr)
            svc.run_to_exit()
            self.assertIn("[ERROR] startup.cpp:", svc.log())
            self.assertIn("admin listener: address %s: %s\n" % (addr, why), svc.log())
            self.assertEqual(svc.stdout().count("\n"), 1, svc.stdout())  # the configuration line alone

    def test_an_empty_address_leaves_the_service_and_its_first_line_as_they_are(self):
        svc = self.run_with('[admin]\nBindAddr = ""\n').start().wait_listening()
        reply = svc.post_signed(expected.ROUTE + "blockheight", "BTC")
        self.assertEqual(reply.status, 200)
        self.assertEqual(svc.stdout(), "{Title:e2e Log:{Loglevel:DEBUG Logpath:./service.log} DB:{DbPath:./data} "
                         "HttpServer:{HttpBindAddr:127.0.0.1:%d} CoinType:{Type:[]}}\n" % svc.port)

if __name__ == "__main__":
    unittest.main()
