"""The Debian package as a user gets it: lintian, installation, the manual page against
the flags the program accepts, the systemd user units and the shell completions.

The package under test is the one `scripts/package --from BUILD` made of the build
that ctest tests (QUILLMOTH_DEB_DIR). Each test works on a copy unpacked with
dpkg-deb -x; the installation test runs dpkg -i only as root with CI=true or
QUILLMOTH_PACKAGE_INSTALL=1 (scripts/test sets it), since it replaces
/usr/bin/quillmoth on the machine.
"""
import base64
import fcntl
import functools
import glob
import gzip
import json
import os
import re
import shlex
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.environ.get("QUILLMOTH_SOURCE_DIR", os.path.abspath(os.path.join(HERE, "..", "..")))
DEB_DIR = os.environ.get("QUILLMOTH_DEB_DIR", os.path.join(SOURCE_DIR, "build", "tests", "package", "deb"))

UNITS = ("quillmoth-tcp@.service", "quillmoth-up.service")
PACKAGE_FILES = (
    "usr/bin/quillmoth",
    "usr/share/man/man1/quillmoth.1.gz",
    "usr/share/bash-completion/completions/quillmoth",
    "usr/share/zsh/vendor-completions/_quillmoth",
    "usr/lib/systemd/user/quillmoth-tcp@.service",
    "usr/lib/systemd/user/quillmoth-up.service",
    "usr/share/doc/quillmoth/copyright",
    "usr/share/doc/quillmoth/changelog.Debian.gz",
)
# Commands with flags; None is the program without a command (the global flags).
COMMANDS = (None, "tcp", "tls", "up")
# Flags the parser answers itself with the usage text, defined or not.
HELP = {"help", "h"}


def run(args, timeout=120, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=timeout, **kw)


@functools.lru_cache(maxsize=None)
def deb():
    found = glob.glob(os.path.join(DEB_DIR, "quillmoth_*.deb"))
    if len(found) != 1:
        raise AssertionError(f"expected one package in {DEB_DIR}, found {found}")
    return found[0]


def deb_field(name):
    return run(["dpkg-deb", "-f", deb(), name]).stdout.strip()


_unpacked = tempfile.TemporaryDirectory(prefix="qm-package-")


@functools.lru_cache(maxsize=None)
def root():
    """The package's files, unpacked once per test process."""
    r = run(["dpkg-deb", "-x", deb(), _unpacked.name])
    if r.returncode != 0:
        raise AssertionError(r.stderr)
    return _unpacked.name


def signed_in_home(home):
    """Credentials whose access token is valid for a long time: every invocation loads
    the sign-in first, and with these it makes no request and asks nothing."""
    def part(obj):
        return base64.urlsafe_b64encode(json.dumps(obj).encode()).rstrip(b"=").decode()
    token = ".".join([part({"alg": "RS256", "typ": "JWT"}), part({"exp": 4102444800, "sub": "u"}), "c2ln"])
    os.makedirs(os.path.join(home, ".quillmoth"), mode=0o700)
    path = os.path.join(home, ".quillmoth", "credentials.json")
    with open(path, "w") as f:
        json.dump({"auth_token": token, "refresh_token": "r"}, f)
    os.chmod(path, 0o600)


_home = tempfile.TemporaryDirectory(prefix="qm-home-")
signed_in_home(_home.name)


def quillmoth(binary, *args):
    # No address of the service is reachable: nothing here may talk to it.
    env = dict(os.environ, HOME=_home.name, QUILLMOTH_GATEWAY_URL="http://127.0.0.1:0/",
               AWS_ENDPOINT_URL="http://127.0.0.1:0/")
    return run([binary, *args], timeout=30, env=env, stdin=subprocess.DEVNULL)


def version_of(binary):
    r = quillmoth(binary, "--version")
    if r.returncode != 0:
        raise AssertionError(f"{binary} --version: status {r.returncode}: {r.stderr}")
    return r.stdout.split("\n")[0]  # then the commit and the target


def debian_version(version_text):
    """v0.0.5-alpha -> 0.0.5~alpha: how the package names the program's version."""
    return re.sub(r"^v", "", version_text).replace("-", "~")


# --- the flags the program accepts ------------------------------------------------

UNDEFINED = "qm-no-such-flag"


def flag_defined(binary, command, name):
    """Asks the program whether `command` accepts the flag `name`: a value that no
    flag can use, then a flag that does not exist. A defined flag takes (or refuses)
    the value and the parser stops at the missing flag; an undefined one is named in
    the parser's "not defined" line. Either way nothing runs."""
    args = ([command] if command else []) + [f"--{name}=x", f"--{UNDEFINED}"]
    r = quillmoth(binary, *args)
    return f"flag provided but not defined: -{name}\n" not in r.stderr


def usage_flags(binary, command):
    r = quillmoth(binary, *([command] if command else []), "-h")
    return set(re.findall(r"(?:^|\s)--?([a-z][a-z0-9_-]*)", r.stdout))


def source_flags():
    """Names in the flag definitions of the source (FlagSet's Bool, Int, String, Var).
    Candidates only: the program says which command accepts which."""
    names = set()
    for path in glob.glob(os.path.join(SOURCE_DIR, "src", "**", "*.cpp"), recursive=True):
        with open(path, encoding="utf-8") as f:
            names |= set(re.findall(r"\.(?:Bool|Int|String|Var|Duration|Uint)\(\s*\"([A-Za-z0-9_-]+)\"", f.read()))
    return names


@functools.lru_cache(maxsize=None)
def accepted_flags():
    """{command: set of flag names}, from the unpacked program."""
    binary = os.path.join(root(), "usr/bin/quillmoth")
    candidates = source_flags() | HELP
    for command in COMMANDS:
        candidates |= usage_flags(binary, command)
    out = {}
    for command in COMMANDS:
        if flag_defined(binary, command, "qm-other-missing-flag"):
            raise AssertionError(f"the flag probe of {command or 'quillmoth'} does not tell flags apart")
        out[command] = {name for name in candidates if flag_defined(binary, command, name)}
    return out


# --- the manual page ----------------------------------------------------------------

def man_source():
    with gzip.open(os.path.join(root(), "usr/share/man/man1/quillmoth.1.gz"), "rt", encoding="utf-8") as f:
        return f.read()


def man_parts(source):
    """{(".Sh" or ".Ss", title): text up to the next heading of any level}."""
    parts, key = {}, None
    for line in source.splitlines():
        m = re.match(r"\.(Sh|Ss) (.*)", line)
        if m:
            key = ("." + m.group(1), m.group(2).strip())
            parts[key] = []
        elif key:
            parts[key].append(line)
    return {k: "\n".join(v) for k, v in parts.items()}


def documented_items(text, macro):
    """{name: the item's text} for the .It lines of a list that name `macro`
    arguments (Fl flags, Ev variables, Pa paths); .It Fl \\-a , Fl b is two names."""
    items, current = {}, []
    for line in text.splitlines():
        if line.startswith(".It "):
            current = re.findall(macro + r" (?:\\-)?([^\s,]+)", line)
            for name in current:
                items[name] = ""
        elif current:
            for name in current:
                items[name] += line + "\n"
    return items


class Lintian(unittest.TestCase):
    def test_lintian_finds_no_errors(self):
        r = run(["lintian", "--pedantic", "--fail-on", "error", deb()], timeout=600)
        out = "\n".join(line for line in (r.stdout + r.stderr).splitlines()
                        if "running with root privileges" not in line)
        print(out or "lintian: nothing to report")
        self.assertEqual(r.returncode, 0, out)
        self.assertNotRegex(out, r"(?m)^E: ")

    def test_package_fields_and_files(self):
        self.assertEqual(deb_field("Package"), "quillmoth")
        self.assertEqual(deb_field("Section"), "net")
        self.assertRegex(deb_field("Maintainer"), r".+ <.+@.+>")
        depends = deb_field("Depends")
        for lib in ("libc6", "libssl3", "libstdc++6"):
            self.assertIn(lib, depends, "dpkg-shlibdeps found the shared libraries")
        self.assertEqual(run(["file", "-b", os.path.join(root(), "usr/bin/quillmoth")]).stdout.count("not stripped"), 0)
        for path in PACKAGE_FILES:
            self.assertTrue(os.path.isfile(os.path.join(root(), path)), path)
        # The changelog's newest entry is this version.
        with gzip.open(os.path.join(root(), "usr/share/doc/quillmoth/changelog.Debian.gz"), "rt") as f:
            top = f.readline()
        self.assertTrue(top.startswith(f"quillmoth ({deb_field('Version')}) "), top)

    def test_package_version_is_the_programs(self):
        version = version_of(os.path.join(root(), "usr/bin/quillmoth"))
        self.assertEqual(deb_field("Version").rsplit("-", 1)[0], debian_version(version))


class Install(unittest.TestCase):
    """dpkg -i on this machine as root in CI (or when asked); otherwise the unpacked
    files stand in for the installed ones."""

    @staticmethod
    def allowed():
        return os.geteuid() == 0 and (os.environ.get("CI") == "true" or
                                      os.environ.get("QUILLMOTH_PACKAGE_INSTALL") == "1")

    def test_installed_program_runs(self):
        if not self.allowed():
            print("not installing (needs root and CI=true or QUILLMOTH_PACKAGE_INSTALL=1): "
                  "checking the unpacked program")
            self.assertEqual(debian_version(version_of(os.path.join(root(), "usr/bin/quillmoth"))),
                             deb_field("Version").rsplit("-", 1)[0])
            return
        # One installation at a time from any checkout; a dpkg run of someone else
        # (apt) holds dpkg's own lock, which dpkg does not wait for.
        os.makedirs("/tmp/quillmoth-test-ports", exist_ok=True)
        with open("/tmp/quillmoth-test-ports/dpkg-install.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            deadline = time.monotonic() + 300
            while True:
                r = run(["dpkg", "-i", deb()], timeout=300)
                if r.returncode == 0 or "lock" not in r.stderr or time.monotonic() > deadline:
                    break
                time.sleep(1)  # dpkg offers no way to wait for its lock
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

            status = run(["dpkg-query", "-W", "-f=${Status} ${Version}", "quillmoth"]).stdout
            self.assertEqual(status, "install ok installed " + deb_field("Version"))
            listed = set(run(["dpkg", "-L", "quillmoth"]).stdout.split())
            for path in PACKAGE_FILES:
                self.assertIn("/" + path, listed)
                self.assertTrue(os.path.isfile("/" + path), path)
            self.assertEqual(debian_version(version_of("/usr/bin/quillmoth")), deb_field("Version").rsplit("-", 1)[0])
            self.assertEqual(run(["man", "-w", "quillmoth"]).stdout.strip(), "/usr/share/man/man1/quillmoth.1.gz")
            with tempfile.TemporaryDirectory() as runtime:
                os.chmod(runtime, 0o700)
                r = run(["systemd-analyze", "--user", "verify", "quillmoth-tcp@8080.service", "quillmoth-up.service"],
                        env=dict(os.environ, XDG_RUNTIME_DIR=runtime))
            self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))
            # bash-completion's loader finds the installed script by the command's name.
            r = run(["bash", "--norc", "--noprofile", "-c",
                     "source /usr/share/bash-completion/bash_completion; _completion_loader quillmoth; complete -p quillmoth"])
            self.assertEqual(r.stdout.strip(), "complete -F _quillmoth quillmoth", r.stderr)


class ManualPage(unittest.TestCase):
    def test_renders_and_lints_clean(self):
        page = os.path.join(root(), "usr/share/man/man1/quillmoth.1.gz")
        r = run(["man", "-l", page], env=dict(os.environ, MANWIDTH="80"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stderr, "", "groff warnings")
        text = re.sub(r".\x08", "", r.stdout)  # no bold or underline by overstriking
        for heading in ("NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "FILES", "EXIT STATUS"):
            self.assertRegex(text, rf"(?m)^{heading}$")
        r = run(["mandoc", "-Tlint", page])
        # The cross-reference check depends on the manuals of this machine.
        lines = [line for line in (r.stdout + r.stderr).splitlines()
                 if "mandoc.db" not in line and "referenced manual not found" not in line]
        self.assertEqual(lines, [])

    def test_every_flag_the_program_accepts_is_documented(self):
        accepted = accepted_flags()
        binary = os.path.join(root(), "usr/bin/quillmoth")
        for command in COMMANDS:
            # The probe must find at least what the usage text lists.
            self.assertLessEqual(usage_flags(binary, command), accepted[command], command)
        parts = man_parts(man_source())
        sections = {
            ("Global options",): [None],
            ("Options of tcp and tls",): ["tcp", "tls"],
            ("Options of up",): ["up"],
        }
        for (title,), commands in sections.items():
            with self.subTest(section=title):
                items = documented_items(parts[(".Ss", title)], "Fl")
                wanted = set().union(*(accepted[c] for c in commands))
                self.assertEqual(wanted - items.keys(), set(), "accepted but not in the manual page")
                self.assertEqual(items.keys() - wanted, set(), "in the manual page but not accepted")
                # A flag of only some of the commands says so.
                for name in wanted:
                    only = [c for c in commands if name in accepted[c]]
                    if len(only) < len(commands):
                        self.assertIn(f".Cm {only[0]}\nonly", items[name], name)

    def test_environment_and_files_are_documented(self):
        parts = man_parts(man_source())
        documented = documented_items(parts[(".Sh", "ENVIRONMENT")], "Ev")
        read = set()
        for path in glob.glob(os.path.join(SOURCE_DIR, "src", "**", "*.[ch]pp"), recursive=True):
            with open(path, encoding="utf-8") as f:
                text = f.read()
            read |= set(re.findall(r"getenv(?:_text)?\(\"([A-Za-z0-9_]+)\"\)", text))
            read |= {"QUILLMOTH_" + n for n in re.findall(r"\bEnv(?:Int|Duration|Bool)?\(\"([A-Z0-9_]+)\"", text)}
        self.assertGreater(len(read), 5, "the source reads its settings some other way now")
        # Read by the logging, metrics and readiness code.
        read |= {"QUILLMOTH_LOG_FORMAT", "QUILLMOTH_METRICS_ADDR", "NOTIFY_SOCKET"}
        self.assertEqual(read - documented.keys(), set())

        files = documented_items(parts[(".Sh", "FILES")], "Pa")
        in_source = set()
        for path in glob.glob(os.path.join(SOURCE_DIR, "src", "**", "*.cpp"), recursive=True):
            with open(path, encoding="utf-8") as f:
                in_source |= set(re.findall(r"\"/\.quillmoth/([A-Za-z0-9_.-]+)\"", f.read()))
        self.assertTrue(in_source)
        self.assertEqual({"~/.quillmoth/" + n for n in in_source} - files.keys(), set())


class Units(unittest.TestCase):
    def unit_lines(self, name):
        with open(os.path.join(root(), "usr/lib/systemd/user", name)) as f:
            return [line.strip() for line in f if line.strip() and not line.startswith("#")]

    def test_systemd_accepts_the_units(self):
        with tempfile.TemporaryDirectory() as tmp:
            runtime = os.path.join(tmp, "runtime")
            os.mkdir(runtime, 0o700)
            # Copies that run the unpacked program, which systemd checks for.
            for name in UNITS:
                with open(os.path.join(root(), "usr/lib/systemd/user", name)) as f:
                    text = f.read()
                self.assertIn("\nExecStart=/usr/bin/quillmoth ", text)
                with open(os.path.join(tmp, name), "w") as f:
                    f.write(text.replace("=/usr/bin/quillmoth ", "=" + os.path.join(root(), "usr/bin/quillmoth") + " "))
            env = dict(os.environ, XDG_RUNTIME_DIR=runtime, MANPATH=os.path.join(root(), "usr/share/man"))
            for instance in ("quillmoth-tcp@8080.service", "quillmoth-up.service"):
                with self.subTest(unit=instance):
                    r = run(["systemd-analyze", "--user", "verify", os.path.join(tmp, instance)], env=env)
                    # Unknown keys and bad values are only printed.
                    self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_units_notify_restart_and_run_accepted_flags(self):
        binary = os.path.join(root(), "usr/bin/quillmoth")
        for name, command in (("quillmoth-tcp@.service", "tcp"), ("quillmoth-up.service", "up")):
            with self.subTest(unit=name):
                lines = self.unit_lines(name)
                for setting in ("Type=notify", "Restart=on-failure", "KillSignal=SIGINT"):
                    self.assertIn(setting, lines)
                self.assertTrue(any(line.startswith("RestartSec=") for line in lines))
                exec_start = next(line for line in lines if line.startswith("ExecStart="))
                words = exec_start.split()
                self.assertEqual(words[1], command)
                for flag in (w.lstrip("-").split("=")[0] for w in words[2:] if w.startswith("-")):
                    self.assertTrue(flag_defined(binary, command, flag), flag)
        # `systemctl reload` of up sends the signal that reloads its file; a tcp
        # service is not ended by the flag's default of 100 connections.
        self.assertIn("ExecReload=/bin/kill -USR1 $MAINPID", self.unit_lines("quillmoth-up.service"))
        tcp_start = next(l for l in self.unit_lines("quillmoth-tcp@.service") if l.startswith("ExecStart="))
        self.assertIn(" --max_connections 0", tcp_start)


@functools.lru_cache(maxsize=None)
def zsh_completions(lines):
    """{line: matches} for all the lines, from one zsh (its compinit is slow)."""
    folder = os.path.join(root(), "usr/share/zsh/vendor-completions")
    r = run(["zsh", "-f", os.path.join(HERE, "zsh_complete.zsh"), folder, *lines], timeout=300)
    if r.returncode != 0:
        raise AssertionError(f"zsh_complete.zsh: status {r.returncode}: {r.stderr}")
    lists = r.stdout.split("<<end>>\n")
    if len(lists) != len(lines) + 1:
        raise AssertionError(f"zsh_complete.zsh: {len(lines)} lines, output: {r.stdout}")
    return {line: {w for w in matches.split("\n") if w} for line, matches in zip(lines, lists)}


class Completion(unittest.TestCase):
    CASES = [
        # line, expected matches
        ("quillmoth t", {"tcp", "tls"}),
        ("quillmoth tcp --tls-", {"--tls-ca", "--tls-pin-cert", "--tls-skip-verify"}),
        ("quillmoth tls --tls-", {"--tls-ca", "--tls-pin-cert", "--tls-skip-verify"}),
        ("quillmoth tls --ce", {"--cert"}),
        ("quillmoth tcp --ce", set()),
        ("quillmoth up --c", {"--config"}),
        ("quillmoth --ver", {"--version"}),
    ]

    def bash(self, line):
        """COMPREPLY of the installed bash script for `line`, split into words as
        readline does (a trailing blank starts an empty word; "=" is a word of its own)."""
        words = re.findall(r"=|[^\s=]+", line) + ([""] if line.endswith((" ", "=")) else [])
        script = (
            "source /usr/share/bash-completion/bash_completion\n"
            "_completion_loader quillmoth\n"  # by name, from XDG_DATA_DIRS
            "complete -p quillmoth >&2 || exit 3\n"
            f"COMP_LINE={shlex.quote(line)}; COMP_POINT=${{#COMP_LINE}}\n"
            f"COMP_WORDS=({' '.join(shlex.quote(w) for w in words)}); COMP_CWORD={len(words) - 1}\n"
            "_quillmoth quillmoth \"${COMP_WORDS[COMP_CWORD]}\" \"${COMP_WORDS[COMP_CWORD-1]}\"\n"
            "printf '%s\\n' \"${COMPREPLY[@]}\"\n")
        env = dict(os.environ, XDG_DATA_DIRS=os.path.join(root(), "usr/share"), BASH_COMPLETION_USER_DIR="/nonexistent")
        r = run(["bash", "--norc", "--noprofile", "-c", script], env=env)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("complete -F _quillmoth quillmoth", r.stderr)
        return {w for w in r.stdout.split("\n") if w}

    @staticmethod
    def flag_lines():
        return [f"quillmoth {command} -" if command else "quillmoth -" for command in COMMANDS]

    def zsh(self, line):
        return zsh_completions(tuple(line for line, _ in self.CASES) + tuple(self.flag_lines()))[line]

    def test_bash(self):
        for line, expected in self.CASES:
            with self.subTest(line=line):
                self.assertEqual(self.bash(line), expected)
        # The value of a truth flag after "=".
        self.assertEqual(self.bash("quillmoth tcp --tls="), {"true", "false"})

    def test_zsh(self):
        for line, expected in self.CASES:
            with self.subTest(line=line):
                self.assertEqual(self.zsh(line), expected)

    def test_every_accepted_flag_is_offered(self):
        accepted = accepted_flags()
        for command, line in zip(COMMANDS, self.flag_lines()):
            for shell in (self.bash, self.zsh):
                with self.subTest(command=command, shell=shell.__name__):
                    offered = {w.lstrip("-") for w in shell(line)}
                    self.assertEqual(offered, accepted[command])


if __name__ == "__main__":
    unittest.main()
