#!/usr/bin/python3
"""Checks speaker-cluster against plain-Python versions of the clustering stages.

Usage: clustering_reference.py SPEAKER_CLUSTER

The references below are written straight from the algorithms' definitions, for clarity, not
speed: naive centroid linkage (every pair measured at every step, the lowest pair of ids on
ties, merges in the order made), the cut of the tree and the renumbering, VBx's update
formulas, and k-means with its linear congruential generator. The linkage is also checked
against scipy's linkage(method="centroid") as merged member sets with their heights.
"""
import json
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
from scipy.cluster.hierarchy import linkage as scipy_linkage

TOOL = sys.argv[1]
FAILURES = []


def check(condition, what):
    if not condition:
        FAILURES.append(what)
        print("FAIL:", what, file=sys.stderr)


def run(*args):
    done = subprocess.run([TOOL, *args], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError("speaker-cluster %s failed: %s" % (args, done.stderr))
    lines = done.stdout.splitlines()
    assert len(lines) == 1, done.stdout
    return json.loads(lines[0])


def close(a, b, tol):
    return abs(a - b) <= tol * max(1.0, abs(a), abs(b))


# ---- centroid linkage, AHC cut ----

def squared_distance(a, b):
    # Eight interleaved partial sums, combined pairwise, then the rest one by one: the
    # entry point's order. Python has no fused multiply-add here, so the last bits may differ.
    s = [0.0] * 8
    whole = len(a) // 8 * 8
    for k in range(whole):
        s[k % 8] += (a[k] - b[k]) ** 2
    total = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]))
    for k in range(whole, len(a)):
        total += (a[k] - b[k]) ** 2
    return total


def naive_linkage(rows):
    n = len(rows)
    vec = {i: list(map(float, rows[i])) for i in range(n)}
    size = {i: 1 for i in range(n)}
    active = list(range(n))
    out = []
    for step in range(n - 1):
        best = None
        for ai, a in enumerate(active):
            for b in active[ai + 1:]:
                d = squared_distance(vec[a], vec[b])
                if best is None or d < best[0]:
                    best = (d, a, b)
        d, a, b = best
        m = n + step
        vec[m] = [(size[a] * p + size[b] * q) / (size[a] + size[b]) for p, q in zip(vec[a], vec[b])]
        size[m] = size[a] + size[b]
        active = [i for i in active if i not in (a, b)] + [m]
        out.append([a, b, math.sqrt(d), size[m]])
    return out


def member_sets(rows, n):
    members = {i: frozenset([i]) for i in range(n)}
    result = []
    for k, (a, b, h, _) in enumerate(rows):
        members[n + k] = members[int(a)] | members[int(b)]
        result.append((members[n + k], h))
    return sorted(result, key=lambda item: (sorted(item[0]), item[1]))


def normalise(rows):
    out = []
    for r in rows:
        sq = sum(v * v for v in r)
        scale = 1.0 / math.sqrt(sq) if sq > 0 else 0.0
        out.append([v * scale for v in r])
    return out


def threshold_distance(t):
    if math.isnan(t):
        return math.inf
    t = max(-1.0, min(1.0, t))
    if t >= 1:
        return 0.0
    r = 2 - 2 * t
    return math.sqrt(r) if r > 0 else 0.0


def cut(rows, n, dist):
    if n == 1:
        return [0]
    labels = [None] * n
    counter = 0
    stack = [2 * n - 2]

    def below(node):
        if node < n:
            return [node]
        a, b = int(rows[node - n][0]), int(rows[node - n][1])
        return below(a) + below(b)

    while stack:
        node = stack.pop()
        if node < n:
            if labels[node] is None:
                labels[node] = counter
                counter += 1
        elif rows[node - n][2] <= dist:
            for leaf in below(node):
                labels[leaf] = counter
            counter += 1
        else:
            stack.append(int(rows[node - n][0]))
            stack.append(int(rows[node - n][1]))
    for i in range(n):
        if labels[i] is None:
            labels[i] = counter
            counter += 1
    numbers = {}
    return [numbers.setdefault(label, len(numbers)) for label in labels]


def reference_ahc(rows, t):
    if len(rows) == 1:
        return [0]
    unit = normalise(rows)
    return cut(naive_linkage(unit), len(rows), threshold_distance(t))


# ---- VBx ----

def reference_vbx(X, labels, psi, Fa=0.07, Fb=0.8, max_iter=20, tol=1e-4):
    T, D = len(X), len(X[0])
    distinct = sorted(set(labels))
    S = max(len(distinct), 1)
    index = {label: i for i, label in enumerate(distinct)}
    gamma = [[0.0] * S for _ in range(T)]
    for j, label in enumerate(labels):
        gamma[j][index[label]] = 1.0
    for row in gamma:
        m = max(7.0 * v for v in row)
        e = [math.exp(7.0 * v - m) for v in row]
        s = sum(e)
        row[:] = [v / s for v in e]
        s = sum(row)
        row[:] = [v / s for v in row]
    pi = [1.0 / S] * S
    phi = [p if p > 1e-12 else 1e-12 for p in psi]
    V = [math.sqrt(p) for p in phi]
    rho = [[x[d] * V[d] for d in range(D)] for x in X]
    G = [-0.5 * (D * 1.8378770664093453 + sum(v * v for v in x)) for x in X]
    elbos = []
    for i in range(max_iter):
        N = [sum(gamma[t][s] for t in range(T)) for s in range(S)]
        invL = [[1.0 / (1 + Fa / Fb * N[s] * phi[d]) for d in range(D)] for s in range(S)]
        alpha = [[Fa / Fb * invL[s][d] * sum(gamma[t][s] * rho[t][d] for t in range(T)) for d in range(D)]
                 for s in range(S)]
        q = [sum((invL[s][d] + alpha[s][d] ** 2) * phi[d] for d in range(D)) for s in range(S)]
        logp = [[Fa * (sum(rho[t][d] * alpha[s][d] for d in range(D)) - 0.5 * q[s] + G[t]) for s in range(S)]
                for t in range(T)]
        lpi = [math.log(max(p, 1e-8)) for p in pi]
        lam = []
        for t in range(T):
            v = [logp[t][s] + lpi[s] for s in range(S)]
            m = max(v)
            e = [math.exp(x - m) for x in v]
            z = sum(e)
            gamma[t] = [x / z for x in e]
            lam.append(m + math.log(z))
        tot = [sum(gamma[t][s] for t in range(T)) for s in range(S)]
        pi = [x / sum(tot) for x in tot]
        elbo = sum(lam) + Fb / 2 * (sum(math.log(v) for r in invL for v in r) - sum(v for r in invL for v in r)
                                    - sum(v * v for r in alpha for v in r) + S * D)
        elbos.append(elbo)
        if i > 0 and abs(elbo - elbos[i - 1]) < tol:
            break
    hard = [max(range(S), key=lambda s: (row[s], -s)) if S > 1 else 0 for row in gamma]
    return gamma, pi, hard, elbos


# ---- k-means ----

MASK = (1 << 64) - 1


class Rng:
    def __init__(self, seed):
        self.state = seed

    def next(self):
        self.state = (self.state * 6364136223846793005 + 1442695040888963407) & MASK
        return self.state

    def uniform(self, u):
        m = self.next() * u
        if m & MASK < u:
            t = ((1 << 64) - u) % u
            while m & MASK < t:
                m = self.next() * u
        return m >> 64


def reference_kmeans(vectors, k, seed, limit=100):
    n, d = len(vectors), len(vectors[0])
    if k >= n:
        return list(range(n)), [list(v) for v in vectors]
    rng = Rng(seed)
    unit = []
    for v in vectors:
        norm = math.sqrt(sum(x * x for x in v))
        unit.append([x / norm for x in v] if norm > 1e-10 else list(v))
    order = list(range(n))
    for i in range(n - 1):
        r = rng.uniform(n - i)
        order[i], order[i + r] = order[i + r], order[i]
    centroids = [list(unit[order[c]]) for c in range(k)]
    labels = [0] * n
    for _ in range(limit):
        assigned = []
        for v in unit:
            dists = [sum((a - b) ** 2 for a, b in zip(v, c)) for c in centroids]
            assigned.append(min(range(k), key=lambda c: (dists[c], c)))
        if assigned == labels:
            return labels, centroids
        labels = assigned
        new = []
        for c in range(k):
            members = [unit[j] for j in range(n) if labels[j] == c]
            if members:
                s = [0.0] * d
                for m in members:
                    s = [a + b for a, b in zip(s, m)]
                new.append([x * (1.0 / len(members)) for x in s])
            else:
                new.append(list(unit[rng.uniform(n)]))
        centroids = new
    return labels, centroids


def main():
    rng = np.random.default_rng(20261227)
    with tempfile.TemporaryDirectory() as folder:
        def npy(name, array):
            path = os.path.join(folder, name)
            np.save(path, np.ascontiguousarray(array, dtype="<f8"))
            return path

        # Linkage: the three-point fixture, then random sets with cluster structure.
        three = run("linkage", npy("three.npy", [[0, 0], [0, 1], [5, 5]]))
        check(three == {"status": 0, "rows": [[0, 1, 1.0, 2], [2, 3, 6.726812023536855, 3]]},
              "three-point linkage %s" % three)
        for case in range(6):
            n, dim = [(2, 3), (7, 2), (25, 4), (40, 8), (33, 16), (12, 1)][case]
            centres = rng.normal(size=(3, dim)) * 4
            X = centres[rng.integers(0, 3, size=n)] + rng.normal(size=(n, dim))
            got = run("linkage", npy("x%d.npy" % case, X))
            want = naive_linkage(X.tolist())
            check(got["status"] == 0, "linkage status %s" % got["status"])
            rows = got["rows"]
            check([r[0:2] + r[3:] for r in rows] == [w[0:2] + w[3:] for w in want],
                  "linkage ids/sizes case %d" % case)
            check(all(close(r[2], w[2], 1e-12) for r, w in zip(rows, want)), "linkage heights case %d" % case)
            ours = member_sets(rows, n)
            theirs = member_sets(scipy_linkage(X, method="centroid").tolist(), n)
            check([m for m, _ in ours] == [m for m, _ in theirs], "scipy member sets case %d" % case)
            check(all(close(a, b, 1e-9) for (_, a), (_, b) in zip(ours, theirs)), "scipy heights case %d" % case)
            for t in (0.6, 0.9, -1.0, 1.0):
                labels = run("ahc", npy("a.npy", X), "--threshold", repr(t))["labels"]
                check(labels == reference_ahc(X.tolist(), t), "ahc case %d threshold %s" % (case, t))

        # Ties everywhere: a 4 x 3 integer grid (every first merge is at distance 1).
        grid = [[float(x), float(y)] for x in range(4) for y in range(3)]
        got = run("linkage", npy("grid.npy", grid))
        want = naive_linkage(grid)
        check([r[0:2] + r[3:] for r in got["rows"]] == [w[0:2] + w[3:] for w in want], "grid linkage ids")
        check(all(close(r[2], w[2], 1e-12) for r, w in zip(got["rows"], want)), "grid linkage heights")

        # VBx on rho rows of a few speakers, warm-started from noisy labels (not 0..S-1).
        for case, (T, D, S, iters) in enumerate([(30, 8, 2, 20), (45, 16, 3, 20), (12, 4, 1, 5), (20, 6, 4, 3)]):
            centres = rng.normal(size=(S, D)) * 3
            truth = rng.integers(0, S, size=T)
            X = centres[truth] + rng.normal(size=(T, D))
            labels = [int(v) * 2 + 1 for v in truth]
            psi = rng.uniform(0.5, 5.0, size=D)
            lpath = os.path.join(folder, "labels.json")
            with open(lpath, "w") as f:
                json.dump(labels, f)
            got = run("vbx", npy("rho.npy", X), "--labels", lpath, "--psi", npy("psi.npy", psi),
                      "--max-iter", str(iters))
            gamma, pi, hard, elbos = reference_vbx(X.tolist(), labels, psi.tolist(), max_iter=iters)
            check(got["labels"] == hard, "vbx labels case %d" % case)
            check(len(got["elbos"]) == len(elbos), "vbx iterations case %d: %d vs %d" % (case, len(got["elbos"]), len(elbos)))
            check(all(close(a, b, 1e-9) for a, b in zip(got["elbos"], elbos)), "vbx elbos case %d" % case)
            check(all(close(a, b, 1e-9) for r, w in zip(got["gamma"], gamma) for a, b in zip(r, w)),
                  "vbx gamma case %d" % case)
            check(all(close(a, b, 1e-9) for a, b in zip(got["pi"], pi)), "vbx pi case %d" % case)

        # k-means with fixed seeds.
        for case, (n, d, k, seed) in enumerate([(30, 5, 3, 0), (50, 8, 4, 12345), (10, 3, 10, 7), (40, 2, 6, 2**64 - 1)]):
            centres = rng.normal(size=(k, d)) * 3
            X = centres[rng.integers(0, k, size=n)] + rng.normal(size=(n, d)) * 0.5
            got = run("kmeans", npy("k.npy", X), "--k", str(k), "--seed", str(seed))
            labels, centroids = reference_kmeans(X.tolist(), k, seed)
            check(got["labels"] == labels, "kmeans labels case %d" % case)
            check(all(close(a, b, 1e-12) for r, w in zip(got["centroids"], centroids) for a, b in zip(r, w)),
                  "kmeans centroids case %d" % case)

    if FAILURES:
        print("%d failures" % len(FAILURES), file=sys.stderr)
        return 1
    print("clustering matches the reference")
    return 0


if __name__ == "__main__":
    sys.exit(main())
