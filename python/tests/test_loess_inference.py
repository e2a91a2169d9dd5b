"""Span selection and the intervals of predictions, on simulated data whose
truth is known."""

import numpy as np
import pytest

import quarvel
from test_loess import same_doubles


def test_select_span_prefers_a_smaller_span_for_fine_structure():
    rng = np.random.default_rng(8)
    x = np.sort(rng.uniform(0.0, 1.0, 300))
    noise = 0.2 * rng.standard_normal(x.size)
    wiggly = quarvel.select_span(x, np.sin(12.0 * np.pi * x) + noise)
    line = quarvel.select_span(x, 2.0 * x + noise)
    # Six waves need neighbourhoods well under a twelfth of the data; for a
    # line the criterion is nearly flat from span 0.3 on.
    assert wiggly.span <= 0.1 and line.span >= 0.3


@pytest.mark.parametrize("criterion", ["aicc", "gcv"])
def test_the_chosen_span_has_the_smallest_score_and_its_fit_is_returned(criterion):
    rng = np.random.default_rng(3)
    x = rng.uniform(0.0, 10.0, 150)
    y = np.sin(x) + 0.3 * rng.standard_normal(x.size)
    spans = [0.2, 0.35, 0.5, 0.8]
    best = quarvel.select_span(x, y, spans=spans, criterion=criterion, degree=2)
    table = best.table
    assert list(table["span"]) == spans
    assert best.span == spans[int(np.argmin(table[criterion]))]
    refit = quarvel.Loess(span=best.span, degree=2).fit(x, y)
    assert same_doubles(best.model.fitted_, refit.fitted_)
    row = table[table["span"] == best.span].iloc[0]
    assert row["enp"] == refit.enp_ and row["residual_sd"] == refit.residual_sd_
    n, rss, trace = len(x), row["rss"], row["trace"]
    np.testing.assert_allclose(row["gcv"], n * rss / (n - trace) ** 2, rtol=1e-12)
    np.testing.assert_allclose(row["aicc"], np.log(rss / n) + 1 + 2 * (trace + 1) / (n - trace - 2), rtol=1e-12)


def test_the_default_candidates_run_from_the_smallest_usable_span_to_one():
    rng = np.random.default_rng(1)
    x = rng.uniform(0.0, 1.0, 40)
    best = quarvel.select_span(x, x + rng.standard_normal(40), degree=2)
    spans = np.asarray(best.table["span"])
    assert spans[-1] == 1.0 and np.all(np.diff(spans) > 0)
    # Degree 2 in one predictor has 3 terms: floor(40 span) >= 3 from 0.1 on.
    np.testing.assert_allclose(spans[0], 0.1)


# Simulated repetitions: y = f(x) + N(0, 0.5^2), f linear (which local lines
# fit without bias, so that the intervals' coverage is theirs alone).
REPETITIONS, N, SIGMA = 150, 100, 0.5


@pytest.mark.parametrize("kind", ["confidence", "prediction"])
@pytest.mark.parametrize("surface", ["interpolate", "direct"])
def test_interval_coverage_is_near_its_level(kind, surface):
    rng = np.random.default_rng(42)
    x = np.linspace(0.0, 1.0, N)
    points = np.linspace(0.05, 0.95, 12)
    truth = lambda v: 1.0 + 3.0 * v
    covered = []
    for _ in range(REPETITIONS):
        y = truth(x) + SIGMA * rng.standard_normal(N)
        pred = quarvel.Loess(span=0.4, surface=surface).fit(x, y).predict(points, se=True)
        lower, upper = pred.interval(0.9, kind=kind)
        target = truth(points) + (SIGMA * rng.standard_normal(points.size) if kind == "prediction" else 0.0)
        covered.append((lower <= target) & (target <= upper))
    coverage = np.mean(covered)
    # 1800 intervals: the standard error of the coverage is about 0.007 (more
    # with the correlation between neighbouring points).
    assert 0.86 <= coverage <= 0.94, coverage


def test_standard_errors_shrink_with_more_data_and_scale_with_the_noise():
    rng = np.random.default_rng(6)
    points = np.linspace(0.2, 0.8, 5)

    def se(n, sigma):
        x = np.linspace(0.0, 1.0, n)
        y = np.sin(3 * x) + sigma * rng.standard_normal(n)
        model = quarvel.Loess(span=0.5).fit(x, y)
        pred = model.predict(points, se=True)
        return np.asarray(pred.se) / pred.residual_scale

    # se / s depends on the design only: the same for any noise level.
    np.testing.assert_allclose(se(200, 0.1), se(200, 2.0), rtol=1e-12)
    assert np.all(se(800, 0.5) < 0.6 * se(200, 0.5))
