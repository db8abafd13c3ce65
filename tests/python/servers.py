"""Servers the tests start on loopback."""
# ---------------------------------------------------------------------------
# Redis, memcached and an HTTP server (php -S) on loopback, each on a free
# port with its files in a temporary folder. Start one per test module
# (setUpModule) and stop it in tearDownModule.

import os as _os
import shutil as _shutil
import socket as _socket
import subprocess as _subprocess
import tempfile as _tempfile
import time as _time


def free_port():
    """A TCP port of 127.0.0.1 that was free a moment ago."""
    with _socket.socket(_socket.AF_INET, _socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _wait_port(port, proc, limit_s=10.0):
    deadline = _time.monotonic() + limit_s
    while _time.monotonic() < deadline:
        if proc.poll() is not None:
            return False
        try:
            with _socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            _time.sleep(0.05)
    return False


class _LoopbackServer:
    """A server process on 127.0.0.1:port; start() gives self."""
    name = "server"

    def command(self, port, folder):
        raise NotImplementedError

    def start(self):
        if not getattr(self, "folder", None):
            self.folder = _tempfile.mkdtemp(prefix="callvane-%s-" % self.name)
        for _ in range(5):
            self.port = free_port()
            log = open(_os.path.join(self.folder, "log"), "wb")
            self.proc = _subprocess.Popen(self.command(self.port, self.folder), stdout=log,
                                          stderr=_subprocess.STDOUT, stdin=_subprocess.DEVNULL,
                                          cwd=self.folder)
            log.close()
            if _wait_port(self.port, self.proc):
                return self
            self._kill()
        raise RuntimeError("%s did not start: %s" % (self.name, self.log()))

    def log(self):
        try:
            with open(_os.path.join(self.folder, "log"), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def _kill(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except _subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()

    def stop(self):
        if getattr(self, "proc", None) is not None:
            self._kill()
            self.proc = None
        if getattr(self, "folder", None):
            _shutil.rmtree(self.folder, ignore_errors=True)
            self.folder = None


class RedisServer(_LoopbackServer):
    name = "redis"

    def command(self, port, folder):
        return ["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "",
                "--appendonly", "no", "--dir", folder, "--daemonize", "no"]


class MemcachedServer(_LoopbackServer):
    name = "memcached"

    def command(self, port, folder):
        cmd = ["memcached", "-l", "127.0.0.1", "-p", str(port), "-U", "0", "-m", "16"]
        if _os.geteuid() == 0:
            cmd += ["-u", "nobody"]
        return cmd


class PhpHttpServer(_LoopbackServer):
    """PHP's built-in web server with a router that answers every request
    with 200 and the request method and URI as its body."""
    name = "http"
    ROUTER = "<?php\nheader('Content-Type: text/plain');\necho $_SERVER['REQUEST_METHOD'], ' ', $_SERVER['REQUEST_URI'];\n"

    def command(self, port, folder):
        router = _os.path.join(folder, "router.php")
        with open(router, "w") as f:
            f.write(self.ROUTER)
        php = "/usr/bin/php8.2" if _os.path.exists("/usr/bin/php8.2") else "php"
        return [php, "-n", "-S", "127.0.0.1:%d" % port, "-t", folder, router]

    def url(self, path="/"):
        return "http://127.0.0.1:%d%s" % (self.port, path)


class LoginEchoHttpServer(PhpHttpServer):
    """The same, answering with the user name and password of the request's
    Basic authorization ("-" without one) and ";"."""
    name = "http-login"
    ROUTER = ("<?php\nheader('Content-Type: text/plain');\n"
              "$a = $_SERVER['HTTP_AUTHORIZATION'] ?? '';\n"
              "echo str_starts_with($a, 'Basic ') ? base64_decode(substr($a, 6)) : '-', ';';\n")


# ---------------------------------------------------------------------------
# MariaDB on loopback: a data folder made by mariadb-install-db, mariadbd on a
# free port with its own socket, no grant checks (any user and password
# connect). Start one per test module.

class MariaDBServer(_LoopbackServer):
    name = "mariadb"

    def start(self):
        self.folder = _tempfile.mkdtemp(prefix="callvane-mariadb-")
        data = _os.path.join(self.folder, "data")
        install = ["mariadb-install-db", "--no-defaults", "--datadir=" + data, "--skip-test-db",
                   "--auth-root-authentication-method=normal"]
        if _os.geteuid() == 0:
            install.append("--user=root")
        with open(_os.path.join(self.folder, "install.log"), "wb") as log:
            r = _subprocess.run(install, stdout=log, stderr=_subprocess.STDOUT, stdin=_subprocess.DEVNULL,
                                cwd=self.folder, timeout=120)
        if r.returncode != 0:
            raise RuntimeError("mariadb-install-db failed: %s" % self._read("install.log"))
        return super().start()

    def _read(self, name):
        try:
            with open(_os.path.join(self.folder, name), "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    def command(self, port, folder):
        self.socket = _os.path.join(folder, "sock")
        cmd = ["mariadbd", "--no-defaults", "--datadir=" + _os.path.join(folder, "data"),
               "--socket=" + self.socket, "--port=%d" % port, "--bind-address=127.0.0.1",
               "--skip-grant-tables", "--skip-log-bin", "--innodb-buffer-pool-size=16M",
               "--pid-file=" + _os.path.join(folder, "pid"), "--log-error=" + _os.path.join(folder, "log")]
        if _os.geteuid() == 0:
            cmd.append("--user=root")
        return cmd
