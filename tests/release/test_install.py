"""scripts/install.sh as a user runs it: piped from a release page (python's http.server
over TLS on loopback, its CA trusted through curl's and wget's settings) or run from a
folder. It installs only a release whose SHA256SUMS carries a good minisign signature of
the release key and whose archive matches it, downloads over https only (redirects
included), and never takes a release from the current folder when piped. The tests put
a throwaway key into a copy of the script; the key in the repository is never used."""
import glob
import io
import os
import shutil
import stat
import subprocess
import tarfile
import tempfile
import unittest

from release_support import DIST_DIR, SOURCE_DIR, MinisignKey, ReleasePages, file_kind

INSTALL_SH = os.path.join(SOURCE_DIR, "scripts", "install.sh")
NOBODY = 65534
FAKE_VERSION = "v0.0.0-test"
FAKE_PROGRAM = b"#!/bin/sh\necho quillmoth from the test release\n"


def script_with_key(public_key):
    """install.sh with its embedded release key replaced by `public_key`."""
    with open(INSTALL_SH) as f:
        lines = f.read().splitlines(keepends=True)
    keyed = [i for i, line in enumerate(lines) if line.startswith("RELEASE_PUBLIC_KEY=")]
    assert len(keyed) == 1, "install.sh has no single RELEASE_PUBLIC_KEY= line"
    lines[keyed[0]] = "RELEASE_PUBLIC_KEY=%s\n" % public_key
    return "".join(lines)


def write_fake_release(folder, key, arch="x86_64"):
    """A small release of the layout scripts/release makes: an archive with a program,
    its manual page and completions, SHA256SUMS and (when `key`) its signature."""
    name = "quillmoth-%s-linux-%s" % (FAKE_VERSION, arch)
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for path, data, mode in (("quillmoth", FAKE_PROGRAM, 0o755), ("quillmoth.1", b".TH QUILLMOTH 1\n", 0o644),
                                 ("completions/quillmoth.bash", b"# bash\n", 0o644),
                                 ("completions/_quillmoth", b"#compdef quillmoth\n", 0o644)):
            info = tarfile.TarInfo("%s/%s" % (name, path))
            info.size, info.mode = len(data), mode
            tar.addfile(info, io.BytesIO(data))
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name + ".tar.gz"), "wb") as f:
        f.write(buf.getvalue())
    subprocess.run("sha256sum %s.tar.gz > SHA256SUMS" % name, shell=True, check=True, cwd=folder)
    if key:
        key.sign(os.path.join(folder, "SHA256SUMS"))
    return os.path.join(folder, name + ".tar.gz")


def flip_a_byte(path):
    with open(path, "r+b") as f:
        f.seek(os.path.getsize(path) // 2)
        b = f.read(1)
        f.seek(-1, os.SEEK_CUR)
        f.write(bytes([b[0] ^ 0x01]))


def open_to_all(top):
    """Readable by the unprivileged user the tests run the script as."""
    for root, dirs, files in os.walk(top):
        os.chmod(root, 0o755)
        for f in files:
            os.chmod(os.path.join(root, f), 0o644)


class ReleasePageCase(unittest.TestCase):
    """A page folder served over https and plain http, a release key and a copy of
    install.sh that trusts it (at PAGE/install.sh)."""

    @classmethod
    def setUpClass(cls):
        for tool in ("minisign", "openssl", "curl"):
            if not shutil.which(tool):
                raise unittest.SkipTest("%s is missing (scripts/install-deps installs it)" % tool)
        cls.root = tempfile.mkdtemp(prefix="qm-install-")
        cls.page = os.path.join(cls.root, "page")
        os.makedirs(cls.page)
        cls.key = MinisignKey(cls.root, "release")
        with open(os.path.join(cls.page, "install.sh"), "w") as f:
            f.write(script_with_key(cls.key.public))
        cls.fill_page()
        open_to_all(cls.page)
        os.chmod(cls.root, 0o755)
        cls.pages = ReleasePages(cls.page, cls.root)
        cls.url = cls.pages.https_url
        # wget reads its CA setting from a wgetrc only.
        cls.wgetrc = os.path.join(cls.root, "wgetrc")
        with open(cls.wgetrc, "w") as f:
            f.write("ca_certificate = %s\n" % cls.pages.ca)
        os.chmod(cls.wgetrc, 0o644)

    @classmethod
    def fill_page(cls):
        pass

    @classmethod
    def tearDownClass(cls):
        cls.pages.stop()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="qm-install-home-")
        os.chmod(self.home, 0o755)
        if os.geteuid() == 0:
            os.chown(self.home, NOBODY, NOBODY)
        self.addCleanup(shutil.rmtree, self.home, True)
        # Fake tools first on PATH (uname: the processor the script sees).
        self.bin = tempfile.mkdtemp(prefix="qm-install-bin-")
        os.chmod(self.bin, 0o755)
        self.addCleanup(shutil.rmtree, self.bin, True)
        self.path = [self.bin, "/usr/local/bin", "/usr/bin", "/bin"]
        self.fake_machine("x86_64")

    def fake_machine(self, machine):
        path = os.path.join(self.bin, "uname")
        with open(path, "w") as f:
            f.write('#!/bin/sh\ncase "$1" in -m) echo %s ;; -s) echo Linux ;; *) exec /bin/uname "$@" ;; esac\n' % machine)
        os.chmod(path, 0o755)

    def hide_tools(self, *names):
        """PATH without `names`: every other program of /usr/bin, linked from a folder."""
        tools = tempfile.mkdtemp(prefix="qm-install-tools-")
        os.chmod(tools, 0o755)
        self.addCleanup(shutil.rmtree, tools, True)
        for entry in os.listdir("/usr/bin"):
            if entry not in names:
                os.symlink(os.path.join("/usr/bin", entry), os.path.join(tools, entry))
        self.path = [self.bin, tools]

    def run_script(self, script, as_root=False, cwd=None, env=None):
        """Runs the shell command `script` as a user would: unprivileged (as nobody when
        the tests run as root) unless as_root (then with a private /usr/local)."""
        full_env = {"PATH": ":".join(self.path), "HOME": self.home, "LANG": "C",
                    "CURL_CA_BUNDLE": self.pages.ca, "WGETRC": self.wgetrc}
        full_env.update(env or {})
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
        return subprocess.run(cmd, env=full_env, capture_output=True, text=True, timeout=120,
                              cwd=cwd or self.home)

    def piped(self, *args, **kw):
        """`curl -fsS PAGE/install.sh | sh -s -- ARGS`"""
        return self.run_script("curl -fsS %s/install.sh | sh -s -- %s" % (self.url, " ".join(args)), **kw)

    @property
    def installed(self):
        return os.path.join(self.home, ".local", "bin", "quillmoth")

    def clear_install(self):
        shutil.rmtree(os.path.join(self.home, ".local"), ignore_errors=True)

    def assert_refused(self, r, message):
        self.assertEqual(r.returncode, 1, "the install was not refused:\n%s%s" % (r.stdout, r.stderr))
        self.assertRegex(r.stderr, message)
        self.assertFalse(os.path.exists(self.installed), "a refused release was installed")


class SignedReleases(ReleasePageCase):
    """A small release of the test key at PAGE/ and variants of it in sub-folders."""

    @classmethod
    def fill_page(cls):
        write_fake_release(cls.page, cls.key)
        variant = lambda name: os.path.join(cls.page, name)  # noqa: E731
        write_fake_release(variant("unsigned"), None)
        write_fake_release(variant("other-key"), MinisignKey(cls.root, "other"))
        write_fake_release(variant("sums-changed"), cls.key)
        with open(os.path.join(variant("sums-changed"), "SHA256SUMS"), "a") as f:
            f.write("%s  quillmoth-v9-linux-x86_64.tar.gz\n" % ("0" * 64))
        write_fake_release(variant("garbage-signature"), None)
        with open(os.path.join(variant("garbage-signature"), "SHA256SUMS.minisig"), "w") as f:
            f.write("not a signature\n")
        flip_a_byte(write_fake_release(variant("tampered"), cls.key))
        # A folder as a user's download folder: a signed release beside the script.
        write_fake_release(variant("downloaded"), cls.key)
        shutil.copy(os.path.join(cls.page, "install.sh"), variant("downloaded"))

    def assert_installed(self, r):
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(self.installed, "rb") as f:
            self.assertEqual(f.read(), FAKE_PROGRAM)
        self.assertEqual(stat.S_IMODE(os.stat(self.installed).st_mode), 0o755)
        self.assertIn("Signature of SHA256SUMS checked (quillmoth test release)", r.stdout)
        self.assertIn("Installed quillmoth-%s-linux-x86_64 to %s" % (FAKE_VERSION, self.installed), r.stdout)

    def test_installs_a_signed_release_over_https_with_curl_or_wget(self):
        for tool in ("curl", "wget"):
            for where in ("", "/hop"):  # directly, and through a redirect to https
                with self.subTest(tool=tool, where=where):
                    if tool == "wget":
                        self.hide_tools("curl")
                    self.clear_install()
                    self.assert_installed(self.run_script("sh %s/install.sh --from %s%s" % (self.page, self.url, where)))

    def test_refuses_plain_http_and_redirects_to_it(self):
        http, https = self.pages.http_url, self.url
        cases = (
            ("curl", ["--from", http], {}, r"install\.sh: refusing http://127\.0\.0\.1:\d+: plain http can be altered "
                                           r"on the way; give the release's https:// address"),
            ("curl", [], {"QUILLMOTH_RELEASE_URL": http}, r"refusing http://"),
            ("curl", ["--from", "ftp://127.0.0.1/x"], {}, r"refusing ftp://127\.0\.0\.1/x: downloads go over https only"),
            ("curl", ["--from", https + "/to-http"], {},
             r"install\.sh: https://127\.0\.0\.1:\d+/to-http/SHA256SUMS redirects to an address that is not https: "
             r"refused \(downloads go over https only\)"),
            ("wget", ["--from", https + "/to-http"], {},
             r"install\.sh: https://127\.0\.0\.1:\d+/to-http/SHA256SUMS redirects to http://127\.0\.0\.1:\d+/SHA256SUMS, "
             r"which is not https: refused \(downloads go over https only\)"),
        )
        for tool, args, env, message in cases:
            with self.subTest(tool=tool, args=args, env=env):
                self.path = [self.bin, "/usr/local/bin", "/usr/bin", "/bin"]
                if tool == "wget":
                    self.hide_tools("curl")
                del self.pages.plain.requests[:]
                self.clear_install()
                r = self.run_script("sh %s/install.sh %s" % (self.page, " ".join(args)), env=env)
                self.assert_refused(r, message)
                self.assertEqual(self.pages.plain.requests, [], "the plain http server was asked")

    def test_piped_never_takes_the_release_in_the_current_folder(self):
        # The folder holds a release signed by the right key: still not taken.
        planted = os.path.join(self.page, "downloaded")
        for how in ("curl -fsS %s/install.sh | sh" % self.url,
                    "curl -fsS %s/install.sh | sh -s --" % self.url,
                    "bash < %s/install.sh" % planted):
            with self.subTest(how=how):
                self.clear_install()
                r = self.run_script(how, cwd=planted)
                self.assert_refused(r, r"install\.sh: no release to install from: give --from https://RELEASE-PAGE or "
                                       r"set QUILLMOTH_RELEASE_URL \(a piped script never installs from the current "
                                       r"folder\)")

    def test_a_script_file_beside_a_release_installs_it(self):
        self.assert_installed(self.run_script("sh %s/downloaded/install.sh" % self.page))

    def test_refuses_an_unsigned_or_wrongly_signed_release_or_a_tampered_archive(self):
        not_ours = r": the release was altered or is not ours; nothing was installed"
        wrong_key = (r"install\.sh: SHA256SUMS is not signed by the quillmoth release key \(minisign: Signature key id "
                     r"in \S+ is [0-9A-F]+ but the key id in the public key is [0-9A-F]+\)" + not_ours)
        altered = r"install\.sh: SHA256SUMS is not signed by the quillmoth release key \(minisign: .+\)" + not_ours
        tampered = (r"install\.sh: quillmoth-\S+-linux-x86_64\.tar\.gz does not match SHA256SUMS "
                    r"\(expected [0-9a-f]{64}, got [0-9a-f]{64}\): .*nothing was installed")
        cases = (  # (folder, over https?, message)
            ("unsigned", True, r"install\.sh: the release is not signed: could not download https://\S+/unsigned/"
                               r"SHA256SUMS\.minisig \(curl: \(22\) .*404.*\); an unsigned release is refused, "
                               r"nothing was installed"),
            ("unsigned", False, r"install\.sh: the release is not signed: \S+/unsigned/SHA256SUMS\.minisig is "
                                r"missing; an unsigned release is refused, nothing was installed"),
            ("other-key", True, wrong_key),
            ("other-key", False, wrong_key),
            ("sums-changed", True, r"install\.sh: SHA256SUMS is not signed by the quillmoth release key \(minisign: "
                                   r"Signature verification failed\)" + not_ours),
            ("garbage-signature", True, altered),
            ("tampered", True, tampered),
            ("tampered", False, tampered),
        )
        for folder, https, message in cases:
            source = "%s/%s" % (self.url, folder) if https else os.path.join(self.page, folder)
            with self.subTest(source=source):
                self.clear_install()
                self.assert_refused(self.piped("--from", source), message)

    def test_refuses_an_unknown_processor(self):
        self.fake_machine("riscv64")
        r = self.piped("--from", self.url)
        self.assert_refused(r, r"no quillmoth build for this processor \(riscv64\); there are builds for x86_64 and aarch64")

    def test_without_minisign_refuses_unless_told_to_skip_the_signature(self):
        self.hide_tools("minisign")
        r = self.piped("--from", self.url)
        self.assert_refused(r, r"install\.sh: minisign is needed to check that the release is signed by quillmoth's "
                               r"maintainers, and it is not installed: install it \(Debian, Ubuntu: sudo apt install "
                               r"minisign; .*\) and run this again\. \(--without-minisign installs without checking "
                               r"the signature: .*\)")
        r = self.piped("--from", self.url, "--without-minisign")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("install.sh: WARNING: minisign is not installed and --without-minisign was given: the signature "
                      "of SHA256SUMS is NOT checked", r.stderr)
        self.assertTrue(os.path.exists(self.installed))
        # With minisign there, the flag changes nothing: a wrong signature is still refused.
        self.clear_install()
        self.path = [self.bin, "/usr/local/bin", "/usr/bin", "/bin"]
        self.assert_refused(self.piped("--from", self.url + "/other-key", "--without-minisign"),
                            r"SHA256SUMS is not signed by the quillmoth release key")


class BuiltRelease(ReleasePageCase):
    """The release of scripts/release (dist/), its SHA256SUMS signed again by the test
    key: the build of each processor, and /usr/local as root."""

    @classmethod
    def setUpClass(cls):
        if not os.path.exists(os.path.join(DIST_DIR, "SHA256SUMS")):
            raise unittest.SkipTest("no release in %s: run scripts/release first" % DIST_DIR)
        super().setUpClass()

    @classmethod
    def fill_page(cls):
        for f in glob.glob(os.path.join(DIST_DIR, "*")):
            if not f.endswith(".minisig") and os.path.basename(f) != "install.sh":
                shutil.copy(f, cls.page)
        cls.key.sign(os.path.join(cls.page, "SHA256SUMS"))

    def test_picks_the_processors_build_into_the_users_bin(self):
        for machine, kind in (("x86_64", "x86-64"), ("aarch64", "ARM aarch64"), ("arm64", "ARM aarch64")):
            with self.subTest(machine=machine):
                self.clear_install()
                self.fake_machine(machine)
                r = self.piped("--from", self.url)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(kind, file_kind(self.installed))
                self.assertEqual(stat.S_IMODE(os.stat(self.installed).st_mode), 0o755)
                for f in (".local/share/man/man1/quillmoth.1", ".local/share/bash-completion/completions/quillmoth",
                          ".local/share/zsh/site-functions/_quillmoth"):
                    self.assertTrue(os.path.isfile(os.path.join(self.home, f)), f)
                self.assertIn("Signature of SHA256SUMS checked", r.stdout)
                self.assertIn("Installed quillmoth-", r.stdout)
                self.assertIn("Add %s/.local/bin to your PATH" % self.home, r.stdout)
                self.assertIn("Shell completion:", r.stdout)

    def test_root_installs_to_usr_local(self):
        if os.geteuid() != 0:
            self.skipTest("installing to /usr/local needs root (the test mounts a private /usr/local)")
        r = self.piped("--from", self.url, as_root=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("to /usr/local/bin/quillmoth", r.stdout)
        self.assertIn("quillmoth.1", r.stdout)  # the manual page, listed after the run
        self.assertIn("x86-64", r.stdout.strip().splitlines()[-1])
        self.assertNotIn("to your PATH", r.stdout)  # /usr/local/bin is on the PATH given


if __name__ == "__main__":
    unittest.main()
