"""``python -m vumo``: the same command line as ``vumo``."""

from vumo.cli import main

raise SystemExit(main())
