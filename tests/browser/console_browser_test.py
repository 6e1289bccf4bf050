#!/usr/bin/env python3
"""The operator's console in a real browser (headless Chromium).

Starts the server, a host and two terminals on loopback; opens the console;
sees both terminals listed; opens terminal 2 and sees the text the host draws
there appear within a second, then a key typed at the terminal; ends the
session from the page (after confirming) and sees the host told "A" and the
controls go; ends an offline persistent session, listed with its last
address, for good and sees it removed and the host told; stops the server
and sees the page say so and grey its tables; and on a server without
AdminControl sees the page say it is read-only.

Usage: console_browser_test.py QUILLMARK_BINARY [--screenshots DIR]
Chromium is found on PATH (chromium) or through QUILLMARK_CHROMIUM, its
driver on PATH (chromedriver) or through QUILLMARK_CHROMEDRIVER.
"""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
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


def start_server(binary, work, name, control):
    """A server on free ports: terminals 1-2 plain, 3 persistent."""
    telnet, base, admin = free_port(), free_port(), free_port()
    settings = os.path.join(work, name + ".toml")
    with open(settings, "w") as f:
        f.write(f"TelnetPort = {telnet}\nBasePort = {base}\nAdminPort = {admin}\n"
                f"AdminControl = {'true' if control else 'false'}\nSessionInactivityTimeout = 0\n"
                'Map1 = "127.0.0.11,127.0.0.12,1,2,False,16,40,VT220"\n'
                'Map2 = "127.0.0.13,127.0.0.13,3,3,True,16,40,VT220"\n')
    env = dict(os.environ, QUILLMARK_SETTINGS=settings, QUILLMARK_TRACE=os.path.join(work, name + ".log"),
               QUILLMARK_INTERFACE_ADDRESS="127.0.0.1")
    errors = open(os.path.join(work, name + ".stderr"), "w+")
    server = subprocess.Popen([binary], env=env, stderr=errors)
    assert wait_for_port(base) and wait_for_port(admin), "the server did not open its ports"
    return server, errors, telnet, base, admin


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
    server, errors, telnet, base, admin = start_server(args.binary, work, "control", True)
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
        if args.screenshots:
            driver.save_screenshot(os.path.join(args.screenshots, "console-sessions.png"))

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
        readonly, readonly_errors, _, _, readonly_admin = start_server(args.binary, work, "readonly", False)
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
