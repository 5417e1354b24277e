#!/usr/bin/python3
"""A model of the network fit (src/classify/networks/network_fit.h) in numpy, written
apart from it: the tests compare the program's fit with this one.

usage: fit_network_weights_model.py [--ham-ceiling OUTPUT SHARE] [--report FILE]
                                    [--strengths S,S,...] [--prior FILE]
                                    [--penalty-scale FILE]
                                    HAM_INPUTS SPAM_INPUTS OUT

HAM_INPUTS and SPAM_INPUTS hold one message per line, the network's inputs
separated by blanks (`halvorn-classify --inputs CLASS`): class 0 and class 1.
The network is read as one sigmoid neuron, as it computes it (Alpha 1, the
bias after the input weights). The fit:
  - logistic loss, each class weighing half whatever its size;
  - weights start at 0 and Newton steps follow, so an input that never fires
    in training keeps its prior (0 without --prior);
  - strength/2 * scale_i * (w_i - prior_i)^2 on the input weights (not the
    bias; --prior and --penalty-scale hold one line of numbers each, 0 and 1
    by default), its strength chosen by 5-fold
    cross-validation inside the given messages (line i of a file in fold
    i mod 5): the lowest held-out loss, the stronger one on a tie;
  - weights rounded to 9 decimals, so that the last bits of a machine's
    linear algebra do not change the file.
--ham-ceiling OUTPUT SHARE then lowers the bias until at most SHARE of the
ham reaches OUTPUT (output x 100 >= OUTPUT x 100, the program's verdict),
judged by each message's held-out output at the chosen strength (the fit
without its fold), and says the held-out false positives and negatives with
the shift.
OUT gets one line: the weights, then the bias, separated by blanks (17
significant digits). The figures go to stderr, and to FILE with --report.
Deterministic: the same inputs give the same file.
"""
import os
import sys

# One thread of linear algebra: the same sums in the same order on every
# machine, and a fair share of a shared one.
for name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ.setdefault(name, "1")
import numpy as np  # noqa: E402  (after the thread settings)

FOLDS = 5
STRENGTHS = (1e-6, 1e-5, 1e-4, 1e-3, 1e-2)


def read(path):
    with open(path) as f:
        return np.array([[float(v) for v in line.split()] for line in f if line.strip()])


PRIOR = None
SCALE = None


def fit(x, y, sample, strength):
    """Weights (inputs, then bias) minimising the weighted loss."""
    n, m = x.shape
    xb = np.hstack([x, np.ones((n, 1))])
    penalty = np.append(strength * (SCALE if SCALE is not None else np.ones(m)), 0.0)
    prior = np.append(PRIOR if PRIOR is not None else np.zeros(m), 0.0)
    w = np.zeros(m + 1)
    for _ in range(100):
        p = 1.0 / (1.0 + np.exp(-(xb @ w)))
        gradient = xb.T @ (sample * (p - y)) + penalty * (w - prior)
        hessian = (xb.T * (sample * p * (1 - p))) @ xb + np.diag(penalty) + 1e-12 * np.eye(m + 1)
        step = np.linalg.solve(hessian, gradient)
        w -= step
        if np.max(np.abs(step)) < 1e-12:
            break
    return w


def loss(x, y, sample, w):
    z = np.hstack([x, np.ones((len(x), 1))]) @ w
    # log(1 + e^-z) for y = 1, log(1 + e^z) for y = 0, without overflow.
    return float(np.sum(sample * np.logaddexp(0.0, np.where(y == 1, -z, z))))


def balanced(y):
    sample = np.where(y == 1, 0.5 / max(np.sum(y == 1), 1), 0.5 / max(np.sum(y == 0), 1))
    return sample


def sigmoid(z):
    return 1.0 / (1.0 + np.exp(-z))


def judged_spam(z, ceiling):
    # The program's verdict: trunc(output x 100) above the threshold.
    return np.floor(sigmoid(z) * 100.0) >= round(ceiling * 100.0)


def bias_shift(z_ham, ceiling, share):
    """The least shift (0 or more, rounded up to 9 decimals) of the held-out
    ham outputs' logits that leaves at most `share` of them judged spam."""
    allowed = int(np.floor(share * len(z_ham) + 1e-9))
    ranked = np.sort(z_ham)[::-1]
    if allowed >= len(ranked):
        return 0.0
    # Below the ceiling's logit by a margin, so rounding never lifts it back.
    need = ranked[allowed] - np.log(ceiling / (1.0 - ceiling)) + 1e-6
    shift = max(0.0, np.ceil(need * 1e9) / 1e9)
    while np.sum(judged_spam(z_ham - shift, ceiling)) > allowed:
        shift += 1e-6
    return round(shift, 9)


def main():
    global PRIOR, SCALE, STRENGTHS
    args = sys.argv[1:]
    ceiling = share = report = None
    while args and args[0].startswith("--"):
        if args[0] in ("--prior", "--penalty-scale") and len(args) > 1:
            with open(args[1]) as f:
                values = np.array([float(v) for v in f.read().split()])
            if args[0] == "--prior":
                PRIOR = values
            else:
                SCALE = values
            args = args[2:]
            continue
        if args[0] == "--strengths" and len(args) > 1:
            STRENGTHS = tuple(float(v) for v in args[1].split(","))
            args = args[2:]
            continue
        if args[0] == "--ham-ceiling" and len(args) > 2:
            ceiling, share = float(args[1]), float(args[2])
            args = args[3:]
        elif args[0] == "--report" and len(args) > 1:
            report = args[1]
            args = args[2:]
        else:
            sys.exit(__doc__)
    if len(args) != 3:
        sys.exit(__doc__)
    figures = []

    def say(text):
        print(text, file=sys.stderr)
        figures.append(text)

    ham, spam = read(args[0]), read(args[1])
    if ham.shape[1] != spam.shape[1]:
        sys.exit("fit-network-weights: the two files have different input counts")
    x = np.vstack([ham, spam])
    y = np.concatenate([np.zeros(len(ham)), np.ones(len(spam))])
    fold = np.concatenate([np.arange(len(ham)) % FOLDS, np.arange(len(spam)) % FOLDS])
    scores, held_out_z = {}, {}
    for strength in STRENGTHS:
        held_out = 0.0
        z_fold = np.zeros(len(x))
        for k in range(FOLDS):
            train, test = fold != k, fold == k
            w = fit(x[train], y[train], balanced(y[train]), strength)
            held_out += loss(x[test], y[test], balanced(y[test]), w) / FOLDS
            z_fold[test] = np.hstack([x[test], np.ones((int(np.sum(test)), 1))]) @ w
        scores[strength], held_out_z[strength] = held_out, z_fold
        say("L2 strength %g: held-out loss %.6f" % (strength, held_out))
    best = min(STRENGTHS, key=lambda s: (round(scores[s], 12), -s))
    say("chosen L2 strength: %g" % best)
    w = np.round(fit(x, y, balanced(y), best), 9) + 0.0
    z = np.hstack([x, np.ones((len(x), 1))]) @ w
    say("training: %d of %d ham over 0.5, %d of %d spam under 0.5; %d inputs never fire"
        % (np.sum(z[y == 0] >= 0), len(ham), np.sum(z[y == 1] < 0), len(spam),
           int(np.sum(~x.any(axis=0)))))
    if ceiling is not None:
        z_out = held_out_z[best]
        for label, shift in (("before the shift", 0.0),
                             ("bias shift %.9f" % bias_shift(z_out[y == 0], ceiling, share),
                              bias_shift(z_out[y == 0], ceiling, share))):
            fp = int(np.sum(judged_spam(z_out[y == 0] - shift, ceiling)))
            fn = int(np.sum(~judged_spam(z_out[y == 1] - shift, ceiling)))
            say("held out, %s: ham at %.2f or more %d of %d (%.2f%%), spam below %d of %d (%.2f%%)"
                % (label, ceiling, fp, len(ham), 100.0 * fp / len(ham), fn, len(spam),
                   100.0 * fn / len(spam)))
        w[-1] = round(w[-1] - shift, 9) + 0.0
    if report is not None:
        with open(report, "a") as f:
            f.write("".join(line + "\n" for line in figures))
    with open(args[2], "w") as f:
        f.write(" ".join(repr(float(v)) for v in w) + "\n")


main()
