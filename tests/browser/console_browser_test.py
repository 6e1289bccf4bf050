#!/usr/bin/env python3
"""The operator's console in a real browser (headless Chromium).

Starts the server, a host and two terminals on loopback; opens the console;
sees both terminals listed; opens terminal 2 and sees the text the host draws
there appear within a second, then a key typed at the terminal; ends the
session from the page (after confirming) and sees the host told "A" and the
controls go; ends an offline persistent session, listed with its last
address, for good and sees it removed and the host told; connects terminals
11, 10 and 9 (a TLS one with a client certificate) in that order and sees
them listed by ID with their transport and identity, and filtered by ID,
address and state; takes every place the server has for event streams and
sees the page keep its lists live by asking; stops the server and sees the
page say so and grey its tables; and on a server without AdminControl sees
the page say it is read-only.

Usage: console_browser_test.py QUILLMARK_BINARY [--screenshots DIR]
Chromium is found on PATH (chromium) or through QUILLMARK_CHROMIUM, its
driver on PATH (chromedriver) or through QUILLMARK_CHROMEDRIVER.
"""

import argparse
import json
import os
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

TERMINATOR = b"\xff\xef"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, seconds=5.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


class Host:
    """A host link: frames are a terminal number, data and IAC EOR."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buffer = b""

    def send(self, terminal, data):
        self.sock.sendall(str(terminal).encode() + data.encode("latin-1") + TERMINATOR)

    def frames_until(self, wanted, seconds=5.0):
        """Frames received until one equals `wanted` (or the time is up)."""
        got = []
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            while TERMINATOR in self.buffer:
                frame, self.buffer = self.buffer.split(TERMINATOR, 1)
                got.append(frame.decode("latin-1"))
                if got[-1] == wanted:
                    return got
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                break
            if not chunk:
                break
            self.buffer += chunk
        return got


def terminal(port, address):
    sock = socket.socket()
    sock.bind((address, 0))
    sock.connect(("127.0.0.1", port))
    sock.settimeout(5)
    return sock


def browser():
    options = webdriver.ChromeOptions()
    chromium = os.environ.get("QUILLMARK_CHROMIUM") or shutil.which("chromium")
    if not chromium:
        sys.exit("chromium not found (install it or set QUILLMARK_CHROMIUM)")
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--window-size=1100,800"):
        options.add_argument(flag)
    options.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="quillmark-chromium-"))
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")  # Chromium's sandbox refuses to run as root
    driver_path = os.environ.get("QUILLMARK_CHROMEDRIVER") or shutil.which("chromedriver")
    if not driver_path:
        sys.exit("chromedriver not found (install chromium-driver or set QUILLMARK_CHROMEDRIVER)")
    return webdriver.Chrome(service=Service(driver_path), options=options)


def screen_text(driver):
    return driver.find_element(By.ID, "screen").text


def within(seconds, condition, what):
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        if condition():
            return time.monotonic() - start
        time.sleep(0.02)
    raise AssertionError(f"{what}: not within {seconds} s")


def visible(driver, element_id):
    return driver.find_element(By.ID, element_id).is_displayed()


# The list is redrawn every half second, so a row found by one call may be
# gone by the next: rows are read in one script and clicked again if replaced.
def listed_ids(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#sessions tr[data-id]'), row => row.dataset.id)")


def listed_rows(driver):
    """Every listed terminal's cells, by ID, read in one go."""
    return driver.execute_script(
        "const rows = {};"
        "for (const row of document.querySelectorAll('#sessions tr[data-id]'))"
        "  rows[row.dataset.id] = Array.from(row.cells, c => c.textContent);"
        "return rows")


def column_names(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#sessions thead th'), th => th.textContent)")


def filter_list(driver, text):
    """Types `text` into the filter as a person would, replacing what was there."""
    box = driver.find_element(By.ID, "filter")  # outside the redrawn rows: kept
    box.send_keys(Keys.CONTROL, "a")
    box.send_keys(Keys.BACKSPACE)
    if text:
        box.send_keys(text)


def row_text(driver, terminal_id):
    return driver.execute_script(
        "const row = document.querySelector('#sessions tr[data-id=\"' + arguments[0] + '\"]');"
        "return row ? row.innerText : ''", str(terminal_id))


def click_row(driver, terminal_id):
    for _ in range(50):
        try:
            driver.find_element(By.CSS_SELECTOR, f'#sessions tr[data-id="{terminal_id}"]').click()
            return
        except StaleElementReferenceException:
            time.sleep(0.02)
    raise AssertionError(f"terminal {terminal_id}'s row kept being replaced")


def end_from_page(driver):
    """Presses End and accepts the confirmation it asks for."""
    driver.find_element(By.ID, "end").click()
    WebDriverWait(driver, 5).until(lambda d: d.switch_to.alert)
    alert = driver.switch_to.alert
    text = alert.text
    alert.accept()
    return text


def make_certificates(work):
    """A server certificate, a CA and a client certificate it signed."""
    def openssl(*args):
        subprocess.run(("openssl",) + args, check=True, capture_output=True)
    ec = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    path = lambda name: os.path.join(work, name)
    openssl("req", "-x509", *ec, "-days", "1", "-subj", "/CN=quillmark", "-keyout", path("server.key"),
            "-out", path("server.crt"))
    openssl("req", "-x509", *ec, "-days", "1", "-subj", "/CN=terminal-ca", "-keyout", path("ca.key"),
            "-out", path("ca.crt"))
    openssl("req", *ec, "-subj", "/CN=terminal-9", "-keyout", path("client.key"), "-out", path("client.csr"))
    with open(path("client.ext"), "w") as f:
        f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=clientAuth\n")
    openssl("x509", "-req", "-days", "1", "-in", path("client.csr"), "-CA", path("ca.crt"), "-CAkey", path("ca.key"),
            "-CAcreateserial", "-extfile", path("client.ext"), "-out", path("client.crt"))
    return path


def tls_terminal(port, address, certificate, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    context.load_cert_chain(certificate, key)
    # A sanitized server on a loaded machine can take seconds for a handshake.
    sock = terminal(port, address)
    sock.settimeout(30)
    tls = context.wrap_socket(sock)
    tls.settimeout(5)
    return tls


def hold_event_streams(admin):
    """Takes every place the console has for event streams (32), four from
    each of eight addresses; a stream the server has not yet seen go is
    asked again."""
    held = []
    for a in range(8):
        for _ in range(4):
            for _attempt in range(50):
                sock = terminal(admin, f"127.0.0.{100 + a}")
                sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{admin}\r\n\r\n".encode())
                head = b""
                while b"\r\n\r\n" not in head:
                    chunk = sock.recv(4096)
                    if not chunk:
                        break
                    head += chunk
                if head.startswith(b"HTTP/1.1 200"):
                    held.append(sock)
                    break
                sock.close()
                time.sleep(0.05)
            else:
                raise AssertionError("no place for an event stream")
    sock = terminal(admin, "127.0.0.108")
    sock.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:{admin}\r\n\r\n".encode())
    refused = sock.recv(4096)
    sock.close()
    assert refused.startswith(b"HTTP/1.1 429"), f"a stream beyond the places: {refused[:40]}"
    return held


def start_server(binary, work, name, control, tls=None):
    """A server on free ports: terminals 1-2 plain, 3 persistent, 9-11
    plain; with `tls` (the certificates' paths) a TLS listener too, which
    asks for a client certificate. The ports: telnet, base, console, TLS."""
    telnet, base, admin = free_port(), free_port(), free_port()
    settings = os.path.join(work, name + ".toml")
    tls_port = free_port() if tls else None
    with open(settings, "w") as f:
        f.write(f"TelnetPort = {telnet}\nBasePort = {base}\nAdminPort = {admin}\n"
                f"AdminControl = {'true' if control else 'false'}\nSessionInactivityTimeout = 0\n"
                'Map1 = "127.0.0.11,127.0.0.12,1,2,False,16,40,VT220"\n'
                'Map2 = "127.0.0.13,127.0.0.13,3,3,True,16,40,VT220"\n'
                'Map3 = "127.0.0.19,127.0.0.21,9,11,False,16,40,VT220"\n')
        if tls:
            f.write(f'TlsPort = {tls_port}\nTlsCertificate = "{tls("server.crt")}"\nTlsKey = "{tls("server.key")}"\n'
                    f'TlsClientCA = "{tls("ca.crt")}"\n')
    env = dict(os.environ, QUILLMARK_SETTINGS=settings, QUILLMARK_TRACE=os.path.join(work, name + ".log"),
               QUILLMARK_INTERFACE_ADDRESS="127.0.0.1")
    errors = open(os.path.join(work, name + ".stderr"), "w+")
    server = subprocess.Popen([binary], env=env, stderr=errors)
    assert wait_for_port(base) and wait_for_port(admin), "the server did not open its ports"
    assert not tls or wait_for_port(tls_port), "the server did not open its TLS port"
    return server, errors, telnet, base, admin, tls_port


def stop_server(server, errors):
    """SIGTERM; the exit status, and standard error when it is not 0."""
    server.terminate()
    try:
        status = server.wait(10)
    except subprocess.TimeoutExpired:
        server.kill()
        status = "no end within 10 s"
    errors.seek(0)
    output = errors.read()
    errors.close()
    if status != 0:
        print(output, file=sys.stderr)
    return status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--screenshots")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="quillmark-browser-")
    certificates = make_certificates(work)
    server, errors, telnet, base, admin, tls_port = start_server(args.binary, work, "control", True, certificates)
    readonly = None
    driver = None
    passed = False
    try:
        host = Host(base)
        host.send(0, "*")
        assert host.frames_until("0Z0*") == ["0Z0*"]
        first = terminal(telnet, "127.0.0.11")
        second = terminal(telnet, "127.0.0.12")
        assert "2I" in host.frames_until("2I"), "the host was not told of terminal 2"
        host.send(1, "Hf0005FIRST")

        driver = browser()
        driver.get(f"http://127.0.0.1:{admin}/")
        WebDriverWait(driver, 5).until(lambda d: len(listed_ids(d)) == 2)
        ids = listed_ids(driver)
        assert ids == ["1", "2"], ids

        click_row(driver, 2)
        within(2, lambda: "LOCK-H" in screen_text(driver), "terminal 2's first screen")
        host.send(2, "Hf0005HELLOf1208Item no:i229C06f3407Qty:   i449C@3")
        took = within(1, lambda: "HELLO" in screen_text(driver), "the host's text on the page")
        print(f"host's text shown after {took:.3f} s")
        second.sendall(b"4711")
        took = within(1, lambda: "4711.." in screen_text(driver), "the typed keys on the page")
        print(f"typed keys shown after {took:.3f} s")
        if args.screenshots:
            driver.save_screenshot(os.path.join(args.screenshots, "console-screen.png"))

        assert not visible(driver, "readonly"), "a console with AdminControl says it is read-only"
        asked = end_from_page(driver)
        assert "terminal 2" in asked, asked
        frames = host.frames_until("2A")
        assert "2A" in frames, f"the host was not told 2A: {frames}"
        within(2, lambda: not visible(driver, "controls"), "the controls gone once the session has ended")
        assert "session ended" in driver.find_element(By.ID, "state").text
        first.close()
        second.close()

        # A persistent terminal drops: its session stays, offline, with its last address.
        third = terminal(telnet, "127.0.0.13")
        assert "3I" in host.frames_until("3I"), "the host was not told of terminal 3"
        third.close()
        driver.find_element(By.ID, "back").click()
        within(3, lambda: "offline" in row_text(driver, 3), "terminal 3 listed offline")
        row = row_text(driver, 3)
        assert "last 127.0.0.13" in row, row
        click_row(driver, 3)
        within(3, lambda: "for good" in driver.find_element(By.ID, "endnote").text,
               "the page saying End ends the offline session for good")
        asked = end_from_page(driver)
        assert "for good" in asked, asked
        frames = host.frames_until("3RF\xfd0")
        assert "3A" in frames and "3RF\xfd0" in frames, f"the host was not told 3A and the restart: {frames}"
        within(2, lambda: not visible(driver, "controls"), "the controls gone once the session has ended")
        driver.find_element(By.ID, "back").click()
        within(3, lambda: listed_ids(driver) == [], "terminal 3 removed from the list")

        # Sessions begun in the order 11, 10, 9 are listed by ID, as numbers.
        eleventh = terminal(telnet, "127.0.0.21")
        assert "11I" in host.frames_until("11I"), "the host was not told of terminal 11"
        tenth = terminal(telnet, "127.0.0.20")
        assert "10I" in host.frames_until("10I"), "the host was not told of terminal 10"
        ninth = tls_terminal(tls_port, "127.0.0.19", certificates("client.crt"), certificates("client.key"))
        assert "9I" in host.frames_until("9I"), "the host was not told of TLS terminal 9"
        with urllib.request.urlopen(f"http://127.0.0.1:{admin}/api/sessions", timeout=5) as answer:
            registry = [s["id"] for s in json.load(answer)]
        assert registry == [11, 10, 9], f"the server lists in the order the sessions began: {registry}"
        within(3, lambda: listed_ids(driver) == ["9", "10", "11"], "terminals 9, 10, 11 listed by ID")
        columns = column_names(driver)
        assert columns[:5] == ["ID", "Address", "Transport", "Identity", "State"], columns
        rows = listed_rows(driver)
        assert rows["9"][:5] == ["9", "127.0.0.19", "tls", "/CN=terminal-9", "online"], rows["9"]
        assert rows["10"][:5] == ["10", "127.0.0.20", "telnet", "\u2014", "online"], rows["10"]
        if args.screenshots:
            driver.save_screenshot(os.path.join(args.screenshots, "console-sessions.png"))

        # The filter: an ID, part of an address, a state, and words together;
        # it holds across the list's redraws.
        tenth.close()
        within(3, lambda: listed_rows(driver).get("10", [""] * 5)[4] == "offline" or "10" not in listed_rows(driver),
               "terminal 10 gone offline or ended")
        for text, wanted in (("10", []), ("11", ["11"]), ("127.0.0.2", ["11"]), ("127.0.0.", ["9", "11"]),
                             ("on", ["9", "11"]), ("off", []), ("on 127.0.0.19", ["9"]), ("", ["9", "11"])):
            filter_list(driver, text)
            within(2, lambda: listed_ids(driver) == wanted, f"the filter {text!r} showing {wanted}")
        filter_list(driver, "11")
        within(2, lambda: listed_ids(driver) == ["11"], "the filter for terminal 11")
        assert "1 of 2 shown" in driver.find_element(By.ID, "shown").text
        redrawn = driver.execute_script("return document.querySelector('#sessions tbody')")
        within(3, lambda: driver.execute_script("return document.querySelector('#sessions tbody')") != redrawn,
               "the list redrawn")
        assert listed_ids(driver) == ["11"], "the filter held across a redraw"
        filter_list(driver, "off")
        within(2, lambda: "No terminal matches the filter" in driver.find_element(By.ID, "sessions").text,
               "the page saying no terminal matches")
        filter_list(driver, "")
        within(2, lambda: listed_ids(driver) == ["9", "11"], "every terminal listed again")

        # Every place for an event stream taken: the page asks for its lists
        # instead, and keeps them live.
        driver.get("about:blank")
        held = hold_event_streams(admin)
        driver.get(f"http://127.0.0.1:{admin}/")
        within(5, lambda: listed_ids(driver) == ["9", "11"], "the lists without a stream")
        twelfth = terminal(telnet, "127.0.0.20")
        assert "10I" in host.frames_until("10I"), "the host was not told of terminal 10 again"
        within(4, lambda: listed_ids(driver) == ["9", "10", "11"], "a new terminal shown without a stream")
        assert not visible(driver, "stale"), "the page asking is live, not stale"
        for sock in held:
            sock.close()
        for sock in (eleventh, ninth, twelfth):
            sock.close()

        # The server stops: the page says so and greys the tables.
        assert not visible(driver, "stale")
        status = stop_server(server, errors)
        server = None
        assert status == 0, f"the server ended with {status}"
        took = within(6, lambda: visible(driver, "stale"), "the page saying the server cannot be reached")
        print(f"unreachable server shown after {took:.3f} s")
        assert "stale" in driver.find_element(By.TAG_NAME, "body").get_attribute("class")
        if args.screenshots:
            driver.save_screenshot(os.path.join(args.screenshots, "console-stale.png"))

        # Without AdminControl the page says it is read-only and offers no controls.
        readonly, readonly_errors, _, _, readonly_admin, _ = start_server(args.binary, work, "readonly", False)
        driver.get(f"http://127.0.0.1:{readonly_admin}/")
        within(3, lambda: visible(driver, "readonly"), "the read-only banner")
        assert "Read-only" in driver.find_element(By.ID, "readonly").text
        within(3, lambda: not visible(driver, "stale"), "a live page without the unreachable banner")
        if args.screenshots:
            driver.save_screenshot(os.path.join(args.screenshots, "console-readonly.png"))
        status = stop_server(readonly, readonly_errors)
        readonly = None
        assert status == 0, f"the read-only server ended with {status}"
        passed = True
    finally:
        if driver:
            driver.quit()
        if server:
            status = stop_server(server, errors)
        if readonly:
            stop_server(readonly, readonly_errors)
        shutil.rmtree(work, ignore_errors=True)
    if status != 0:
        raise AssertionError(f"the server ended with {status}")
    print("console browser test passed" if passed else "console browser test failed")
    return 0 if passed else 1


if __name__ == "__main__":
    sys.exit(main())
