"""Dates and durations as predictors: converted to days (dates from the
earliest of the fit's x), recorded in the model so that new points, scores,
saved and unpickled models convert the same way, and named in the summary."""

import pathlib
import pickle

import numpy as np
import pandas as pd
import pytest

import quarvel
from test_loess import same_doubles
from test_loess_data import with_header

CO2 = pathlib.Path(__file__).resolve().parents[2] / "examples" / "data" / "co2.csv"


@pytest.fixture(scope="module")
def co2():
    """The Mauna Loa record, weekly from 1958-03-29, indexed by its dates,
    with its 59 missing weeks."""
    table = pd.read_csv(CO2)
    dates = pd.to_datetime(table["date"].astype(str), format="%Y%m%d")
    return pd.Series(table["co2"].to_numpy(), index=pd.DatetimeIndex(dates, name="date"), name="co2")


def days(dates, origin):
    return ((pd.DatetimeIndex(dates) - origin) / pd.Timedelta(days=1)).to_numpy()


def test_a_date_index_is_fitted_in_days_since_the_first_observation(co2):
    model = quarvel.Loess(span=0.1, missing="drop").fit(co2.index, co2)
    origin = co2.index.min()
    by_hand = quarvel.Loess(span=0.1, missing="drop").fit(days(co2.index, origin), co2.to_numpy())
    assert same_doubles(model.fitted_.to_numpy(), by_hand.fitted_) and model.fitted_.index.equals(co2.index)

    new = pd.date_range("1960-01-01", "2001-01-01", freq="90D")
    assert same_doubles(model.predict(new), by_hand.predict(days(new, origin)))
    summary = model.summary()
    assert "date in days since 1958-03-29" in summary, summary
    # New points of another resolution are the same instants.
    assert same_doubles(model.predict(new.to_numpy().astype("datetime64[s]")), model.predict(new))

    # Saved and unpickled models convert new points as the original does.
    for copy in (quarvel.Loess.from_bytes(model.to_bytes()), pickle.loads(pickle.dumps(model))):
        assert same_doubles(copy.predict(new), model.predict(new)) and copy.summary() == summary
    held_out = co2.iloc[::7].dropna()
    assert model.score(held_out.index, held_out) == by_hand.score(days(held_out.index, origin), held_out.to_numpy())
    with pytest.raises(TypeError, match="holds numbers and the model has a predictor of dates"):
        model.predict(days(new, origin))


def frame_with_dates():
    rng = np.random.default_rng(2)
    n = 200
    when = pd.Timestamp("2020-03-01") + pd.to_timedelta(np.sort(rng.uniform(0, 400, n)), unit="D")
    temperature = rng.uniform(-5, 30, n)
    y = np.sin(np.arange(n) / 20) + 0.05 * temperature + 0.1 * rng.standard_normal(n)
    return pd.DataFrame({"when": when, "temperature": temperature}), y


# Each case: x as the user has it, and the same predictors in days as numbers.
def date_cases():
    frame, y = frame_with_dates()
    in_days = days(frame["when"], frame["when"].min())
    both = np.column_stack([in_days, frame["temperature"]])
    paris = frame["when"].dt.tz_localize("Europe/Paris")
    utc_days = days(paris.dt.tz_convert("UTC").dt.tz_localize(None), paris.dt.tz_convert("UTC").min()
                    .tz_localize(None))
    elapsed = frame["when"] - pd.Timestamp("2020-01-01")
    return {
        "a frame with a datetime column": (frame, both, y),
        "a datetime Series with a time zone": (paris, utc_days, y),
        "a timedelta Series": (elapsed, (elapsed / pd.Timedelta(days=1)).to_numpy(), y),
        "a datetime64[D] array": (frame["when"].to_numpy().astype("datetime64[D]"),
                                  days(frame["when"].dt.floor("D"), frame["when"].dt.floor("D").min()), y),
    }


@pytest.mark.parametrize("case", list(date_cases()))
def test_dates_and_durations_in_every_form_are_days(case):
    x, numbers, y = date_cases()[case]
    model = quarvel.Loess(span=0.4).fit(x, y)
    by_hand = quarvel.Loess(span=0.4).fit(numbers, y)
    assert same_doubles(np.asarray(model.fitted_), by_hand.fitted_)
    new = x.iloc[::9] if hasattr(x, "iloc") else x[::9]
    expected = by_hand.predict(numbers[::9], se=True)
    again = quarvel.Loess.from_bytes(model.to_bytes()).predict(new, se=True)
    assert same_doubles(again.values, expected.values) and same_doubles(again.se, expected.se)


def test_new_points_of_another_kind_are_refused():
    frame, y = frame_with_dates()
    model = quarvel.Loess(span=0.4).fit(frame, y)
    with pytest.raises(TypeError, match="'when' holds durations and the model's predictor holds dates"):
        model.predict(frame.assign(when=frame["when"] - frame["when"].min()))
    with pytest.raises(TypeError, match="with a time zone and the model was fitted on dates without one"):
        model.predict(frame.assign(when=frame["when"].dt.tz_localize("UTC")))
    numeric = quarvel.Loess(span=0.4).fit(frame.assign(when=np.arange(len(frame), dtype=float)), y)
    with pytest.raises(TypeError, match="'when' holds dates and the model's predictor holds numbers"):
        numeric.predict(frame)


@pytest.mark.parametrize("time", [[{"kind": "datetime", "origin": "not a date", "utc": False}],
                                  [{"kind": "datetime", "origin": "2001-01-01"}],
                                  [{"kind": "weeks"}], [None], "days", [{"kind": "timedelta"}] * 2])
def test_a_saved_model_with_a_damaged_conversion_is_refused(co2, time):
    # The conversions are a field of the saved header of their own, absent
    # from models without dates (whose bytes are as they were before).
    plain = quarvel.Loess().fit(np.arange(30.0), np.sin(np.arange(30.0))).to_bytes()
    assert b'"time"' not in plain
    good = quarvel.Loess(missing="drop").fit(co2.index, co2).to_bytes()
    with pytest.raises(ValueError, match=r"header.*\btime\b"):
        quarvel.Loess.from_bytes(with_header(good, time=time))
