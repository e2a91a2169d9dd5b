"""Statuses that quarveldll writes to its error argument, and the exception
that carries one of them to Python."""

# The meaning of every status, worded as in include/quarvel.h.
STATUS_MEANINGS = {
    1: "reserved for an invalid combination of degree and dropped squared terms; "
    "cannot occur through this entry, whose options are fixed",
    2: "reserved for an invalid combination of degree and dropped squared terms; "
    "cannot occur through this entry, whose options are fixed",
    3: "p is 0: there is no predictor to smooth over.",
    4: "p is not a finite number, is negative, or is above 8.",
    5: "n is not a finite number or outside the int range, n < 1, or there are too few observations: "
    "the neighbourhood floor(0.75 n) holds fewer points than the local line has terms (p + 1), or, "
    "for p >= 2, the trimmed standard deviation has no positive divisor (n - 2 ceil(n / 10) - 1 <= 0).",
    6: "m is not a finite number, is negative, or is outside the int range.",
    7: "x or y holds a NaN or an infinite value.",
    8: "p >= 2 and a predictor's trimmed spread is 0, so the scaled data would be infinite.",
    9: "memory could not be allocated (or a size would overflow).",
    10: "a required address is null: arguments 1 to 8, 10 and 12 (an array whose count is 0 may be null).",
    11: "reserved for an unrecognised option; cannot occur through this entry, whose options are fixed",
    12: "an unexpected internal failure (not expected to occur).",
    13: "a fitted value lies beyond the largest double (responses near it whose local fits overshoot it), "
    "or p >= 2 and a predictor value divided by its trimmed spread does (an outlier more than about "
    "1e308 spreads away): the result cannot be represented.",
}


class QuarvelError(Exception):
    """quarveldll reported a failure.

    Attributes:
      status   the number the library wrote to its error argument (an int
               when it is a whole number, otherwise the float as written)
      meaning  what that number means, or a note that it is unknown
    """

    def __init__(self, status):
        status = float(status)
        self.status = int(status) if status.is_integer() else status
        self.meaning = STATUS_MEANINGS.get(self.status, "unknown status")
        super().__init__(f"quarveldll failed with status {self.status}: {self.meaning}")


def raise_for_status(error):
    """Raises QuarvelError when the error argument, preset to 0, came back
    holding anything else (NaN included)."""
    if error != 0:
        raise QuarvelError(error)
