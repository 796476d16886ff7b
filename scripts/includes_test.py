#!/usr/bin/env python3
# scripts/folder-includes and scripts/check-includes over a small tree of
# their own: the rewrite and its second run, and each kind of include the
# check refuses (a source past its links, a header past its PUBLIC_USES, a
# bare name, a folder's own header from elsewhere) beside one it allows.
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))

# platform/ holds two libraries; bus reaches base publicly, app reaches
# base only privately, and hardware (under VarnelleHelper/) links app.
TREE = {
    "platform/base.h": "#pragma once\n",
    "platform/base.cpp": '#include "base.h"\n',
    "platform/bus.h": '#pragma once\n#include "base.h"\n',
    "platform/bus_linux.cpp": '#include "bus.h"\n',
    "client/app.h": "#pragma once\n#include <string>\n",
    "client/app.cpp": '#include "app.h"\n\n#include "zeta.h"\n#include "platform/base.h"\n',
    "client/zeta.h": "#pragma once\n",
    "VarnelleHelper/hardware/hw.h": '#pragma once\n#include "client/app.h"\n',
    "VarnelleHelper/hardware/hw.cpp": '#include "hw.h"\n',
    "fuzz/own.h": "#pragma once\n",
}


def target(dir_, sources, links=(), public=(), kind="STATIC_LIBRARY"):
    return {"type": kind, "dir": dir_, "sources": list(sources), "headers": [],
            "links": list(links) + list(public), "public": list(public)}


class IncludesTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.root = self.dir.name
        for name, text in TREE.items():
            self.write(name, text)
        r = self.root
        self.targets = {
            "base": target(r + "/platform", ["base.cpp"]),
            "bus": target(r + "/platform", ["bus_linux.cpp"], public=["base"]),
            "app": target(r + "/client", ["app.cpp"], links=["base"]),
            "hw": target(r + "/VarnelleHelper/hardware", ["hw.cpp"], public=["app"]),
        }

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, text):
        path = os.path.join(self.root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def read(self, name):
        with open(os.path.join(self.root, name)) as f:
            return f.read()

    def run_script(self, *args):
        return subprocess.run([sys.executable, *args], capture_output=True, text=True)

    def rewrite(self, *extra):
        return self.run_script(os.path.join(HERE, "folder-includes"), "--root", self.root, *extra)

    def check(self):
        build = os.path.join(self.root, "build")
        os.makedirs(build, exist_ok=True)
        with open(os.path.join(build, "varnelle-targets.json"), "w") as f:
            json.dump({"root": self.root, "targets": self.targets}, f)
        return self.run_script(os.path.join(HERE, "check-includes"), build)

    def test_rewrites_to_the_folder_form_sorted_and_then_changes_nothing(self):
        self.assertEqual(self.rewrite().returncode, 0)
        self.assertEqual(self.read("client/app.cpp"),
                         '#include "client/app.h"\n\n#include "client/zeta.h"\n'
                         '#include "platform/base.h"\n')
        self.assertEqual(self.read("VarnelleHelper/hardware/hw.cpp"),
                         '#include "hardware/hw.h"\n')
        self.assertIn("#include <string>", self.read("client/app.h"))
        again = self.rewrite("--check")
        self.assertEqual((again.returncode, again.stdout), (0, ""))

    def test_a_bare_include_fails_the_check_until_rewritten(self):
        self.assertIn('include "app.h" as "client/app.h"', self.check().stdout)
        self.rewrite()
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stdout)

    def test_each_include_past_the_links_is_named(self):
        self.rewrite()
        cases = [
            # (file, include added, what the check says)
            ("VarnelleHelper/hardware/hw.cpp", "platform/base.h",
             'hw includes "platform/base.h" of base'),   # app's link to base is private
            ("client/app.h", "platform/base.h",
             'a header of app includes "platform/base.h" of base'),  # a private use, in a header
            ("client/app.cpp", "platform/bus.h",
             'app includes "platform/bus.h" of bus'),  # the other library of platform/
            ("client/app.cpp", "fuzz/own.h", '"fuzz/own.h" belongs to no library'),
        ]
        for name, header, said in cases:
            with self.subTest(name=name, header=header):
                before = self.read(name)
                self.write(name, before + '#include "%s"\n' % header)
                result = self.check()
                self.assertEqual(result.returncode, 1)
                self.assertIn(said, result.stdout)
                self.write(name, before)
        # Reached through public links, transitively: allowed.
        self.write("VarnelleHelper/hardware/hw.cpp",
                   self.read("VarnelleHelper/hardware/hw.cpp") + '#include "client/zeta.h"\n')
        self.targets["app"]["public"] = ["base"]
        self.write("VarnelleHelper/hardware/hw.h",
                   self.read("VarnelleHelper/hardware/hw.h") + '#include "platform/base.h"\n')
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stdout)


if __name__ == "__main__":
    unittest.main()
