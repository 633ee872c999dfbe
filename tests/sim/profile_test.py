"""QEL_SIM_PROFILE on the `sync` example (4 blocks, SyncAll): the file is trace-event JSON with a
track of runtime calls and one track per block, every span complete, the SyncAll waits inside
their block's run, and one summary line on standard error; without the setting nothing changes.

Environment (set by CTest): QEL_EXAMPLES_DIR, QEL_RUN_SYNC, QEL_TEST_EMULATOR (case_dirs.py).
"""

import json
import os
import unittest

import case_dirs


class Profile(unittest.TestCase):
    def run_sync(self, **extra):
        case = case_dirs.CaseCopy("sync")
        self.addCleanup(case.close)
        result = case.run(os.environ["QEL_RUN_SYNC"], env=case_dirs.quiet_env(**extra))
        return case, result

    def test_timeline_of_the_sync_example(self):
        case, plain = self.run_sync()
        self.assertEqual(0, plain.returncode, plain.stderr)
        self.assertNotIn("QEL_SIM_PROFILE", plain.stderr)

        profile = case.path("profile.json")
        case, result = self.run_sync(QEL_SIM_PROFILE=str(profile))
        self.assertEqual(0, result.returncode, result.stderr)
        self.assertEqual(plain.stdout, result.stdout)
        summary = [line for line in result.stderr.splitlines() if line.startswith("qel_sim: QEL_SIM_PROFILE: ")]
        self.assertEqual(1, len(summary), result.stderr)
        self.assertRegex(summary[0], r"kernel sync: the launch: [0-9.]+ ms over 4 blocks; slowest block [0-3]: [0-9.]+ ms running$")
        self.assertEqual(result.stderr.replace(summary[0] + "\n", ""), plain.stderr)

        document = json.loads(profile.read_text())
        events = document["traceEvents"]
        names = {e["tid"]: e["args"]["name"] for e in events if e["ph"] == "M" and e["name"] == "thread_name"}
        self.assertEqual({0: "runtime calls", 1: "block 0", 2: "block 1", 3: "block 2", 4: "block 3"}, names)
        spans = [e for e in events if e["ph"] == "X"]
        for e in spans:
            for key in ("name", "cat", "ph", "ts", "dur", "pid", "tid", "args"):
                self.assertIn(key, e)
            self.assertGreaterEqual(e["dur"], 0)
        calls = [e["name"] for e in spans if e["tid"] == 0]
        self.assertEqual("rtSetDevice", calls[0])
        self.assertIn("rtKernelLaunch", calls)
        self.assertEqual("rtDeviceReset", calls[-1])
        for tid in range(1, 5):
            runs = [e for e in spans if e["tid"] == tid and e["name"] == "kernel sync"]
            waits = [e for e in spans if e["tid"] == tid and e["name"] == "SyncAll"]
            self.assertEqual(1, len(runs), tid)
            self.assertGreaterEqual(len(waits), 1, tid)
            run = runs[0]
            for wait in waits:
                self.assertGreaterEqual(wait["ts"], run["ts"])
                self.assertLessEqual(wait["ts"] + wait["dur"], run["ts"] + run["dur"] + 0.001)
        sync = next(e for e in spans if e["name"] == "rtStreamSynchronize")
        for run in (e for e in spans if e["name"] == "kernel sync"):
            self.assertGreaterEqual(run["ts"], sync["ts"])
            self.assertLessEqual(run["ts"] + run["dur"], sync["ts"] + sync["dur"] + 0.001)


if __name__ == "__main__":
    unittest.main()
