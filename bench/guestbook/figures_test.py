"""Checks that `figures --check` fails exactly on the targets that runs miss.

    python3 -m unittest discover -s bench/guestbook -p '*_test.py'
"""
import os
import subprocess
import sys
import tempfile
import unittest

FIGURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "figures")

# Requests a second and CPU µs a request of runs that meet every target.
MET = {
    ("quillnote", "list"): (3000, 100), ("php", "list"): (1400, 250), ("python", "list"): (1000, 400),
    ("quillnote", "post"): (1600, 300), ("php", "post"): (1000, 600), ("python", "post"): (700, 900),
    ("quillnote", "page1"): (3000, 100), ("php", "page1"): (1400, 250), ("python", "page1"): (1000, 400),
    ("quillnote", "deep"): (2800, 100), ("php", "deep"): (1400, 250), ("python", "deep"): (1000, 400),
}
STORED = {"accepted": 9000, "answers": 9000, "distinct": 9000, "present": 9000, "stored": 9040, "in_flight": 66}


def run_line(round_, contender, scenario, concurrency, rate, cpu_us, postgres_us=None):
    seconds = 3
    done = int(rate * seconds)
    line = (f"round={round_} contender={contender} scenario={scenario} concurrency={concurrency}"
            f" requests={done} duration_us={seconds * 1_000_000} p50_us=500 p99_us=900 failures=0")
    if scenario == "post":
        line += f" accepted={done}"
    if postgres_us is not None:
        line += f" postgres_cpu_ms={done * postgres_us / 1000:.1f}"
    return line + f" cpu_ms={done * cpu_us / 1000:.1f} nginx_cpu_ms={done * 50 / 1000:.1f} instructions=0\n"


def figures(changes=None, stored_changes=None, rounds=3, warm_up=None):
    """Runs figures --check over runs that meet every target but for the
    changes, {(contender, scenario, round or None): (rate, cpu)}; returns
    its exit status and its standard error."""
    changes = changes or {}
    with tempfile.TemporaryDirectory() as work:
        runs = os.path.join(work, "runs.txt")
        with open(runs, "w", encoding="utf-8") as file:
            for round_ in range(rounds + 1):
                for (contender, scenario), figures_met in MET.items():
                    rate, cpu = changes.get((contender, scenario, round_),
                                            changes.get((contender, scenario, None), figures_met))
                    if round_ == 0 and warm_up:
                        rate, cpu = warm_up
                    for concurrency in (1, 32):
                        file.write(run_line(round_, contender, scenario, concurrency, rate, cpu))
        stored = os.path.join(work, "stored.txt")
        with open(stored, "w", encoding="utf-8") as file:
            for contender in ("quillnote", "php", "python"):
                counts = dict(STORED, **(stored_changes or {}).get(contender, {}))
                file.write(f"contender={contender} " + " ".join(f"{k}={v}" for k, v in counts.items()) + "\n")
        done = subprocess.run([sys.executable, FIGURES, runs, stored, "--check"], capture_output=True, text=True,
                              check=False)
        return done.returncode, done.stderr


def missed(stderr):
    return sorted(line.split("target missed: ")[1].split(" (measured")[0]
                  for line in stderr.splitlines() if "target missed: " in line)


class TargetsTest(unittest.TestCase):
    def test_each_missed_target_is_named_and_fails_the_check(self):
        cases = [
            ("every target met", {}, {}, []),
            ("list page under twice the faster peer", {("quillnote", "list", None): (2700, 100)}, {},
             ["list page at 1 concurrent: ≥ 2× the requests per second of the faster peer",
              "list page at 32 concurrent: ≥ 2× the requests per second of the faster peer"]),
            ("list page's CPU over half the leaner peer's", {("quillnote", "list", None): (3000, 130)}, {},
             ["list page at 1 concurrent: ≤ 0.5× the CPU per request of the leaner peer",
              "list page at 32 concurrent: ≤ 0.5× the CPU per request of the leaner peer"]),
            ("the leaner peer is not the faster one", {("python", "list", None): (1000, 150)}, {},
             ["list page at 1 concurrent: ≤ 0.5× the CPU per request of the leaner peer",
              "list page at 32 concurrent: ≤ 0.5× the CPU per request of the leaner peer"]),
            ("posting under 1.5 times the faster peer", {("python", "post", None): (1100, 900)}, {},
             ["posting at 1 concurrent: ≥ 1.5× the entries per second of the faster peer",
              "posting at 32 concurrent: ≥ 1.5× the entries per second of the faster peer"]),
            ("deep page slower by more than 1.3 times", {("quillnote", "deep", None): (2300, 100)}, {},
             ["page 1 and the deep page at 1 concurrent: within 1.3× of each other",
              "page 1 and the deep page at 32 concurrent: within 1.3× of each other"]),
            ("an answered entry is missing", {}, {"php": {"present": 8999}},
             ["PHP (php-fpm): every post answered 303 leads to its own stored entry"]),
            ("an answer names an entry twice", {}, {"quillnote": {"distinct": 8999}},
             ["quillnote: every post answered 303 leads to its own stored entry"]),
            ("more rows than posts in flight explain", {}, {"python": {"stored": 9067}},
             ["Python (gunicorn): no entry stored but those posted"]),
        ]
        for title, changes, stored_changes, expected in cases:
            with self.subTest(title):
                status, stderr = figures(changes, stored_changes)
                self.assertEqual(missed(stderr), sorted(expected))
                self.assertEqual(status, 1 if expected else 0)

    def test_the_median_of_the_rounds_counts_not_the_warm_up_or_one_outlier(self):
        status, stderr = figures({("quillnote", "list", 2): (500, 900)}, warm_up=(10, 5000))
        self.assertEqual((status, missed(stderr)), (0, []))
        status, stderr = figures({("quillnote", "list", 2): (500, 900), ("quillnote", "list", 3): (500, 900)})
        self.assertIn("list page at 1 concurrent: ≥ 2× the requests per second of the faster peer", missed(stderr))

    def test_without_quillnote_the_check_fails(self):
        with tempfile.TemporaryDirectory() as work:
            runs = os.path.join(work, "runs.txt")
            with open(runs, "w", encoding="utf-8") as file:
                for (contender, scenario), (rate, cpu) in MET.items():
                    if contender != "quillnote":
                        file.write(run_line(1, contender, scenario, 1, rate, cpu))
            stored = os.path.join(work, "stored.txt")
            with open(stored, "w", encoding="utf-8") as file:
                for contender in ("php", "python"):
                    file.write(f"contender={contender} " + " ".join(f"{k}={v}" for k, v in STORED.items()) + "\n")
            done = subprocess.run([sys.executable, FIGURES, runs, stored, "--check"], capture_output=True,
                                  text=True, check=False)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(missed(done.stderr), ["quillnote's list page and next step are measured"])


class PostgreSQLTest(unittest.TestCase):
    """The PostgreSQL runs: PHP the one peer, the server's CPU shown apart."""

    def figures(self, changes):
        with tempfile.TemporaryDirectory() as work:
            runs = os.path.join(work, "runs.txt")
            with open(runs, "w", encoding="utf-8") as file:
                for round_ in range(4):
                    for (contender, scenario), figures_met in MET.items():
                        if contender == "python":
                            continue
                        rate, cpu = changes.get((contender, scenario), figures_met)
                        for concurrency in (1, 32):
                            # The server's work for a request, far more than either contender's own.
                            file.write(run_line(round_, contender, scenario, concurrency, rate, cpu, 2000))
            stored = os.path.join(work, "stored.txt")
            with open(stored, "w", encoding="utf-8") as file:
                for contender in ("quillnote", "php"):
                    file.write(f"contender={contender} " + " ".join(f"{k}={v}" for k, v in STORED.items()) + "\n")
            return subprocess.run([sys.executable, FIGURES, runs, stored, "--engine", "postgresql", "--check"],
                                  capture_output=True, text=True, check=False)

    def test_targets_are_judged_against_php_on_the_contenders_own_cpu(self):
        done = self.figures({})
        self.assertEqual((done.returncode, missed(done.stderr)), (0, []))
        self.assertIn("100 µs CPU (+50 nginx, +2,000 PostgreSQL)", done.stdout)
        done = self.figures({("php", "list"): (1600, 250)})
        self.assertEqual(missed(done.stderr),
                         [f"list page at {n} concurrent: ≥ 2× the requests per second of the faster peer"
                          for n in (1, 32)])
        self.assertIn("(measured 1.88× PHP (php-fpm))", done.stderr)


if __name__ == "__main__":
    unittest.main()
