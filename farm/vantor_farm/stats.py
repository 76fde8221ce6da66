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


class Sequential:
    """Two one-sided sequential probability ratio tests on paired
    differences d (new version less old), under a normal model: mean 0
    against +margin, and mean 0 against -margin. The variance is estimated
    as the differences come: each ratio is that of the likelihoods with the
    variance that fits each hypothesis best, which keeps the error rates
    near alpha and beta from the first pairs on, where the plain estimate
    is often too small. The first test to accept its alternative gives
    "better" or "worse"; both accepting 0 gives "the same"; neither decides
    before min_pairs differences. A test that has decided keeps its
    decision."""

    def __init__(self, margin, alpha=0.05, beta=0.05, min_pairs=10):
        if not margin > 0:
            raise ValueError("the margin must be above 0")
        if not (0 < alpha < 1 and 0 < beta < 1):
            raise ValueError("alpha and beta must be between 0 and 1")
        self.margin, self.alpha, self.beta = margin, alpha, beta
        self.min_pairs = max(2, min_pairs)
        self.upper = math.log((1 - beta) / alpha)   # accept the alternative
        self.lower = math.log(beta / (1 - alpha))   # accept 0
        # A variance of zero so far (equal differences) would make either
        # ratio infinite: a small floor, in the margin's units, stands in.
        self.floor = (margin * 1e-3) ** 2
        self.n, self.mean, self._squares = 0, 0.0, 0.0
        self.better = self.worse = None  # each test's verdict: True, False or None
        self.ratios = (0.0, 0.0)         # the two log likelihood ratios
        self.decision = None
        self.decided_at = None

    def _spread(self, centre):
        """The mean squared distance of the differences from centre, with
        their variance held to the floor."""
        return max(self._squares / self.n, self.floor) + (self.mean - centre) ** 2

    def add(self, d):
        """Takes the next difference; returns the decision so far: None,
        "better", "worse" or "the same"."""
        if self.decision is not None:
            return self.decision
        self.n += 1
        delta = d - self.mean
        self.mean += delta / self.n
        self._squares += delta * (d - self.mean)
        if self.n < self.min_pairs:
            return None
        null = self._spread(0.0)
        up = self.n / 2 * math.log(null / self._spread(self.margin))
        down = self.n / 2 * math.log(null / self._spread(-self.margin))
        self.ratios = (up, down)
        if self.better is None:
            self.better = True if up >= self.upper else False if up <= self.lower else None
        if self.worse is None:
            self.worse = True if down >= self.upper else False if down <= self.lower else None
        if self.better:
            self.decision = "better"
        elif self.worse:
            self.decision = "worse"
        elif self.better is False and self.worse is False:
            self.decision = "the same"
        if self.decision is not None:
            self.decided_at = self.n
        return self.decision
