#!/usr/bin/env python3
"""TLS and SSH terminals with the real clients, in tmux as a user would.

Starts the server with TLS and SSH listeners and a host; for each client
(OpenSSH's ssh, PuTTY's plink, socat's OPENSSL, telnet-ssl) runs it in a
tmux window of the map's size, waits for the host's form to be drawn,
types into both fields one key at a time, presses Enter and checks the
host's reply; openssl s_client sends its keys from a pipe. Keys and the
certificate are made in a temporary directory and removed with it.

Usage: real_clients_test.py QUILLMARK_BINARY
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

TERMINATOR = b"\xff\xef"
FORM = "Hd0f0005User:i106C@4f2204PIN:i326K@6"
ROWS, COLS = 16, 40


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


def wait_for(predicate, seconds=8.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


class Host:
    """A host link: frames are a terminal number, data and IAC EOR."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        self.buffer = b""

    def send(self, terminal, data):
        self.sock.sendall(str(terminal).encode() + data.encode("latin-1") + TERMINATOR)

    def frame(self, seconds=8.0):
        end = time.monotonic() + seconds
        while TERMINATOR not in self.buffer:
            self.sock.settimeout(max(0.01, end - time.monotonic()))
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                return None
            if not chunk:
                return None
            self.buffer += chunk
        frame, self.buffer = self.buffer.split(TERMINATOR, 1)
        return frame.decode("latin-1")

    def frame_matching(self, test, seconds=8.0):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            frame = self.frame(max(0.01, end - time.monotonic()))
            if frame is None:
                return None
            if test(frame):
                return frame
        return None


class Tmux:
    def __init__(self, socket_path):
        self.socket = socket_path

    def run(self, *args, check=True):
        return subprocess.run(["tmux", "-S", self.socket, *args], check=check, capture_output=True, text=True)

    def window(self, name, command):
        self.run("new-session", "-d", "-s", name, "-x", str(COLS), "-y", str(ROWS), command)

    def screen(self, name):
        return self.run("capture-pane", "-p", "-t", name, check=False).stdout

    def keys(self, name, *keys):
        for key in keys:
            self.run("send-keys", "-t", name, key)
            time.sleep(0.05)

    def kill(self):
        self.run("kill-server", check=False)


failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        failures.append(what)


def main():
    binary = sys.argv[1]
    work = tempfile.mkdtemp(prefix="quillmark-clients-")
    server = None
    tmux = Tmux(os.path.join(work, "tmux"))
    try:
        key = os.path.join(work, "id_ed25519")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key], check=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-days", "1", "-subj", "/CN=quillmark", "-keyout", os.path.join(work, "tls.key"),
                        "-out", os.path.join(work, "tls.crt")], check=True, capture_output=True)
        # plink gets a key of its own, so each client is its own device.
        plink_key = os.path.join(work, "id_plink")
        subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", plink_key], check=True)
        subprocess.run(["puttygen", plink_key, "-O", "private", "-o", plink_key + ".ppk"], check=True,
                       capture_output=True)
        with open(os.path.join(work, "authorized_keys"), "w") as f:
            f.write('terminal-ids="70" ' + open(key + ".pub").read())
            f.write('terminal-ids="71" ' + open(plink_key + ".pub").read())

        telnet, base, tls, ssh = free_port(), free_port(), free_port(), free_port()
        host_key = os.path.join(work, "state", "ssh_host_ed25519_key")
        settings = os.path.join(work, "settings.toml")
        with open(settings, "w") as f:
            f.write(f"TelnetPort = {telnet}\nBasePort = {base}\nSessionInactivityTimeout = 0\n"
                    f"TlsPort = {tls}\nTlsCertificate = \"{work}/tls.crt\"\nTlsKey = \"{work}/tls.key\"\n"
                    f"SshPort = {ssh}\nSshHostKey = \"{host_key}\"\nSshAuthorizedKeys = \"{work}/authorized_keys\"\n"
                    'Map1 = "127.0.0.1,127.0.0.1,1,1,False,16,40,VT220"\n'
                    'Map2 = "127.0.0.40,127.0.0.49,40,49,False,16,40,VT220"\n'
                    'Map3 = "127.0.0.70,127.0.0.79,70,79,False,16,40,VT220"\n')
        env = dict(os.environ, QUILLMARK_SETTINGS=settings, QUILLMARK_TRACE=os.path.join(work, "trace.log"),
                   QUILLMARK_INTERFACE_ADDRESS="127.0.0.1", QUILLMARK_TRACE_LEVEL="3")
        server = subprocess.Popen([binary], env=env, stderr=subprocess.DEVNULL)
        for port in (base, tls, ssh):
            if not wait_for_port(port):
                sys.exit(f"the server does not listen on {port}")
        host = Host(base)
        trace = lambda: open(os.path.join(work, "trace.log"), encoding="latin-1").read()
        wait_for(lambda: "SSH host key created at" in trace())
        fingerprint = trace().split("SSH host key created at " + host_key + ": ")[1].split("\n")[0]

        def drive(name, command, terminal_id):
            """The form drawn in the client's window, each key once, Enter sends."""
            tmux.window(name, command)
            announced = host.frame_matching(lambda f: f == f"{terminal_id}I")
            check(announced is not None, f"{name}: terminal {terminal_id} announced")
            if announced is None:
                print(tmux.screen(name))
                return
            host.send(terminal_id, FORM)
            drawn = wait_for(lambda: "User: .." in tmux.screen(name) and "PIN:" in tmux.screen(name))
            check(drawn, f"{name}: the form is drawn")
            tmux.keys(name, "a", "b", "Tab", "X", "q", "W", "k")
            typed = wait_for(lambda: "****.." in tmux.screen(name) and "User: ab" in tmux.screen(name))
            check(typed, f"{name}: each key shows once")
            if not typed:
                print(tmux.screen(name))
            tmux.keys(name, "Enter")
            reply = host.frame_matching(lambda f: f.startswith(f"{terminal_id}R"))
            check(reply == f"{terminal_id}RF03=12ab=34XqWk", f"{name}: Enter sends the fields ({reply!r})")
            tmux.run("kill-session", "-t", name, check=False)
            host.frame_matching(lambda f: f.startswith(f"{terminal_id}A"), 3.0)

        ssh_options = "-o UserKnownHostsFile=/dev/null -o StrictHostKeyChecking=no -o IdentitiesOnly=yes"
        drive("ssh", f"ssh -tt {ssh_options} -p {ssh} -b 127.0.0.91 -i {key} picker@127.0.0.1", 70)
        drive("plink", f"plink -ssh -batch -t -P {ssh} -i {plink_key}.ppk -hostkey {fingerprint} picker@127.0.0.1", 71)
        drive("socat", f"socat -,raw,echo=0 OPENSSL:127.0.0.1:{tls},verify=0,bind=127.0.0.41", 41)
        # telnet-ssl speaks telnet inside TLS; its .telnetrc puts it in character mode.
        with open(os.path.join(work, ".telnetrc"), "w") as f:
            f.write("127.0.0.1\n mode character\n")
        drive("telnet-ssl", f"env HOME={work} telnet-ssl -z ssl -b 127.0.0.42 127.0.0.1 {tls}", 42)

        # openssl s_client: the keys from a pipe, then the reply.
        s_client = subprocess.Popen(["openssl", "s_client", "-quiet", "-connect", f"127.0.0.1:{tls}"],
                                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        check(host.frame_matching(lambda f: f == "1I") is not None, "s_client: terminal 1 announced")
        host.send(1, FORM)
        time.sleep(0.5)
        s_client.stdin.write(b"ab\tXqWk\r")
        s_client.stdin.flush()
        reply = host.frame_matching(lambda f: f.startswith("1R"))
        check(reply == "1RF03=12ab=34XqWk", f"s_client: the fields arrive ({reply!r})")
        s_client.kill()
        s_client.wait()

        text = trace()
        check("Terminal link: ssh from 127.0.0.91, key SHA256:" in text, "the trace names the SSH link")
        check("Terminal link: tls from 127.0.0.41, TLSv1." in text, "the trace names the TLS link")
        check("XqWk" not in text, "no typed password character in the trace")
    finally:
        tmux.kill()
        if server:
            server.terminate()
            try:
                server.wait(5)
            except subprocess.TimeoutExpired:
                server.kill()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        sys.exit("failed: " + "; ".join(failures))


if __name__ == "__main__":
    main()
