"""How the built module is linked: what it exports, and that its own malloc,
free, new and delete stay the system's under PHP's RTLD_DEEPBIND loading."""
import re
import subprocess
import unittest

from tests.python import harness

ENTRY_POINTS = {
    "get_module",
    "callvane_symbol_begin", "callvane_symbol_end", "callvane_sync_current_fiber", "callvane_fiber_switch",
    "callvane_enable_span", "callvane_disable_span", "callvane_get_data_internal", "callvane_reset",
    "callvane_set_attribute_internal", "callvane_get_flags_internal", "callvane_version_internal",
    "callvane_wire_version_internal", "callvane_monitor_start", "callvane_monitor_stop",
    "callvane_runtime_events_install", "callvane_runtime_events_uninstall",
}


class Linkage(unittest.TestCase):
    def test_exports_only_the_entry_points(self):
        out = subprocess.run(["nm", "-D", "--defined-only", harness.MODULE], capture_output=True, text=True,
                             check=True).stdout
        names = {line.split()[-1] for line in out.splitlines() if line.strip()}
        self.assertEqual(names, ENTRY_POINTS)

    def test_never_unloaded(self):
        out = subprocess.run(["readelf", "-d", harness.MODULE], capture_output=True, text=True, check=True).stdout
        self.assertRegex(out, r"FLAGS_1.*NODELETE")

    def test_allocator_symbols_bind_to_the_system(self):
        code = "callvane_enable('s'); function f() { return str_repeat('x', 10); } f(); callvane_disable('s'); callvane_get_data();"
        r = harness.run_php(code, env={"LD_DEBUG": "bindings"})
        bindings = {}
        pattern = re.compile(r"binding file (\S+) \[\d+\] to (\S+) \[\d+\]: normal symbol `([^']+)'")
        # Every occurrence, not one per line: the loader writes a binding's
        # version tag separately, so a message of another thread (the samplers
        # bind their symbols at the same time) can land inside a line.
        for m in pattern.finditer(r.stderr.decode(errors="replace")):
            if m.group(1).endswith("/callvane.so"):
                bindings[m.group(3)] = m.group(2)
        for sym, lib in (("malloc", "libc.so"), ("free", "libc.so"), ("_Znwm", "libstdc++.so"),
                         ("_ZdlPvm", "libstdc++.so")):
            if sym in bindings:
                self.assertIn(lib, bindings[sym], sym)
        self.assertIn("free", bindings)
        self.assertIn("libc.so", bindings["free"])
        self.assertTrue(any(lib.find("mimalloc") >= 0 for s, lib in bindings.items() if s.startswith("mi_")))


if __name__ == "__main__":
    unittest.main()
