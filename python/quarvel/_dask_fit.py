"""One fit over data that no single process holds: the passes of
`quarvel.dask.fit` over the partitions of a Dask collection.

Every pass maps the partitions to small summaries and combines them on the
client, in partition order, so that a fit is the same whatever worker ran
which task (a worker that dies has its tasks run again elsewhere, with the
same result).  What crosses the network per pass is counts, a few order
statistics, the T x T triangle of each vertex's weighted design (T <= 15
terms) and the model's bytes; never observations.

The arithmetic that must be the in-memory fit's is the library's
(quarvel_part_rows, quarvel_part_sums, quarvel_parts_solve,
quarvel_parts_tree, quarvel_model_assemble: include/quarvel_model.h).  Here
is the host: exact selection of order statistics by counts per partition
around candidates (`Selection`), the cuts of the k-d tree by the in-memory
rule (`TreeBuilder`), and the order of the passes (`DistributedFit`).

This module is imported on the workers too: the functions they run are at
its top level and need NumPy and the package alone.
"""

import ctypes
import hashlib
import math
import threading
import time

import numpy as np

from . import _model_api as capi

# ---------------------------------------------------------------------------
# The library on the workers and on the client.

_lock = threading.Lock()
_models = {}  # digest of a pass model's bytes -> its handle, per process
_MODELS_KEPT = 8


class FrameSetup:
    """What a worker needs to set up the library's frame of the fit: the
    parameters of quarvel.Loess (parametric and drop_square as positions),
    p, n, the scales, the largest |y| and weight, and the points that settle
    the polynomial (None: the options')."""

    def __init__(self, params, p, n, scales=None, largest_response=0.0, largest_weight=1.0, settle=None):
        self.params, self.p, self.n = dict(params), int(p), int(n)
        self.scales = None if scales is None else aligned(scales)
        self.largest_response, self.largest_weight = float(largest_response), float(largest_weight)
        self.settle = None if settle is None else aligned(np.reshape(settle, (-1, p)))

    def __dask_tokenize__(self):
        return ("FrameSetup", sorted(self.params.items()), self.p, self.n,
                None if self.scales is None else self.scales.tobytes(), self.largest_response,
                self.largest_weight, None if self.settle is None else (self.settle.shape, self.settle.tobytes()))

    def replace(self, **changes):
        fields = dict(params=self.params, p=self.p, n=self.n, scales=self.scales,
                      largest_response=self.largest_response, largest_weight=self.largest_weight,
                      settle=self.settle)
        fields.update(changes)
        return FrameSetup(**fields)


def aligned(array):
    """float64, C-contiguous and aligned as the library reads arrays (an
    array that came over the network may lie at any address)."""
    return None if array is None else np.require(array, dtype=np.float64, requirements=["C_CONTIGUOUS", "ALIGNED"])


def _double_pointer(array):
    return None if array is None else array.ctypes.data_as(ctypes.POINTER(ctypes.c_double))


class Frame:
    """The library's quarvel_frame of a FrameSetup, with what it points to."""

    def __init__(self, setup):
        import quarvel

        self.lib = capi.api()
        params = dict(setup.params, threads=1, progress=False)
        self.options = quarvel.Loess(**params)._options(self.lib, setup.p, None)
        self.setup = setup
        self.frame = capi.Frame()
        self.frame.size = ctypes.sizeof(self.frame)
        self.frame.options = ctypes.pointer(self.options)
        self.frame.p, self.frame.n = setup.p, setup.n
        # The setup's arrays came over the network (unpickled at any address).
        self.scales, self.settle = aligned(setup.scales), aligned(setup.settle)
        self.frame.scales = _double_pointer(self.scales)
        self.frame.largest_response, self.frame.largest_weight = setup.largest_response, setup.largest_weight
        self.frame.settle_count = 0 if self.settle is None else self.settle.shape[0]
        self.frame.settle_points = _double_pointer(self.settle)

    def call(self, name, *args):
        capi.call(self.lib, name, ctypes.byref(self.frame), *args)


def terms_of(params, p):
    """The terms of the options' polynomial (the layout of the records)."""
    degree = params.get("degree", 1)
    dropped = len(tuple(params.get("drop_square", ()))) if degree == 2 else 0
    if degree == 0:
        return 1
    if degree == 1:
        return p + 1
    return (p + 2) * (p + 1) // 2 - dropped


class Part:
    """One partition as the library reads it: x predictor-major (float64),
    y, the prior weights (or None), its number and rows."""

    __slots__ = ("x", "y", "w", "m", "index")

    def __init__(self, index, x, y=None, w=None):
        x = np.asarray(x, dtype=np.float64)
        if x.ndim == 1:
            x = x[:, np.newaxis]
        self.index, self.m = index, x.shape[0]
        self.x = aligned(np.ascontiguousarray(x.T).reshape(-1))
        self.y = None if y is None else aligned(np.asarray(y, dtype=np.float64).reshape(-1))
        self.w = None if w is None else aligned(np.asarray(w, dtype=np.float64).reshape(-1))


def part_of(index, x, y, w, columns=None):
    """A Part from a block of arrays, or from a DataFrame partition and its
    columns (x, y, weights labels)."""
    if columns is not None:
        frame = x
        xcols, ycol, wcol = columns
        x = frame[xcols].to_numpy(dtype=np.float64)
        y = frame[ycol].to_numpy(dtype=np.float64)
        w = None if wcol is None else frame[wcol].to_numpy(dtype=np.float64)
    return Part(index, x, y, w)


def coordinates(frame, part):
    """The part's rows in the fit's coordinates, (p, m)."""
    p = frame.setup.p
    out = np.empty(p * part.m)
    frame.call("quarvel_part_rows", capi.ROWS_COORDINATES, part.m, part.x, None, None, None, None, None, 0, None,
               out)
    return out.reshape(p, part.m)


def distances(frame, part, point):
    out = np.empty(part.m)
    frame.call("quarvel_part_rows", capi.ROWS_DISTANCES, part.m, part.x, None, None, None, None, None, 1,
               aligned(point), out)
    return out


def _loaded(payload):
    """The library's model of a pass's bytes, loaded once per process."""
    digest = hashlib.sha256(payload).hexdigest()
    with _lock:
        handle = _models.get(digest)
        if handle is not None:
            return handle
    lib = capi.api()
    pointer = ctypes.c_void_p()
    capi.call(lib, "quarvel_model_load", payload, len(payload), ctypes.byref(pointer))
    handle = capi.Handle(lib, pointer)
    capi.call(lib, "quarvel_model_set_threads", pointer, 1)
    with _lock:
        _models[digest] = handle
        while len(_models) > _MODELS_KEPT:
            _models.pop(next(iter(_models)))
    return handle


def surface_at(payload, part):
    """The pass model's values at the part's rows (its fitted values)."""
    handle = _loaded(payload)
    values = np.empty(part.m)
    if part.m:
        capi.call(handle.lib, "quarvel_predict", handle.pointer, part.m, part.x, values, None)
    return values


# ---------------------------------------------------------------------------
# Exact selection: the r-th smallest of keys spread over the parts.

SAMPLE = 8     # steps of the order statistics a part sends around the rank sought
CAP = 4096     # keys inside a bracket a part sends as they are
WINDOW = 4096  # most keys a part sends around the rank sought (with the order statistics)
BUDGET = 1 << 22  # most window keys of all parts and tasks in one round (32 MB at the client)
OPERATOR_BUDGET = 1 << 27  # most numbers of the parts' operators at the client (1 GB)


def sample_positions(size, fraction, wide=True):
    """The 0-based ranks of the order statistics a part sends of `size`
    keys: around the rank where the one sought is expected (fraction of
    the way), SAMPLE steps of sqrt(size) / 2 on either side (parts whose
    keys are alike hold that rank within about sqrt(size) / 2 of it, so
    that the bracket they give holds a few sqrt(size) keys of each), then
    steps of 4, 16, 64, ... times that out to the ends (a part unlike the
    others narrows the bracket by a factor of 4 at least; not `wide`: the
    ends alone).  One partial selection around a point costs about a pass
    over the keys, each further one far from the others a good part of one."""
    centre = fraction * (size - 1)
    step = 0.5 * math.sqrt(size)
    near = centre + step * np.arange(-SAMPLE, SAMPLE + 1)
    far = step * SAMPLE * 4.0 ** np.arange(1, max(2, int(math.log(max(size, 2), 4)) + 1)) if wide else np.empty(0)
    positions = np.concatenate([near, centre - far, centre + far, [0, size - 1]]).round().astype(np.int64)
    return np.unique(np.clip(positions, 0, size - 1))


def summarise(keys, lo, hi, candidates, fraction=0.5, window=WINDOW):
    """What one part tells the selection about its keys: the count below
    the bracket [lo, hi], the counts below and at or below each candidate,
    and its keys inside the bracket (sorted), or, when they are more than
    CAP, some of their order statistics (the smallest and the largest among
    them, sample_positions) with their ranks."""
    bounded = np.isfinite(lo) or np.isfinite(hi)
    below = int(np.count_nonzero(keys < lo)) if bounded else 0
    inside = keys[(keys >= lo) & (keys <= hi)] if bounded else keys
    # The candidates lie inside the bracket: counted among the keys there.
    lt = [below + int(np.count_nonzero(inside < c)) for c in candidates]
    le = [below + int(np.count_nonzero(inside <= c)) for c in candidates]
    size = int(inside.size)
    if size <= CAP:
        return below, size, lt, le, np.sort(inside), None
    # With the order statistics, the keys whose ranks lie within a few
    # sqrt(size) of the rank sought: where the bracket the order statistics
    # of all parts give lies strictly inside each part's window, the keys
    # sent hold every key of the bracket, and the round ends the selection.
    centre = fraction * (size - 1)
    half = min(window // 2, int(4.0 * math.sqrt(size)) + 1)
    first, last = max(0, int(round(centre)) - half), min(size - 1, int(round(centre)) + half)
    # The first round of a selection (no bracket yet) trusts the parts to be
    # alike; the far order statistics come in later rounds.
    positions = np.unique(np.concatenate([sample_positions(size, fraction, bounded), [first, last]]))
    arranged = np.partition(inside, positions)
    window = (first, np.sort(arranged[first:last + 1]))
    return below, size, lt, le, None, (positions + 1, arranged[positions]), window


class Selection:
    """The order statistics of several tasks at once: task t asks for the
    ranks[t]-th smallest key of its key group.  Each round is one pass over
    the parts (`requests` to send, `take` what they return); a task is done
    when its value and the exact counts of keys below and at or below it
    are known."""

    def __init__(self, ranks, totals=None, parts=1):
        self.ranks = list(ranks)
        # The keys of a window: WINDOW, or fewer for many parts and tasks.
        self.window = int(min(WINDOW, max(256, BUDGET // max(1, parts * len(self.ranks)))))
        count = len(self.ranks)
        self.lo = [-math.inf] * count
        self.hi = [math.inf] * count
        self.candidates = [[] for _ in range(count)]
        self.value = [None] * count
        self.below = [None] * count   # keys < value
        self.at_most = [None] * count  # keys <= value
        # Where in its bracket the one sought is expected (from the counts).
        self.fraction = [0.5] * count if totals is None else \
            [(r - 1) / max(total - 1, 1) for r, total in zip(self.ranks, totals)]
        self.rounds = 0

    def open(self):
        return [t for t in range(len(self.ranks)) if self.below[t] is None]

    def requests(self):
        return {t: (self.lo[t], self.hi[t], tuple(self.candidates[t]), self.fraction[t], self.window)
                for t in self.open()}

    def take(self, summaries):
        """summaries: per part (in part order), a dict task -> summarise()."""
        self.rounds += 1
        if self.rounds > 64:
            raise RuntimeError("the distributed selection did not converge in 64 passes")
        for t in self.open():
            self._take_one(t, [s[t] for s in summaries])

    def _take_one(self, t, parts):
        r = self.ranks[t]
        below = sum(s[0] for s in parts)
        inside = sum(s[1] for s in parts)
        candidates = self.candidates[t]
        lt = [sum(s[2][j] for s in parts) for j in range(len(candidates))]
        le = [sum(s[3][j] for s in parts) for j in range(len(candidates))]
        for c, a, b in zip(candidates, lt, le):
            if a < r <= b:
                self._done(t, c, a, b)
                return
        if not 1 <= r - below <= inside:
            raise RuntimeError(f"selection of rank {r}: {below} keys below the bracket and {inside} inside it")
        if all(s[4] is not None for s in parts):
            merged = np.sort(np.concatenate([s[4] for s in parts]))
            value = float(merged[r - below - 1])
            self._done(t, value, below + int(np.searchsorted(merged, value, "left")),
                       below + int(np.searchsorted(merged, value, "right")))
            return
        lo, hi = self.lo[t], self.hi[t]
        for c, a, b in zip(candidates, lt, le):
            if a < r:
                lo = max(lo, c)
            if b >= r:
                hi = min(hi, c)
        # Bounds on the counts below each sampled value, from every part's
        # order statistics (a part that sent its keys: exact).
        values = np.unique(np.concatenate([s[4] if s[4] is not None else s[5][1] for s in parts]))
        upper_lt = np.full(values.size, below, dtype=np.int64)   # >= count(keys < v)
        lower_le = np.full(values.size, below, dtype=np.int64)   # <= count(keys <= v)
        for s in parts:
            if s[4] is not None:
                upper_lt += np.searchsorted(s[4], values, "left")
                lower_le += np.searchsorted(s[4], values, "right")
                continue
            ranks, sample = s[5]
            first_at_or_above = np.searchsorted(sample, values, "left")
            upper_lt += np.where(first_at_or_above < sample.size,
                                 ranks[np.minimum(first_at_or_above, sample.size - 1)] - 1, s[1])
            last_at_or_below = np.searchsorted(sample, values, "right") - 1
            lower_le += np.where(last_at_or_below >= 0, ranks[np.maximum(last_at_or_below, 0)], 0)
        sure_below = values[upper_lt < r]    # count(< v) < r: the value is >= v
        sure_above = values[lower_le >= r]   # count(<= v) >= r: the value is <= v
        if sure_below.size:
            lo = max(lo, float(sure_below.max()))
        if sure_above.size:
            hi = min(hi, float(sure_above.min()))
        if self._from_windows(t, parts, lo, hi, r):
            return
        self.lo[t], self.hi[t] = lo, hi
        # The rank sought within the new bracket, as the estimates place it.
        within = (values >= lo) & (values <= hi)
        if within.any():
            estimate_lo = float(((upper_lt + lower_le) / 2.0)[within].min())
            estimate_hi = float(((upper_lt + lower_le) / 2.0)[within].max())
            span = max(estimate_hi - estimate_lo, 1.0)
            self.fraction[t] = min(1.0, max(0.0, (r - estimate_lo) / span))
        if lo == hi:
            self.candidates[t] = [lo]
            return
        # Candidates counted exactly in the next pass: the sampled values
        # whose estimated counts lie nearest to the rank on either side.
        estimate = (upper_lt + lower_le) / 2.0
        within = (values > lo) & (values < hi)
        left = np.flatnonzero(within & (estimate < r))
        right = np.flatnonzero(within & (estimate >= r))
        chosen = list(values[left[-2:]]) + list(values[right[:2]])
        self.candidates[t] = [float(v) for v in chosen]

    def _from_windows(self, t, parts, lo, hi, r):
        """The selection from the keys the parts sent, when they hold every
        key of the bracket [lo, hi]: each part sent all of its keys inside
        the previous bracket, or a window of them around the rank sought
        whose ends lie strictly outside [lo, hi]."""
        if not (math.isfinite(lo) and math.isfinite(hi)):
            return False
        below, kept = 0, []
        for s in parts:
            keys = s[4]
            if keys is None:
                first, keys = s[6]
                if not (keys.size and keys[0] < lo and hi < keys[-1]):
                    return False
                below += s[0] + first
            else:
                below += s[0]
            start = int(np.searchsorted(keys, lo, "left"))
            below += start
            kept.append(keys[start:int(np.searchsorted(keys, hi, "right"))])
        merged = np.sort(np.concatenate(kept))
        if not 1 <= r - below <= merged.size:
            return False
        value = float(merged[r - below - 1])
        self._done(t, value, below + int(np.searchsorted(merged, value, "left")),
                   below + int(np.searchsorted(merged, value, "right")))
        return True

    def _done(self, t, value, below, at_most):
        self.value[t], self.below[t], self.at_most[t] = value, below, at_most


def select_round(keys_of, requests):
    """One part's answers to a round: keys_of(task) gives the task's keys."""
    out = {}
    cache = {}
    for t, (lo, hi, candidates, fraction, window) in requests.items():
        keys = keys_of(t, cache)
        out[t] = summarise(keys, lo, hi, candidates, fraction, window)
    return out


# ---------------------------------------------------------------------------
# The k-d tree's cells over the parts.

class Cut:
    """How cell `cell` is cut along coordinate k (1-based) at t: its lower
    child takes the rows with x_k < t, and those at t when `mode` is "le",
    or only the designated one (part, row) when it is "one"."""

    __slots__ = ("cell", "k", "t", "mode", "part", "row", "lower", "upper")

    def __init__(self, cell, k, t, mode, lower, upper, part=-1, row=-1):
        self.cell, self.k, self.t, self.mode = cell, k, t, mode
        self.lower, self.upper, self.part, self.row = lower, upper, part, row

    def __dask_tokenize__(self):
        return ("Cut", self.cell, self.k, self.t, self.mode, self.lower, self.upper, self.part, self.row)


def cells_of(coords, cuts, part_index):
    """The cell of every row of a part (coords (p, m)) under the cuts, in
    the order they were made."""
    m = coords.shape[1]
    cell = np.ones(m, dtype=np.int64)
    for cut in cuts:
        rows = np.flatnonzero(cell == cut.cell)
        if not rows.size:
            continue
        v = coords[cut.k - 1, rows]
        if cut.mode == "le":
            lower = v <= cut.t
        else:
            lower = v < cut.t
            if cut.mode == "one" and cut.part == part_index:
                lower |= rows == cut.row
        cell[rows[lower]] = cut.lower
        cell[rows[~lower]] = cut.upper
    return cell


def _distinct_two(values, largest):
    """The largest (smallest) value and the next distinct one (-inf / +inf
    when there is none)."""
    if not values.size:
        return (-math.inf, -math.inf) if largest else (math.inf, math.inf)
    if largest:
        top = values.max()
        rest = values[values < top]
        return float(top), float(rest.max()) if rest.size else -math.inf
    bottom = values.min()
    rest = values[values > bottom]
    return float(bottom), float(rest.min()) if rest.size else math.inf


def cell_summaries(coords, cell, wanted, dims):
    """Per wanted cell: its rows and, per cut coordinate, the two largest
    and two smallest distinct values."""
    out = {}
    for c in wanted:
        rows = np.flatnonzero(cell == c)
        entry = [int(rows.size)]
        for k in range(dims):
            v = coords[k, rows]
            entry.append(_distinct_two(v, True) + _distinct_two(v, False))
        out[c] = entry
    return out


def merge_distinct_two(a, b, largest):
    values = sorted({x for x in a + b if math.isfinite(x)}, reverse=largest)
    fill = -math.inf if largest else math.inf
    values += [fill, fill]
    return values[0], values[1]


def tie_summaries(coords, cell, requests, part_index):
    """Per request (cell, k, c, kind): "above" the smallest value > c,
    "below" the largest value < c; "at" the rows below c, at c, and the row
    at c first in the order of coordinates (then of parts and rows)."""
    out = {}
    for key, (c, k, t, kind) in requests.items():
        rows = np.flatnonzero(cell == c)
        v = coords[k - 1, rows]
        if kind == "above":
            larger = v[v > t]
            out[key] = float(larger.min()) if larger.size else math.inf
        elif kind == "below":
            smaller = v[v < t]
            out[key] = float(smaller.max()) if smaller.size else -math.inf
        else:
            at = rows[v == t]
            first = None
            if at.size:
                order = np.lexsort(tuple(coords[j, at] for j in reversed(range(coords.shape[0]))))
                row = int(at[order[0]])
                first = (tuple(float(x) for x in coords[:, row]), part_index, row)
            out[key] = (int(np.count_nonzero(v < t)), int(at.size), first)
    return out


# ---------------------------------------------------------------------------
# The work of the passes on a part (each returns a small summary, or a
# per-row array that the client keeps on the workers).

def w_summary(part):
    """Rows, the range of each predictor, the largest |y| and weight, the
    sum of the weights, and where a value is not finite or a weight
    negative (the first such row)."""
    p = part.x.size // max(part.m, 1) if part.m else 0
    x = part.x.reshape(p, part.m) if part.m else np.empty((0, 0))
    bad = None
    for name, values in (("x", x), ("y", part.y), ("weights", part.w)):
        if values is None or not values.size:
            continue
        finite = np.isfinite(values) if values.ndim == 1 else np.isfinite(values).all(axis=0)
        if not finite.all():
            bad = (name, int(np.argmin(finite)), "is not finite (NaN or infinite)")
            break
    if bad is None and part.w is not None and part.m and (part.w < 0).any():
        bad = ("weights", int(np.argmax(part.w < 0)), "is negative")
    if bad is not None or not part.m:
        return {"m": part.m, "bad": bad}
    return {"m": part.m, "bad": None, "low": x.min(axis=1), "high": x.max(axis=1),
            "largest_response": float(np.abs(part.y).max()),
            "largest_weight": float(part.w.max()) if part.w is not None else 1.0,
            "weight_sum": float(part.w.sum()) if part.w is not None else float(part.m),
            "positive": bool((part.w > 0).any()) if part.w is not None else True}


def w_raw_select(part, requests, p, tasks):
    """Selection over raw predictor columns: tasks[t] is the column."""
    x = part.x.reshape(p, part.m)
    return select_round(lambda t, cache: x[tasks[t]], requests)


def w_raw_sums(part, p, bounds):
    """Per column j with bounds (a, b, mean): the count and sum of the
    values strictly between a and b (mean None), or the sum of their
    squared deviations from the mean, each in units of 2^e."""
    x = part.x.reshape(p, part.m)
    out = {}
    for j, (a, b, mean, e) in bounds.items():
        v = x[j][(x[j] > a) & (x[j] < b)]
        v = np.ldexp(v, -e) if e else v
        # Squares beyond the largest double are infinite: the spread is then
        # taken again in units of a power of two.
        with np.errstate(over="ignore", invalid="ignore"):
            out[j] = float(np.sum(v)) if mean is None else float(np.sum((v - mean) * (v - mean)))
    return out


def w_cells(part, setup, cuts, wanted, dims):
    frame = Frame(setup)
    coords = coordinates(frame, part)
    return cell_summaries(coords, cells_of(coords, cuts, part.index), wanted, dims)


def w_cell_select(part, requests, setup, cuts, tasks):
    frame = Frame(setup)
    coords = coordinates(frame, part)
    cell = cells_of(coords, cuts, part.index)
    return select_round(lambda t, cache: coords[tasks[t][1] - 1, cell == tasks[t][0]], requests)


def w_ties(part, setup, cuts, requests):
    frame = Frame(setup)
    coords = coordinates(frame, part)
    return tie_summaries(coords, cells_of(coords, cuts, part.index), requests, part.index)


def w_vertex_select(part, requests, setup, points):
    """Selection over the squared distances to points[t], formed by the
    library a few points at a time (each call scales the part's rows once)."""
    frame = Frame(setup)
    tasks = sorted(requests)
    batch = max(1, min(len(tasks), (1 << 22) // max(part.m, 1)))
    found = {}

    def keys_of(t, cache):
        if t not in found:
            found.clear()
            start = tasks.index(t)
            chosen = tasks[start:start + batch]
            out = np.empty(len(chosen) * part.m)
            frame.call("quarvel_part_rows", capi.ROWS_DISTANCES, part.m, part.x, None, None, None, None, None,
                       len(chosen), aligned(points[chosen]), out)
            for i, c in enumerate(chosen):
                found[c] = out[i * part.m:(i + 1) * part.m]
        return found[t]

    return select_round(keys_of, {t: requests[t] for t in tasks})


def w_next_distance(part, setup, points, lasts):
    """Per point the smallest squared distance beyond `last` (inf: none)."""
    frame = Frame(setup)
    out = []
    for point, last in zip(points, lasts):
        d = distances(frame, part, point)
        beyond = d[d > last]
        out.append(float(beyond.min()) if beyond.size else math.inf)
    return out


def w_sums(part, setup, task, points, centres, radii, robust=None, response=None):
    """The library's records of the part for the fit points."""
    frame = Frame(setup)
    count = points.shape[0]
    stride = capi.sums_stride(setup.p, terms_of(setup.params, setup.p))
    out = np.empty(count * stride)
    y = part.y if response is None else aligned(response)
    frame.call("quarvel_part_sums", task, part.m, part.x, y, part.w, aligned(robust), count, aligned(points),
               aligned(centres), aligned(radii), out)
    return out.reshape(count, stride)


def w_witnesses(part, setup, robust=None):
    """The points of positive weight that hold the part's distinct points
    and values (for the polynomial the data determine)."""
    records = w_sums(part, setup, capi.SUMS_WITNESSES, np.zeros((1, setup.p)), None, np.array([math.inf]), robust)
    return witness_points(records[0], setup.p)


def witness_points(record, p):
    count = int(record[3])
    start = 4 + 2 * p
    slots = record[start:start + count * (p + 1)].reshape(count, p + 1)
    return slots[:, 1:].copy()


def w_rows(part, setup, payload, response=None):
    """Per row: the pass model's fitted value, then (the library's
    QUARVEL_ROWS_RESIDUALS) the residual, its weighted square and sqrt(w)
    |r|, in the fit's units: (4, m)."""
    frame = Frame(setup)
    fitted = surface_at(payload, part)
    out = np.empty(4 * part.m)
    out[:part.m] = fitted
    y = part.y if response is None else aligned(response)
    residuals = out[part.m:]
    frame.call("quarvel_part_rows", capi.ROWS_RESIDUALS, part.m, part.x, y, part.w, fitted, None, None, 0, None,
               residuals)
    return out.reshape(4, part.m)


def w_residual_select(part, requests, tasks, rows):
    """Selection over |r| (tasks[t] "absolute") or sqrt(w) |r| ("pseudo")."""
    return select_round(lambda t, cache: np.abs(rows[1]) if tasks[t] == "absolute" else rows[3], requests)


def w_robustness(part, setup, rows, scalars):
    frame = Frame(setup)
    out = np.empty(part.m)
    frame.call("quarvel_part_rows", capi.ROWS_ROBUSTNESS, part.m, None, None, None,
               aligned(rows[1]), None, aligned(scalars), 0, None, out)
    return out


def w_pseudo(part, setup, rows, robust, scalars, task):
    frame = Frame(setup)
    out = np.empty(part.m)
    frame.call("quarvel_part_rows", task, part.m, part.x, part.y, part.w, aligned(rows[0]), aligned(robust),
               aligned(scalars), 0, None, out)
    return float(np.sum(out)) if task == capi.ROWS_PSEUDO_FACTORS else out


def w_operator(part, payload, rows, what):
    """The part's share of the operator of the first pass's model (with its
    maps, `rows` rows): its triangle of W^-1/2 B' and/or its sums C, F, H
    and trace (`what`)."""
    handle = _loaded(payload)
    out = np.empty(capi.operator_doubles(rows, what))
    capi.call(handle.lib, "quarvel_part_operator", handle.pointer, what, part.m, part.x, part.w, out)
    return out


def w_weighted_squares(part, rows):
    return float(np.sum(rows[2]))


def w_weighted_squares_of(part, setup, payload, response=None):
    """The sum of w r^2 of the residuals of the pass model (of `response`
    when given), without keeping them."""
    return w_weighted_squares(part, w_rows(part, setup, payload, response))


def _numbers_in(value):
    """The numbers a result holds (arrays by their size, bytes in doubles)."""
    if isinstance(value, np.ndarray):
        return value.size
    if isinstance(value, bytes):
        return len(value) // 8
    if hasattr(value, "dask") and hasattr(value, "key"):
        # A delayed value: the bytes of a model sent with the pass.
        return sum(len(v) // 8 for v in value.dask.values() if isinstance(v, bytes))
    if isinstance(value, (FrameSetup, Cut)):
        return 16
    if isinstance(value, dict):
        return sum(_numbers_in(v) for v in value.values()) + len(value)
    if isinstance(value, (list, tuple)):
        return sum(_numbers_in(v) for v in value)
    return 1


def run_on_part(index, x, y, w, columns, work, args, extras):
    """A task of a pass: the partition's blocks as a Part, then `work`."""
    part = part_of(index, x, y, w, columns)
    return work(part, *args, *extras)


# ---------------------------------------------------------------------------
# The client: the passes of a fit.

class FitError(ValueError):
    """The data cannot be fitted (a value that is not finite, a negative
    weight, too few observations): raised before any fitting pass."""


def fit_order(p, parametric):
    """The predictors in the fit's order: the non-parametric ones, then the
    parametric ones in reverse order."""
    ordinary = [j for j in range(p) if j not in parametric]
    return ordinary + [j for j in reversed(range(p)) if j in parametric]


class DistributedFit:
    """The passes of one fit.  `parts` holds, per partition, the delayed
    blocks (x, y, weights or None) or a DataFrame partition with `columns`
    (the labels of x, y and weights)."""

    def __init__(self, parts, params, p, columns=None, progress=None):
        import dask

        self.dask = dask
        self.parts, self.columns = parts, columns
        self.params, self.p = dict(params), p
        self.order = fit_order(p, set(self.params.get("parametric", ())))
        self.dims = p - len(tuple(self.params.get("parametric", ())))
        self.passes = 0
        self.progress = progress
        self.standard_errors = True
        self.factor_declined = None  # why the model holds no factor (None: it holds one, or statistics "none")
        # The most numbers one part's result of a pass held (what crosses
        # the network from a part), and the vertex fits of each kind.
        self.largest_result = 0
        # Per pass: its work, the numbers sent to every part (the model's
        # bytes counted in doubles), those returned by all of them, and its
        # seconds on the client's clock (0 for a pass whose results stay on
        # the workers: its time goes to the pass that next waits for them).
        self.log = []
        self.vertex_fits = {"grown": 0, "about the centroid": 0, "pseudoinverse": 0}

    # One pass -------------------------------------------------------------

    def _tasks(self, work, args, extras=None):
        delayed = self.dask.delayed(run_on_part, pure=True)
        tasks = []
        for i, (x, y, w) in enumerate(self.parts):
            extra = () if extras is None else tuple(extras[i])
            tasks.append(delayed(i, x, y, w, self.columns, work, args, extra,
                                 dask_key_name=f"quarvel-fit-{work.__name__[2:]}-{self._token(work, args, extra)}-{i}"))
        return tasks

    def _token(self, work, args, extra):
        from dask.base import tokenize

        return tokenize(work.__name__, args, extra, self.parts, self.columns)

    def run(self, work, *args, extras=None):
        """Maps `work` over the parts (one pass); the results in part order."""
        start = time.perf_counter()
        results = self.dask.compute(*self._tasks(work, args, extras))
        self._step()
        sizes = [_numbers_in(r) for r in results]
        self.largest_result = max(self.largest_result, max(sizes, default=0))
        self.log.append((work.__name__[2:], _numbers_in(args), sum(sizes), time.perf_counter() - start))
        return list(results)

    def keep(self, work, *args, extras=None):
        """Maps `work` over the parts and keeps its per-row results on the
        workers: a delayed object per part."""
        kept = self.dask.persist(*self._tasks(work, args, extras))
        self._step()
        self.log.append((work.__name__[2:], _numbers_in(args), 0, 0.0))
        return list(kept)

    def _step(self):
        self.passes += 1
        if self.progress is not None:
            self.progress(self.passes)

    def select(self, ranks, work, *args, extras=None, totals=None):
        """The order statistics of several tasks (`work` answers a round);
        totals: the keys of each task, when known."""
        selection = Selection(ranks, totals, len(self.parts))
        while selection.open():
            summaries = self.run(work, selection.requests(), *args, extras=extras)
            selection.take(summaries)
        return selection

    # The data's numbers -------------------------------------------------

    def summaries(self):
        """Pass 0: the rows of each part, the ranges, the largest |y| and
        weight; data that cannot be fitted are refused here."""
        results = self.run(w_summary)
        for i, s in enumerate(results):
            if s["bad"] is not None:
                name, row, what = s["bad"]
                raise FitError(f"{name} in row {row} of partition {i} {what}: the data must be finite, the weights "
                               f">= 0 (use dropna on the collection to leave out missing values)")
        filled = [s for s in results if s["m"]]
        self.rows = [s["m"] for s in results]
        self.n = sum(self.rows)
        if not filled:
            raise FitError("the collection holds no rows")
        self.low = np.min([s["low"] for s in filled], axis=0)
        self.high = np.max([s["high"] for s in filled], axis=0)
        self.largest_response = max(s["largest_response"] for s in filled)
        self.largest_weight = max(s["largest_weight"] for s in filled)
        self.weight_sum = sum(s["weight_sum"] for s in filled)
        if not any(s["positive"] for s in filled):
            raise FitError("every weight is 0: nothing to fit")
        self.setup = FrameSetup(self.params, self.p, self.n, None, self.largest_response, self.largest_weight)
        # The options and n as a fit takes them (refused with the library's
        # reason), before any pass that fits.
        self.tree_of([], None)

    def scales(self):
        """The divisors of the predictors: with normalize and two or more
        predictors, the 10 %-trimmed standard deviation of each, from its
        order statistics at ceil(n / 10) and n - ceil(n / 10) - 1 (0-based)
        and the sums of the values between them; otherwise the predictors'
        unit."""
        n, p = self.n, self.p
        if not self.params.get("normalize", True) or p < 2:
            return np.full(p, self.predictor_unit())
        trim = math.ceil(0.1 * n)
        count = n - 2 * trim
        if count - 1 <= 0:
            raise FitError(f"n = {n} is too few to normalize {p} predictors")
        tasks = [j for j in range(p) for _ in (0, 1)]
        ranks = [trim + 1 if i % 2 == 0 else n - trim for i in range(2 * p)]
        sel = self.select(ranks, w_raw_select, p, tasks, totals=[n] * len(ranks))
        scales = np.empty(p)
        bounds = {}
        for j in range(p):
            a, b = sel.value[2 * j], sel.value[2 * j + 1]
            # The copies of a and b among the trimmed values.
            copies_a = sel.at_most[2 * j] - trim
            copies_b = (n - trim) - sel.below[2 * j + 1]
            if a == b:
                raise FitError(f"predictor {j} has a trimmed standard deviation of 0: it cannot be normalized")
            bounds[j] = (a, b, copies_a, copies_b)
        scales = self._trimmed_spreads(bounds, trim, count, 0)
        redo = {j: bounds[j] for j in range(p) if not (2.0 ** -400 <= scales[j] <= 2.0 ** 400)}
        if redo:
            units = {j: math.frexp(max(abs(a), abs(b)))[1] - 1 for j, (a, b, _, _) in redo.items()}
            again = self._trimmed_spreads(redo, trim, count, units)
            for j in redo:
                scales[j] = again[j]
        for j in range(p):
            if not (scales[j] > 0 and math.isfinite(scales[j])):
                raise FitError(f"predictor {j} has a trimmed standard deviation of {scales[j]}: it cannot be "
                               f"normalized")
        return scales

    def _trimmed_spreads(self, bounds, trim, count, units):
        """The standard deviations of the trimmed values of each column, in
        units of 2^e (units: e per column, or 0)."""
        unit = (lambda j: units[j]) if isinstance(units, dict) else (lambda j: 0)
        request = {j: (a, b, None, unit(j)) for j, (a, b, _, _) in bounds.items()}
        sums = self.run(w_raw_sums, self.p, request)
        means = {}
        for j, (a, b, ca, cb) in bounds.items():
            e = unit(j)
            total = sum(s[j] for s in sums) + ca * math.ldexp(a, -e) + cb * math.ldexp(b, -e)
            means[j] = total / count
        request = {j: (a, b, means[j], unit(j)) for j, (a, b, _, _) in bounds.items()}
        squares = self.run(w_raw_sums, self.p, request)
        out = {}
        for j, (a, b, ca, cb) in bounds.items():
            e = unit(j)
            da_, db_ = math.ldexp(a, -e) - means[j], math.ldexp(b, -e) - means[j]
            ss = sum(s[j] for s in squares) + ca * (da_ * da_) + cb * (db_ * db_)
            out[j] = math.ldexp(math.sqrt(ss / (count - 1)), e)
        return out if isinstance(units, dict) else np.array([out[j] for j in range(self.p)])

    def predictor_unit(self):
        """The unit 2^e of predictors a fit does not divide by their
        spreads: 1 unless the largest range lies beyond 2^64 or below
        2^-64, then that of the largest spread of a predictor's central 80 %
        (of the whole range when most values are tied)."""
        spread = max(2.0 * (0.5 * float(h) - 0.5 * float(l)) for l, h in zip(self.low, self.high))
        magnitude = max(max(abs(float(l)), abs(float(h))) for l, h in zip(self.low, self.high))
        size = spread if spread > 0 else magnitude
        if not (size > 0 and math.isfinite(size)):
            return 1.0
        e = math.frexp(size)[1] - 1
        if -64 <= e <= 64:
            return 1.0
        n = self.n
        low, high = (n - 1) // 10, n - 1 - (n - 1) // 10
        sel = self.select([r + 1 for j in range(self.p) for r in (low, high)], w_raw_select, self.p,
                          [j for j in range(self.p) for _ in (0, 1)])
        bulk = 0.0
        for j in range(self.p):
            central = 2.0 * (0.5 * sel.value[2 * j + 1] - 0.5 * sel.value[2 * j])
            if math.isfinite(central):
                bulk = max(bulk, central)
        if not bulk > 0:
            return math.ldexp(1.0, e)
        b = math.frexp(bulk)[1] - 1
        return math.ldexp(1.0, b if b < -64 or b > 64 else 0)

    # The tree -----------------------------------------------------------

    def ranges(self):
        """The range of each coordinate of the fit (its order, scaled)."""
        scales = self.setup.scales
        low = [float(self.low[j]) / scales[j] for j in self.order]
        high = [float(self.high[j]) / scales[j] for j in self.order]
        return np.array(low + high)

    def tree_of(self, cuts, cells):
        """The library's box and vertices of the cuts (cell order)."""
        frame = Frame(self.setup)
        cells = cells or 1
        dims = np.zeros(cells, dtype=np.intc)
        values = np.zeros(cells)
        for cut in cuts:
            dims[cut.cell - 1], values[cut.cell - 1] = cut.k, cut.t
        ranges = self.ranges() if self.setup.scales is not None else np.concatenate(
            [self.low[self.order], self.high[self.order]]).astype(np.float64)
        box = np.empty(2 * self.p)
        count = ctypes.c_int(0)
        room = cells * (1 << self.p) + (1 << self.p)
        coords = np.empty(room * self.p)
        frame.call("quarvel_parts_tree", ranges, cells, dims.ctypes.data_as(ctypes.c_void_p), values, box,
                   ctypes.byref(count), room, coords)
        return box, coords[: count.value * self.p].reshape(count.value, self.p)

    def build_tree(self):
        """The cells of the k-d tree, cut as a fit cuts them: breadth-first,
        each cell of more than floor(n span cell) rows at the median of its
        widest cut coordinate (ties by value: the lower child takes the rows
        below the cut and the one at it first in the order of coordinates);
        a smaller cell at a far value that stands apart from the rest."""
        n, p = self.n, self.p
        span, cell_fraction = float(self.params.get("span", 0.75)), float(self.params.get("cell", 0.2))
        leaf = math.floor(n * (span * cell_fraction))
        box, _ = self.tree_of([], None)
        capacity = max(n, 200, 1 << p)
        corners = 1 << p
        bounds = {1: (list(box[:p]), list(box[p:]))}
        cuts = []
        cell_count = 1
        pending = [1]
        while pending:
            level, pending = pending, []
            info = self._merge_cells(self.run(w_cells, self.setup, cuts, level, self.dims), level)
            decisions = {}
            medians = []
            for c in level:
                count, tops = info[c]
                lo, hi = bounds[c]
                if count <= leaf:
                    decisions[c] = self._isolated_cut(count, tops, lo, hi)
                    continue
                spreads = [tops[k][0] - tops[k][2] for k in range(self.dims)]
                k = int(np.argmax(spreads)) + 1
                medians.append((c, k, (count - 1) // 2 + 1))
            if medians:
                sel = self.select([r for _, _, r in medians], w_cell_select, self.setup, cuts,
                                  [(c, k) for c, k, _ in medians])
                decisions.update(self._median_cuts(medians, sel, info, bounds, cuts))
            for c in level:
                choice = decisions.get(c)
                if choice is None:
                    continue
                # Room in the tables for two cells and 2^(p-1) vertices.
                if capacity < cell_count + 2 or capacity < corners + (len(cuts) + 1) * corners // 2:
                    if capacity < cell_count + 2 or capacity < self.tree_of(cuts, cell_count)[1].shape[0] + corners / 2:
                        continue
                k, t, mode, part, row = choice
                cut = Cut(c, k, t, mode, cell_count + 1, cell_count + 2, part, row)
                cuts.append(cut)
                lo, hi = bounds[c]
                bounds[cut.lower] = (list(lo), hi[:k - 1] + [t] + hi[k:])
                bounds[cut.upper] = (lo[:k - 1] + [t] + lo[k:], list(hi))
                cell_count += 2
                pending += [cut.lower, cut.upper]
        self.cuts, self.cells = cuts, cell_count
        self.box, self.vertices = self.tree_of(cuts, cell_count)

    def _merge_cells(self, results, level):
        out = {}
        for c in level:
            count = sum(r[c][0] for r in results)
            tops = []
            for k in range(self.dims):
                entries = [r[c][1 + k] for r in results if r[c][0]]
                top = (-math.inf, -math.inf)
                bottom = (math.inf, math.inf)
                for e in entries:
                    top = merge_distinct_two(list(top), [e[0], e[1]], True)
                    bottom = merge_distinct_two(list(bottom), [e[2], e[3]], False)
                tops.append((top[0], top[1], bottom[0], bottom[1]))
            out[c] = (count, tops)
        return out

    def _isolated_cut(self, count, tops, lo, hi):
        """The cut of a leaf-sized cell at a value far from the rest of it
        (more than 2^20 times their spread away), or None."""
        if count < 3:
            return None
        for k in range(1, self.dims + 1):
            top, next_top, bottom, next_bottom = tops[k - 1]
            if not next_top > bottom:
                continue
            cell_lo, cell_hi = lo[k - 1], hi[k - 1]
            if top - next_top > 2.0 ** 20 * (next_top - bottom) and top != cell_lo and top != cell_hi:
                return (k, top, "lt", -1, -1)
            if next_bottom - bottom > 2.0 ** 20 * (top - next_bottom) and bottom != cell_lo and bottom != cell_hi:
                return (k, bottom, "le", -1, -1)
        return None

    def _median_cuts(self, medians, sel, info, bounds, cuts):
        """The cuts at the medians: a median that no other row of the cell
        equals and that lies inside the cell cuts there; otherwise by value."""
        decisions = {}
        tied = {}
        for i, (c, k, _) in enumerate(medians):
            t = sel.value[i]
            lo, hi = bounds[c][0][k - 1], bounds[c][1][k - 1]
            if sel.at_most[i] - sel.below[i] < 2 and t != lo and t != hi:
                decisions[c] = (k, t, "le", -1, -1)
            else:
                tied[c] = (k, t, lo, hi)
        if not tied:
            return decisions
        # A median on a bound of the cell cuts at the nearest value inside.
        inside = {c: (c, k, t, "above" if t == lo else "below") for c, (k, t, lo, hi) in tied.items()
                  if t == lo or t == hi}
        if inside:
            found = self.run(w_ties, self.setup, cuts, inside)
            for c in inside:
                k, t, lo, hi = tied[c]
                values = [r[c] for r in found]
                tied[c] = (k, min(values) if t == lo else max(values), lo, hi)
        at = {c: (c, k, t, "at") for c, (k, t, lo, hi) in tied.items() if lo < t < hi}
        if not at:
            return decisions
        found = self.run(w_ties, self.setup, cuts, at)
        for c in at:
            k, t, _, _ = tied[c]
            count = info[c][0]
            below = sum(r[c][0] for r in found)
            firsts = [r[c][2] for r in found if r[c][2] is not None]
            first = min(firsts)
            lower = below + 1
            mode = "one"
            if lower == count:
                lower, mode = below, "lt"
            if lower < 1 or lower >= count:
                continue
            decisions[c] = (k, t, mode, first[1], first[2])
        return decisions

    # The vertex fits ----------------------------------------------------

    def radii(self):
        """The squared radius of each vertex's neighbourhood: the k-th
        smallest squared distance (k = min(n, floor(n span))), widened by
        the span above 1."""
        n, span = self.n, float(self.params.get("span", 0.75))
        k = min(n, math.floor(n * span))
        points = self.vertices
        sel = self.select([k] * points.shape[0], w_vertex_select, self.setup, points, totals=[n] * points.shape[0])
        widening = span if span > 1.0 else 1.0
        radii = np.array([v * widening for v in sel.value])
        if not np.isfinite(radii).all():
            raise FitError("an observation lies so far from a vertex of the tree that its squared distance exceeds "
                           "the largest double: fit such data in memory")
        self.base_radii = radii

    def settle(self, robust=None):
        """The points that hold the distinct points and values of the
        observations of positive weight (the frame's settle points)."""
        found = self.run(w_witnesses, self.setup, extras=None if robust is None else [(r,) for r in robust])
        points = [f for f in found if f.shape[0]]
        return np.concatenate(points) if points else np.zeros((0, self.p))

    def _sums(self, setup, task, which, radii, centres=None, robust=None, response=None):
        """The records of every part for the vertices `which`, stacked as
        quarvel_parts_solve reads them (vertex, then part)."""
        points = self.vertices[which]
        extras = None
        if robust is not None or response is not None:
            extras = [(None if robust is None else robust[i], None if response is None else response[i])
                      for i in range(len(self.parts))]
        records = self.run(w_sums, setup, task, points, None if centres is None else centres, radii, extras=extras)
        return np.ascontiguousarray(np.stack(records, axis=1))  # (vertices, parts, stride)

    def _solve(self, frame, task, which, radii, records, centres=None):
        stride = capi.solve_stride(self.p, terms_of(self.params, self.p))
        out = np.empty(len(which) * stride)
        frame.call("quarvel_parts_solve", task, len(which), np.ascontiguousarray(self.vertices[which]),
                   None if centres is None else np.ascontiguousarray(centres), np.ascontiguousarray(radii),
                   len(self.parts), records.reshape(-1), out)
        return out.reshape(len(which), stride)

    def vertex_values(self, setup, robust=None, response=None):
        """The value and slopes at every vertex, as the vertex fits of a
        pass make them: (vertices, p + 1)."""
        p = self.p
        frame = Frame(setup)
        nv = self.vertices.shape[0]
        radii = self.base_radii.copy()
        values = np.zeros((nv, p + 1))
        solved = np.zeros((nv, capi.solve_stride(p, terms_of(self.params, p))))
        everyone = np.arange(nv)
        fits = everyone[radii > 0]
        if fits.size:
            records = self._sums(setup, capi.SUMS_DESIGN, fits, radii[fits], robust=robust, response=response)
            solved[fits] = self._solve(frame, capi.SOLVE_FIT, fits, radii[fits], records)
        # Neighbourhoods that do not determine the polynomial grow.
        grow = everyone[(radii == 0) | (solved[:, 0] == 1)]
        if grow.size:
            records = self._sums(setup, capi.SUMS_BEYOND, grow, radii[grow], robust=robust, response=response)
            grown = self._solve(frame, capi.SOLVE_GROW, grow, radii[grow], records)
            if (grown[:, 0] != 0).any():
                raise FitError("the observations of positive weight cannot determine the local polynomial")
            lasts = grown[:, 1]
            beyond = self.run(w_next_distance, setup, self.vertices[grow], lasts)
            for i, v in enumerate(grow):
                nearest = min(b[i] for b in beyond)
                last = lasts[i]
                radii[v] = nearest if math.isfinite(nearest) else (4.0 * last if last > 0 else math.inf)
            records = self._sums(setup, capi.SUMS_DESIGN, grow, radii[grow], robust=robust, response=response)
            solved[grow] = self._solve(frame, capi.SOLVE_FIT, grow, radii[grow], records)
        # Rank-deficient designs with slopes: again about their centroids.
        again = everyone[solved[:, 0] == 2]
        if again.size:
            centres = solved[again, 4 + p:4 + 2 * p]
            records = self._sums(setup, capi.SUMS_DESIGN, again, radii[again], centres=centres, robust=robust,
                                 response=response)
            moved = self._solve(frame, capi.SOLVE_FIT, again, radii[again], records, centres=centres)
            # The value, slopes and solution map; the rank decision stays the
            # first factorization's.
            solved[again, 3:4 + p] = moved[:, 3:4 + p]
            solved[again, 4 + 2 * p:] = moved[:, 4 + 2 * p:]
            solved[again, 0] = moved[:, 0]
        self.vertex_fits["grown"] += int(grow.size)
        self.vertex_fits["about the centroid"] += int(again.size)
        self.vertex_fits["pseudoinverse"] += int((solved[:, 2] == 1).sum())
        if (solved[:, 0] == 4).any():
            raise FitError("the singular value decomposition of a vertex's design failed")
        values[:] = solved[:, 3:4 + p]
        self.last_solve = solved
        # The solution maps, for the operator of the first pass.
        self.last_maps = np.ascontiguousarray(solved[:, 4 + 2 * p:])
        return values

    # Models of the passes -----------------------------------------------

    def assemble(self, setup, values, residual_squares=0.0, maps=None, operators=None, final=False):
        """The library's model of the parts (a handle), with the first pass's
        maps and the parts' operators when given.  A pass's model (not
        `final`) takes the approximate statistics, which need no operators:
        its surface alone is read."""
        if not final and setup.params.get("statistics", "approximate") != "none":
            setup = setup.replace(params=dict(setup.params, statistics="approximate", trace="approximate"))
        frame = Frame(setup)
        dims = np.zeros(self.cells, dtype=np.intc)
        cut_values = np.zeros(self.cells)
        for cut in self.cuts:
            dims[cut.cell - 1], cut_values[cut.cell - 1] = cut.k, cut.t
        ranges = self.ranges()
        flat = np.ascontiguousarray(values, dtype=np.float64).reshape(-1)
        parts = capi.ModelParts()
        parts.size = ctypes.sizeof(parts)
        parts.frame = ctypes.pointer(frame.frame)
        parts.ranges = _double_pointer(ranges)
        parts.cells = self.cells
        parts.cut_dimensions = dims.ctypes.data_as(ctypes.POINTER(ctypes.c_int))
        parts.cut_values = _double_pointer(cut_values)
        parts.vertices = values.shape[0]
        parts.vertex_values = _double_pointer(flat)
        parts.residual_squares = float(residual_squares)
        maps = None if maps is None else aligned(maps)
        operators = None if operators is None else aligned(np.concatenate([np.ravel(o) for o in operators]))
        parts.maps = _double_pointer(maps)
        parts.operator_parts = 0 if operators is None else len(self.parts)
        parts.operators = _double_pointer(operators)
        handle = capi.Handle(frame.lib, ctypes.c_void_p())
        capi.call(frame.lib, "quarvel_model_assemble", ctypes.byref(parts), ctypes.byref(handle.pointer))
        return handle

    @staticmethod
    def saved(handle):
        size = ctypes.c_size_t(0)
        capi.call(handle.lib, "quarvel_model_save", handle.pointer, None, ctypes.byref(size))
        buffer = ctypes.create_string_buffer(size.value)
        capi.call(handle.lib, "quarvel_model_save", handle.pointer, buffer, ctypes.byref(size))
        return buffer.raw[: size.value]

    def shipped(self, payload):
        """The bytes as one key of the graph, which every task takes."""
        return self.dask.delayed(payload, name="quarvel-pass-model-" + hashlib.sha256(payload).hexdigest())

    def medians(self, rows, kind):
        """The h-th and (h - 1)-th smallest |r| (kind "absolute") or
        sqrt(w) |r| ("pseudo"), h = floor(n / 2) + 1."""
        h = self.n // 2 + 1
        ranks = [h, h - 1] if h > 1 else [h, h]
        sel = self.select(ranks, w_residual_select, [kind, kind], extras=[(r,) for r in rows], totals=[self.n] * 2)
        return [sel.value[0], sel.value[1]]

    # The whole fit ------------------------------------------------------

    def fit_passes(self):
        """The passes of the fit proper, after the scales, the tree and the
        radii: each pass's vertex fits, fitted values and robustness
        weights, the pseudovalue fit, and the model."""
        family = self.params.get("family", "gaussian")
        iterations = int(self.params.get("iterations", 4)) if family == "symmetric" else 0
        statistics = self.params.get("statistics", "approximate")
        robust = None
        prior_settle = self.settle()
        setup = self.setup.replace(settle=prior_settle)
        self.scale_history = []
        operators = maps = None
        for j in range(iterations + 1):
            if j > 0:
                setup = self.setup.replace(settle=self.settle(robust))
            values = self.vertex_values(setup, robust)
            what = self.operators_wanted()
            if j == 0 and what:
                # The operator of the first pass (the prior weights): its
                # maps, and each part's triangle and products.
                maps = self.last_maps
                first = self.saved(self.assemble(setup, values, 0.0, maps))
                operators = self.run(w_operator, self.shipped(first), self.operator_rows(), what)
            payload = self.saved(self.assemble(setup, values))
            if iterations == 0:
                # Least squares: the residual sum of squares alone, in one pass.
                rows = None
                break
            rows = self.keep(w_rows, setup, self.shipped(payload))
            if j < iterations:
                scalars = self.medians(rows, "absolute")
                self.scale_history.append((payload, scalars))
                robust = self.keep(w_robustness, setup, extras=[(r, scalars) for r in rows])
        self.final_values, self.final_setup, self.final_robust = values, setup, robust
        if iterations > 0 and statistics != "none":
            # The pseudovalue fit behind the residual scale of a robust fit.
            medians = self.medians(rows, "pseudo")
            scalars = medians + [self.weight_sum]
            total = sum(self.run(w_pseudo, setup, extras=[(r, b, scalars, capi.ROWS_PSEUDO_FACTORS)
                                                         for r, b in zip(rows, robust)]))
            pseudo = self.keep(w_pseudo, setup, extras=[(r, b, scalars + [total], capi.ROWS_PSEUDOVALUES)
                                                       for r, b in zip(rows, robust)])
            pseudo_setup = self.setup.replace(settle=prior_settle)
            pseudo_values = self.vertex_values(pseudo_setup, None, pseudo)
            pseudo_payload = self.saved(self.assemble(pseudo_setup, pseudo_values))
            rss = sum(self.run(w_weighted_squares_of, pseudo_setup, self.shipped(pseudo_payload),
                               extras=[(r,) for r in pseudo]))
        elif rows is None:
            rss = sum(self.run(w_weighted_squares_of, setup, self.shipped(payload)))
        else:
            rss = sum(self.run(w_weighted_squares, extras=[(r,) for r in rows]))
        self.model = self.assemble(setup, values, rss, maps, operators, final=True)
        self.payload = self.saved(self.model)
        return self.model

    def operator_rows(self):
        """The rows of the operator's maps: the vertices' values and slopes."""
        return int(self.vertices.shape[0]) * (self.p + 1)

    def exact_wanted(self):
        """Whether the statistics or the trace are the exact ones (trace
        "auto": exact below 500 rows, as quarvel_fit decides)."""
        if self.params.get("statistics", "approximate") == "none":
            return False
        trace = self.params.get("trace", "auto")
        return (self.params.get("statistics") == "exact" or trace == "exact"
                or (trace == "auto" and self.n < 500))

    def operators_refused(self):
        """Why the parts' operators cannot be formed (None: they can): an
        operator of more rows than the library forms a factor for, or parts
        whose operators would not fit in the client's budget."""
        rows = self.operator_rows()
        if rows > capi.LOW_RANK_LIMIT:
            return (f"the operator's factor and products, which the library forms for at most "
                    f"{capi.LOW_RANK_LIMIT} rows (vertices x (p + 1)); this fit's has {rows}")
        numbers = len(self.parts) * capi.operator_doubles(rows, self.operator_contents())
        if numbers > OPERATOR_BUDGET:
            return (f"the {rows} x {rows} sums of each of the {len(self.parts)} partitions ({numbers * 8 >> 20} MB "
                    f"at the client, above its {OPERATOR_BUDGET * 8 >> 20} MB); fewer, larger partitions need less")
        return None

    def operator_contents(self):
        """What the parts' operators hold: the triangles behind standard
        errors (unless declined) and the products behind the exact
        statistics or trace (when asked for)."""
        if self.params.get("statistics", "approximate") == "none":
            return 0
        return ((capi.OPERATOR_FACTOR if self.standard_errors else 0)
                | (capi.OPERATOR_PRODUCTS if self.exact_wanted() else 0))

    def operators_wanted(self):
        """What the fit's operator pass forms (operator_contents; 0: no
        pass): nothing where the operators cannot be formed
        (operators_refused), which a fit wanting the exact statistics has
        refused before its passes.  Why the model holds no factor is kept in
        factor_declined."""
        what = self.operator_contents()
        if self.params.get("statistics", "approximate") != "none" and not self.standard_errors:
            self.factor_declined = "the fit was made with standard_errors=False"
        if what:
            refused = self.operators_refused()
            if refused is not None:
                self.factor_declined = refused
                return 0
        return what
        if not self.standard_errors:
            self.factor_declined = "the fit was made with standard_errors=False"
            return False
        refused = self.operators_refused()
        if refused is not None:
            self.factor_declined = refused
            return False
        return True
