# SPDX-License-Identifier: ISC
"""The arithmetic of every figure: medians, ratios, and judging a row's
values against its target."""


def median(values):
    """The middle value of any count of them; of an even count, the mean of
    the middle two.  None for none."""
    ordered = sorted(values)
    n = len(ordered)
    if n == 0:
        return None
    if n % 2:
        return ordered[n // 2]
    return (ordered[n // 2 - 1] + ordered[n // 2]) / 2


def median_by(items, key):
    """The item whose KEY is the median; of an even count, the lower of the
    middle two, so that the item is one that was measured."""
    ordered = sorted(items, key=key)
    return ordered[(len(ordered) - 1) // 2] if ordered else None


def ratio(a, b):
    """a / b, or None when either is missing or b is 0."""
    if a is None or b is None or b == 0:
        return None
    return a / b


# A target is a dict of bounds on a row's values: {"goodput": [0.93, 1.0],
# "resent_pct": [None, 0.5]}, each [least, most], either None for no bound.
def judge(values, target):
    """"ok" when every bounded value is there and within its bounds,
    "MISSED" otherwise; "-" for a row without a target."""
    if not target:
        return "-"
    for name, (least, most) in target.items():
        v = values.get(name)
        if v is None:
            return "MISSED"
        if least is not None and v < least:
            return "MISSED"
        if most is not None and v > most:
            return "MISSED"
    return "ok"


def describe(target):
    """A target as a table shows it: .93-1 <=0.5% <=120ms; "reference" for
    a row beside another, "none" for one that has no target of its own."""
    if target is None:
        return "reference"
    if not target:
        return "none"
    words = []
    units = {"resent_pct": "%", "delay_ms": "ms"}
    for name, (least, most) in target.items():
        unit = units.get(name, "")
        if least is not None and most is not None:
            words.append(f"{least:g}-{most:g}{unit}")
        elif most is not None:
            words.append(f"<={most:g}{unit}")
        else:
            words.append(f">={least:g}{unit}")
    return " ".join(words)
