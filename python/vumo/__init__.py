"""vumo: fast frequency-domain filters for sampled signals."""

__version__ = "0.1.0"
