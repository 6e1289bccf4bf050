#!/usr/bin/env python3
"""The web terminal in a real browser (headless Chromium as a phone).

Starts the server with a web port, enrols a device with --enroll, and opens
the address it prints in Chromium with a 360-pixel-wide phone's screen and
touch emulated. The token leaves the address bar for the browser's storage;
the form the host draws appears, fitting the width; the test types into the
entry field through the page's own input, taps Tab, types, taps the F3=EXIT
tap spot on the screen: the host gets exactly what a telnet terminal with
the same keymap sends for the same keys, and the page's text equals the
console's screen of that session cell by cell. After the host's answer it
taps Enter (the same reply again), types into the field, and the server
closes its side of the socket (the console's End on the online persistent
session): the page says the connection was lost, reconnects by itself and
is drawn whole again, with what was typed. With a token the server does not
know, the page says how to enrol the device.

Usage: web_terminal_browser_test.py QUILLMARK_BINARY [--screenshots DIR]
Chromium and its driver are found as console_browser_test.py finds them.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console_browser_test import Host, free_port, terminal, wait_for_port, within  # noqa: E402

FORM = "Hd0f0005Item:i106C@4f2204Qty:i326c@3f4307F3=EXIT"


def phone():
    options = webdriver.ChromeOptions()
    chromium = os.environ.get("QUILLMARK_CHROMIUM") or shutil.which("chromium")
    if not chromium:
        sys.exit("chromium not found (install it or set QUILLMARK_CHROMIUM)")
    options.binary_location = chromium
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync"):
        options.add_argument(flag)
    options.add_argument("--user-data-dir=" + tempfile.mkdtemp(prefix="quillmark-chromium-"))
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    options.add_experimental_option("mobileEmulation", {
        "deviceMetrics": {"width": 360, "height": 740, "pixelRatio": 3.0, "touch": True},
        "userAgent": "Mozilla/5.0 (Linux; Android 13; Handheld) AppleWebKit/537.36 (KHTML, like Gecko) "
                     "Chrome/120.0 Mobile Safari/537.36"})
    driver_path = os.environ.get("QUILLMARK_CHROMEDRIVER") or shutil.which("chromedriver")
    if not driver_path:
        sys.exit("chromedriver not found (install chromium-driver or set QUILLMARK_CHROMEDRIVER)")
    return webdriver.Chrome(service=Service(driver_path), options=options)


def page_lines(driver):
    return driver.execute_script(
        "return Array.from(document.querySelectorAll('#screen .row'), row => row.textContent)")


def status(driver):
    return driver.find_element(By.ID, "status").text


def tap(driver, element):
    """A tap as a touch screen gives it (the page listens for clicks)."""
    driver.execute_script("arguments[0].scrollIntoView({block: 'nearest'})", element)
    element.click()


def console_screen(admin, terminal_id):
    with urllib.request.urlopen(f"http://127.0.0.1:{admin}/api/sessions/{terminal_id}/screen", timeout=5) as r:
        return json.load(r)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("binary")
    parser.add_argument("--screenshots")
    args = parser.parse_args()
    work = tempfile.mkdtemp(prefix="quillmark-web-browser-")
    telnet_port, base, admin, web = free_port(), free_port(), free_port(), free_port()
    settings = os.path.join(work, "settings.toml")
    devices = os.path.join(work, "web_devices")
    with open(settings, "w") as f:
        f.write(f"TelnetPort = {telnet_port}\nBasePort = {base}\nAdminPort = {admin}\nAdminControl = true\n"
                f"WebPort = {web}\nWebDevices = \"{devices}\"\nSessionInactivityTimeout = 0\n"
                'Map1 = "127.0.0.11,127.0.0.11,1,1,False,16,20,VT220"\n'
                'Map2 = "0.0.0.2,0.0.0.2,5,5,True,16,20,VT220"\n')
    env = dict(os.environ, QUILLMARK_SETTINGS=settings, QUILLMARK_TRACE=os.path.join(work, "trace.log"),
               QUILLMARK_INTERFACE_ADDRESS="127.0.0.1")
    open(devices, "w").close()
    errors = open(os.path.join(work, "stderr"), "w+")
    server = subprocess.Popen([args.binary], env=env, stderr=errors)
    driver = None
    try:
        assert wait_for_port(base) and wait_for_port(web), "the server did not open its ports"
        enrolled = subprocess.run([args.binary, "--enroll", "5", "--name", "phone-5"], env=env,
                                  capture_output=True, text=True, timeout=20)
        assert enrolled.returncode == 0, enrolled.stderr
        url = next(line for line in enrolled.stdout.splitlines() if "#token=" in line)
        token = url.split("#token=")[1]
        assert "\u2588" in enrolled.stdout, "no QR code drawn"

        host = Host(base)
        host.send(0, "T")
        telnet = terminal(telnet_port, "127.0.0.11")
        assert "1I" in host.frames_until("1I"), "the telnet terminal did not start"

        driver = phone()
        driver.get(url)
        within(10, lambda: status(driver) == "Terminal ready", "the page in session")
        assert driver.execute_script("return location.hash") == "", "the token stayed in the address bar"
        assert driver.execute_script("return localStorage.getItem('quillmark-web-token')") == token
        assert "5I" in host.frames_until("5I"), "the host was not told of the web terminal"

        for tid in (5, 1):
            host.send(tid, FORM)
        within(5, lambda: page_lines(driver)[:1] == ["Item: ....          "], "the form on the page")
        lines = page_lines(driver)
        assert lines[3].startswith("F3=EXIT"), lines
        width = driver.execute_script("return document.getElementById('screen').getBoundingClientRect().right")
        assert width <= 360, f"the screen is {width} px wide on a 360 px phone"
        if args.screenshots:
            driver.save_screenshot(os.path.join(args.screenshots, "web-terminal.png"))

        # Tap the field, type through the device's own input, tap Tab, type,
        # tap the F3=EXIT spot.
        tap(driver, driver.find_elements(By.CSS_SELECTOR, "#screen .row")[0])
        entry = driver.find_element(By.ID, "entry")
        assert driver.execute_script("return document.activeElement.id") == "entry", "the field took no input"
        entry.send_keys("12")
        within(5, lambda: page_lines(driver)[0].startswith("Item: 12.."), "typed text on the page")
        tap(driver, driver.find_element(By.CSS_SELECTOR, '#keys button[data-key="Tab"]'))
        within(5, lambda: driver.find_element(By.ID, "entry").get_attribute("inputmode") == "numeric",
               "the digits-only field's numeric keyboard")
        driver.find_element(By.ID, "entry").send_keys("5")
        within(5, lambda: page_lines(driver)[2].startswith("Qty:  5"), "the quantity on the page")
        tap(driver, driver.find_element(By.CSS_SELECTOR, '#screen .spot[data-key="F3"]'))
        telnet.sendall(b"12\t5\x1bOR")
        frames = host.frames_until("never", 2)
        web_reply = [f[1:] for f in frames if f.startswith("5")]
        telnet_reply = [f[1:] for f in frames if f.startswith("1")]
        assert web_reply and web_reply == telnet_reply, (web_reply, telnet_reply)

        within(5, lambda: page_lines(driver)[15].startswith("LOCK-H"), "the lock text on the page")
        shown = console_screen(admin, 5)
        assert page_lines(driver) == shown["lines"], (page_lines(driver), shown["lines"])

        for tid in (5, 1):
            host.send(tid, "Hu10")
        within(5, lambda: not page_lines(driver)[15].startswith("LOCK-H"), "the answer unlocks the page")
        time.sleep(0.2)
        tap(driver, driver.find_element(By.CSS_SELECTOR, '#keys button[data-key="Enter"]'))
        telnet.sendall(b"\r")
        frames = host.frames_until("never", 2)
        assert sorted(f[1:] for f in frames if f[0] in "15") == ["RF03", "RF03"], frames

        # Typed and not yet sent (the cursor is back in the quantity), then
        # the server drops its side of the link.
        host.send(5, "Hu10")
        time.sleep(0.3)
        tap(driver, driver.find_elements(By.CSS_SELECTOR, "#screen .row")[0])
        driver.find_element(By.ID, "entry").send_keys("77")
        within(5, lambda: page_lines(driver)[2].startswith("Qty:  77"), "typed before the loss")
        request = urllib.request.Request(f"http://127.0.0.1:{admin}/api/sessions/5/end", method="POST",
                                         headers={"X-Quillmark-Console": "1"}, data=b"")
        urllib.request.urlopen(request, timeout=5).close()
        within(5, lambda: "lost" in status(driver).lower() or status(driver) == "Terminal ready",
               "the page tells of the loss")
        within(10, lambda: status(driver) == "Terminal ready", "the page reconnects by itself")
        within(5, lambda: page_lines(driver)[2].startswith("Qty:  77"), "the kept session drawn whole")
        assert page_lines(driver) == console_screen(admin, 5)["lines"]

        # A token the server does not know: the page says how to enrol.
        driver.execute_script("localStorage.setItem('quillmark-web-token', 'not-a-token')")
        driver.refresh()
        within(5, lambda: status(driver) == "Not enrolled", "the page of a device not enrolled")
        assert "quillmark --enroll" in driver.find_element(By.ID, "message").text
        print("web terminal browser test: ok")
    finally:
        if driver:
            driver.quit()
        server.terminate()
        try:
            server.wait(10)
        except subprocess.TimeoutExpired:
            server.kill()
        errors.close()
        if not os.environ.get("QUILLMARK_KEEP"):
            shutil.rmtree(work, ignore_errors=True)
        else:
            print("kept", work)


if __name__ == "__main__":
    main()
