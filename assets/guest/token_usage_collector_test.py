#!/usr/bin/env python3
# The guest usage collector over temporary homes: each run is its own
# `python3 -I` process with HOME set to a fresh folder, fed one request on
# standard input, as the service runs it in the guest.
import json
import os
import sqlite3
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROGRAM = os.path.join(os.path.dirname(os.path.abspath(__file__)), "token_usage_collector.py")
ACCOUNT = "0123456789abcdef01234567"
SECRET = "TRANSCRIPT-TEXT-NEVER-STORED"
DAY = "2026-03-04"


def stamp(seconds_past_noon=0, day=DAY):
    # Noon UTC keeps the local date stable under TZ=UTC.
    hh, rest = divmod(12 * 3600 + seconds_past_noon, 3600)
    mm, ss = divmod(rest, 60)
    return "%sT%02d:%02d:%02dZ" % (day, hh, mm, ss)


def assistant(ident, i=10, o=5, r=0, w=0, model="claude-test-1", ts=None, entry="cli", **extra):
    usage = {"input_tokens": i, "output_tokens": o, "cache_read_input_tokens": r,
             "cache_creation_input_tokens": w}
    row = {"type": "assistant", "timestamp": ts or stamp(), "entrypoint": entry,
           "message": {"id": ident, "model": model, "usage": usage,
                       "content": [{"type": "text", "text": SECRET}]}}
    row.update(extra)
    return json.dumps(row) + "\n"


class CollectorTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.home = self.tmp.name
        self.default_projects = os.path.join(self.home, ".claude", "projects", "p1")
        self.account_projects = os.path.join(
            self.home, ".local", "share", "workbench", "claude-accounts", ACCOUNT, "config",
            "projects", "p1")
        os.makedirs(self.default_projects)
        os.makedirs(self.account_projects)

    def tearDown(self):
        self.tmp.cleanup()

    @property
    def counters(self):
        return os.path.join(self.home, ".local", "share", "workbench", "token-usage")

    def run_collector(self, request=None, env=None):
        full = dict(os.environ, HOME=self.home, TZ="UTC")
        for name in ("TOLV_CLI_STATE_ROOT", "TOLV_CLI_ACCOUNT_ROOT", "TOLV_REMOTE_APP_CONTAINER"):
            full.pop(name, None)
        full.update(env or {})
        text = json.dumps({"cutoff": 0, "scan": True} if request is None else request)
        p = subprocess.run([sys.executable, "-I", PROGRAM], input=text, env=full,
                           capture_output=True, text=True)
        return p.returncode, p.stdout

    def ok(self, request=None, env=None):
        code, out = self.run_collector(request, env)
        self.assertEqual(code, 0, out)
        self.assertEqual(out.count("\n"), 1)
        return json.loads(out)

    def refused(self, request, env=None):
        code, out = self.run_collector(request, env)
        self.assertEqual(code, 1)
        self.assertEqual(out, '{"error":"statistics_unavailable"}\n')

    def write(self, folder, name, text, mode="w"):
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, mode) as f:
            f.write(text)
        return path

    @staticmethod
    def totals(snapshot):
        return [(d["date"], d["model"], d["source"], d["client"], d["input_tokens"],
                 d["output_tokens"], d["cache_read_input_tokens"],
                 d["cache_creation_input_tokens"], d["requests"]) for d in snapshot["days"]]

    # ---- Counting rules ----

    def test_counting_rules_of_one_transcript(self):
        lines = [
            assistant("m1", 10, 5, 2, 1),
            assistant("m2", 12.0, 5),  # float counter: invalid
            "{not json\n",  # undecodable: invalid
            assistant("m3", 7, 7, model="<synthetic>"),  # ignored
            json.dumps({"type": "user", "message": {"id": "u", "usage": {}}}) + "\n",  # ignored
            assistant("m4", 1, 1, model="bad model!"),  # model becomes unknown
            assistant("m5", 3, 3, entry="claude-vscode"),
            assistant("m6", True, 1),  # boolean counter: invalid
            assistant("m7", 1, 1, ts="2026-03-04T12:00:00"),  # no zone: invalid
        ]
        self.write(self.default_projects, "a.jsonl", "".join(lines))
        self.write(self.default_projects, "b.orphaned-1.jsonl", assistant("o1", 99, 99))
        snap = self.ok()
        self.assertEqual(snap["version"], 1)
        self.assertEqual(snap["invalid_records"], 4)
        self.assertFalse(snap["pending"])
        self.assertEqual(snap["today"], time.strftime("%Y-%m-%d", time.gmtime()))
        self.assertEqual(snap["timezone"], "UTC")
        self.assertEqual(self.totals(snap), [
            (DAY, "claude-test-1", "default", "ide", 3, 3, 0, 0, 1),
            (DAY, "claude-test-1", "default", "terminal", 10, 5, 2, 1, 1),
            (DAY, "unknown", "default", "terminal", 1, 1, 0, 0, 1),
        ])

    def test_client_table(self):
        table = {"cli": "terminal", "claude-desktop": "desktop_code",
                 "claude-desktop-3p": "desktop_code", "local-agent": "cowork",
                 "local_agent": "cowork", "claude-vscode": "ide", "sdk-cli": "automation",
                 "sdk-ts": "automation", "sdk-py": "automation",
                 "claude-code-github-action": "automation", "remote": "remote",
                 "remote_desktop": "remote", "remote_mobile": "remote",
                 "remote_cowork": "remote", "ssh-remote": "remote",
                 "claude_in_slack": "other", "claude-in-slack": "other",
                 "claude-in-teams": "other", "something-else": "unknown"}
        lines = [assistant("e%d" % n, 1, 1, model="m%02d" % n, entry=entry)
                 for n, entry in enumerate(table)]
        row = json.loads(assistant("absent", 1, 1, model="m99"))
        del row["entrypoint"]
        lines.append(json.dumps(row) + "\n")
        self.write(self.default_projects, "a.jsonl", "".join(lines))
        snap = self.ok()
        got = {d["model"]: d["client"] for d in snap["days"]}
        for n, entry in enumerate(table):
            self.assertEqual(got["m%02d" % n], table[entry], entry)
        self.assertEqual(got["m99"], "unknown")

    def test_the_same_request_in_two_logins_is_unknown_with_larger_counters_and_earlier_time(self):
        self.write(self.default_projects, "a.jsonl", assistant("shared", 10, 1, ts=stamp(60)))
        self.write(self.account_projects, "b.jsonl", assistant("shared", 4, 9, ts=stamp(0)))
        self.write(self.account_projects, "c.jsonl", assistant("own", 2, 2))
        snap = self.ok()
        self.assertEqual(self.totals(snap), [
            (DAY, "claude-test-1", ACCOUNT, "terminal", 2, 2, 0, 0, 1),
            (DAY, "claude-test-1", "unknown", "terminal", 10, 9, 0, 0, 1),
        ])
        db = sqlite3.connect(os.path.join(self.counters, "counters.sqlite3"))
        (when,) = db.execute("SELECT stamp FROM requests WHERE source = 'unknown'").fetchone()
        db.close()
        self.assertEqual(when, 1772625600.0)  # 2026-03-04T12:00:00Z, the earlier one

    def test_days_are_ordered_by_date_model_source_and_client(self):
        self.write(self.account_projects, "a.jsonl",
                   assistant("x1", model="b-model", ts=stamp(0, "2026-03-05"))
                   + assistant("x2", model="a-model", ts=stamp(0, "2026-03-05")))
        self.write(self.default_projects, "a.jsonl",
                   assistant("x3", model="b-model", ts=stamp(0, "2026-03-05"))
                   + assistant("x4", model="z-model", ts=stamp(0, "2026-03-01"), entry="sdk-py")
                   + assistant("x5", model="z-model", ts=stamp(0, "2026-03-01")))
        keys = [(d["date"], d["model"], d["source"], d["client"]) for d in self.ok()["days"]]
        self.assertEqual(keys, [
            ("2026-03-01", "z-model", "default", "automation"),
            ("2026-03-01", "z-model", "default", "terminal"),
            ("2026-03-05", "a-model", ACCOUNT, "terminal"),
            ("2026-03-05", "b-model", ACCOUNT, "terminal"),
            ("2026-03-05", "b-model", "default", "terminal"),
        ])

    def test_subagent_transcripts_are_read_and_other_files_are_not(self):
        self.write(self.default_projects, "sess/subagents/agent-1.jsonl", assistant("s1", 5, 5))
        self.write(self.default_projects, "sess/tool-results/x.jsonl", assistant("s2", 50, 50))
        self.write(self.default_projects, "notes.json", assistant("s3", 50, 50))
        self.write(os.path.join(self.home, ".claude"), "history.jsonl", assistant("s4", 50, 50))
        self.assertEqual(self.totals(self.ok()),
                         [(DAY, "claude-test-1", "default", "terminal", 5, 5, 0, 0, 1)])

    # ---- Cursors ----

    def test_cursors_count_nothing_twice_and_read_appended_lines(self):
        path = self.write(self.default_projects, "a.jsonl", assistant("c1", 1, 1))
        first = self.ok()
        second = self.ok()
        self.assertEqual(self.totals(first), self.totals(second))
        with open(path, "a") as f:
            f.write(assistant("c2", 2, 2))
            f.write(assistant("c3", 4, 4).rstrip("\n"))  # no final line feed yet
        third = self.ok()
        self.assertTrue(third["pending"])
        self.assertEqual(self.totals(third),
                         [(DAY, "claude-test-1", "default", "terminal", 3, 3, 0, 0, 2)])
        with open(path, "a") as f:
            f.write("\n")
        fourth = self.ok()
        self.assertFalse(fourth["pending"])
        self.assertEqual(self.totals(fourth),
                         [(DAY, "claude-test-1", "default", "terminal", 7, 7, 0, 0, 3)])

    def test_a_rewrite_in_place_at_the_same_size_is_read_again(self):
        first = assistant("r1", 11, 1, ts=stamp(0)) + assistant("r2", 22, 2)
        path = self.write(self.default_projects, "a.jsonl", first)
        self.assertEqual(self.totals(self.ok())[0][4], 33)
        # The same first 64 bytes and size, a later counter and time.
        second = assistant("r1", 11, 1, ts=stamp(0)) + assistant("r3", 44, 2)
        self.assertEqual(len(first), len(second))
        info = os.stat(path)
        with open(path, "r+") as f:
            f.write(second)
        os.utime(path, ns=(info.st_atime_ns, info.st_mtime_ns + 5_000_000_000))
        self.assertEqual(self.totals(self.ok())[0][4], 11 + 22 + 44)

    def test_an_oversized_line_counts_once_and_is_skipped_across_runs(self):
        path = self.write(self.default_projects, "a.jsonl", assistant("o1", 1, 1))
        big = '{"type":"assistant","pad":"' + "x" * (5 * 1024 * 1024)
        with open(path, "a") as f:
            f.write(big)  # still being written
        snap = self.ok()
        self.assertEqual(snap["invalid_records"], 1)
        with open(path, "a") as f:
            f.write('"}\n' + assistant("o2", 2, 2))
        snap = self.ok()
        self.assertEqual(snap["invalid_records"], 1)
        self.assertFalse(snap["pending"])
        self.assertEqual(self.totals(snap),
                         [(DAY, "claude-test-1", "default", "terminal", 3, 3, 0, 0, 2)])
        self.assertEqual(self.ok()["invalid_records"], 1)

    def test_a_linked_transcript_and_a_linked_project_are_not_read(self):
        outside = os.path.join(self.home, "outside")
        real = self.write(outside, "x.jsonl", assistant("l1", 9, 9))
        os.symlink(real, os.path.join(self.default_projects, "link.jsonl"))
        os.symlink(outside, os.path.join(self.default_projects, "..", "linked-project"))
        self.assertEqual(self.ok()["days"], [])

    # ---- Cutoff ----

    def test_a_record_exactly_at_the_cutoff_counts_and_one_millisecond_before_does_not(self):
        self.write(self.default_projects, "a.jsonl",
                   assistant("k1", 1, 1, ts="2026-03-04T12:00:00.123Z")
                   + assistant("k2", 10, 10, ts="2026-03-04T12:00:00.122Z"))
        snap = self.ok({"cutoff": 1772625600.123, "scan": True})
        self.assertEqual(self.totals(snap),
                         [(DAY, "claude-test-1", "default", "terminal", 1, 1, 0, 0, 1)])
        self.assertEqual(snap["invalid_records"], 0)

    def test_a_larger_cutoff_drops_the_counters_and_a_smaller_one_does_not_lower_it(self):
        self.write(self.default_projects, "a.jsonl",
                   assistant("d1", 1, 1, ts=stamp(0)) + assistant("d2", 2, 2, ts=stamp(100)))
        self.assertEqual(self.totals(self.ok())[0][8], 2)
        cleared = self.ok({"cutoff": 1772625650, "scan": False})
        self.assertEqual(cleared["days"], [])
        self.assertEqual(cleared["cutoff"], 1772625650)
        again = self.ok({"cutoff": 0, "scan": True})
        self.assertEqual(again["cutoff"], 1772625650)
        self.assertEqual(self.totals(again),
                         [(DAY, "claude-test-1", "default", "terminal", 2, 2, 0, 0, 1)])

    def test_bad_requests_end_the_run_with_the_error_object(self):
        now = time.time()
        for request in ({"cutoff": -1}, {"cutoff": True}, {"cutoff": now + 400},
                        {"cutoff": "1"}, {"scan": "yes"}, [1]):
            with self.subTest(request=request):
                self.refused(request)
        self.ok({"cutoff": now + 100})

    # ---- Database ----

    def test_the_counter_folder_is_private_and_the_database_holds_no_transcript_text(self):
        self.write(self.default_projects, "a.jsonl", assistant("p1", 1, 1))
        self.ok()
        self.assertEqual(stat.S_IMODE(os.lstat(self.counters).st_mode), 0o700)
        for name in os.listdir(self.counters):
            with open(os.path.join(self.counters, name), "rb") as f:
                data = f.read()
            self.assertNotIn(SECRET.encode(), data)
            self.assertNotIn(b"p1", data.replace(b"p1-", b""))  # identities are digests
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.counters, name)).st_mode)
                             & 0o077, 0)

    def test_unsafe_counter_places_are_refused(self):
        target = os.path.join(self.home, "elsewhere")
        os.makedirs(target)
        os.makedirs(os.path.dirname(self.counters), exist_ok=True)
        os.symlink(target, self.counters)
        self.refused({"cutoff": 0})
        os.unlink(self.counters)
        os.mkdir(self.counters, 0o755)
        os.chmod(self.counters, 0o755)
        self.refused({"cutoff": 0})
        os.chmod(self.counters, 0o700)
        os.symlink(os.path.join(target, "db"), os.path.join(self.counters, "counters.sqlite3-journal"))
        self.refused({"cutoff": 0})

    def test_the_older_data_root_is_used_when_the_current_one_is_missing(self):
        os.rename(os.path.join(self.home, ".local", "share", "workbench"),
                  os.path.join(self.home, ".local", "share", "tolv"))
        self.ok()
        self.assertTrue(os.path.isdir(os.path.join(self.home, ".local", "share", "tolv",
                                                   "token-usage")))
        self.assertFalse(os.path.lexists(os.path.join(self.home, ".local", "share", "workbench")))

    def test_an_older_database_gains_the_client_columns_and_reads_its_transcripts_again(self):
        self.write(self.default_projects, "a.jsonl", assistant("g1", 5, 5, entry="sdk-ts"))
        os.makedirs(self.counters, 0o700)
        db = sqlite3.connect(os.path.join(self.counters, "counters.sqlite3"))
        db.executescript(
            "CREATE TABLE requests (id TEXT PRIMARY KEY, stamp REAL, model TEXT, source TEXT,"
            " input INTEGER, output INTEGER, read INTEGER, write INTEGER);"
            "CREATE TABLE files (id TEXT PRIMARY KEY, signature TEXT, offset INTEGER,"
            " modified INTEGER, size INTEGER, invalid INTEGER, skipping INTEGER);"
            "CREATE TABLE meta (key TEXT PRIMARY KEY, value REAL);"
            "INSERT INTO meta VALUES ('cutoff', 0);"
            "INSERT INTO requests VALUES ('old', 1772625600, 'older-model', 'default', 3, 3, 0, 0);"
            "INSERT INTO files VALUES ('x', 'sig', 999999, 0, 999999, 0, 0);")
        db.commit()
        db.close()
        snap = self.ok()
        self.assertEqual(self.totals(snap), [
            (DAY, "claude-test-1", "default", "automation", 5, 5, 0, 0, 1),
            (DAY, "older-model", "default", "unknown", 3, 3, 0, 0, 1),
        ])
        db = sqlite3.connect(os.path.join(self.counters, "counters.sqlite3"))
        triggers = sorted(r[0] for r in db.execute(
            "SELECT name FROM sqlite_master WHERE type = 'trigger'"))
        self.assertEqual(triggers, ["requests_revision_delete", "requests_revision_insert",
                                    "requests_revision_update"])
        (revision,) = db.execute("SELECT value FROM meta WHERE key = 'revision'").fetchone()
        db.execute("DELETE FROM requests WHERE id = 'old'")
        db.commit()
        (after,) = db.execute("SELECT value FROM meta WHERE key = 'revision'").fetchone()
        db.close()
        self.assertEqual(after, revision + 1)

    def test_a_client_conflict_makes_the_client_unknown_for_good(self):
        self.write(self.default_projects, "a.jsonl", assistant("q1", 1, 1, entry="cli"))
        self.write(self.default_projects, "b.jsonl", assistant("q1", 1, 1))
        self.write(self.default_projects, "c.jsonl", assistant("q2", 1, 1, entry="unknown-one"))
        self.write(self.default_projects, "d.jsonl", assistant("q2", 1, 1, entry="claude-vscode"))
        snap = self.ok()
        self.assertEqual({d["client"] for d in snap["days"]}, {"terminal", "ide"})
        self.write(self.default_projects, "e.jsonl", assistant("q1", 1, 1, entry="sdk-py"))
        self.write(self.default_projects, "f.jsonl", assistant("q1", 1, 1, entry="cli"))
        snap = self.ok()
        self.assertEqual(sorted((d["client"], d["requests"]) for d in snap["days"]),
                         [("ide", 1), ("unknown", 1)])

    def test_two_runs_at_once_count_each_request_once(self):
        self.write(self.default_projects, "a.jsonl",
                   "".join(assistant("t%d" % n, 1, 1) for n in range(2000)))
        results = []

        def one():
            results.append(self.run_collector())

        threads = [threading.Thread(target=one) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for code, out in results:
            # A run that could not get the lock within its wait fails whole.
            if code != 0:
                self.assertEqual(out, '{"error":"statistics_unavailable"}\n')
        self.assertTrue(any(code == 0 for code, _ in results))
        self.assertEqual(self.totals(self.ok())[0][8], 2000)

    def test_the_daily_totals_come_from_the_cache_until_requests_change(self):
        self.write(self.default_projects, "a.jsonl", assistant("h1", 1, 1))
        self.ok()
        db = sqlite3.connect(os.path.join(self.counters, "counters.sqlite3"))
        cached = json.loads(db.execute("SELECT value FROM summary WHERE key = 'daily'")
                            .fetchone()[0])
        cached["days"][0]["requests"] = 77  # marks the cached copy
        db.execute("UPDATE summary SET value = ? WHERE key = 'daily'", (json.dumps(cached),))
        db.commit()
        db.close()
        self.assertEqual(self.ok()["days"][0]["requests"], 77)
        self.write(self.default_projects, "b.jsonl", assistant("h2", 1, 1))
        self.assertEqual(self.ok()["days"][0]["requests"], 2)

    def test_the_windows_places_follow_their_variables(self):
        state = os.path.join(self.home, "win", "state")
        accounts = os.path.join(self.home, "win", "accounts")
        os.makedirs(state)
        self.write(os.path.join(accounts, ACCOUNT, "config", "projects", "p"), "a.jsonl",
                   assistant("w1", 3, 3))
        env = {"TOLV_CLI_STATE_ROOT": state, "TOLV_CLI_ACCOUNT_ROOT": accounts,
               "TOLV_REMOTE_APP_CONTAINER": "1"}
        snap = self.ok(env=env)
        self.assertEqual([d["source"] for d in snap["days"]], [ACCOUNT])
        self.assertTrue(os.path.isfile(os.path.join(self.home, "win", "token-usage",
                                                    "counters.sqlite3")))


if __name__ == "__main__":
    unittest.main()
