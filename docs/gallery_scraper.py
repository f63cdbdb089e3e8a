"""The gallery's picture scraper (``sphinx_gallery_conf["image_scrapers"]`` in conf.py).

The gallery makes an example's thumbnail from its first picture, and a whole figure of
several panels shrunk to a thumbnail is unreadable. So when an example's first figure has
several panels, its first panel alone is saved first, as the thumbnail's picture, and then
matplotlib's own scraper saves every figure whole for the page, which shows those only.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
from sphinx_gallery.scrapers import matplotlib_scraper


def first_panel_thumbnail(
    block: Any, block_vars: dict[str, Any], gallery_conf: dict[str, Any], **kwargs: Any
) -> str:
    import matplotlib.pyplot as plt

    images = block_vars["image_path_iterator"]
    numbers = plt.get_fignums()
    if len(images) == 0 and numbers:
        figure = plt.figure(numbers[0])
        if len(figure.axes) > 1:
            # The panel's box (its title and labels included) and the pixels of one drawing,
            # so that the layout cannot move between the two.
            figure.canvas.draw()
            box = figure.axes[0].get_tightbbox(figure.canvas.get_renderer()).padded(6)
            pixels = np.asarray(figure.canvas.buffer_rgba())
            height, width = pixels.shape[:2]
            left, right = max(0, int(box.x0)), min(width, math.ceil(box.x1))
            top, bottom = max(0, height - math.ceil(box.y1)), min(height, height - int(box.y0))
            plt.imsave(next(images), pixels[top:bottom, left:right])
    rst: str = matplotlib_scraper(block, block_vars, gallery_conf, **kwargs)
    return rst
