"""Single passes over arrays that NumPy would read several times"""

from typing import Any

import numpy as np
import numpy.typing as npt

def apply_gain_measured(
    spectrum: npt.NDArray[np.complexfloating[Any, Any]], gain: npt.NDArray[np.floating[Any]]
) -> tuple[float, float, float, float]: ...
def hold_sixteen_bit(
    samples: npt.NDArray[np.floating[Any]], held: npt.NDArray[np.int16] | None = None
) -> tuple[float, float, bool]: ...
def subtract_from_held(held: npt.NDArray[np.int16], out: npt.NDArray[np.floating[Any]]) -> None: ...
