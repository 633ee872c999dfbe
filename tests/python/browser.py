"""Headless Chromium driven through its DevTools protocol, for tests of pages the project writes.

    with Browser() as browser:            # pytest.skip()s when chromium or websocket-client is missing
        page = browser.open(path)         # a file:// URL; waits for the load event
        page.console_errors, page.requests, page.evaluate("document.title"), page.screenshot(png)

The browser runs with a fresh profile in a private folder, with everything that would reach the
network turned off (it must not need the network: the pages are self-contained), and --no-sandbox
only when running as root, where Chromium will not start without it. It is ended by its pid.
Each page records what the protocol reports while it loads: console messages and uncaught
exceptions of level error, log entries of level error, and every request other than the page's own
document.

Chromium: the one on PATH, or QEL_CHROMIUM. websocket-client: Debian's python3-websocket.
"""

import base64
import json
import os
import pathlib
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request

import pytest

FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--hide-scrollbars", "--mute-audio"]
START_SECONDS = 30
LOAD_SECONDS = 60


def chromium() -> str:
    found = os.environ.get("QEL_CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    if not found:
        pytest.skip("chromium is not installed (Debian's chromium, which .ci/run installs); the report pages "
                    "are not opened in a browser")
    return found


def websocket_module():
    try:
        import websocket  # Debian's python3-websocket
    except ImportError:
        pytest.skip("the websocket-client module is missing (Debian's python3-websocket, which .ci/run "
                    "installs); the report pages are not opened in a browser")
    return websocket


class Page:
    def __init__(self, connection, url: str):
        self._ws = connection
        self._next = 0
        self.url = url
        self.console_errors = []
        self.requests = []
        self.load_seconds = None

    def _send(self, method: str, **params):
        self._next += 1
        self._ws.send(json.dumps({"id": self._next, "method": method, "params": params}))
        return self._next

    def call(self, method: str, timeout: float = LOAD_SECONDS, **params) -> dict:
        wanted = self._send(method, **params)
        deadline = time.monotonic() + timeout
        while True:
            message = self._receive(deadline)
            if message.get("id") == wanted:
                if "error" in message:
                    raise RuntimeError(f"{method}: {message['error']}")
                return message.get("result", {})

    def _receive(self, deadline: float) -> dict:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("the browser did not answer in time")
        self._ws.settimeout(left)
        message = json.loads(self._ws.recv())
        self._note(message)
        return message

    def _note(self, message: dict):
        method = message.get("method")
        params = message.get("params", {})
        if method == "Runtime.consoleAPICalled" and params.get("type") in ("error", "assert"):
            self.console_errors.append(" ".join(str(a.get("value", a.get("description", "")))
                                                for a in params.get("args", [])))
        elif method == "Runtime.exceptionThrown":
            self.console_errors.append(params.get("exceptionDetails", {}).get("text", "exception"))
        elif method == "Log.entryAdded" and params.get("entry", {}).get("level") == "error":
            self.console_errors.append(params["entry"].get("text", ""))
        elif method == "Network.requestWillBeSent":
            url = params.get("request", {}).get("url", "")
            if url != self.url:
                self.requests.append(url)

    def load(self):
        for domain in ("Page", "Runtime", "Log", "Network"):
            self.call(f"{domain}.enable")
        start = time.monotonic()
        self.call("Page.navigate", url=self.url)
        deadline = time.monotonic() + LOAD_SECONDS
        while self._receive(deadline).get("method") != "Page.loadEventFired":
            pass
        self.load_seconds = time.monotonic() - start
        # Anything the page does at once after its load (its scripts run before it) has been seen.
        self.evaluate("1")

    def evaluate(self, expression: str):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise RuntimeError(f"{expression}: {result['exceptionDetails']}")
        return result.get("result", {}).get("value")

    def screenshot(self, path, selector: str = None, width: int = 1200):
        """A PNG of the whole page, or of the element `selector`, at `width` CSS pixels wide."""
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=900, deviceScaleFactor=1, mobile=False)
        if selector:
            box = self.evaluate(f"(function () {{ var r = document.querySelector({json.dumps(selector)})"
                                ".getBoundingClientRect(); return [r.left + scrollX, r.top + scrollY, r.width, "
                                "r.height]; })()")
        else:
            size = self.call("Page.getLayoutMetrics")["cssContentSize"]
            box = [0, 0, size["width"], size["height"]]
        clip = {"x": box[0], "y": box[1], "width": box[2], "height": box[3], "scale": 1}
        data = self.call("Page.captureScreenshot", format="png", clip=clip, captureBeyondViewport=True)["data"]
        pathlib.Path(path).write_bytes(base64.b64decode(data))


class Browser:
    def __enter__(self):
        program = chromium()
        self._websocket = websocket_module()
        self._profile = tempfile.TemporaryDirectory(prefix="qel_chromium_")
        command = [program, *FLAGS, f"--user-data-dir={self._profile.name}", "--remote-debugging-port=0",
                   "about:blank"]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            command.insert(1, "--no-sandbox")
        # The browser is no code of the project: a sanitizer runtime preloaded for the tests' own
        # interpreter would stop it from starting.
        env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS")}
        self._process = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                         start_new_session=True, env=env)
        try:
            self._port = self._wait_for_port()
        except BaseException:
            self._stop()
            raise
        return self

    def _wait_for_port(self) -> int:
        marker = pathlib.Path(self._profile.name, "DevToolsActivePort")
        deadline = time.monotonic() + START_SECONDS
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                raise RuntimeError(f"chromium ended at once with status {self._process.returncode}")
            if marker.exists():
                lines = marker.read_text().split()
                if lines:
                    return int(lines[0])
            time.sleep(0.05)
        raise TimeoutError("chromium did not open its DevTools port")

    def open(self, path) -> Page:
        url = pathlib.Path(path).resolve().as_uri()
        request = urllib.request.Request(f"http://127.0.0.1:{self._port}/json/new?about:blank", method="PUT")
        with urllib.request.urlopen(request, timeout=START_SECONDS) as answer:
            target = json.loads(answer.read())
        connection = self._websocket.create_connection(target["webSocketDebuggerUrl"], timeout=START_SECONDS,
                                                       suppress_origin=True)
        page = Page(connection, url)
        page.load()
        return page

    def _stop(self):
        if self._process.poll() is None:
            # The browser's own helper processes are in its session; it is ended by its pid.
            self._process.send_signal(signal.SIGTERM)
            try:
                self._process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
        # The browser's helper processes may still be writing its profile for a moment after the
        # browser itself has ended.
        for _ in range(50):
            try:
                self._profile.cleanup()
                return
            except OSError:
                time.sleep(0.1)
        shutil.rmtree(self._profile.name, ignore_errors=True)

    def __exit__(self, *exc):
        self._stop()
        return False
