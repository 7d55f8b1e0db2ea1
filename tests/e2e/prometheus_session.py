"""A real Prometheus server scraping the program's /metrics.

    /usr/bin/python3 prometheus_session.py --kestrova build/kestrova [--keep]

kestrova --headless records three channels, "Tower", "Ground" and "Борт 7",
each on the left side of its own null sink of a private PulseAudio daemon,
with the metrics listener ([metrics] port) on a loopback port, a bearer
token asked for, and the web server off. Debian's prometheus is started by the test with a
configuration, data folder and port of its own (never the packaged service
nor 9090), scraping every second, with packaging/kestrova-alerts.yml as its
rule file.

Checked: the target (scraped with the token) is up on the server's
/targets page and in its API; a scrape without the token is refused;
`promtool check metrics` accepts a real scrape; a query for
kestrova_channel_recording returns one series per channel, 1 for the
channel whose sink a tone is played into and 0 for the others, and all 0
after the tone; the finished recording is counted for its channel alone;
the alert rules are loaded and evaluate without error, and pass
`promtool check rules` and their unit tests; every query of
packaging/kestrova-dashboard.json runs on the live server and names only
metrics the program has.

Exit status: 0 passed, 1 failed, 77 a needed tool is missing.
"""

from __future__ import annotations

import hashlib
import json
import re
import subprocess
import sys
import time
import urllib.parse
import urllib.request
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness as h  # noqa: E402

log = h.log

RATE = 11025
TRACK_S = 8.0
TONE = (1.0, 5.0)  # (start, length) in the track
CHANNELS = {"Tower": "radio1", "Ground": "radio2", "Борт 7": "radio3"}
TONE_CHANNEL = "Ground"
TOKEN = "scrape-token-7Qx"  # asked for as a bearer token; settings.ini keeps its SHA-256
TOOLS = ["pulseaudio", "pactl", "paplay", "prometheus", "promtool"]
SOURCE = Path(__file__).resolve().parents[2]
ALERTS = SOURCE / "packaging" / "kestrova-alerts.yml"
ALERTS_TEST = SOURCE / "tests" / "packaging" / "alerts_test.yml"
DASHBOARD = SOURCE / "packaging" / "kestrova-dashboard.json"


def get(url: str, timeout=5.0, headers=None) -> tuple[int, str, dict]:
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as answer:
            return answer.status, answer.read().decode("utf-8"), dict(answer.headers)
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode("utf-8", "replace"), dict(e.headers)


class Prometheus:
    """Debian's prometheus with a configuration, data folder and port of its own."""

    def __init__(self, root: Path, target_port: int, token: str):
        self.root = Path(root)
        self.port = h.free_tcp_port()
        self.base = f"http://127.0.0.1:{self.port}"
        self.log_path = self.root / "prometheus.log"
        self.proc = None
        (self.root / "data").mkdir(parents=True, exist_ok=True)
        self.config = self.root / "prometheus.yml"
        self.config.write_text(
            "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            f"rule_files:\n  - {ALERTS}\n"
            "scrape_configs:\n  - job_name: kestrova\n    scrape_timeout: 1s\n"
            f"    authorization:\n      credentials: '{token}'\n"
            f"    static_configs:\n      - targets: ['127.0.0.1:{target_port}']\n", encoding="utf-8")

    def start(self):
        with open(self.log_path, "wb") as out:
            self.proc = h.spawn(["prometheus", f"--config.file={self.config}",
                                 f"--storage.tsdb.path={self.root / 'data'}",
                                 f"--web.listen-address=127.0.0.1:{self.port}"],
                                cwd=self.root, stdout=out, stderr=out)

        def ready():
            if self.proc.poll() is not None:
                raise RuntimeError(f"prometheus exited ({self.proc.returncode}): {self.log_text()}")
            try:
                return get(self.base + "/-/ready", 2)[0] == 200
            except OSError:
                return False

        h.wait_until(ready, 60, 0.2, "prometheus ready")
        return self

    def log_text(self) -> str:
        try:
            return self.log_path.read_text(errors="replace")[-3000:]
        except OSError:
            return ""

    def api(self, path: str, **params) -> dict:
        url = f"{self.base}/api/v1/{path}"
        if params:
            url += "?" + urllib.parse.urlencode(params)
        status, body, _ = get(url)
        answer = json.loads(body)
        if status != 200 and "status" not in answer:
            raise RuntimeError(f"{path}: HTTP {status}")
        return answer

    def query(self, expr: str) -> dict:
        return self.api("query", query=expr)

    def vector(self, expr: str, label: str) -> dict[str, str]:
        """An instant query's series as {value of `label`: value}."""
        answer = self.query(expr)
        if answer.get("status") != "success":
            raise RuntimeError(f"{expr}: {answer}")
        return {s["metric"].get(label, ""): s["value"][1] for s in answer["data"]["result"]}

    def stop(self):
        h.stop_process(self.proc, timeout=20)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def wait_for_vector(prom: Prometheus, expr: str, label: str, wanted: dict[str, str], timeout: float):
    last = {}

    def matches():
        nonlocal last
        last = prom.vector(expr, label)
        return last == wanted

    try:
        h.wait_until(matches, timeout, 0.25, f"{expr} = {wanted}")
        return None
    except TimeoutError:
        return f"{expr}: {last}, expected {wanted} within {timeout} s"


def check_targets(prom: Prometheus, metrics_port: int, faults: list[str]):
    endpoint = f"http://127.0.0.1:{metrics_port}/metrics"

    def up():
        targets = prom.api("targets")["data"]["activeTargets"]
        return [t for t in targets if t["scrapeUrl"] == endpoint and t["health"] == "up"]

    try:
        found = h.wait_until(up, 20, 0.25, "the target up")
        log(f"target: {found[0]['scrapeUrl']} {found[0]['health']} job={found[0]['labels'].get('job')}")
    except TimeoutError:
        faults.append(f"target not up: {prom.api('targets')['data']['activeTargets']}")
        return
    # Debian builds the classic page, drawn on the server, under /classic/;
    # an upstream build may draw /targets in the browser from the API.
    for path in ("/classic/targets", "/targets"):
        status, page, _ = get(prom.base + path)
        if status == 200:
            break
    if status != 200:
        faults.append(f"no targets page: HTTP {status}")
    elif f">{endpoint}<" in page:
        # The target's row: its link, then its state.
        row = page[page.index(f">{endpoint}<"):][:1500]
        state = re.search(r'class="[^"]*state_indicator[^"]*">\s*(\w+)\s*<', row)
        if not state or state.group(1).lower() != "up":
            faults.append(f"{path} shows {endpoint} as {state.group(1) if state else 'nothing'}")
        else:
            log(f"{path} shows the target {state.group(1).upper()}")
    elif "static/js" in page:
        log(f"{path} is drawn in the browser; the API's answer stands in")
    else:
        faults.append(f"{path} shows neither the target nor the page's script: {page[:300]!r}")


def scrape(metrics_port: int) -> tuple[int, str, dict]:
    return get(f"http://127.0.0.1:{metrics_port}/metrics", headers={"Authorization": f"Bearer {TOKEN}"})


def check_scrape(metrics_port: int, faults: list[str]):
    refused = get(f"http://127.0.0.1:{metrics_port}/metrics")[0]
    if refused != 401:
        faults.append(f"/metrics without the token: HTTP {refused}")
    status, body, headers = scrape(metrics_port)
    if status != 200:
        faults.append(f"/metrics: HTTP {status}")
        return
    content_type = headers.get("Content-Type", "")
    if content_type != "text/plain; version=0.0.4; charset=utf-8":
        faults.append(f"/metrics content type {content_type!r}")
    checked = subprocess.run(["promtool", "check", "metrics"], input=body, capture_output=True, text=True,
                             timeout=60)
    if checked.returncode != 0:
        faults.append(f"promtool check metrics: {checked.stdout.strip()} {checked.stderr.strip()}")
    else:
        log(f"promtool check metrics: {len(body.splitlines())} lines accepted")


def check_rules(prom: Prometheus, faults: list[str]):
    for args in (["check", "rules", str(ALERTS)], ["test", "rules", str(ALERTS_TEST)]):
        run = subprocess.run(["promtool", *args], capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            faults.append(f"promtool {' '.join(args[:2])}: {run.stdout.strip()} {run.stderr.strip()}")
    rules = []

    def evaluated():
        nonlocal rules
        groups = prom.api("rules")["data"]["groups"]
        rules = [r for g in groups for r in g["rules"]]
        return rules and all(r.get("lastEvaluation", "").startswith("20") for r in rules)

    try:
        h.wait_until(evaluated, 15, 0.25, "the rules evaluated")
    except TimeoutError:
        faults.append(f"rules not evaluated: {rules}")
        return
    names = sorted(r["name"] for r in rules)
    bad = [(r["name"], r.get("lastError")) for r in rules if r.get("health") != "ok"]
    log(f"rules on the server: {names}")
    if names != sorted(["KestrovaAlarm", "KestrovaDeviceDown", "KestrovaDiskLow", "KestrovaTickLate",
                        "KestrovaDown"]):
        faults.append(f"rules loaded: {names}")
    if bad:
        faults.append(f"rules with errors: {bad}")


def check_dashboard(prom: Prometheus, metrics_port: int, faults: list[str]):
    dashboard = json.loads(DASHBOARD.read_text(encoding="utf-8"))
    exprs = [t["expr"] for p in dashboard["panels"] for t in p.get("targets", [])]
    # The families the program declares (a family may have no series at the
    # moment, as kestrova_alarm_active without watched conditions).
    text = scrape(metrics_port)[1]
    families = dict(re.findall(r"^# TYPE (\S+) (\S+)$", text, re.M))
    sampled = set(re.findall(r"^(kestrova_[a-z_]+)[{ ]", text, re.M))
    known = set(families)
    known |= {f + suffix for f, kind in families.items() if kind == "histogram"
              for suffix in ("_bucket", "_sum", "_count")}
    stored = set(prom.api("label/__name__/values")["data"])
    for expr in exprs:
        query = expr.replace("$instance", ".*")
        answer = prom.query(query)
        if answer.get("status") != "success":
            faults.append(f"dashboard query {query!r}: {answer.get('error')}")
        for name in re.findall(r"\bkestrova_[a-z_]+", expr):
            if name not in known:
                faults.append(f"dashboard query {expr!r} names {name}, which the program does not have")
            elif name in sampled and name not in stored:
                faults.append(f"the server has stored no series of {name}, which the program has")
    log(f"dashboard: {len(exprs)} queries run")


def session(args, root: Path, faults: list[str]):
    track = root / "tone.wav"
    h.write_burst_track(track, RATE, TRACK_S, [TONE])
    work = root / "work"
    work.mkdir()
    port, metrics_port = h.free_tcp_port(), h.free_tcp_port()
    # A silence limit far beyond the test, so that the alarm rules watch a
    # condition per channel and the metrics show it as 0.
    common = dict(level=-30, timeOn=1, timeOff=8, removeSilence=0, preRecTime=0, minDuration=10,
                  path="Records", recMode=0, silenceAlarmMinutes=600)
    channels = [h.channel_settings(name, sink, 0, prefix=f"c{i}_", **common)
                for i, (name, sink) in enumerate(CHANNELS.items())]
    h.write_settings(work / "settings.ini", devices=[(sink, RATE, 0, 0) for sink in CHANNELS.values()],
                     channels=channels, port=port, access_code=h.make_access_code(), remote_enabled=False)
    with open(work / "settings.ini", "a", encoding="utf-8") as ini:
        sha = hashlib.sha256(TOKEN.encode("utf-8")).hexdigest()
        ini.write(f"\n[metrics]\nport={metrics_port}\nbind=127.0.0.1\ntokenSha256={sha}\n")
    everyone_off = {name: "0" for name in CHANNELS}

    with h.PulseAudio({sink: RATE for sink in CHANNELS.values()}, root / "pulse") as pulse:
        program = h.Kestrova(args.kestrova, work, pulse.env, headless=True)
        with program, Prometheus(root / "prometheus", metrics_port, TOKEN) as prom:
            program.wait_listening(metrics_port, 30)
            check_targets(prom, metrics_port, faults)
            check_scrape(metrics_port, faults)
            fault = wait_for_vector(prom, "kestrova_channel_recording", "channel", everyone_off, 20)
            if fault:
                faults.append("before the tone: " + fault)
            # Each channel's silence limit is watched, far from reached.
            fault = wait_for_vector(prom, 'kestrova_alarm_active{kind="silence"}', "channel", everyone_off, 20)
            if fault:
                faults.append("silence alarms: " + fault)

            player = pulse.play(CHANNELS[TONE_CHANNEL], track)
            during = dict(everyone_off, **{TONE_CHANNEL: "1"})
            fault = wait_for_vector(prom, "kestrova_channel_recording", "channel", during, TONE[0] + TONE[1])
            if fault:
                faults.append("during the tone: " + fault)
            else:
                log(f"while the tone plays: {during}")
            player.wait(TRACK_S + 10)
            fault = wait_for_vector(prom, "kestrova_channel_recording", "channel", everyone_off, 20)
            if fault:
                faults.append("after the tone: " + fault)
            counted = dict(everyone_off, **{TONE_CHANNEL: "1"})
            fault = wait_for_vector(prom, "kestrova_recordings_total", "channel", counted, 20)
            if fault:
                faults.append("recordings counted: " + fault)
            up = prom.vector('up{job="kestrova"}', "job")
            if up != {"kestrova": "1"}:
                faults.append(f"up: {up}")

            check_rules(prom, faults)
            check_dashboard(prom, metrics_port, faults)
            # A scrape again, now that counters and the histogram have moved.
            check_scrape(metrics_port, faults)
        status = program.proc.returncode
        if status != 0:
            faults.append(f"exit status {status} after SIGTERM: {program.stderr_text()}")


def main(argv=None):
    return h.run_script(__doc__, "kestrova-prometheus-", TOOLS, session, argv, need_numpy=False)


if __name__ == "__main__":
    sys.exit(main())
