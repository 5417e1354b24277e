#!/usr/bin/python3
"""Fits the default weights of a network-backed test from its inputs.

usage: fit-network-weights.py HAM_INPUTS SPAM_INPUTS OUT

HAM_INPUTS and SPAM_INPUTS hold one message per line, the network's inputs
separated by blanks (`halvorn-classify --inputs CLASS`): class 0 and class 1.
The network is read as one sigmoid neuron, as it computes it (Alpha 1, the
bias after the input weights). The fit:
  - logistic loss, each class weighing half whatever its size;
  - weights start at 0 and Newton steps follow, so an input that never fires
    in training keeps weight 0 (neutral);
  - L2 on the input weights (not the bias), its strength chosen by 5-fold
    cross-validation inside the given messages (line i of a file in fold
    i mod 5): the lowest held-out loss, the stronger one on a tie;
  - weights rounded to 9 decimals, so that the last bits of a machine's
    linear algebra do not change the file.
OUT gets one line: the weight text in form "e" (base64 of one record: layer
1, neuron 0, the weights, then the bias). The figures go to stderr.
Deterministic: the same inputs give the same file.
"""
import base64
import struct
import sys

import numpy as np

FOLDS = 5
STRENGTHS = (1e-6, 1e-5, 1e-4, 1e-3, 1e-2)


def read(path):
    with open(path) as f:
        return np.array([[float(v) for v in line.split()] for line in f if line.strip()])


def fit(x, y, sample, strength):
    """Weights (inputs, then bias) minimising the weighted loss."""
    n, m = x.shape
    xb = np.hstack([x, np.ones((n, 1))])
    penalty = np.full(m + 1, strength)
    penalty[m] = 0.0
    w = np.zeros(m + 1)
    for _ in range(100):
        p = 1.0 / (1.0 + np.exp(-(xb @ w)))
        gradient = xb.T @ (sample * (p - y)) + penalty * w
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


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    ham, spam = read(sys.argv[1]), read(sys.argv[2])
    if ham.shape[1] != spam.shape[1]:
        sys.exit("fit-network-weights: the two files have different input counts")
    x = np.vstack([ham, spam])
    y = np.concatenate([np.zeros(len(ham)), np.ones(len(spam))])
    fold = np.concatenate([np.arange(len(ham)) % FOLDS, np.arange(len(spam)) % FOLDS])
    scores = {}
    for strength in STRENGTHS:
        held_out = 0.0
        for k in range(FOLDS):
            train, test = fold != k, fold == k
            w = fit(x[train], y[train], balanced(y[train]), strength)
            held_out += loss(x[test], y[test], balanced(y[test]), w) / FOLDS
        scores[strength] = held_out
        print("L2 strength %g: held-out loss %.6f" % (strength, held_out), file=sys.stderr)
    best = min(STRENGTHS, key=lambda s: (round(scores[s], 12), -s))
    print("chosen L2 strength: %g" % best, file=sys.stderr)
    w = np.round(fit(x, y, balanced(y), best), 9) + 0.0
    z = np.hstack([x, np.ones((len(x), 1))]) @ w
    print("training: %d of %d ham over 0.5, %d of %d spam under 0.5; %d inputs never fire"
          % (np.sum(z[y == 0] >= 0), len(ham), np.sum(z[y == 1] < 0), len(spam),
             int(np.sum(~x.any(axis=0)))), file=sys.stderr)
    record = struct.pack("<iii", 1, 0, len(w)) + struct.pack("<%dd" % len(w), *w)
    with open(sys.argv[3], "w") as f:
        f.write("e" + base64.b64encode(record).decode("ascii") + "\n")


main()
