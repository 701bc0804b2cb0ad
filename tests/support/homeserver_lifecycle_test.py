"""scripts/homeserver: a started server answers, and no server outlives `stop` or the process that
started it."""

import json
import os
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(ROOT, "scripts", "homeserver")


def homeserver(*args, cpus=None, env=None):
    """Runs the script; `cpus` limits the CPUs it may use, as taskset does."""
    limit = (lambda: os.sched_setaffinity(0, cpus)) if cpus is not None else None
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True, timeout=180,
                          preexec_fn=limit, env=env)


def processes_in(folder):
    """Ids of live processes whose command line names the folder (zombies do not count)."""
    found = []
    needle = os.fsencode(folder)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                cmdline = f.read()
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        if needle in cmdline and stat[stat.rfind(b")") + 2:][:1] not in (b"Z", b"X"):
            found.append(int(entry))
    return found


def wait_until_none_in(folder, seconds):
    deadline = time.monotonic() + seconds
    while processes_in(folder) and time.monotonic() < deadline:
        time.sleep(0.1)
    return processes_in(folder)


class Lifecycle(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.folder = os.path.join(self.scratch.name, "server")

    def tearDown(self):
        homeserver("stop", "--dir", self.folder)
        self.scratch.cleanup()

    def test_started_server_answers_and_stop_leaves_nothing_running(self):
        started = homeserver("start", "--dir", self.folder)
        self.assertEqual(started.returncode, 0, started.stderr)
        with open(os.path.join(self.folder, "homeserver.json")) as f:
            state = json.load(f)
        self.assertEqual(os.stat(os.path.join(self.folder, "homeserver.json")).st_mode & 0o777, 0o600)
        with urllib.request.urlopen(state["baseUrl"] + "/_matrix/client/versions", timeout=10) as r:
            self.assertIn("versions", json.load(r))
        self.assertIn(state["pid"], processes_in(self.folder))

        stopped = homeserver("stop", "--dir", self.folder)
        self.assertEqual(stopped.returncode, 0, stopped.stderr)
        self.assertEqual(processes_in(self.folder), [])
        self.assertFalse(os.path.exists(os.path.join(self.folder, "homeserver.json")))
        # Stopping again is harmless.
        self.assertEqual(homeserver("stop", "--dir", self.folder).returncode, 0)

    def test_server_ends_with_the_process_that_started_it(self):
        # A shell that starts the server and then ends without stopping it: an interrupted test run.
        shell = subprocess.run(
            ["/bin/sh", "-c", f'"{sys.executable}" "{SCRIPT}" start --dir "{self.folder}"; exit 0'],
            capture_output=True, text=True, timeout=180)
        self.assertEqual(shell.returncode, 0, shell.stderr)
        self.assertTrue(os.path.exists(os.path.join(self.folder, "homeserver.json")))
        self.assertEqual(wait_until_none_in(self.folder, 30), [])

    def test_keep_starts_the_same_server_again_with_its_data(self):
        started = homeserver("start", "--dir", self.folder)
        self.assertEqual(started.returncode, 0, started.stderr)
        with open(os.path.join(self.folder, "homeserver.json")) as f:
            first = json.load(f)
        self.assertEqual(homeserver("stop", "--dir", self.folder).returncode, 0)
        database = os.path.join(self.folder, "homeserver.db")
        self.assertTrue(os.path.exists(database))

        again = homeserver("start", "--dir", self.folder, "--keep")
        self.assertEqual(again.returncode, 0, again.stderr)
        with open(os.path.join(self.folder, "homeserver.json")) as f:
            second = json.load(f)
        self.assertEqual((second["baseUrl"], second["sharedSecret"]), (first["baseUrl"], first["sharedSecret"]))
        self.assertNotEqual(second["pid"], first["pid"])
        with urllib.request.urlopen(second["baseUrl"] + "/_matrix/client/versions", timeout=10) as r:
            self.assertIn("versions", json.load(r))

    def test_demo_scene_is_made_once_and_kept(self):
        demo = os.path.join(ROOT, "scripts", "lib", "demo-homeserver")
        watcher = subprocess.Popen(["sleep", "300"])
        try:
            first = subprocess.run([sys.executable, demo, "up", "--dir", self.folder, "--watch-pid",
                                    str(watcher.pid)], capture_output=True, text=True, timeout=180)
            self.assertEqual(first.returncode, 0, first.stderr)
            self.assertIn("@demo:localhost", first.stdout)
            with open(os.path.join(self.folder, "demo.json")) as f:
                scene = json.load(f)
            self.assertEqual(os.stat(os.path.join(self.folder, "demo.json")).st_mode & 0o777, 0o600)
            self.assertEqual(sorted(scene["rooms"]), ["encrypted", "plain"])
            with open(os.path.join(self.folder, "homeserver.json")) as f:
                base_url = json.load(f)["baseUrl"]

            # The demo account signs in with the printed password and is in both rooms.
            body = json.dumps({"type": "m.login.password", "password": scene["passwords"]["demo"],
                               "identifier": {"type": "m.id.user", "user": "demo"}}).encode()
            request = urllib.request.Request(base_url + "/_matrix/client/v3/login", data=body,
                                             headers={"Content-Type": "application/json"})
            with urllib.request.urlopen(request, timeout=30) as r:
                token = json.load(r)["access_token"]
            request = urllib.request.Request(base_url + "/_matrix/client/v3/joined_rooms",
                                             headers={"Authorization": "Bearer " + token})
            with urllib.request.urlopen(request, timeout=30) as r:
                joined = json.load(r)["joined_rooms"]
            self.assertEqual(sorted(joined), sorted(scene["rooms"].values()))

            second = subprocess.run([sys.executable, demo, "up", "--dir", self.folder, "--watch-pid",
                                     str(watcher.pid)], capture_output=True, text=True, timeout=180)
            self.assertEqual(second.returncode, 0, second.stderr)
            self.assertEqual(second.stdout, first.stdout)
        finally:
            watcher.kill()
            watcher.wait()
        # The server ends with the process it watches.
        self.assertEqual(wait_until_none_in(self.folder, 30), [])

    def test_refuses_a_folder_it_did_not_make(self):
        os.makedirs(self.folder)
        precious = os.path.join(self.folder, "precious.txt")
        with open(precious, "w") as f:
            f.write("keep me")
        started = homeserver("start", "--dir", self.folder)
        self.assertNotEqual(started.returncode, 0)
        self.assertIn("not touching it", started.stderr)
        self.assertEqual(sorted(os.listdir(self.folder)), ["precious.txt"])


class Slots(unittest.TestCase):
    """A test run's slots: as many Synapses as the run's CPUs call for, the other slots sharing."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.slots = [os.path.join(self.scratch.name, f"homeserver-{n}") for n in range(2)]
        self.one_cpu = {min(os.sched_getaffinity(0))}

    def tearDown(self):
        for folder in reversed(self.slots):
            homeserver("stop", "--dir", folder)
        self.scratch.cleanup()

    def state(self, n):
        with open(os.path.join(self.slots[n], "homeserver.json")) as f:
            return json.load(f)

    def test_slot_past_the_run_s_server_count_shares_an_earlier_server(self):
        # One CPU (taskset -c N) calls for one server, whatever the machine has; an override wins.
        cases = [("one cpu", self.one_cpu, None, True),
                 ("override", self.one_cpu, {**os.environ, "TOVAN_HOMESERVERS": "2"}, False)]
        for name, cpus, env, shared in cases:
            with self.subTest(name):
                for n, folder in enumerate(self.slots):
                    started = homeserver("start", "--dir", folder, "--slot", str(n), cpus=cpus, env=env)
                    self.assertEqual(started.returncode, 0, started.stderr)
                first, second = self.state(0), self.state(1)
                self.assertEqual(first["baseUrl"] == second["baseUrl"], shared)
                self.assertEqual(second.get("sharedWith"), self.slots[0] if shared else None)
                self.assertEqual(processes_in(self.slots[1]) == [], shared)
                with urllib.request.urlopen(second["baseUrl"] + "/_matrix/client/versions", timeout=10) as r:
                    self.assertIn("versions", json.load(r))

                # Stopping the sharing slot leaves the server of the slot it shares running.
                self.assertEqual(homeserver("stop", "--dir", self.slots[1]).returncode, 0)
                self.assertFalse(os.path.exists(os.path.join(self.slots[1], "homeserver.json")))
                self.assertIn(first["pid"], processes_in(self.slots[0]))
                self.assertEqual(homeserver("stop", "--dir", self.slots[0]).returncode, 0)
                self.assertEqual(processes_in(self.slots[0]), [])

    def test_sharing_a_slot_that_is_not_running_fails(self):
        started = homeserver("start", "--dir", self.slots[1], "--slot", "1", cpus=self.one_cpu)
        self.assertNotEqual(started.returncode, 0)
        self.assertIn("not running", started.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.slots[1], "homeserver.json")))


if __name__ == "__main__":
    unittest.main()
