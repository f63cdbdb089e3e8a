"""Single passes over arrays that NumPy would read several times"""

from typing import Any

import numpy as np
import numpy.typing as npt

def apply_gain_measured(
    spectrum: npt.NDArray[np.complexfloating[Any, Any]], gain: npt.NDArray[np.floating[Any]]
) -> tuple[float, float, float, float]: ...
