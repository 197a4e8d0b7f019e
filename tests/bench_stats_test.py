#!/usr/bin/env python3
# SPDX-License-Identifier: ISC
"""The benchmark's arithmetic: medians of any count, and judging; and the
tables of the README and docs/benchmarks.md made again from a run's rows."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "bench"))

from harness import report, stats  # noqa: E402  pylint: disable=wrong-import-position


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



class Readme(unittest.TestCase):
    rows = [{"group": "scale", "figure": "scale: x", "shown": "0.95 (new)",
             "target": {"ratio": [0.9, None]}, "met": "ok"},
            {"group": "admin", "figure": "list -s", "shown": "1.1", "target": None, "met": "-"}]

    def test_only_marked_blocks_are_made_again(self):
        text = ("intro\n<!-- iprate-bench table scale -->\n```\nold\nrows\n```\n"
                "between\n```\nhand-written\n```\n<!-- iprate-bench table nothing -->\n"
                "```\nstale\n```\nend")
        got = report.readme(text, self.rows).split("\n")
        self.assertEqual(got[:3], ["intro", "<!-- iprate-bench table scale -->", "```"])
        self.assertIn("scale: x", got[4])
        self.assertIn("0.95 (new)", got[4])
        self.assertNotIn("list -s", "\n".join(got))
        self.assertEqual(got[5:10], ["```", "between", "```", "hand-written", "```"])
        # A group with no rows leaves an empty block, not the stale one.
        self.assertEqual(got[10:], ["<!-- iprate-bench table nothing -->", "```", "", "```", "end"])

    def test_headline_takes_each_figure_newest_in_its_order(self):
        first, second = report.HEADLINES[:2]
        rows = [{"group": "paths", "figure": second, "shown": "old second", "target": None, "met": "-"},
                {"group": "paths", "figure": first, "shown": "only first", "target": None, "met": "-"},
                {"group": "paths", "figure": second, "shown": "new second", "target": None, "met": "-"},
                {"group": "paths", "figure": "not a headline", "shown": "x", "target": None, "met": "-"}]
        text = "top\n<!-- iprate-bench headline -->\n```\nstale\n```\ntail"
        got = report.readme(text, rows).split("\n")
        self.assertEqual(got[:3], ["top", "<!-- iprate-bench headline -->", "```"])
        self.assertTrue(got[3].startswith("figure"))
        self.assertIn("only first", got[4])
        self.assertIn("new second", got[5])
        self.assertEqual(got[6:], ["```", "tail"])


if __name__ == "__main__":
    unittest.main()
