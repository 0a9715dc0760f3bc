"""AC power flow of electric networks read from PGM-format JSON files.

Load a network with ``PowerFlowModel.from_pgm_json(path)``, call ``solve()`` and read the
per-bus voltages with ``voltage_mag()``, ``voltage_ang()`` and ``voltage_kv()``.
"""

from ._fluxweave import BatchResult, PowerFlowModel

__all__ = ["PowerFlowModel", "BatchResult"]
