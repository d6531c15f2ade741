"""scripts/install.sh as a user runs it: piped from a release page (python's
http.server on loopback serving a copy of dist/) or run against a folder. It picks the
build of the processor, refuses an archive that does not match SHA256SUMS, and installs
to ~/.local/bin without root or /usr/local/bin with it."""
import glob
import os
import shutil
import stat
import subprocess
import tempfile
import unittest
import urllib.request

from release_support import DIST_DIR, SOURCE_DIR, file_kind, harness

INSTALL_SH = os.path.join(SOURCE_DIR, "scripts", "install.sh")
NOBODY = 65534


class InstallScript(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not os.path.exists(os.path.join(DIST_DIR, "SHA256SUMS")):
            raise unittest.SkipTest("no release in %s: run scripts/release first" % DIST_DIR)
        # A copy of the release page, readable by the unprivileged user of the tests.
        cls.page = tempfile.mkdtemp(prefix="qm-release-page-")
        os.chmod(cls.page, 0o755)
        for f in glob.glob(os.path.join(DIST_DIR, "*")):
            shutil.copy(f, cls.page)
        shutil.copy(INSTALL_SH, cls.page)
        port = harness.free_port()
        cls.server = harness.LoggedProcess(["python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", str(port),
                                            "--directory", cls.page])
        cls.url = "http://127.0.0.1:%d" % port
        def serving():
            try:
                with urllib.request.urlopen(cls.url + "/SHA256SUMS", timeout=5) as r:
                    return r.status == 200
            except OSError:
                return False
        cls.server.wait_ready(serving, 30, what="the release page to be served")

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        shutil.rmtree(cls.page, ignore_errors=True)

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qm-install-home-")
        os.chmod(self.home, 0o755)
        if os.geteuid() == 0:
            os.chown(self.home, NOBODY, NOBODY)
        self.addCleanup(shutil.rmtree, self.home, True)
        # A fake uname first on PATH: the processor the script sees.
        self.bin = tempfile.mkdtemp(prefix="qm-install-bin-")
        os.chmod(self.bin, 0o755)
        self.addCleanup(shutil.rmtree, self.bin, True)

    def fake_machine(self, machine):
        path = os.path.join(self.bin, "uname")
        with open(path, "w") as f:
            f.write('#!/bin/sh\ncase "$1" in -m) echo %s ;; -s) echo Linux ;; *) exec /bin/uname "$@" ;; esac\n' % machine)
        os.chmod(path, 0o755)

    def install(self, *args, as_root=False, folder=None):
        """Runs the script as the user would: `curl URL/install.sh | sh -s -- ARGS`, or
        `sh FOLDER/install.sh ARGS` from a downloaded folder; unprivileged unless
        as_root (then with a private /usr/local)."""
        env = {"PATH": self.bin + ":/usr/local/bin:/usr/bin:/bin", "HOME": self.home, "LANG": "C"}
        script = "curl -fsS %s/install.sh | sh -s -- %s" % (self.url, " ".join(args)) if folder is None \
            else "sh %s/install.sh %s" % (folder, " ".join(args))
        if as_root:
            # /usr/local of this machine stays untouched: a tmpfs over it in a mount
            # namespace of the run's own.
            cmd = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                   "mount -t tmpfs none /usr/local && %s && ls -l /usr/local/bin /usr/local/share/man/man1 && "
                   "file -b /usr/local/bin/quillmoth" % script]
        elif os.geteuid() == 0:
            cmd = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups", "sh", "-c", script]
        else:
            cmd = ["sh", "-c", script]
        return subprocess.run(cmd, env=env, capture_output=True, text=True, timeout=120, cwd=self.home)

    def test_picks_the_processors_build_into_the_users_bin(self):
        for machine, kind in (("x86_64", "x86-64"), ("aarch64", "ARM aarch64"), ("arm64", "ARM aarch64")):
            with self.subTest(machine=machine):
                self.fake_machine(machine)
                r = self.install("--from", self.url)
                self.assertEqual(r.returncode, 0, r.stderr)
                program = os.path.join(self.home, ".local", "bin", "quillmoth")
                self.assertIn(kind, file_kind(program))
                self.assertEqual(stat.S_IMODE(os.stat(program).st_mode), 0o755)
                for f in (".local/share/man/man1/quillmoth.1", ".local/share/bash-completion/completions/quillmoth",
                          ".local/share/zsh/site-functions/_quillmoth"):
                    self.assertTrue(os.path.isfile(os.path.join(self.home, f)), f)
                self.assertIn("Installed quillmoth-", r.stdout)
                self.assertIn("Add %s/.local/bin to your PATH" % self.home, r.stdout)
                self.assertIn("Shell completion:", r.stdout)

    def test_refuses_an_unknown_processor(self):
        self.fake_machine("riscv64")
        r = self.install("--from", self.url)
        self.assertEqual(r.returncode, 1)
        self.assertIn("no quillmoth build for this processor (riscv64)", r.stderr)

    def test_refuses_a_tampered_archive_and_installs_nothing(self):
        self.fake_machine("x86_64")
        page = tempfile.mkdtemp(prefix="qm-tampered-")
        self.addCleanup(shutil.rmtree, page, True)
        for f in glob.glob(os.path.join(self.page, "*")):
            shutil.copy(f, page)
        tarball = glob.glob(os.path.join(page, "quillmoth-*-linux-x86_64.tar.gz"))[0]
        with open(tarball, "r+b") as f:  # one byte of the archive changed
            f.seek(os.path.getsize(tarball) // 2)
            b = f.read(1)
            f.seek(-1, os.SEEK_CUR)
            f.write(bytes([b[0] ^ 0x01]))
        os.chmod(page, 0o755)
        for f in os.listdir(page):
            os.chmod(os.path.join(page, f), 0o644)
        r = self.install("--from", page, folder=page)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertRegex(r.stderr, r"install\.sh: quillmoth-\S+-linux-x86_64\.tar\.gz does not match SHA256SUMS "
                                   r"\(expected [0-9a-f]{64}, got [0-9a-f]{64}\): .*nothing was installed")
        self.assertFalse(os.path.exists(os.path.join(self.home, ".local", "bin", "quillmoth")))

    def test_root_installs_to_usr_local(self):
        if os.geteuid() != 0:
            self.skipTest("installing to /usr/local needs root (the test mounts a private /usr/local)")
        self.fake_machine("x86_64")
        r = self.install("--from", self.url, as_root=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("to /usr/local/bin/quillmoth", r.stdout)
        self.assertIn("quillmoth.1", r.stdout)  # the manual page, listed after the run
        self.assertIn("x86-64", r.stdout.strip().splitlines()[-1])
        self.assertNotIn("to your PATH", r.stdout)  # /usr/local/bin is on the PATH given


if __name__ == "__main__":
    unittest.main()
