#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""The benchmark's arithmetic: medians of any count, and judging."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))

from harness import stats  # noqa: E402  pylint: disable=wrong-import-position


class Median(unittest.TestCase):
    def test_any_count(self):
        for values, want in (([], None), ([7], 7), ([3, 1], 2), ([5, 1, 3], 3),
                             ([4, 1, 3, 2], 2.5), ([9, 1, 8, 2, 7, 3], 5)):
            self.assertEqual(stats.median(values), want, values)

    def test_median_by_is_a_measured_item(self):
        rows = [{"g": 3}, {"g": 1}, {"g": 4}, {"g": 2}]
        self.assertEqual(stats.median_by(rows, lambda r: r["g"]), {"g": 2})


class Judge(unittest.TestCase):
    target = {"goodput": [0.93, 1.0], "resent_pct": [None, 0.5]}

    def test_bounds(self):
        for values, want in (({"goodput": 0.95, "resent_pct": 0.5}, "ok"),
                             ({"goodput": 0.92, "resent_pct": 0.0}, "MISSED"),
                             ({"goodput": 1.01, "resent_pct": 0.0}, "MISSED"),
                             ({"goodput": 0.95, "resent_pct": 0.6}, "MISSED"),
                             ({"goodput": 0.95}, "MISSED"),
                             ({"goodput": 0.95, "resent_pct": None}, "MISSED")):
            self.assertEqual(stats.judge(values, self.target), want, values)

    def test_no_target(self):
        self.assertEqual(stats.judge({}, None), "-")
        self.assertEqual(stats.describe(None), "reference")
        self.assertEqual(stats.describe(self.target), "0.93-1 <=0.5%")


if __name__ == "__main__":
    unittest.main()
