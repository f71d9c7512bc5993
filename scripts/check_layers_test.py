#!/usr/bin/python3
"""check_layers over this tree and over a copy of it with one upward use planted."""
import importlib.machinery
import importlib.util
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parent.parent
CHECK = ROOT / "scripts" / "check_layers"
KEPT = (".h", ".hpp", ".cpp", ".cc", ".c", ".inc")


def load_check():
    loader = importlib.machinery.SourceFileLoader("check_layers", str(CHECK))
    spec = importlib.util.spec_from_loader("check_layers", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


def copy_sources(target):
    """The tree's sources and CMake listings, without build or hidden folders."""
    for folder, subfolders, files in os.walk(ROOT):
        here = pathlib.Path(folder)
        subfolders[:] = [d for d in subfolders if not d.startswith(".") and not (here == ROOT and d == "build")
                         and not (here / d / "CMakeCache.txt").exists()]
        for name in files:
            if pathlib.Path(name).suffix in KEPT or name == "CMakeLists.txt":
                rel = (here / name).relative_to(ROOT)
                (target / rel).parent.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(here / name, target / rel)


class LayerCheckTest(unittest.TestCase):
    def test_this_tree_passes(self):
        result = subprocess.run([sys.executable, str(CHECK)], capture_output=True, text=True, timeout=600)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_planted_upward_use_fails(self):
        # (file, text added at its end, what the fault names)
        cases = [
            ("brimsel/core/tokens.h", '#include "orvane_relay/app.h"\n', "brimsel/core may not use orvane_relay"),
            ("orvane_relay/host_model/dashboard_model.h", '#include "orvane_relay/host_dashboard_widget.h"\n',
             "orvane_relay/host_model may not use orvane_relay"),
            ("orvane_icons/svg_path.h", '#include "brimsel/tokens/brimsel_theme.h"\n',
             "orvane_icons may not use brimsel/tokens"),
            ("native_host/login_item.cpp", '#include "orvane_relay/app.h"\n', "native_host may not use orvane_relay"),
            ("orvane_relay/shell/relay_shell.h", '#include "orvane_relay/window_model/looks.h"\n',
             "orvane_relay/shell may not use orvane_relay/window_model"),
            ("brimsel/tokens/fonts.h", '#include "brimsel/components/pill.h"\n',
             "brimsel/tokens may not use brimsel/components"),
            ("brimsel/core/tokens.h", '#include "talvo_relay/base/loop.h"\n',
             "brimsel/core may not use talvo_relay/base"),
            ("talvo_relay/wire/frame_guard.h", '#include "talvo_relay/hub/hub.h"\n',
             "talvo_relay/wire may not use talvo_relay/hub"),
            # Siblings of the relay's tree: each reaches the other only through what it links.
            ("talvo_relay/http/http_exchange.h", '#include "talvo_relay/wire/frame_guard.h"\n',
             "talvo_relay/http may not use talvo_relay/wire"),
            ("talvo_relay/federation/handles.h", '#include "talvo_relay/traffic/traffic.h"\n',
             "talvo_relay/federation may not use talvo_relay/traffic"),
            ("talvo_messaging/net/hub_carrier.h", '#include "talvo_relay/hub/hub.h"\n',
             "talvo_messaging/net may not use talvo_relay/hub"),
            ("talvo_relay/store/held_store.cpp", '#include "tests/util/temp_dir_test_util.h"\n',
             "talvo_relay/store may use tests/util only from a test file"),
            ("talvo_relay/extra/extra.h", "#pragma once\n", "talvo_relay/extra: a source folder"),
            ("app/main.cpp", "int main() {}\n", "app: a source folder"),
            ("brimsel/core/CMakeLists.txt", "target_link_libraries(brimsel_core PUBLIC orvane_relay_app)\n",
             "brimsel_core: brimsel/core may not use orvane_relay (links orvane_relay_app)"),
            ("orvane_icons/CMakeLists.txt",
             "target_sources(orvane_icons_tests PRIVATE ${PROJECT_SOURCE_DIR}/brimsel/tokens/qt_test_app_test.cpp)\n",
             "orvane_icons may not use brimsel/tokens (takes brimsel/tokens/qt_test_app_test.cpp)"),
        ]
        check = load_check()
        with tempfile.TemporaryDirectory() as temp:
            tree = pathlib.Path(temp)
            copy_sources(tree)
            self.assertEqual(check.check(tree), [])
            for rel, added, fault in cases:
                with self.subTest(rel=rel, added=added):
                    path = tree / rel
                    self.assertTrue(path.exists() or not path.parent.exists(), f"{rel} is gone from the tree")
                    before = path.read_text() if path.exists() else None
                    path.parent.mkdir(parents=True, exist_ok=True)
                    path.write_text((before or "") + added)
                    try:
                        faults = check.check(tree)
                        self.assertEqual(len(faults), 1, faults)
                        self.assertIn(fault, faults[0])
                    finally:
                        if before is None:
                            path.unlink()
                        else:
                            path.write_text(before)

    def test_the_table_lists_only_what_cmake_links(self):
        # (listing, text replaced, its replacement, what the fault names)
        cases = [
            ("talvo_relay/federation/CMakeLists.txt", "talvo_store ", "",
             "talvo_relay/federation: the layer table lets it use talvo_relay/store, which its CMake target does not"),
            ("talvo_relay/base/CMakeLists.txt", "talvo_asio ", "",
             "talvo_relay/base: the layer table lets it use talvo_relay/base/boost, which its CMake target does not"),
        ]
        check = load_check()
        with tempfile.TemporaryDirectory() as temp:
            tree = pathlib.Path(temp)
            copy_sources(tree)
            for rel, old, new, fault in cases:
                with self.subTest(rel=rel):
                    path = tree / rel
                    before = path.read_text()
                    self.assertIn(old, before)
                    path.write_text(before.replace(old, new, 1))
                    try:
                        faults = check.check(tree)
                        self.assertEqual(len(faults), 1, faults)
                        self.assertIn(fault, faults[0])
                    finally:
                        path.write_text(before)


if __name__ == "__main__":
    unittest.main()
