#!/usr/bin/env python3
"""cmake --install into a temporary prefix, and what is built against it.

Usage: install_test.py --build DIR --source DIR --cmake PATH ... [-- EMULATOR...]

The installed programs and the consumers built here are target executables:
in a cross build they run under the emulator given after "--". A cross
build's compiler does not know the folder holding SQLite for the target, as
a device SDK's would: --target-cflags and --target-ldflags name it, and
pkg-config reads the target's .pc files from --pc-dir.
"""
import argparse
import functools
import json
import os
import re
import shlex
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import unittest

from jxtest.live_tools import help_flags, parse_tool_args

A = None  # the parsed arguments
# Each man page and the command whose --help it is made from.
MAN_PAGES = {"jx-host": "jx-host", "jx-host-run": "jx-host run", "jx-host-senders": "jx-host senders",
             "jx-host-describe": "jx-host describe", "opcua-sim": "opcua-sim"}
SERVICE_FILES = ["jx-host.service", "jx-host.init", "jx-host.logrotate", "senders.example.json"]
HOST_FUNCTIONS = {"jx_register_plugin", "jx_plugin_set_data", "jx_blobmsg_add_date", "jx_blobmsg_add_iso_8601_date",
                  "jx_debug_blob", "_log", "_log_with_count"}
SANITIZE = ["-fsanitize=address,undefined", "-fno-sanitize-recover=all"]
TIMEOUT = 600


def run(cmd, env=None, target=False, stderr=False):
    """Runs cmd (under the emulator when target); fails the test on an error. Its stdout, or with stderr both."""
    cmd = (A.emulator if target else []) + [str(c) for c in cmd]
    env = dict(os.environ, **(env or {}))
    if target and A.system_libdir:
        env["LD_LIBRARY_PATH"] = os.pathsep.join(filter(None, [A.system_libdir, env.get("LD_LIBRARY_PATH")]))
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=TIMEOUT, env=env)
    if r.returncode != 0:
        raise AssertionError(f"{shlex.join(cmd)}: exit {r.returncode}\n{r.stdout[-3000:]}\n{r.stderr[-3000:]}")
    return (r.stdout, r.stderr) if stderr else r.stdout


def dynamic_symbols(path):
    """(defined, undefined) names of an ELF file's dynamic symbol table; a
    weak reference needs no definition and is left out."""
    defined, undefined = set(), set()
    for line in run(["readelf", "--dyn-syms", "-W", path]).splitlines():
        f = line.split()
        if len(f) >= 8 and f[4] in ("GLOBAL", "WEAK"):
            name = f[7].split("@")[0]
            if f[6] != "UND":
                defined.add(name)
            elif f[4] == "GLOBAL":
                undefined.add(name)
    return defined, undefined


def section_names(path):
    out = run(["readelf", "-S", "-W", path])
    return {f[1] for f in (l.replace("[ ", "[").split() for l in out.splitlines()) if len(f) > 1 and f[0].startswith("[")}


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="jx-install-")
        cls.prefix = os.path.join(cls.tmp.name, "prefix")
        run([A.cmake, "--install", A.build, "--prefix", cls.prefix, "--strip"])
        cls.libdir = os.path.join(cls.prefix, A.libdir)
        cls.plugindir = os.path.join(cls.prefix, A.plugindir)
        cls.plugin = os.path.join(cls.plugindir, "jx_input_opcua.so")

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.tmp.name, *parts)

    def cmake_build(self, source, name):
        """Configures and builds a project against the installed package."""
        build = self.path(name)
        flags = " ".join(SANITIZE) if A.sanitize else ""
        cmd = [A.cmake, "-S", source, "-B", build, "-G", A.generator, f"-DCMAKE_BUILD_TYPE={A.build_type}",
               f"-DCMAKE_PREFIX_PATH={self.prefix}",
               f"-Djx_input_opcua_DIR={os.path.join(self.libdir, 'cmake', 'jx_input_opcua')}",
               f"-DCMAKE_C_COMPILER={A.cc}", f"-DCMAKE_CXX_COMPILER={A.cxx}",
               f"-DCMAKE_C_FLAGS={flags}", f"-DCMAKE_CXX_FLAGS={flags}",
               f"-DCMAKE_EXE_LINKER_FLAGS={flags}", f"-DCMAKE_MODULE_LINKER_FLAGS={flags}"]
        if A.toolchain:
            cmd.append(f"-DCMAKE_TOOLCHAIN_FILE={A.toolchain}")
        run(cmd)
        run([A.cmake, "--build", build])
        return build

    def test_layout_and_the_stripped_plugin(self):
        expected = [
            self.plugin, os.path.join(self.libdir, "libjx_host.so"),
            os.path.join(self.prefix, "bin", "jx-host"), os.path.join(self.prefix, "bin", "opcua-sim"),
            *(os.path.join(self.prefix, "include", h) for h in ("jx_plugin.h", "jx_helpers.h", "jx_host.h")),
            os.path.join(self.libdir, "pkgconfig", "jx_input_opcua.pc"),
            os.path.join(self.libdir, "pkgconfig", "jx_host.pc"),
            os.path.join(self.libdir, "cmake", "jx_input_opcua", "jx_input_opcuaConfig.cmake"),
            os.path.join(self.libdir, "cmake", "jx_input_opcua", "jx_input_opcuaConfigVersion.cmake"),
        ]
        expected += [os.path.join(self.prefix, "share", "man", "man1", page + ".1") for page in MAN_PAGES]
        expected += [os.path.join(self.prefix, "share", "jx-host", f) for f in SERVICE_FILES]
        if not A.system_ubox:
            expected += [os.path.join(self.libdir, "libjx_ubox.a"),
                         os.path.join(self.libdir, "pkgconfig", "jx_ubox.pc"),
                         *(os.path.join(self.prefix, "include", "jx_ubox", "libubox", h)
                           for h in ("blob.h", "blobmsg.h", "utils.h"))]
        for f in expected:
            self.assertTrue(os.path.isfile(f), f)
        self.assertFalse(os.path.exists(os.path.join(self.prefix, "include", "libubox")),
                         "our blob headers must not shadow a real libubox's")

        # Stripped, with the same dynamic symbols as the built file.
        built = os.path.join(A.build, "jx_input_opcua.so")
        self.assertIn(".symtab", section_names(built))
        self.assertNotIn(".symtab", section_names(self.plugin))
        self.assertLess(os.path.getsize(self.plugin), os.path.getsize(built))
        defined, undefined = dynamic_symbols(self.plugin)
        self.assertEqual((defined, undefined), dynamic_symbols(built))
        # What a program linking the plugin must provide: the host functions.
        self.assertEqual({n for n in undefined if n.startswith(("jx_", "_log"))}, HOST_FUNCTIONS)

    def test_the_man_pages_hold_every_flag_of_the_help(self):
        for page, command in MAN_PAGES.items():
            with self.subTest(page=page):
                tool, *words = command.split()
                helped = run([os.path.join(self.prefix, "bin", tool), *words, "--help"], target=True)
                flags = help_flags(helped)
                self.assertTrue(flags)
                with open(os.path.join(self.prefix, "share", "man", "man1", page + ".1")) as f:
                    text = f.read().replace("\\-", "-")
                self.assertEqual(sorted(f for f in flags if not re.search(re.escape(f) + r"\b", text)), [])

    def service_config(self):
        """A config file for the services' commands, and a folder for their runtime files."""
        db = self.path("service", "opcua.db")
        os.makedirs(os.path.dirname(db), exist_ok=True)
        run([os.path.join(self.prefix, "bin", "opcua-sim"), "--db", db, "--count", 3], target=True)
        config = self.path("service", "senders.json")
        with open(config, "w") as f:
            json.dump({"senders": [{"id": "a", "output": "a.jsonl", "options": {"opcua_db": "opcua.db"}}]}, f)
        return {"/etc/jx-host/senders.json": config, "/run/jx-host": self.path("service")}

    def assertChecks(self, command, places):
        """The service's command line, on the test's config file, passes jx-host run --check."""
        args = [functools.reduce(lambda a, p: a.replace(*p), places.items(), word) for word in command]
        self.assertEqual(args[0], os.path.join(self.prefix, "bin", "jx-host"))
        _, err = run([*args, "--check"], target=True, stderr=True)
        self.assertIn("jx-host: configuration is valid: 1 sender(s)", err)

    def test_the_systemd_unit(self):
        unit = os.path.join(self.prefix, "share", "jx-host", "jx-host.service")
        with open(unit) as f:
            start = re.search(r"^ExecStart=(.*)$", f.read(), re.M).group(1)
        self.assertChecks(shlex.split(start), self.service_config())
        analyze = shutil.which("systemd-analyze")
        if not analyze:
            self.skipTest("no systemd-analyze (Debian package systemd): the unit's syntax is not verified")
        # Warnings (an unknown key, a bad value) leave its exit code 0: none may show.
        r = subprocess.run([analyze, "verify", "--man=no", unit], capture_output=True, text=True, timeout=TIMEOUT)
        self.assertEqual((r.returncode, r.stdout + r.stderr), (0, ""))

    def test_the_procd_init_script(self):
        script = os.path.join(self.prefix, "share", "jx-host", "jx-host.init")
        self.assertTrue(os.access(script, os.X_OK))
        run(["sh", "-n", script])
        # procd's functions as a stand-in rc.common gives them: the command the instance runs, one word a line.
        rc_common = ('procd_open_instance() { :; }\nprocd_close_instance() { :; }\n'
                     'procd_set_param() { [ "$1" = command ] || return 0; shift; printf "%s\\n" "$@"; }\n')
        command = run(["sh", "-euc", rc_common + '. "$1"; start_service', "sh", script]).splitlines()
        self.assertChecks(command, self.service_config())

    def test_installed_tools_find_the_installed_plugin(self):
        out = run([os.path.join(self.prefix, "bin", "jx-host"), "describe"], target=True)
        self.assertTrue(out.startswith("opcua 7.23.3\n"), out)

    def test_a_program_built_with_pkg_config(self):
        pc_dir = os.path.join(self.libdir, "pkgconfig")
        env = ({"PKG_CONFIG_LIBDIR": os.pathsep.join([pc_dir] + A.pc_dir)} if A.pc_dir
               else {"PKG_CONFIG_PATH": pc_dir})
        packages = ["jx_input_opcua", "jx_host"] + ([] if A.system_ubox else ["jx_ubox"])
        flags = shlex.split(run(["pkg-config", "--cflags", "--libs", *packages], env=env))
        exe = self.path("helpers_consumer")
        run([A.cc, *(SANITIZE if A.sanitize else []), *shlex.split(A.target_cflags),
             os.path.join(A.source, "tests", "install", "helpers_consumer.c"), "-o", exe, *flags,
             *shlex.split(A.ubox_flags), *shlex.split(A.target_ldflags),
             f"-Wl,-rpath,{self.libdir}", f"-Wl,-rpath,{self.plugindir}"])
        self.assertEqual(run([exe], target=True).splitlines(), [
            "SELECT COUNT(*) FROM events WHERE id > ?1 AND ( source LIKE ?3 OR source LIKE ?4)",
            "last_sent_id 0, counted 3"])

    def test_a_plugin_test_built_with_the_cmake_package(self):
        db = self.path("opcua.db")
        run([os.path.join(self.prefix, "bin", "opcua-sim"), "--db", db, "--count", 3, "--names", "flow",
             "--time", 1700000000], target=True)
        build = self.cmake_build(os.path.join(A.source, "tests", "install", "host_consumer"), "host_consumer")
        lines = run([os.path.join(build, "host_consumer"), self.plugin, db], target=True).splitlines()
        self.assertEqual(lines[0], "routine 0")
        records = json.loads(lines[1])
        with sqlite3.connect(db) as c:
            ids = [r[0] for r in c.execute("SELECT id FROM opcua_data ORDER BY id")]
            self.assertEqual(c.execute("SELECT last_sent_id FROM sent_id_table WHERE sender_id = 'consumer'")
                             .fetchone()[0], ids[-1])
        self.assertEqual([(r["timestamp"], r["name"]) for r in records], [(1700000000 + i, "flow") for i in range(3)])

    def test_the_example_plugin_builds_on_its_own_against_the_install(self):
        build = self.cmake_build(os.path.join(A.source, "examples"), "examples")
        example = os.path.join(build, "events", "jx_input_events.so")
        out = run([os.path.join(self.prefix, "bin", "jx-host"), "describe", example], target=True)
        self.assertTrue(out.startswith("events 1.0.0\n"), out)
        self.assertIn("events_source (list of string)", out)


def main():
    global A
    argv, emulator = parse_tool_args(sys.argv[1:])
    p = argparse.ArgumentParser()
    for name in ("--build", "--source", "--cmake", "--generator", "--build-type", "--cc", "--cxx", "--libdir",
                 "--plugindir"):
        p.add_argument(name, required=True)
    p.add_argument("--toolchain", default="")
    p.add_argument("--sanitize", action="store_true")
    p.add_argument("--system-ubox", action="store_true")
    p.add_argument("--ubox-flags", default="", help="compiler flags for the system libubox")
    p.add_argument("--system-libdir", default="",
                   help="where the loader of a system that has them finds libraries the build found elsewhere")
    p.add_argument("--target-cflags", default="")
    p.add_argument("--target-ldflags", default="")
    p.add_argument("--pc-dir", action="append", default=[], help="a folder of the target's .pc files")
    A = p.parse_args(argv)
    A.emulator = emulator
    if not shutil.which("pkg-config"):
        sys.exit("pkg-config not found")
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
