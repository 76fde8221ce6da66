"""The answer's arithmetic: a mean with its 95 % confidence interval, the
paired difference of two versions on the same seeds, and the sequential
test that says whether one version is better than the other."""

import math

CONFIDENCE = 0.95


def _continued_fraction(x, a, b):
    """The continued fraction of the regularized incomplete beta function
    (modified Lentz's method)."""
    tiny = 1e-300
    c, d = 1.0, 1.0 - (a + b) * x / (a + 1.0)
    d = 1.0 / (d if abs(d) > tiny else tiny)
    value = d
    for m in range(1, 300):
        for numerator in (m * (b - m) * x / ((a + 2 * m - 1) * (a + 2 * m)),
                          -(a + m) * (a + b + m) * x / ((a + 2 * m) * (a + 2 * m + 1))):
            d = 1.0 + numerator * d
            d = 1.0 / (d if abs(d) > tiny else tiny)
            c = 1.0 + numerator / c
            c = c if abs(c) > tiny else tiny
            value *= c * d
        if abs(c * d - 1.0) < 1e-15:
            break
    return value


def _incomplete_beta(x, a, b):
    """I_x(a, b), the regularized incomplete beta function."""
    if x <= 0.0:
        return 0.0
    if x >= 1.0:
        return 1.0
    front = math.exp(math.lgamma(a + b) - math.lgamma(a) - math.lgamma(b)
                     + a * math.log(x) + b * math.log1p(-x))
    if x < (a + 1.0) / (a + b + 2.0):
        return front * _continued_fraction(x, a, b) / a
    return 1.0 - front * _continued_fraction(1.0 - x, b, a) / b


def t_cdf(t, df):
    """P(T <= t) for Student's t with df degrees of freedom."""
    tail = 0.5 * _incomplete_beta(df / (df + t * t), df / 2.0, 0.5)
    return 1.0 - tail if t > 0 else tail


def t_quantile(p, df):
    """The t with P(T <= t) = p, for 0.5 <= p < 1, by bisection."""
    low, high = 0.0, 1.0
    while t_cdf(high, df) < p:
        low, high = high, high * 2.0
    for _ in range(200):
        middle = (low + high) / 2.0
        if t_cdf(middle, df) < p:
            low = middle
        else:
            high = middle
        if high - low < 1e-12 * max(1.0, high):
            break
    return (low + high) / 2.0


def describe(values):
    """n, mean, sd and the 95 % interval of the mean (Student's t) of a list
    of numbers; sd and the interval are None below two values."""
    n = len(values)
    if n == 0:
        return {"n": 0, "mean": None, "sd": None, "low": None, "high": None}
    mean = math.fsum(values) / n
    if n < 2:
        return {"n": 1, "mean": mean, "sd": None, "low": None, "high": None}
    sd = math.sqrt(math.fsum((v - mean) ** 2 for v in values) / (n - 1))
    half = t_quantile(0.5 + CONFIDENCE / 2.0, n - 1) * sd / math.sqrt(n)
    return {"n": n, "mean": mean, "sd": sd, "low": mean - half, "high": mean + half}


def differences(first, other):
    """The paired differences other - first, in seed order, on the seeds
    that both have; first and other map seeds to values."""
    return [(seed, other[seed] - first[seed]) for seed in sorted(first.keys() & other.keys())]


def paired(first, other, lower_is_better=False):
    """other against first on the seeds that both have: the differences
    other - first described as describe does, the pairs themselves, and
    the seeds where other did better (wins), worse (losses) or the same
    (draws), higher being better unless lower_is_better."""
    pairs = differences(first, other)
    ahead = [-d if lower_is_better else d for _, d in pairs]
    return {**describe([d for _, d in pairs]), "pairs": pairs,
            "wins": sum(1 for d in ahead if d > 0), "losses": sum(1 for d in ahead if d < 0),
            "draws": sum(1 for d in ahead if d == 0)}


def judged(row, lower_is_better=False):
    """"better", "worse" or "unclear": whether the 95 % interval of the
    mean difference (a row of describe) leaves 0 behind, and on which side."""
    if row["low"] is None:
        return "unclear"
    if row["low"] > 0:
        return "worse" if lower_is_better else "better"
    if row["high"] < 0:
        return "better" if lower_is_better else "worse"
    return "unclear"


class Sequential:
    """Two one-sided sequential probability ratio tests on paired
    differences d (new version less old) under a normal model: mean 0
    against +margin ("up"), and mean 0 against -margin ("down"), Wald's
    bounds from alpha and beta. With a known variance s2 the log-likelihood
    ratio of the up test after n differences of sum S is
    margin / s2 * (S - n * margin / 2), the down test's the same of -S.
    The variance is not known: the ratio takes 1/s2 as (n - 3) / Q, Q the
    differences' squared distances from their mean summed, which is an
    unbiased estimate of 1/s2 and, since a normal sample's mean and spread
    are independent, makes each ratio an unbiased estimate of the ratio
    that knew the variance. So it decides about as soon as a test that knew
    the variance would, near the margin and far from it, where the plain
    estimate 1/s2 (too small a variance too often) would decide too early
    and wrongly more often than alpha says.

    The test that accepts its alternative gives "better" or "worse" (up is
    better unless lower_is_better); both accepting 0 gives "same"; neither
    decides before min_pairs differences (at least 4, for the estimate to
    exist). A test that has decided keeps its decision and its ratio."""

    def __init__(self, margin, alpha=0.05, beta=0.05, min_pairs=10, lower_is_better=False):
        if not margin > 0:
            raise ValueError("the margin must be above 0")
        if not (0 < alpha < 1 and 0 < beta < 1):
            raise ValueError("alpha and beta must be between 0 and 1")
        self.margin, self.alpha, self.beta = margin, alpha, beta
        self.lower_is_better = lower_is_better
        self.min_pairs = max(4, min_pairs)
        self.upper = math.log((1 - beta) / alpha)   # accept the alternative
        self.lower = math.log(beta / (1 - alpha))   # accept 0
        # Differences all equal (no spread so far) would make the ratios
        # infinite: a small variance, in the margin's units, stands in.
        self.floor = (margin * 1e-3) ** 2
        self.n, self.mean, self._squares = 0, 0.0, 0.0
        # each test: the difference it tests against 0, its log-likelihood
        # ratio, and whether it accepted that difference (None: not yet)
        self.tests = {"up": {"difference": margin, "llr": 0.0, "accepted": None},
                      "down": {"difference": -margin, "llr": 0.0, "accepted": None}}
        self.decision = None
        self.decided_at = None

    def add(self, d):
        """Takes the next difference; returns the decision so far: None,
        "better", "worse" or "same"."""
        if self.decision is not None:
            return self.decision
        self.n += 1
        delta = d - self.mean
        self.mean += delta / self.n
        self._squares += delta * (d - self.mean)
        if self.n < self.min_pairs:
            return None
        inverse = min((self.n - 3) / self._squares if self._squares > 0 else math.inf,
                      1 / self.floor)
        total = self.mean * self.n
        for test in self.tests.values():
            if test["accepted"] is not None:
                continue
            m = test["difference"]
            test["llr"] = m * inverse * (total - self.n * m / 2)
            if test["llr"] >= self.upper:
                test["accepted"] = True
            elif test["llr"] <= self.lower:
                test["accepted"] = False
        better, worse = ("down", "up") if self.lower_is_better else ("up", "down")
        if self.tests[better]["accepted"]:
            self.decision = "better"
        elif self.tests[worse]["accepted"]:
            self.decision = "worse"
        elif self.tests[better]["accepted"] is False and self.tests[worse]["accepted"] is False:
            self.decision = "same"
        if self.decision is not None:
            self.decided_at = self.n
        return self.decision
