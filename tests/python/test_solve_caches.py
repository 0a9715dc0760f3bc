"""A solve's start point is the initial guess, whether the model's caches are empty, filled by
earlier solves, or emptied by reset: with max_iter=0 the working voltages stay at the start.
Runs on every solving backend (the `backend` fixture)."""

import struct

import pytest


def bits(values):
    return [struct.pack("<d", v) for v in values]


# Networks without sourceless islands (whose buses solve() moves to the placeholder).
@pytest.mark.parametrize("case", ["two_bus", "mixed", "overloaded", "two_failing_islands"])
def test_start_point_is_the_initial_guess_warm_and_after_reset(load, backend, case):
    model = load(case, max_iter=0, backend=backend)
    mags, angs = model.initial_guess()
    for step in ("cold", "warm", "warm again", "reset"):
        if step == "reset":
            model.reset()
        try:
            model.solve()
        except RuntimeError as error:  # the guess itself is rarely below tol
            assert "did not converge within 0 iterations" in str(error)
        assert bits(model.voltage_mag()) == bits(mags), step
        assert bits(model.voltage_ang()) == bits(angs), step
